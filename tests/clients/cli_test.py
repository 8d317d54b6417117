"""molvane's contract end to end: exact standard output, standard error and
exit codes against a real Apache (WebDAV) and a real vsftpd."""
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clientenv  # noqa: E402
from clientenv import pattern, read_file  # noqa: E402

E = None


def read_text(path):
    with open(path) as f:
        return f.read()


def setUpModule():
    global E
    E = clientenv.start()


def tearDownModule():
    clientenv.stop()


class Usage(unittest.TestCase):
    def test_help_documents_the_contract(self):
        code, out, err = E.run_cli("--help")
        self.assertEqual((code, err), (0, ""))
        for word in ("--progid", "--events", "--stored-password", "register MODULE",
                     "unregister MODULE", "OnProgress <progressCode> <totalBytes> <bytesSoFar>",
                     "Exit status", "MOLVANE_PLATFORM_ROOT", "standard input", "--fail", "22",
                     "--retry N", "--retry-delay SECONDS", "--connect-timeout SECONDS",
                     "--timeout SECONDS", "-v, --verbose", "-q, --quiet", "MOLVANE_TRACE",
                     "TERM", "-- ends them", "A LOCALPATH of - for DownloadFile or FTPGetFile",
                     "needs root"):
            self.assertIn(word, out)

    def test_every_option_is_documented_and_completed(self):
        """--help, the manual page, the README and the bash completion list
        the same options, and the completion the methods of --help."""
        out = E.run_cli("--help")[1]
        options = set(re.findall(r"^  (?:(-[a-z]), )?(--[a-z-]+)", out, re.M))
        names = {n for pair in options for n in pair if n}
        self.assertGreaterEqual(len(names), 15)
        methods = set(re.findall(r"^  ([A-Z][A-Za-z]+) (?:URL)", out, re.M))
        self.assertEqual(len(methods), 9)
        tools = os.path.join(clientenv.SOURCE_DIR, "tools", "molvane")
        page = read_text(os.path.join(tools, "molvane.1.in")).replace("\\-", "-")
        completion = read_text(os.path.join(tools, "molvane.bash"))
        readme = read_text(os.path.join(clientenv.SOURCE_DIR, "README.md"))
        for name in sorted(names):
            with self.subTest(option=name):
                self.assertRegex(page, r"(?m)^\.(?:B|BI|BR) .*(?<![-\w])" + re.escape(name) + r"(?![-\w])")
                self.assertRegex(completion, r"(?<![-\w])" + re.escape(name) + r"(?![-\w])")
                if name not in ("--help", "-h", "--version"):
                    self.assertIn("`" + name, readme)
        for method in sorted(methods):
            with self.subTest(method=method):
                self.assertIn(method, completion)
                self.assertIn(".BI " + method, page)

    def test_usage_errors_exit_2_with_nothing_on_stdout(self):
        cases = [
            ([], "no method given"),
            (["--events"], "no method given"),
            (["--bogus", "DownloadFile"], "unknown option --bogus"),
            (["--progid"], "--progid needs a PROGID"),
            (["register"], "register takes one MODULE"),
            (["unregister", "a", "b"], "unregister takes one MODULE"),
            (["NoSuchMethod", "x"], "Molvane.Conveyor has no method NoSuchMethod"),
            (["OnProgress"], "Molvane.Conveyor has no method OnProgress"),
            (["--retry", "x", "Delete", "u"], "--retry takes a whole number from 0 to 1000, not 'x'"),
            (["Delete", "u", "--timeout"], "--timeout needs SECONDS"),
            (["Delete", "u", "--connect-timeout", "-1"],
             "--connect-timeout takes seconds above 0, at most 2147483 (such as 10 or 0.5), not '-1'"),
            (["Delete", "u", "--retry-delay=soon"],
             "--retry-delay takes seconds from 0 to 3600 (such as 2 or 0.5), not 'soon'"),
            (["Delete", "--fail=1", "u"], "--fail takes no value"),
            (["Delete", "u", "-x"], "unknown option -x"),
            # An unknown method names the nearest ones.
            (["DownlodFile", "u", "x"],
             "Molvane.Conveyor has no method DownlodFile; did you mean DownloadFile?"),
            (["ftpgetfil"], "Molvane.Conveyor has no method ftpgetfil; did you mean FTPGetFile or FTPPutFile?"),
            (["Password", "u"],
             "Molvane.Conveyor has no method Password; did you mean StorePassword or RetrievePassword?"),
            (["--stored-password", "RetrievePassword", "a", "b"],
             "--stored-password: RetrievePassword takes no user name and password"),
            (["--stored-password", "DownloadFile", E.url("x"), "/tmp/x"],
             "--stored-password needs a user name argument"),
            (["DownloadFile", "\xff", "x"], None),  # not UTF-8: see below
        ]
        for args, message in cases:
            with self.subTest(args=args):
                if message is None:
                    p = subprocess.run([clientenv.MOLVANE, "DownloadFile", b"\xff", "x"],
                                       capture_output=True, env=E.environ())
                    code, out, err = p.returncode, p.stdout.decode(), p.stderr.decode()
                    message = "argument 1 is not valid UTF-8"
                else:
                    code, out, err = E.run_cli(*args)
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                self.assertEqual(err, "molvane: %s\nTry 'molvane --help'.\n" % message)

    def test_wrong_argument_count_prints_the_usage_line(self):
        cases = [
            (["DownloadFile", E.url("x")], "DownloadFile",
             "DownloadFile url localPathname [userName] [password]"),
            (["delete", "a", "b", "c", "d"], "delete", "Delete url [userName] [password]"),
            (["StorePassword", "u", "-"], "StorePassword", "StorePassword url userName password"),
            (["RetrievePassword"], "RetrievePassword", "RetrievePassword url userName"),
        ]
        for args, typed, usage in cases:
            with self.subTest(args=args):
                # The count is checked before standard input is read.
                code, out, err = E.run_cli(*args, stdin=b"")
                self.assertEqual((code, out), (2, ""))
                self.assertEqual(err, "molvane: wrong number of arguments for %s\n"
                                      "Usage: molvane [OPTION ...] %s\n" % (typed, usage))

    def test_invalid_environment_is_a_usage_error(self):
        trace_dir = os.path.join(E.tmp, "no-such-folder")
        cases = [
            ({"MOLVANE_INTERNET_CONNECT_TIMEOUT_MS": "abc"}, 2,
             "molvane: MOLVANE_INTERNET_CONNECT_TIMEOUT_MS is 'abc': it takes whole milliseconds "
             "from 1 to 2147483647\nTry 'molvane --help'.\n"),
            ({"MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS": "0"}, 2,
             "molvane: MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS is '0': it takes whole milliseconds "
             "from 1 to 2147483647\nTry 'molvane --help'.\n"),
            ({"MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS": "2147483648"}, 2,
             "molvane: MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS is '2147483648': it takes whole "
             "milliseconds from 1 to 2147483647\nTry 'molvane --help'.\n"),
            ({"MOLVANE_TRACE": "yes"}, 2,
             "molvane: MOLVANE_TRACE is 'yes': it takes 1 (standard error), a path with a / in it, "
             "or 0\nTry 'molvane --help'.\n"),
            ({"MOLVANE_TRACE": trace_dir + "/trace.txt"}, 1,
             "molvane: cannot write the trace to %s/trace.txt (MOLVANE_TRACE): No such file or "
             "directory\n" % trace_dir),
        ]
        for extra, code, message in cases:
            with self.subTest(env=extra):
                self.assertEqual(E.run_cli("Delete", E.url("x"), env=E.environ(**extra)),
                                 (code, "", message))
        # An option wins over the variable, which is then not looked at.
        self.assertEqual(E.run_cli("-v", "Delete", "", env=E.environ(MOLVANE_TRACE="yes")),
                         (1, "", "The url parameter must be specified.\n"))

    def test_the_platform_refuses_invalid_variables_too(self):
        """Callers other than molvane (here the C++ sample) get a failed
        InternetOpen, not a value silently ignored."""
        sample = os.path.join(clientenv.BINARY_DIR, "bin", "clients_sample_download")
        for extra in ({"MOLVANE_INTERNET_CONNECT_TIMEOUT_MS": "1.5"}, {"MOLVANE_TRACE": "on"}):
            with self.subTest(env=extra):
                p = subprocess.run([sample, E.url("x"), os.path.join(E.work, "x")],
                                   capture_output=True, env=E.environ(**extra), timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertRegex(p.stderr.decode(), r"^InternetOpen failed: error code "
                                                     r"(ERROR_INVALID_PARAMETER|87)\n$")

    def test_options_before_or_after_the_method(self):
        E.write_doc("opts/a.txt", b"options anywhere")
        url = E.url("opts/a.txt")
        events = "OnProgress 1 0 0\nOnProgress 2 0 0\nOnProgress 3 16 0\nOnProgress 4 16 16\n"
        for args in (["--events", "DownloadFile", url, "a.txt"],
                     ["DownloadFile", "--events", url, "a.txt"],
                     ["DownloadFile", url, "a.txt", "--events"]):
            with self.subTest(args=args):
                p = subprocess.run([clientenv.MOLVANE, *args], cwd=E.work, capture_output=True,
                                   env=E.environ(), timeout=60)
                self.assertEqual((p.returncode, p.stdout, p.stderr.decode()), (0, b"200\n", events))
        # After --, a word that starts with - is an argument: a local file
        # named -x.txt.
        p = subprocess.run([clientenv.MOLVANE, "DownloadFile", "--", url, "-x.txt"], cwd=E.work,
                           capture_output=True, env=E.environ(), timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"200\n", b""))
        self.assertEqual(read_file(os.path.join(E.work, "-x.txt")), b"options anywhere")

    def test_other_progids_name_the_same_class(self):
        for progid in ("Molvane.Conveyor.1", "Molv.Conveyor", "Molv.Conveyor.1"):
            with self.subTest(progid=progid):
                code, out, err = E.run_cli("--progid", progid, "Delete", "")
                self.assertEqual((code, out, err), (1, "", "The url parameter must be specified.\n"))


class Http(unittest.TestCase):
    def test_upload_download_round_trip(self):
        data = pattern(70000)
        local = os.path.join(E.work, "up.bin")
        with open(local, "wb") as f:
            f.write(data)
        # The bodiless first PUT creates the file (201); the second, with the
        # body, replaces it (204), and that status stands.
        code, out, err = E.run_cli("UploadFile", E.url("dav/round.bin"), local)
        self.assertEqual((code, out, err), (0, "204\n", ""))
        self.assertEqual(read_file(os.path.join(E.docroot, "dav/round.bin")), data)
        # Letter case of the method does not matter.
        back = os.path.join(E.work, "back.bin")
        code, out, err = E.run_cli("downloadfile", E.url("dav/round.bin"), back)
        self.assertEqual((code, out, err), (0, "200\n", ""))
        self.assertEqual(read_file(back), data)

    def test_any_status_is_a_success(self):
        code, out, err = E.run_cli("DownloadFile", E.url("nothing-here"),
                                   os.path.join(E.work, "never"))
        self.assertEqual((code, out, err), (0, "404\n", ""))
        self.assertFalse(os.path.exists(os.path.join(E.work, "never")))

    def test_events_lines(self):
        E.write_doc("ev/five.bin", pattern(5000))
        code, out, err = E.run_cli("--events", "DownloadFile", E.url("ev/five.bin"),
                                   os.path.join(E.work, "five.bin"))
        self.assertEqual((code, out), (0, "200\n"))
        self.assertEqual(err, "OnProgress 1 0 0\nOnProgress 2 0 0\nOnProgress 3 5000 0\n"
                              "OnProgress 4 5000 5000\n")
        # Folder creation and deletion: the events stop before cnvComplete
        # unless the status is 200.
        code, out, err = E.run_cli("--events", "CreateFolder", E.url("dav/made/"))
        self.assertEqual((code, out, err), (0, "201\n", "OnProgress 1 0 0\nOnProgress 2 0 0\n"))
        self.assertTrue(os.path.isdir(os.path.join(E.docroot, "dav/made")))
        code, out, err = E.run_cli("--events", "Delete", E.url("dav/made/"))
        self.assertEqual((code, out, err), (0, "204\n", "OnProgress 1 0 0\nOnProgress 2 0 0\n"))
        self.assertFalse(os.path.exists(os.path.join(E.docroot, "dav/made")))

    def test_events_of_a_longer_transfer(self):
        size = 300 * 1024 + 17
        E.write_doc("ev/long.bin", pattern(size))
        code, out, err = E.run_cli("--events", "DownloadFile", E.url("ev/long.bin"),
                                   os.path.join(E.work, "long.bin"))
        self.assertEqual((code, out), (0, "200\n"))
        lines = err.splitlines()
        self.assertEqual(lines[:3], ["OnProgress 1 0 0", "OnProgress 2 0 0",
                                     "OnProgress 3 %d 0" % size])
        self.assertEqual(lines[-1], "OnProgress 4 %d %d" % (size, size))
        middle = [int(l.split()[3]) for l in lines[3:-1]]
        self.assertTrue(all(l.startswith("OnProgress 3 %d " % size) for l in lines[3:-1]))
        self.assertEqual(middle, sorted(middle))
        self.assertGreaterEqual(len(middle), 1)

    def test_failure_prints_the_description_alone(self):
        E.write_doc("fail/ok.txt", b"fine")
        cases = [
            (["DownloadFile", "", "x"], "The url and localPathname parameters must both be specified.\n"),
            (["DownloadFile", E.url("fail/ok.txt"), "/no/such/folder/x.txt"],
             "Failed to open local file '/no/such/folder/x.txt' : error code ERROR_PATH_NOT_FOUND\n"),
            (["UploadFile", E.url("dav/none.bin"), "/no/such/file.bin"],
             "Failed to open local file '/no/such/file.bin' : error code ERROR_PATH_NOT_FOUND\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = E.run_cli(*args)
                self.assertEqual((code, out, err), (1, "", message))
        # Events raised before a failure stand, and the description follows
        # them on a line of its own.
        code, out, err = E.run_cli("--events", "DownloadFile", E.url("fail/ok.txt"),
                                   "/no/such/folder/x.txt")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "OnProgress 1 0 0\nOnProgress 2 0 0\nFailed to open local file "
                              "'/no/such/folder/x.txt' : error code ERROR_PATH_NOT_FOUND\n")

    def test_https_against_the_trusted_server(self):
        E.write_doc("tls.txt", b"secure")
        local = os.path.join(E.work, "tls.txt")
        code, out, err = E.run_cli("DownloadFile", E.https + "/tls.txt", local)
        self.assertEqual((code, out, err), (0, "200\n", ""))
        self.assertEqual(read_file(local), b"secure")


class Passwords(unittest.TestCase):
    def test_arguments_from_standard_input(self):
        host = E.url("stdin/")
        # One line per -, in order, without its line end (LF or CR LF).
        code, out, err = E.run_cli("StorePassword", host, "-", "-", stdin=b"carol\nc-pass word\r\n")
        self.assertEqual((code, out, err), (0, "", ""))
        code, out, err = E.run_cli("RetrievePassword", host, "carol")
        self.assertEqual((code, out, err), (0, "c-pass word\n", ""))
        # A last line without a line end still counts.
        code, out, err = E.run_cli("StorePassword", host, "dave", "-", stdin=b"no-newline")
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertEqual(E.run_cli("RetrievePassword", host, "-", stdin=b"dave\n")[1], "no-newline\n")
        # An empty line is an empty argument, which the object refuses.
        code, out, err = E.run_cli("StorePassword", host, "erin", "-", stdin=b"\n")
        self.assertEqual((code, out, err),
                         (1, "", "The url, userName, and password parameters must all be specified.\n"))
        # Input that ends first is a usage error.
        code, out, err = E.run_cli("StorePassword", host, "-", "-", stdin=b"frank\n")
        self.assertEqual((code, out), (2, ""))
        self.assertEqual(err, "molvane: standard input ended before argument 3 (password) was read\n"
                              "Try 'molvane --help'.\n")

    def test_missing_password_is_a_failed_call(self):
        code, out, err = E.run_cli("RetrievePassword", "http://nowhere.test/", "nobody")
        self.assertEqual((code, out, err),
                         (1, "", "No password stored for hostname 'nowhere.test', user 'nobody'.\n"))

    def test_stored_password_is_used_for_the_transfer(self):
        E.write_doc("basic/guarded.txt", b"behind basic auth")
        local = os.path.join(E.work, "guarded.txt")
        url = E.url("basic/guarded.txt")
        # Without a password the server refuses; that is still a success.
        self.assertEqual(E.run_cli("DownloadFile", url, local, "alice")[:2], (0, "401\n"))
        code, out, err = E.run_cli("--stored-password", "DownloadFile", url, local, "bob")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "No password stored for hostname '127.0.0.1', user 'bob'.\n")

        self.assertEqual(E.run_cli("StorePassword", url, "alice", "-", stdin=b"wonderland\n"),
                         (0, "", ""))
        code, out, err = E.run_cli("--stored-password", "DownloadFile", url, local, "alice")
        self.assertEqual((code, out, err), (0, "200\n", ""))
        self.assertEqual(read_file(local), b"behind basic auth")
        # A password given on the line wins over the stored one.
        code, out, err = E.run_cli("--stored-password", "DownloadFile", url, local, "alice", "wrong")
        self.assertEqual((code, out, err), (0, "401\n", ""))


class Terminal(unittest.TestCase):
    """Standard input and standard error on a terminal."""

    def run_on_tty(self, args, typed=None, wait_for=None):
        master, slave = pty.openpty()
        p = subprocess.Popen([clientenv.MOLVANE, *args], stdin=slave, stdout=subprocess.PIPE,
                             stderr=slave, env=E.environ(), close_fds=True)
        os.close(slave)
        seen = b""
        deadline = time.time() + 30
        sent = typed is None
        while time.time() < deadline:
            if not sent and wait_for.encode() in seen:
                time.sleep(0.2)  # let the program switch echo off before typing
                os.write(master, typed.encode())
                sent = True
            r, _, _ = select.select([master], [], [], 0.1)
            if r:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            elif p.poll() is not None:
                break
        out = p.stdout.read().decode()
        p.stdout.close()
        p.wait(timeout=10)
        os.close(master)
        return p.returncode, out, seen.decode("utf-8", "replace")

    def test_password_prompt_does_not_echo(self):
        url = E.url("tty/")
        code, out, screen = self.run_on_tty(["StorePassword", url, "gina", "-"],
                                            typed="t0p-secret\n", wait_for="password: ")
        self.assertEqual((code, out), (0, ""))
        self.assertIn("password: ", screen)
        self.assertNotIn("t0p-secret", screen)
        self.assertEqual(E.run_cli("RetrievePassword", url, "gina")[1], "t0p-secret\n")

    def test_progress_bar_on_a_terminal(self):
        size = 200 * 1024
        E.write_doc("tty/bar.bin", pattern(size))
        code, out, screen = self.run_on_tty(["DownloadFile", E.url("tty/bar.bin"),
                                             os.path.join(E.work, "bar.bin")])
        self.assertEqual((code, out), (0, "200\n"))
        self.assertIn("connecting", screen)
        # The terminal turns the final line end into CR LF.
        last = screen.replace("\x1b[K", "").replace("\r\n", "\n").split("\r")[-1]
        self.assertRegex(last, r"^\[#{10,40}\] 100%  200\.0 KiB / 200\.0 KiB  .*done in \d+:\d\d\s*$")


@unittest.skipIf(os.geteuid() != 0, "vsftpd on port 21 needs root")
class Ftp(unittest.TestCase):
    def setUp(self):
        if E.ftp is None:
            self.skipTest(E.ftp_missing)
        self.user, self.password, self.home = E.ftp

    def test_put_get_delete_with_events(self):
        data = pattern(40000)
        local = os.path.join(E.work, "ftp-up.bin")
        with open(local, "wb") as f:
            f.write(data)
        done = "OnProgress 1 0 0\nOnProgress 2 0 0\nOnProgress 4 0 0\n"
        code, out, err = E.run_cli("--events", "FTPPutFile", E.ftp_url("cli.bin"), local,
                                   self.user, "-", stdin=(self.password + "\n").encode())
        self.assertEqual((code, out, err), (0, "", done))
        self.assertEqual(read_file(os.path.join(self.home, "cli.bin")), data)

        back = os.path.join(E.work, "ftp-back.bin")
        code, out, err = E.run_cli("ftpgetfile", E.ftp_url("cli.bin"), back, self.user,
                                   self.password)
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertEqual(read_file(back), data)

        code, out, err = E.run_cli("--events", "FTPDeleteFile", E.ftp_url("cli.bin"), self.user,
                                   self.password)
        self.assertEqual((code, out, err), (0, "", done))
        self.assertFalse(os.path.exists(os.path.join(self.home, "cli.bin")))

    def test_server_reply_ends_the_description(self):
        code, out, err = E.run_cli("FTPGetFile", E.ftp_url("not-there.bin"),
                                   os.path.join(E.work, "nt.bin"), self.user, self.password)
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n550"),
                        err)
        self.assertNotIn("molvane:", err)
        self.assertTrue(err.endswith("\n"))

    def test_stored_password_for_ftp(self):
        url = E.ftp_url("stored.txt")
        with open(os.path.join(self.home, "stored.txt"), "w") as f:
            f.write("via stored password")
        self.assertEqual(E.run_cli("StorePassword", url, self.user, "-",
                                   stdin=(self.password + "\n").encode()), (0, "", ""))
        local = os.path.join(E.work, "stored.txt")
        code, out, err = E.run_cli("--stored-password", "FTPGetFile", url, local, self.user)
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertEqual(read_file(local), b"via stored password")
        self.assertNotIn(self.password, out + err)


class MachineState(unittest.TestCase):
    """A class that cannot be looked up: the message names the path looked
    at and what to do about it."""

    REGISTER = ("molvane: register its module with 'molvane register MODULE', or set "
                "MOLVANE_PLATFORM_ROOT to the state root it was registered in\n")
    MOVE = "molvane: move it away and register the module again with 'molvane register MODULE'\n"

    def root(self, name):
        path = os.path.join(E.tmp, "state-" + name)
        os.mkdir(path)
        return path

    def test_each_state_names_its_path_and_the_fix(self):
        missing = os.path.join(E.tmp, "state-missing", "deeper")
        a_file = os.path.join(E.tmp, "state-a-file")
        with open(a_file, "w") as f:
            f.write("x")
        no_registry = self.root("no-registry")
        slashed = self.root("no-registry-slashed")
        folder = self.root("registry-folder")
        os.mkdir(os.path.join(folder, "registry.db"))
        damaged = self.root("damaged")
        with open(os.path.join(damaged, "registry.db"), "wb") as f:
            f.write(b"this is no database at all, only text" * 100)
        cases = [
            (missing, "molvane: no class is registered as Molvane.Conveyor: the state root %s does "
                      "not exist\n" % missing + self.REGISTER),
            (a_file, "molvane: cannot look up Molvane.Conveyor: the state root %s is not a folder\n"
                     "molvane: set MOLVANE_PLATFORM_ROOT to a folder for the machine state\n" % a_file),
            (no_registry, "molvane: no class is registered as Molvane.Conveyor: there is no registry "
                          "at %s/registry.db\n" % no_registry + self.REGISTER),
            (folder, "molvane: cannot look up Molvane.Conveyor: cannot read the registry "
                     "%s/registry.db: it is a folder\n" % folder + self.MOVE),
            (damaged, None),
            # Trailing slashes do not change the path named.
            (slashed + "//", "molvane: no class is registered as Molvane.Conveyor: there is no "
                             "registry at %s/registry.db\n" % slashed + self.REGISTER),
        ]
        for root, message in cases:
            with self.subTest(root=root):
                code, out, err = E.run_cli("Delete", "", env=E.environ(MOLVANE_PLATFORM_ROOT=root))
                self.assertEqual((code, out), (1, ""))
                if message is None:
                    self.assertRegex(err, r"^molvane: cannot look up Molvane\.Conveyor: the registry " +
                                     re.escape(root) + r"/registry\.db is damaged: 0x[0-9A-F]{8}.*\n" +
                                     re.escape(self.MOVE) + "$")
                else:
                    self.assertEqual(err, message)

    def test_unregistered_class_names_the_registry(self):
        code, out, err = E.run_cli("--progid", "Nobody.Here", "Anything")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "molvane: no class is registered as Nobody.Here in %s/registry.db: "
                              "0x800401F3 CO_E_CLASSSTRING (no class is registered under that "
                              "ProgID or class id)\n" % E.root + self.REGISTER)


@unittest.skipIf(os.geteuid() != 0 or not os.path.exists("/usr/bin/setpriv"),
                 "needs root and setpriv to run molvane as another user")
class AsAnotherUser(unittest.TestCase):
    """What a user without root is told: the program and its libraries are
    copied where that user can reach them (the checkout may be closed)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(E.tmp, "nobody")
        os.mkdir(cls.dir)
        lib = os.path.dirname(clientenv.MODULE)
        for source in [clientenv.MOLVANE, clientenv.MODULE] + [
                os.path.join(lib, n) for n in os.listdir(lib) if n.startswith("libmolvane-platform.so")]:
            shutil.copy(source, cls.dir)
        os.chmod(cls.dir, 0o755)

    def run_as_nobody(self, *args, root=None):
        env = E.environ(LD_LIBRARY_PATH=self.dir)
        env.pop("MOLVANE_PLATFORM_ROOT")
        if root:
            env["MOLVANE_PLATFORM_ROOT"] = root
        p = subprocess.run(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            os.path.join(self.dir, "molvane"), *args], capture_output=True,
                           env=env, cwd="/", timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_unreadable_state_root_and_registry(self):
        closed = os.path.join(E.tmp, "state-closed")
        os.mkdir(closed, 0o700)
        private = os.path.join(E.tmp, "state-private")
        os.mkdir(private, 0o755)
        with open(os.path.join(private, "registry.db"), "wb"):
            pass
        os.chmod(os.path.join(private, "registry.db"), 0o600)
        hint = "molvane: ask the owner of %s for read access, or set MOLVANE_PLATFORM_ROOT to a " \
               "state root of your own (it names %s now)\n"
        cases = [
            (closed, "molvane: cannot look up Molvane.Conveyor: cannot read the state root %s: "
                     "Permission denied\n" % closed + hint % (closed, closed)),
            (private, "molvane: cannot look up Molvane.Conveyor: cannot read the registry "
                      "%s/registry.db: Permission denied\n" % private +
                      hint % (private + "/registry.db", private)),
        ]
        for root, message in cases:
            with self.subTest(root=root):
                self.assertEqual(self.run_as_nobody("Delete", "", root=root), (1, "", message))

    def test_the_default_root_needs_root(self):
        code, out, err = self.run_as_nobody("register", os.path.join(self.dir, "Molvane.so"))
        self.assertEqual((code, out), (1, ""))
        self.assertRegex(err, r"^molvane: DllRegisterServer failed: .*\n"
                              r"molvane: registration data is written to /var/lib/molvane/registry\.db: "
                              r"writing under /var/lib/molvane needs root; run this as root, or set "
                              r"MOLVANE_PLATFORM_ROOT to a folder of your own\n$")


class Registration(unittest.TestCase):
    def test_register_and_unregister_in_a_root_of_their_own(self):
        root = os.path.join(E.tmp, "reg-root")
        os.mkdir(root)
        env = E.environ(MOLVANE_PLATFORM_ROOT=root)
        self.assertEqual(E.run_cli("--progid", "Molvane.Conveyor", "Delete", "", env=env)[0], 1)
        self.assertEqual(E.run_cli("register", clientenv.MODULE, env=env), (0, "", ""))
        self.assertEqual(E.run_cli("Delete", "", env=env),
                         (1, "", "The url parameter must be specified.\n"))
        # A relative path is registered as the absolute one.
        rel = os.path.relpath(clientenv.MODULE)
        self.assertEqual(E.run_cli("register", rel, env=env), (0, "", ""))
        self.assertEqual(E.run_cli("unregister", clientenv.MODULE, env=env), (0, "", ""))
        code, out, err = E.run_cli("Delete", "", env=env)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("no class is registered as Molvane.Conveyor", err)

    def test_failures_show_the_code_and_its_meaning(self):
        not_a_module = os.path.join(E.tmp, "not-a-module.so")
        with open(not_a_module, "w") as f:
            f.write("text")
        blocked = os.path.join(E.tmp, "root-is-a-file")
        with open(blocked, "w") as f:
            f.write("")
        cases = [
            (["register", "/no/such/Molvane.so"], None,
             r"^molvane: cannot load /no/such/Molvane\.so: 0x8007007E \(ERROR_MOD_NOT_FOUND: "
             r"the module was not found\): no such file\n$"),
            (["register", not_a_module], None,
             r"^molvane: cannot load .*not-a-module\.so: 0x8007007E \(ERROR_MOD_NOT_FOUND: .*\): .+\n$"),
            (["register", "/bin/true"], None, r"^molvane: cannot load /bin/true: .+\n$|"
             r"^molvane: /bin/true has no DllRegisterServer: 0x8007007F .*\n$"),
            (["register", clientenv.MODULE], blocked,
             r"^molvane: DllRegisterServer failed: 0x[0-9A-F]{8}( [A-Z_]+)? \(.+\)\n"
             r"molvane: registration data is written to " + re.escape(blocked) + r"/registry\.db, but " +
             re.escape(blocked) + r" is not a folder; set MOLVANE_PLATFORM_ROOT to a folder of your own\n$"),
        ]
        for args, root, expected in cases:
            with self.subTest(args=args):
                env = E.environ(MOLVANE_PLATFORM_ROOT=root) if root else None
                code, out, err = E.run_cli(*args, env=env)
                self.assertEqual((code, out), (1, ""))
                self.assertRegex(err, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
