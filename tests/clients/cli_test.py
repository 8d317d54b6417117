"""molvane's contract end to end: exact standard output, standard error and
exit codes against a real Apache (WebDAV) and a real vsftpd."""
import os
import pty
import re
import select
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clientenv  # noqa: E402
from clientenv import pattern, read_file  # noqa: E402

E = None
# A scripted FTP server for replies that a real one will not give on demand,
# on an address of its own.
REPLY_TEXT = os.path.join(clientenv.SOURCE_DIR, "tests", "servers", "ftp", "reply_text.py")
REPLY_ADDRESS = "127.0.0.124"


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
                     "Exit status", "MOLVANE_PLATFORM_ROOT", "standard input"):
            self.assertIn(word, out)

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
            (["DownloadFile", E.url("x")], "wrong number of arguments for DownloadFile"),
            (["Delete", "a", "b", "c", "d"], "wrong number of arguments for Delete"),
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

    def test_unregistered_class_fails_with_its_code(self):
        code, out, err = E.run_cli("--progid", "Nobody.Here", "Anything")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "molvane: no class is registered as Nobody.Here: "
                              "0x800401F3 CO_E_CLASSSTRING (no class is registered under that "
                              "ProgID or class id)\n")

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
                # Typed at once: echo is off by the time the prompt shows.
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

    def test_echo_is_off_before_the_prompt_shows(self):
        # Output held (^S) stops the program at its first write, the prompt:
        # echo must be off by then, or a password typed as the prompt
        # appears could be echoed, or flushed away when echo goes off.
        master, slave = pty.openpty()
        os.write(master, b"\x13")
        p = subprocess.Popen([clientenv.MOLVANE, "StorePassword", E.url("tty/"), "hal", "-"],
                             stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=E.environ(),
                             close_fds=True)
        echo_off = clientenv.wait_for(lambda: not termios.tcgetattr(slave)[3] & termios.ECHO, 30)
        held = not select.select([master], [], [], 0)[0]
        os.write(master, b"\x11")
        seen = b""
        while b"password: " not in seen and select.select([master], [], [], 30)[0]:
            seen += os.read(master, 4096)
        os.write(master, b"h4l-secret\n")
        out = p.stdout.read().decode()
        p.stdout.close()
        p.wait(timeout=60)
        os.close(slave)
        os.close(master)
        self.assertTrue(held, "the prompt showed while output was held")
        self.assertTrue(echo_off, "echo was still on when the prompt was written")
        self.assertEqual((p.returncode, out), (0, ""))
        self.assertEqual(E.run_cli("RetrievePassword", E.url("tty/"), "hal")[1], "h4l-secret\n")

    @unittest.skipIf(os.geteuid() != 0, "a scripted FTP server on port 21 needs root")
    def test_server_text_cannot_drive_the_terminal(self):
        # A window title (OSC ... BEL) and a screen clear (CSI 2J) in the
        # server's refusal: escaped on a terminal, exact through a pipe.
        reply = "550-\x1b]0;owned\x07 title\n550 \x1b[2Jscreen cleared"
        server = subprocess.Popen([sys.executable, REPLY_TEXT, REPLY_ADDRESS, "21", reply],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            if server.stdout.readline().strip() != b"ready":
                self.skipTest("the scripted FTP server could not listen on %s:21" % REPLY_ADDRESS)
            args = ["FTPGetFile", "ftp://%s/x.bin" % REPLY_ADDRESS, os.path.join(E.work, "x.bin"), "u", "p"]
            code, out, screen = self.run_on_tty(args)
            piped = E.run_cli(*args)
        finally:
            server.kill()
            server.wait()
            server.stdout.close()
        text = "FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n" + reply + "\n"
        self.assertEqual((code, out), (1, ""))
        escaped = text.replace("\x1b", "\\x1b").replace("\x07", "\\x07")
        self.assertIn(escaped, screen.replace("\r\n", "\n"))
        for raw in ("\x1b]", "\x07", "\x1b[2J"):
            self.assertNotIn(raw, screen)
        self.assertEqual(piped, (1, "", text))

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
             r"^molvane: DllRegisterServer failed: 0x[0-9A-F]{8}( [A-Z_]+)? \(.+\)\n$"),
        ]
        for args, root, expected in cases:
            with self.subTest(args=args):
                env = E.environ(MOLVANE_PLATFORM_ROOT=root) if root else None
                code, out, err = E.run_cli(*args, env=env)
                self.assertEqual((code, out), (1, ""))
                self.assertRegex(err, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
