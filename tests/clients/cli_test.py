"""molvane's contract end to end: exact standard output, standard error and
exit codes against a real Apache (WebDAV) and a real vsftpd."""
import base64
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clientenv  # noqa: E402
from clientenv import pattern, read_file  # noqa: E402

E = None
# A scripted FTP server for replies that a real one will not give on demand,
# on an address of its own.
FTP_FAULTS = os.path.join(clientenv.SOURCE_DIR, "tests", "servers", "ftp", "ftp_faults.py")
FAULTS_ADDRESS = "127.0.0.124"


def closed_port():
    """A loopback port where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def where(url):
    """host:port of a loopback URL, as a hint shows it."""
    return re.match(r"\w+://([^/]+)", url).group(1)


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
        for word in ("--progid", "--events", "--stored-password", "register [MODULE]",
                     "unregister [MODULE]", "OnProgress <progressCode> <totalBytes> <bytesSoFar>",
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
        options = set(re.findall(r"^  (?:(-[a-zA-Z]), )?(--[a-z-]+)", out, re.M))
        names = {n for pair in options for n in pair if n}
        self.assertGreaterEqual(len(names), 15)
        methods = set(re.findall(r"^  ([A-Z][A-Za-z]+) (?:URL)", out, re.M))
        self.assertEqual(len(methods), 9 + 8, "Conveyor's nine and Remote's")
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

    def test_exit_statuses_and_variables_agree_everywhere(self):
        """--help, the manual page and README give the same exit statuses and
        environment variables; the failure table of result_codes.txt uses
        only those statuses and only codes that the component names."""
        out = E.run_cli("--help")[1]
        tools = os.path.join(clientenv.SOURCE_DIR, "tools")
        page = read_text(os.path.join(tools, "molvane", "molvane.1.in")).replace("\\-", "-")
        readme = read_text(os.path.join(clientenv.SOURCE_DIR, "README.md"))
        block = out[out.index("Exit status:\n"):]
        block = block[:block.index("\n\n")]
        statuses = set(re.findall(r"(?m)^  (\d+) ", block))
        self.assertTrue({"0", "1", "2", "6", "7", "22", "28", "60", "67"} <= statuses, statuses)
        man = page[page.index(".SH EXIT STATUS"):page.index(".SH ENVIRONMENT")]
        self.assertEqual(set(re.findall(r"(?m)^\.B (\d+)$", man)), statuses)
        self.assertEqual(set(re.findall(r"(?m)^\| (\d+) \|", readme)), statuses)

        table = read_text(os.path.join(tools, "result_codes.txt"))
        rows = [l.split("\t") for l in table.splitlines() if l.startswith("exit\t")]
        named = set(re.findall(r"NAMED\((\w+)\)", read_text(os.path.join(
            clientenv.SOURCE_DIR, "src", "transfer", "error.cpp"))))
        named |= set(re.findall(r"(?m)^error\t\d+\t(\w+)\t", table))
        for row in rows:
            with self.subTest(row=row[:7]):
                self.assertEqual(len(row), 8)
                self.assertIn(row[1], statuses)
                self.assertIn(row[2], ("connection", "timeout", "permission", "notfound", "auth", "-"))
                self.assertTrue(row[5] == "*" or row[5] in named, row[5])

        variable = r"\b(?:MOLVANE_\w+|SSL_CERT_\w+|TERM|[a-z]+_proxy|[A-Z]+_PROXY)\b"
        env = out[out.index("Environment:\n"):out.index("Output:")]
        variables = set(re.findall(variable, env))
        self.assertTrue({"SSL_CERT_FILE", "SSL_CERT_DIR", "MOLVANE_TRACE", "no_proxy"} <= variables)
        section = page[page.index(".SH ENVIRONMENT"):page.index(".SH FILES")]
        self.assertEqual(set(re.findall(r"(?m)^\.BR? (.*)$", section)) and
                         set(re.findall(variable, " ".join(re.findall(r"(?m)^\.BR? (.*)$", section)))),
                         variables)
        for name in sorted(variables):
            with self.subTest(variable=name):
                self.assertIn("`" + name, readme)

    def test_usage_errors_exit_2_with_nothing_on_stdout(self):
        cases = [
            ([], "no method given"),
            (["--events"], "no method given"),
            (["--bogus", "DownloadFile"], "unknown option --bogus"),
            (["--progid"], "--progid needs a PROGID"),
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
            (["--continue", "UploadFile", "u", "x"], "--continue is for DownloadFile and FTPGetFile only"),
            (["-C", "5", "DownloadFile", "u", "x"], "-C takes - (go on from the local file's length)"),
            (["-C", "-", "DownloadFile", "u", "-"], "--continue needs a LOCALPATH to go on from, not standard output"),
            # An unknown method names the nearest ones.
            (["DownlodFile", "u", "x"],
             "Molvane.Conveyor has no method DownlodFile; did you mean DownloadFile?"),
            (["ftpgetfil"], "Molvane.Conveyor has no method ftpgetfil; did you mean FTPGetFile or FTPPutFile?"),
            (["Password", "u"],
             "Molvane.Conveyor has no method Password; did you mean StorePassword, ListPasswords or "
             "DeletePassword?"),
            # Remote's methods are Remote's: a class named by --progid is the only one asked.
            (["--progid", "Molvane.Conveyor", "DeletePassword", "u", "x"],
             "Molvane.Conveyor has no method DeletePassword"),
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

    def test_register_without_one_module_prints_the_usage_line(self):
        for args, why in ((["register", "a", "b"], ""), (["unregister", "a", "b"], ""),
                          (["unregister", ""], ", not an empty one"),
                          (["register", ""], ", not an empty one")):
            with self.subTest(args=args):
                code, out, err = E.run_cli(*args)
                self.assertEqual((code, out), (2, ""))
                self.assertEqual(err, "molvane: %s takes one MODULE%s\nUsage: molvane %s [MODULE]\n"
                                 % (args[0], why, args[0]))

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
        planted = os.path.join(E.tmp, "planted-trace")
        for name in ("link", "fifo"):
            if os.path.lexists(os.path.join(planted, name)):
                os.unlink(os.path.join(planted, name))
        os.makedirs(planted, exist_ok=True)
        target = os.path.join(planted, "target")
        open(target, "w").close()
        os.symlink(target, os.path.join(planted, "link"))
        os.mkfifo(os.path.join(planted, "fifo"))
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
            # The command's own check keeps the platform's rule: no link, no FIFO.
            ({"MOLVANE_TRACE": planted + "/link"}, 1,
             "molvane: cannot write the trace to %s/link (MOLVANE_TRACE): it is a symbolic link\n" % planted),
            ({"MOLVANE_TRACE": planted + "/fifo"}, 1,
             "molvane: cannot write the trace to %s/fifo (MOLVANE_TRACE): it is not a regular file\n"
             % planted),
        ]
        for extra, code, message in cases:
            with self.subTest(env=extra):
                self.assertEqual(E.run_cli("Delete", E.url("x"), env=E.environ(**extra)),
                                 (code, "", message))
        # An option wins over the variable, which is then not looked at.
        self.assertEqual(E.run_cli("-v", "Delete", "", env=E.environ(MOLVANE_TRACE="yes")),
                         (1, "", "The url parameter must be specified.\n"))
        self.assertEqual(os.path.getsize(target), 0)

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
    def test_info_prints_one_line_per_resource(self):
        """Remote's Info, found without naming the class: name, size, UTC
        time and type, tab-separated; a missing resource is an answer."""
        E.write_doc("dav/cli-info/entry.txt", b"1234567")
        code, out, err = E.run_cli("Info", E.url("dav/cli-info/entry.txt"))
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"^entry\.txt\t7\t\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\tfile\n$")
        # A folder named without its final slash: Apache redirects, and the
        # name with the slash is asked.
        code, out, err = E.run_cli("Info", E.url("dav/cli-info"))
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"^cli-info\t0\t\S+\tfolder\n$")
        code, out, err = E.run_cli("--events", "info", E.url("dav/cli-info/"))
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"^cli-info\t0\t\S+\tfolder\n$")
        self.assertEqual(err, "OnProgress 1 0 0\nOnProgress 2 0 0\nOnProgress 4 0 0\n")
        self.assertEqual(E.run_cli("Info", E.url("dav/cli-info/none.txt")), (0, "none.txt\t0\t\tmissing\n", ""))
        # Its failures are told apart as the Conveyor's are.
        self.assertEqual(E.run_cli("Info", "http://127.0.0.1:1/x"),
                         (7, "", "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT\n"
                                 "molvane: tried 127.0.0.1:1; nothing accepted the connection: check the host "
                                 "and port, and that the server (or the proxy) runs\n"))

    def test_list_passwords_prints_host_and_user_only(self):
        self.assertEqual(E.run_cli("StorePassword", "https://cli-list.test/", "Zed", "never shown")[0], 0)
        code, out, err = E.run_cli("ListPasswords")
        self.assertEqual(code, 0, err)
        self.assertIn("CLI-LIST.TEST\tZED\n", out)
        self.assertNotIn("never shown", out)
        self.assertEqual(E.run_cli("DeletePassword", "https://cli-list.test/", "zed")[0], 0)
        self.assertNotIn("CLI-LIST.TEST", E.run_cli("ListPasswords")[1])

    def test_result_lines_show_controls_in_names_escaped(self):
        # Tab, line feed, escape codes and the backslash in a name a server
        # lists (a real file on Apache) or a store holds make no field, line
        # or terminal command of their own; each is shown as \xNN.
        E.write_doc("dav/cli-hostile/a\tb\nc\x1b[2J\\.txt", b"1")
        code, out, err = E.run_cli("List", E.url("dav/cli-hostile/"))
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"^a\\x09b\\x0Ac\\x1B\[2J\\x5C\.txt\t1\t\S+Z\tfile\n$")
        user = "x\tFORGED\nEVIL.TEST\tROOT\x1b]0;owned\x07"
        self.assertEqual(E.run_cli("StorePassword", "https://cli-hostile.test/", user, "pw")[0], 0)
        try:
            code, out, err = E.run_cli("ListPasswords")
            self.assertEqual(code, 0, err)
            self.assertIn("\nCLI-HOSTILE.TEST\tX\\x09FORGED\\x0AEVIL.TEST\\x09ROOT\\x1B]0;OWNED\\x07\n", "\n" + out)
            self.assertNotIn("\nEVIL.TEST", out)
        finally:
            E.run_cli("DeletePassword", "https://cli-hostile.test/", user)

    def test_folders_and_moves_take_their_choices_as_words(self):
        base = E.url("dav/cli-ops/")
        self.assertEqual(E.run_cli("MakeFolder", base + "x/y/"), (0, "", ""))
        E.write_doc("dav/cli-ops/x/f.txt", b"f")
        self.assertEqual(E.run_cli("Copy", base + "x/f.txt", base + "x/y/f.txt", "false"), (0, "", ""))
        self.assertEqual(E.run_cli("Copy", base + "x/f.txt", base + "x/y/f.txt", "false"),
                         (1, "", "COPY failed: HTTP status 412 (the destination exists, and overwriting it "
                                 "was not asked for)\n"))
        self.assertEqual(E.run_cli("Move", base + "x/f.txt", base + "x/y/f.txt", "true"), (0, "", ""))
        self.assertEqual(E.run_cli("RemoveFolder", base + "x/", "false")[0], 1)
        self.assertEqual(E.run_cli("RemoveFolder", base + "x/", "true"), (0, "", ""))
        self.assertEqual(E.run_cli("Info", base + "x/")[1], "x\t0\t\tmissing\n")

    def test_list_prints_a_line_per_entry(self):
        for name, data in (("b.txt", b"22"), ("a file.txt", b"1")):
            E.write_doc("dav/cli-list/" + name, data)
        E.write_doc("dav/cli-list/sub/inner.txt", b"")
        code, out, err = E.run_cli("List", E.url("dav/cli-list/"))
        self.assertEqual((code, err), (0, ""))
        lines = sorted(out.splitlines())
        self.assertEqual(len(lines), 3, out)
        self.assertRegex(lines[0], r"^a file\.txt\t1\t\S+Z\tfile$")
        self.assertRegex(lines[1], r"^b\.txt\t2\t\S+Z\tfile$")
        self.assertRegex(lines[2], r"^sub\t0\t\S+\tfolder$")
        self.assertEqual(sorted(E.run_cli("List", E.url("dav/cli-list"))[1].splitlines()), lines)
        self.assertEqual(E.run_cli("List", E.url("dav/cli-list/none/")),
                         (1, "", "PROPFIND failed: HTTP status 404\n"))
        # A listing of 10,000 entries, read as it arrives.
        started = time.monotonic()
        code, out, err = E.run_cli("List", E.scripted_url("davlist/10000"))
        took = time.monotonic() - started
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 10000)
        self.assertEqual(lines[0], "f0.txt\t0\t2027-01-04T10:00:00Z\tfile")
        self.assertEqual(lines[-1], "f9999.txt\t9999\t2027-01-04T10:00:00Z\tfile")
        sys.stderr.write("[List of 10,000 entries: %.2f s] " % took)

    def test_info_refuses_hostile_answers_with_the_step_and_the_reason(self):
        def answer(status, body):
            raw = ("HTTP/1.1 %s\r\nContent-Type: application/xml\r\nContent-Length: %d\r\n"
                   "Connection: close\r\n\r\n" % (status, len(body))).encode() + body
            return E.scripted_url("raw/" + raw.hex())
        unusable = ("Reading the PROPFIND answer failed: error code ERROR_INTERNET_EXTENDED_ERROR\n"
                    "The PROPFIND answer is unusable: ")
        dav = b'<d:multistatus xmlns:d="DAV:">'
        cases = [
            ("207 Multi-Status", dav + b"<d:response><d:href>/x</d:href>", unusable + "malformed XML: "),
            ("207 Multi-Status", b"<html><body>ok</body></html>", unusable + "the answer is not a multistatus\n"),
            ("207 Multi-Status", dav + b"</d:multistatus>", unusable + "the multistatus holds no response\n"),
            ("207 Multi-Status", b'<!DOCTYPE m [<!ENTITY a "a">]>' + dav + b"</d:multistatus>",
             unusable + "the answer declares a DOCTYPE\n"),
            ("405 Method Not Allowed", b"",
             "HEAD failed: HTTP status 405 (the server offers neither WebDAV properties nor HEAD here)\n"),
            ("500 Internal Server Error", b"", "PROPFIND failed: HTTP status 500\n"),
        ]
        for status, body, message in cases:
            with self.subTest(status=status, body=body[:40]):
                code, out, err = E.run_cli("Info", answer(status, body))
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith(message), err)

    def test_info_asks_head_where_propfind_is_refused(self):
        def nodav(propfind, head, extra=""):
            raw = ("HTTP/1.1 %s\r\n%sConnection: close\r\n\r\n" % (head, extra)).encode()
            return E.scripted_url("nodav/%d/%s" % (propfind, raw.hex()))
        dated = 'Content-Length: 1234\r\nLast-Modified: Mon, 04 Jan 2027 10:00:00 GMT\r\nETag: "t"\r\n'
        elsewhere = E.scripted_url("body/1")
        cases = [
            (nodav(405, "200 OK", dated), 0, "\t1234\t2027-01-04T10:00:00Z\tfile\n", ""),
            (nodav(501, "200 OK", "Content-Length: abc\r\n"), 0, "\t0\t\tfile\n", ""),
            # Past a signed 64-bit size: no size, as in a listing.
            (nodav(501, "200 OK", "Content-Length: 9999999999999999999\r\n"), 0, "\t0\t\tfile\n", ""),
            (nodav(501, "410 Gone"), 0, "\t0\t\tmissing\n", ""),
            (nodav(405, "404 Not Found"), 0, "\t0\t\tmissing\n", ""),
            # Sent on elsewhere: not a folder's own name with its slash.
            (nodav(405, "302 Found", "Location: %s\r\n" % elsewhere), 1, "", "HEAD failed: HTTP status 302\n"),
            (nodav(501, "403 Forbidden"), 1, "", "HEAD failed: HTTP status 403\n"),
            # Refusals that say nothing of the method: no HEAD after them.
            (E.scripted_url("status/403"), 1, "", "PROPFIND failed: HTTP status 403\n"),
            (E.scripted_url("status/400"), 1, "", "PROPFIND failed: HTTP status 400\n"),
            (E.scripted_url("status/410"), 0, "\t0\t\tmissing\n", ""),
        ]
        for url, code, line, message in cases:
            with self.subTest(url=url):
                got = E.run_cli("Info", url)
                name = url.rstrip("/").rsplit("/", 1)[-1]
                self.assertEqual(got, (code, name + line if line else "", message))

    def test_upload_download_round_trip(self):
        data = pattern(70000)
        local = os.path.join(E.work, "up.bin")
        with open(local, "wb") as f:
            f.write(data)
        # One PUT, its body after the go-ahead: Apache creates the file (201).
        code, out, err = E.run_cli("UploadFile", E.url("dav/round.bin"), local)
        self.assertEqual((code, out, err), (0, "201\n", ""))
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

    def test_failure_prints_the_description_then_what_to_do(self):
        """The component's text exactly, then one line of the command's own,
        and the exit status of the failure's kind."""
        E.write_doc("fail/ok.txt", b"fine")
        missing = os.path.join(E.work, "no", "such", "file.bin")
        cases = [
            (["DownloadFile", "", "x"], 1, "The url and localPathname parameters must both be specified.\n"),
            (["DownloadFile", E.url("fail/ok.txt"), "/no/such/folder/x.txt"], 23,
             "Failed to open local file '/no/such/folder/x.txt' : error code ERROR_PATH_NOT_FOUND\n"
             "molvane: the folder of /no/such/folder/x.txt does not exist: make it, or give --create-dirs\n"),
            (["UploadFile", E.url("dav/none.bin"), missing], 26,
             "Failed to open local file '%s' : error code ERROR_PATH_NOT_FOUND\n"
             "molvane: %s does not exist (a LOCALPATH of - uploads standard input)\n" % (missing, missing)),
            # An HTTP method given an ftp:// URL says which method to use.
            (["DownloadFile", "ftp://127.0.0.1:%d/x" % closed_port(), "x"], 7,
             "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT\n"
             "molvane: DownloadFile speaks HTTP and HTTPS: for an ftp:// URL use FTPGetFile\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                self.assertEqual(E.run_cli(*args), (status, "", message))
        # Events raised before a failure stand, and the description follows
        # them on a line of its own.
        code, out, err = E.run_cli("--events", "DownloadFile", E.url("fail/ok.txt"),
                                   "/no/such/folder/x.txt")
        self.assertEqual((code, out), (23, ""))
        self.assertTrue(err.startswith("OnProgress 1 0 0\nOnProgress 2 0 0\nFailed to open local file "
                                       "'/no/such/folder/x.txt' : error code ERROR_PATH_NOT_FOUND\nmolvane: "), err)

    def test_a_secret_store_others_may_write_says_what_to_do(self):
        root = tempfile.mkdtemp(dir=E.work)
        shutil.copy(os.path.join(E.root, "registry.db"), root)
        os.mkdir(os.path.join(root, "secrets"))
        os.chmod(os.path.join(root, "secrets"), 0o777)
        code, out, err = E.run_cli("StorePassword", E.url("x/"), "ida", "pw",
                                   env=E.environ(MOLVANE_PLATFORM_ROOT=root))
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "Failed to open LSA policy: error code ERROR_ACCESS_DENIED\nmolvane: the secret "
                              "store under %s cannot be used by this user (it must be this user's or root's, and "
                              "no one else's to write): the default root needs root, or set "
                              "MOLVANE_PLATFORM_ROOT to a folder of your own\n" % root)

    def test_https_against_the_trusted_server(self):
        E.write_doc("tls.txt", b"secure")
        local = os.path.join(E.work, "tls.txt")
        code, out, err = E.run_cli("DownloadFile", E.https + "/tls.txt", local)
        self.assertEqual((code, out, err), (0, "200\n", ""))
        self.assertEqual(read_file(local), b"secure")
        # The server takes the client's order of suites: AES-128-GCM, offered
        # first, is the one in use.
        code, out, err = E.run_cli("-v", "DownloadFile", E.https + "/tls.txt", local)
        self.assertEqual((code, out), (0, "200\n"), err)
        self.assertIn("* SSL connection using TLSv1.3 / TLS_AES_128_GCM_SHA256", err.splitlines())

    def test_tls_and_idn_libraries_are_loaded_only_when_needed(self):
        # The dynamic linker names every object it loads, and why
        # (LD_DEBUG=files): "needed by" at start, "dynamically loaded" later.
        def loads(library, *args, **extra):
            code, out, err = E.run_cli(*args, env=dict(E.environ(**extra), LD_DEBUG="files"))
            return code, [line for line in err.splitlines() if re.search(r"file=%s\.so" % library, line)]
        E.write_doc("plain.txt", b"plain")
        local = os.path.join(E.work, "plain.txt")
        # A host name beyond ASCII goes to the proxy (the test server), so
        # that nothing is looked up.
        idn = ("DownloadFile", "http://b\u00fccher.example/plain.txt", local)
        for library, needed, extra in [("libssl", ("DownloadFile", E.https + "/plain.txt", local), {}),
                                       ("libidn2", idn, {"http_proxy": E.http})]:
            with self.subTest(library=library):
                code, at_start = loads(library, "--version")
                self.assertEqual(code, 0)
                if any("needed by" in line for line in at_start):
                    self.skipTest("this build links %s at start (system libcurl or another CPU)" % library)
                self.assertEqual(at_start, [])
                self.assertEqual(loads(library, "DownloadFile", E.url("plain.txt"), local), (0, []))
                self.assertTrue(loads(library, *needed, **extra)[1])


class Fail(unittest.TestCase):
    def test_fail_turns_an_error_status_into_exit_22(self):
        E.write_doc("fail/here.txt", b"here")
        message = "molvane: the server answered with HTTP status %d (--fail)\n"
        cases = [
            (["--fail", "DownloadFile", E.url("fail/missing.txt"), "@local"], 22, "404\n", message % 404),
            (["DownloadFile", E.url("fail/missing.txt"), "@local", "--fail"], 22, "404\n", message % 404),
            (["--fail", "DownloadFile", E.url("basic/x"), "@local"], 22, "401\n", message % 401),
            (["--fail", "Delete", E.url("dav/never-was.txt")], 22, "404\n", message % 404),
            (["--fail", "DownloadFile", E.url("fail/here.txt"), "@local"], 0, "200\n", ""),
            # Without --fail any status is a success.
            (["DownloadFile", E.url("fail/missing.txt"), "@local"], 0, "404\n", ""),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                local = os.path.join(E.work, "fail.txt")
                if os.path.exists(local):
                    os.remove(local)
                args = [local if a == "@local" else a for a in args]
                self.assertEqual(E.run_cli(*args), (code, out, err))
                # The file is written for a 200 only.
                self.assertEqual(os.path.exists(local), out == "200\n")

    def test_a_folder_without_its_slash_is_named(self):
        hint = "molvane: a folder's URL ends with /: if the URL names a folder, end it with /\n"
        cases = [
            (["CreateFolder", E.scripted_url("status/409")], "409\n", hint),
            (["Delete", E.scripted_url("status/301")], "301\n", hint),
            (["CreateFolder", E.scripted_url("status/409/")], "409\n", ""),
            (["CreateFolder", E.scripted_url("status/201")], "201\n", ""),
            (["Delete", E.scripted_url("status/404")], "404\n", ""),
        ]
        for args, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual(E.run_cli(*args), (0, out, err))

    def test_set_e_stops_at_a_failed_status(self):
        script = 'set -e\nmolvane --fail DownloadFile "$1" "$2"\necho "not reached"\n'
        env = E.environ(PATH=os.path.dirname(clientenv.MOLVANE) + os.pathsep + os.environ["PATH"])
        p = subprocess.run(["/bin/sh", "-c", script, "sh", E.url("fail/gone"), os.path.join(E.work, "g")],
                           capture_output=True, env=env, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (22, b"404\n"))


class ToStandardOutput(unittest.TestCase):
    """A local path of - for a download: the body on standard output, the
    status on standard error."""

    def test_download_into_a_pipe(self):
        data = pattern(3 * 1024 * 1024 + 5)
        E.write_doc("out/big.bin", data)
        p = subprocess.run([clientenv.MOLVANE, "DownloadFile", E.url("out/big.bin"), "-"],
                           capture_output=True, env=E.environ(), timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b"200\n"))
        self.assertTrue(p.stdout == data, "standard output holds the body and nothing else")
        # A status other than 200 writes nothing there.
        p = subprocess.run([clientenv.MOLVANE, "DownloadFile", E.url("out/none.bin"), "-"],
                           capture_output=True, env=E.environ(), timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b"404\n"))

    def test_continue_resumes_a_download(self):
        data = os.urandom(30000)
        E.write_doc("out/resumed.bin", data)
        time.sleep(1.1)  # strong validators for the file (Apache)
        target = os.path.join(E.work, "resumed.bin")
        self.assertEqual(E.run_cli("--continue", "DownloadFile", E.url("out/resumed.bin"), target)[:2], (0, "200\n"))
        os.truncate(target, 25000)
        code, out, err = E.run_cli("-C", "-", "--events", "DownloadFile", E.url("out/resumed.bin"), target)
        self.assertEqual((code, out), (0, "206\n"), err)
        self.assertIn("OnProgress 3 5000 0\n", err)
        self.assertEqual(read_file(target), data)
        self.assertEqual(E.run_cli("-C", "-", "--fail", "DownloadFile", E.url("out/resumed.bin"), target),
                         (0, "416\n", ""), "complete already: no failure")
        code, out, err = E.run_cli("-C", "-", "--fail", "DownloadFile", E.url("out/never-there.bin"), target)
        self.assertEqual((code, out), (22, "404\n"))
        self.assertEqual(read_file(target), data)

    def test_download_appended_to_a_file(self):
        """Standard output opened for appending, after what the shell wrote
        there: nothing is truncated or overwritten."""
        E.write_doc("out/small.txt", b"the body\n")
        target = os.path.join(E.work, "appended.txt")
        with open(target, "wb") as f:
            f.write(b"first line\n")
        with open(target, "ab") as out:
            p = subprocess.run([clientenv.MOLVANE, "--events", "DownloadFile", E.url("out/small.txt"), "-"],
                               stdout=out, stderr=subprocess.PIPE, env=E.environ(), timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.decode(), "OnProgress 1 0 0\nOnProgress 2 0 0\nOnProgress 3 9 0\n"
                                            "OnProgress 4 9 9\n200\n")
        self.assertEqual(read_file(target), b"first line\nthe body\n")

    def test_a_full_standard_output_is_said_to_be_full(self):
        E.write_doc("out/full.bin", pattern(200000))
        with open("/dev/full", "wb") as full:
            p = subprocess.run([clientenv.MOLVANE, "DownloadFile", E.url("out/full.bin"), "-"], stdout=full,
                               stderr=subprocess.PIPE, env=E.environ(), timeout=60)
        self.assertEqual((p.returncode, p.stderr.decode()),
                         (23, "molvane: cannot write to standard output: No space left on device\n"))

    def test_a_reader_that_goes_away_fails_the_call(self):
        E.write_doc("out/huge.bin", pattern(16 * 1024 * 1024))
        p = subprocess.Popen([clientenv.MOLVANE, "DownloadFile", E.url("out/huge.bin"), "-"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=E.environ())
        self.assertEqual(p.stdout.read(10), pattern(10))
        p.stdout.close()
        err = p.stderr.read().decode()
        # One line says it: the object's own text would name the pipe between
        # it and the command.
        self.assertEqual((p.wait(timeout=60), err),
                         (23, "molvane: cannot write to standard output: its reader went away\n"))

    def test_other_arguments_still_come_from_standard_input(self):
        E.write_doc("basic/out.txt", b"guarded body")
        p = subprocess.run([clientenv.MOLVANE, "DownloadFile", E.url("basic/out.txt"), "-", "alice", "-"],
                           input=b"wonderland\n", capture_output=True, env=E.environ(), timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"guarded body", b"200\n"))


class LocalFiles(unittest.TestCase):
    """Where the data of a transfer comes from and goes to."""

    def test_an_upload_of_dash_sends_standard_input(self):
        spool = os.path.join(E.work, "spool")
        os.makedirs(spool, exist_ok=True)
        data = pattern(70000)
        cases = [
            (["UploadFile", E.url("dav/from-stdin.bin"), "-"], b"/etc/hostname\n", "201\n"),
            (["UploadFile", E.url("dav/from-stdin.bin"), "-"], data, "201\n"),
            # A password line first, then the data: each - in its turn.
            (["UploadFile", E.url("dav/from-stdin.bin"), "-", "alice", "-"], b"wonderland\n" + data, "201\n"),
            (["UploadFile", E.url("dav/from-stdin.bin"), "-"], b"", "201\n"),
        ]
        for args, stdin, out in cases:
            with self.subTest(args=args, size=len(stdin)):
                os.makedirs(os.path.join(E.docroot, "dav"), exist_ok=True)
                target = os.path.join(E.docroot, "dav", "from-stdin.bin")
                if os.path.exists(target):
                    os.unlink(target)
                code, got, err = E.run_cli(*args, stdin=stdin, env=E.environ(TMPDIR=spool))
                self.assertEqual((code, got, err), (0, out, ""))
                self.assertEqual(read_file(target), stdin[len(b"wonderland\n"):] if "alice" in args else stdin)
                self.assertEqual(os.listdir(spool), [], "the spooled copy is gone")
        # A spool that cannot be written is a read failure of standard input.
        code, out, err = E.run_cli("UploadFile", E.url("dav/x.bin"), "-", stdin=b"x",
                                   env=E.environ(TMPDIR="/no/such/folder"))
        self.assertEqual((code, out), (26, ""))
        self.assertTrue(err.startswith("molvane: cannot spool standard input in /no/such/folder: "), err)

    def test_the_status_never_lands_in_the_data(self):
        E.write_doc("out/named.txt", b"named body\n")
        for name in ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"):
            with self.subTest(name=name), tempfile.TemporaryFile() as f:
                p = subprocess.run([clientenv.MOLVANE, "DownloadFile", E.url("out/named.txt"), name],
                                   stdout=f, stderr=subprocess.PIPE, env=E.environ(), timeout=60)
                f.seek(0)
                self.assertEqual((p.returncode, f.read(), p.stderr), (0, b"named body\n", b"200\n"))
        # -s: no status and no bar, but errors.
        local = os.path.join(E.work, "silent.txt")
        self.assertEqual(E.run_cli("-s", "DownloadFile", E.url("out/named.txt"), local), (0, "", ""))
        self.assertEqual(read_file(local), b"named body\n")
        self.assertEqual(E.run_cli("RetrievePassword", "http://nowhere.test/", "x", "--silent")[0], 1)
        code, out, err = E.run_cli("-s", "DownloadFile", E.url("out/named.txt"), "/no/such/folder/x")
        self.assertEqual((code, out), (23, ""))
        self.assertIn("ERROR_PATH_NOT_FOUND", err)

    def test_atomic_keeps_the_previous_copy_until_a_new_one_is_complete(self):
        folder = os.path.join(E.work, "atomic")
        os.makedirs(folder, exist_ok=True)
        local = os.path.join(folder, "copy.bin")
        E.write_doc("atomic/new.bin", pattern(5000))
        cases = [
            (["--atomic", "DownloadFile", E.scripted_url("reset/100000/5000"), local], 56, b"previous"),
            (["--atomic", "--fail", "DownloadFile", E.url("atomic/missing.bin"), local], 22, b"previous"),
            (["--atomic", "DownloadFile", E.url("atomic/missing.bin"), local], 0, b"previous"),
            (["--atomic", "--timeout", "1", "DownloadFile", E.scripted_url("silent"), local], 28, b"previous"),
            (["--atomic", "DownloadFile", E.url("atomic/new.bin"), local], 0, pattern(5000)),
        ]
        for args, status, left in cases:
            with self.subTest(args=args):
                with open(local, "wb") as f:
                    f.write(b"previous")
                self.assertEqual(E.run_cli(*args)[0], status)
                self.assertEqual(read_file(local), left)
                self.assertEqual(os.listdir(folder), ["copy.bin"], "no temporary file stays behind")
        # Without --atomic a failure leaves the partial download, as the
        # component does.
        self.assertEqual(E.run_cli("DownloadFile", E.scripted_url("reset/100000/5000"), local)[0], 56)
        self.assertNotEqual(read_file(local), b"previous")
        # Only a regular file is replaced by a rename.
        code, _, err = E.run_cli("--atomic", "DownloadFile", E.url("atomic/new.bin"), "/dev/null")
        self.assertEqual((code, err), (2, "molvane: --atomic: /dev/null is not a regular file\n"
                                          "Try 'molvane --help'.\n"))

    @unittest.skipIf(os.geteuid() != 0, "needs root to make another user's folder")
    def test_a_link_another_user_controls_on_the_way_is_not_followed(self):
        # Root's file would land wherever the owner of hostile points sub.
        E.write_doc("walk/new.bin", b"new")
        victim = tempfile.mkdtemp(dir=E.work)
        hostile = tempfile.mkdtemp(dir=E.work)
        os.chown(hostile, 65534, 65534)
        for name, owner in (("sub", 65534), ("roots", 0)):
            os.symlink(victim, os.path.join(hostile, name))
            os.lchown(os.path.join(hostile, name), owner, owner)
        why = "a symbolic link on the way is another user's, who could point it anywhere"
        url = E.url("walk/new.bin")
        cases = [
            (["--atomic", "DownloadFile", url, hostile + "/sub/a.bin"], {}, 23,
             "cannot make a temporary file beside %s/sub/a.bin: %s" % (hostile, why)),
            (["--create-dirs", "DownloadFile", url, hostile + "/sub/new/b.bin"], {}, 23,
             "cannot make the folder %s/sub/new: %s" % (hostile, why)),
            (["DownloadFile", url, hostile + "/sub/c.bin"], {}, 23,
             "ERROR_ACCESS_DENIED\nmolvane: %s/sub/c.bin cannot be written by this user, or a symbolic link "
             "on its way is another user's" % hostile),
            (["DownloadFile", url, hostile + "/roots/d.bin"], {"MOLVANE_TRACE": hostile + "/sub/t.log"}, 1,
             "cannot write the trace to %s/sub/t.log (MOLVANE_TRACE): %s" % (hostile, why)),
        ]
        for args, env, status, message in cases:
            with self.subTest(args=args, env=env):
                code, _, err = E.run_cli(*args, env=E.environ(**env))
                self.assertEqual(code, status, err)
                self.assertIn(message, err)
                self.assertEqual(os.listdir(victim), [])
        # Root's own link there is followed, the rename made in its folder.
        self.assertEqual(E.run_cli("--atomic", "DownloadFile", url, hostile + "/roots/e.bin")[0], 0)
        self.assertEqual(os.listdir(victim), ["e.bin"])

    def test_remote_name_and_create_dirs(self):
        E.write_doc("named/report.txt", b"report")
        cwd = tempfile.mkdtemp(dir=E.work)
        run = lambda *args: subprocess.run([clientenv.MOLVANE, *args], cwd=cwd, capture_output=True,
                                           env=E.environ(), timeout=60)
        p = run("-O", "DownloadFile", E.url("named/report.txt") + "?v=2")
        self.assertEqual((p.returncode, p.stdout), (0, b"200\n"))
        self.assertEqual(read_file(os.path.join(cwd, "report.txt")), b"report")
        for url in (E.url("named/"), E.url("named/.."), E.url("named/."), E.http):
            with self.subTest(url=url):
                p = run("--remote-name", "DownloadFile", url)
                self.assertEqual(p.returncode, 2)
                self.assertIn(b"-O: the URL's path ends in no file name", p.stderr)
        self.assertEqual(os.listdir(cwd), ["report.txt"])
        self.assertEqual(run("-O", "Delete", E.url("named/report.txt")).returncode, 2)
        deep = os.path.join(cwd, "a", "b", "c.txt")
        p = run("--create-dirs", "DownloadFile", E.url("named/report.txt"), deep)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(read_file(deep), b"report")

    def test_max_time_ends_a_call_that_never_ends(self):
        started = time.monotonic()
        code, out, err = E.run_cli("--max-time", "1", "--retry", "5", "--retry-delay", "0",
                                   "Delete", E.scripted_url("silent"))
        took = time.monotonic() - started
        self.assertEqual((code, out, err), (28, "", "molvane: the command ran longer than --max-time (1 s)\n"))
        self.assertLess(took, 20)
        self.assertEqual(E.run_cli("--max-time", "0", "Delete", E.url("x"))[0], 2)

    def test_ftp_urls_and_methods_that_do_not_fit(self):
        cases = [
            (["FTPGetFile", "http://127.0.0.1:%d/x" % closed_port(), "x"],
             "molvane: FTPGetFile speaks FTP: for an http:// URL use DownloadFile\n"),
            (["UploadFile", "ftp://127.0.0.1:%d/x" % closed_port(), "/etc/hostname"],
             "molvane: UploadFile speaks HTTP and HTTPS: for an ftp:// URL use FTPPutFile\n"),
            (["FTPDeleteFile", "ftp://127.0.0.1:2121/x"],
             "molvane: FTP operations always use port 21: the port 2121 in the URL is not used\n"),
        ]
        for args, hint in cases:
            with self.subTest(args=args):
                code, out, err = E.run_cli(*args)
                self.assertNotEqual(code, 0)
                self.assertTrue(err.endswith(hint), err)
                self.assertEqual(err.count("\n"), 2, err)


class Timeouts(unittest.TestCase):
    """The options set the platform's two timeouts as their variables do."""

    def test_connect_and_stall_timeouts(self):
        # A listener whose queue is full: connections to it are never made.
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        waiting = []
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(full.getsockname())
            waiting.append(c)
        unanswered = "http://127.0.0.1:%d/x" % full.getsockname()[1]
        stall = E.scripted_url("silent")
        slow = {"MOLVANE_INTERNET_CONNECT_TIMEOUT_MS": "60000", "MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS": "60000"}
        cases = [
            (["--connect-timeout", "1", "Delete", unanswered], slow),
            (["Delete", unanswered], dict(slow, MOLVANE_INTERNET_CONNECT_TIMEOUT_MS="1000")),
            (["--timeout", "1", "Delete", stall], slow),
            (["Delete", stall, "--timeout=0.5"], slow),
            (["Delete", stall], dict(slow, MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS="1000")),
        ]
        try:
            for args, extra in cases:
                with self.subTest(args=args, env=extra):
                    started = time.monotonic()
                    code, out, err = E.run_cli(*args, env=E.environ(**extra))
                    took = time.monotonic() - started
                    self.assertEqual((code, out, err),
                                     (28, "", "HttpSendRequest failed: error code ERROR_INTERNET_TIMEOUT\n"
                                      "molvane: tried %s; no answer in time: check that the server is up, or "
                                      "raise --connect-timeout or --timeout\n" % where(args[-1] if "://" in args[-1] else args[1])))
                    self.assertLess(took, 30, "the 60 s of the variables did not apply")
        finally:
            for c in waiting:
                c.close()
            full.close()


class Retry(unittest.TestCase):
    def test_transient_failures_are_retried_with_growing_delays(self):
        refused = "http://127.0.0.1:%d/x" % closed_port()
        local = os.path.join(E.work, "retried.bin")
        scripted = where(E.scripted_url("x"))
        cannot = ("HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT\n"
                  "molvane: tried %s; nothing accepted the connection: check the host and port, and that "
                  "the server (or the proxy) runs\n" % where(refused))
        cases = [
            (["--retry", "2", "--retry-delay", "0.05", "DownloadFile", refused, local], 7,
             "molvane: connection refused (ERROR_INTERNET_CANNOT_CONNECT); retry 1 of 2 in 0.05 s\n"
             "molvane: connection refused (ERROR_INTERNET_CANNOT_CONNECT); retry 2 of 2 in 0.1 s\n" + cannot),
            (["DownloadFile", E.scripted_url("reset/100000/5000"), local, "--retry=1", "--retry-delay=0"], 56,
             "molvane: connection reset (ERROR_INTERNET_CONNECTION_RESET); retry 1 of 1 in 0 s\n"
             "InternetReadFile failed: error code ERROR_INTERNET_CONNECTION_RESET\n"
             "molvane: tried %s; the connection broke while the answer came: try again (--retry)\n" % scripted),
            (["--retry", "1", "--retry-delay", "0", "--timeout", "1", "Delete", E.scripted_url("silent")], 28,
             "molvane: timed out (ERROR_INTERNET_TIMEOUT); retry 1 of 1 in 0 s\n"
             "HttpSendRequest failed: error code ERROR_INTERNET_TIMEOUT\n"
             "molvane: tried %s; no answer in time: check that the server is up, or raise --connect-timeout "
             "or --timeout\n" % scripted),
            # With --fail a 5xx is retried as well, and stays a failed status.
            (["--fail", "--retry", "1", "--retry-delay", "0", "Delete", E.scripted_url("status/503")], 22,
             "molvane: HTTP status 503; retry 1 of 1 in 0 s\n"
             "molvane: the server answered with HTTP status 503 (--fail)\n"),
            # The statuses with which a server asks to be asked again are
            # retried without --fail too.
            (["--retry", "1", "--retry-delay", "0", "Delete", E.scripted_url("status/429")], 0,
             "molvane: HTTP status 429; retry 1 of 1 in 0 s\n"),
            # Not retried: another 5xx without --fail, a 4xx, a failure that
            # would only repeat itself.
            (["--retry", "3", "Delete", E.scripted_url("status/502")], 0, ""),
            (["--fail", "--retry", "3", "Delete", E.scripted_url("status/404")], 22,
             "molvane: the server answered with HTTP status 404 (--fail)\n"),
            (["--retry", "3", "DownloadFile", E.scripted_url("te/gzip,gzip,gzip/67108864/zero"), local], 8,
             "InternetReadFile failed: error code ERROR_HTTP_INVALID_SERVER_RESPONSE\n"
             "molvane: tried %s; the body is not in the transfer coding it announces, or inflates far past "
             "its size: the server's answer is at fault, not the connection\n" % scripted),
            (["--retry", "3", "DownloadFile", E.url("fail/here.txt"), "/no/such/folder/x"], 23,
             "Failed to open local file '/no/such/folder/x' : error code ERROR_PATH_NOT_FOUND\n"
             "molvane: the folder of /no/such/folder/x does not exist: make it, or give --create-dirs\n"),
        ]
        E.write_doc("fail/here.txt", b"here")
        for args, code, err in cases:
            with self.subTest(args=args):
                got = E.run_cli(*args)
                self.assertEqual((got[0], got[2]), (code, err))

    def test_retry_after_is_honoured_and_bounded(self):
        def busy(after):
            answer = b"HTTP/1.0 503 Busy\r\nRetry-After: %s\r\nContent-Length: 0\r\n\r\n" % after
            return E.scripted_url("raw/" + answer.hex())
        spool = tempfile.mkdtemp(dir=E.work)
        cases = [
            (b"1", "in 1 s (Retry-After)"),
            (b"Thu, 01 Jan 1970 00:00:00 GMT", "in 0 s (Retry-After)"),
            (b"soon", "in 0.05 s\n"),  # not a form it has: the usual wait
        ]
        for after, said in cases:
            with self.subTest(after=after):
                started = time.monotonic()
                code, out, err = E.run_cli("--retry", "1", "--retry-delay", "0.05", "Delete", busy(after),
                                           env=E.environ(TMPDIR=spool))
                self.assertEqual((code, out), (0, "503\n"))
                self.assertIn("molvane: HTTP status 503; retry 1 of 1 " + said, err)
                self.assertEqual(os.listdir(spool), [], "the headers' file is gone")
        self.assertGreaterEqual(time.monotonic() - started, 0.05)
        # A wait longer than the longest retry delay is cut to it; --max-time
        # ends the wait.
        code, out, err = E.run_cli("--retry", "1", "--max-time", "1", "Delete", busy(b"999999"))
        self.assertEqual(code, 28, err)
        self.assertIn("retry 1 of 1 in 600 s (Retry-After)", err)

    def test_a_name_not_resolved_is_retried(self):
        code, out, err = E.run_cli("--retry", "1", "--retry-delay", "0", "--connect-timeout", "10",
                                   "Delete", "http://no-such-host.invalid/x")
        # A resolver that does not answer at all times out instead.
        self.assertIn((code, out), [(6, ""), (28, "")])
        self.assertRegex(err, r"^molvane: (name not resolved \(ERROR_INTERNET_NAME_NOT_RESOLVED\)|"
                              r"timed out \(ERROR_INTERNET_TIMEOUT\)); retry 1 of 1 in 0 s\n"
                              r"HttpSendRequest failed: error code ERROR_INTERNET_[A-Z_]+\n"
                              r"molvane: tried no-such-host.invalid:80; .*\n$")

    def test_a_retry_that_succeeds_reads_standard_input_once(self):
        """The first PUT is answered 503, the retry's 201: the password read
        from standard input is used for both tries."""
        local = os.path.join(E.work, "put.bin")
        with open(local, "wb") as f:
            f.write(pattern(1000))
        url = E.scripted_url("put/503/201/retry-once")
        code, out, err = E.run_cli("--fail", "--retry", "2", "--retry-delay", "0.01", "UploadFile", url,
                                   local, "alice", "-", stdin=b"only-once\n")
        self.assertEqual((code, out, err), (0, "201\n", "molvane: HTTP status 503; retry 1 of 2 in 0.01 s\n"))
        with open(os.path.join(E.tmp, "scripted.log")) as f:
            requests = [json.loads(l) for l in f if "retry-once" in l]
        # Each try: a HEAD that asks for a challenge (there is none), then
        # one PUT with its body, answered only after the body.
        self.assertEqual([r["line"].split(" ")[0] for r in requests], ["HEAD", "PUT", "HEAD", "PUT"])
        puts = [r for r in requests if r["line"].startswith("PUT ")]
        self.assertEqual([r["body"] for r in puts], [1000, 1000])
        auth = {h for r in puts for h in r["headers"] if h.lower().startswith("authorization")}
        self.assertEqual(auth, set(), "the scripted server asks for no credentials")

    def test_a_download_to_standard_output_is_not_repeated_once_written(self):
        p = subprocess.run([clientenv.MOLVANE, "--retry", "3", "--retry-delay", "0", "DownloadFile",
                            E.scripted_url("reset/300000/200000"), "-"], capture_output=True,
                           env=E.environ(), timeout=60)
        self.assertEqual(p.returncode, 56)
        self.assertEqual(p.stdout, pattern(len(p.stdout)), "one copy of the start, not several")
        self.assertGreater(len(p.stdout), 0)
        self.assertEqual(p.stderr.decode(),
                         "molvane: connection reset (ERROR_INTERNET_CONNECTION_RESET); not retried, as part "
                         "of the download went to standard output\n"
                         "InternetReadFile failed: error code ERROR_INTERNET_CONNECTION_RESET\n"
                         "molvane: tried %s; the connection broke while the answer came: try again "
                         "(--retry)\n" % where(E.scripted_url("x")))


    def test_bytes_still_on_their_way_to_standard_output_count_as_written(self):
        """Standard output full: the first try's 300 bytes wait in the relay
        when the reset comes. They go out all the same, so no second copy may
        follow them."""
        read_end, write_end = os.pipe()
        try:
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 1 << 20)
            os.set_blocking(write_end, False)
            filler = 0
            try:
                while True:
                    filler += os.write(write_end, b"f" * 65536)
            except BlockingIOError:
                pass
            os.set_blocking(write_end, True)
            with subprocess.Popen([clientenv.MOLVANE, "--retry", "2", "--retry-delay", "0", "DownloadFile",
                                   E.scripted_url("resetonce/1000/300"), "-"],
                                  stdout=write_end, stderr=subprocess.PIPE, env=E.environ()) as p:
                os.close(write_end)
                write_end = -1
                ready, _, _ = select.select([p.stderr], [], [], 60)
                if not ready:
                    p.kill()
                self.assertTrue(ready, "no word from molvane while standard output was full")
                first = p.stderr.readline().decode()
                out = b""
                while chunk := os.read(read_end, 1 << 20):
                    out += chunk
                rest = p.stderr.read().decode()
                self.assertEqual(p.wait(timeout=60), 56)
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        self.assertEqual(first + rest,
                         "molvane: connection reset (ERROR_INTERNET_CONNECTION_RESET); not retried, as part "
                         "of the download went to standard output\n"
                         "InternetReadFile failed: error code ERROR_INTERNET_CONNECTION_RESET\n"
                         "molvane: tried %s; the connection broke while the answer came: try again "
                         "(--retry)\n" % where(E.scripted_url("x")))
        self.assertTrue(out == b"f" * filler + pattern(300), "the first try's bytes once, and nothing after them")


class Interrupt(unittest.TestCase):
    """SIGINT and SIGTERM end the call at once (exit 128 + the signal), and
    standard error says what was left behind."""

    # 1000 bytes at once, then one every 50 ms: over a minute unless ended.
    SLOW = "trickle/100000/50/1000"

    def interrupted(self, sig, wait_for, *args):
        """Runs molvane until standard error shows wait_for, then sends sig;
        (exit code, stdout, stderr, seconds from the signal to the end)."""
        p = subprocess.Popen([clientenv.MOLVANE, *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=E.environ())
        try:
            seen = b""
            while wait_for.encode() not in seen:
                line = p.stderr.readline()
                if not line:
                    break
                seen += line
            time.sleep(0.3)  # what comes at once has come
            sent = time.monotonic()
            p.send_signal(sig)
            out, err = p.communicate(timeout=30)
            took = time.monotonic() - sent
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        return p.returncode, out, (seen + err).decode(), took

    def test_a_signal_ends_the_call_and_says_what_is_left(self):
        local = os.path.join(E.work, "cli-interrupted.bin")
        upload = os.path.join(E.work, "cli-interrupted-up.bin")
        with open(upload, "wb") as f:
            f.write(b"u" * (32 * 1024 * 1024))
        cancelled = "error code ERROR_INTERNET_OPERATION_CANCELLED\n"
        cases = (
            (signal.SIGINT, 130, "OnProgress 3", ("DownloadFile", E.scripted_url(self.SLOW), local),
             r"InternetReadFile failed: %smolvane: interrupted by SIGINT; the partial download is "
             r"left in %s \((\d+) bytes\)\n$" % (cancelled, re.escape(local))),
            (signal.SIGTERM, 143, "OnProgress 3", ("DownloadFile", E.scripted_url(self.SLOW), "-"),
             r"InternetReadFile failed: %smolvane: interrupted by SIGTERM; (\d+) bytes of the "
             r"download went to standard output\n$" % cancelled),
            (signal.SIGTERM, 143, "OnProgress 3", ("UploadFile", E.scripted_url("putstall"), upload),
             r"InternetWriteFile failed: %smolvane: interrupted by SIGTERM; the upload was not "
             r"completed; a server that stores a PUT only once its body is whole keeps its "
             r"previous file\n$" % cancelled),
            (signal.SIGINT, 130, "retry 1 of 3", ("--retry", "3", "--retry-delay", "100", "Delete",
                                                  "http://127.0.0.1:1/x"),
             r"retry 1 of 3 in 100 s\nmolvane: interrupted by SIGINT; the request may have reached "
             r"the server\n$"),
        )
        for sig, status, wait_for, args, expected in cases:
            with self.subTest(signal=sig.name, args=args[:2]):
                code, out, err, took = self.interrupted(sig, wait_for, "--events", *args)
                self.assertEqual(code, status, err)
                self.assertLess(took, 1.0)
                found = re.search(expected, err)
                self.assertIsNotNone(found, err)
                if args[-1] == local:
                    self.assertEqual(int(found.group(1)), os.path.getsize(local))
                    self.assertGreaterEqual(os.path.getsize(local), 1000)
                elif args[-1] == "-":
                    self.assertEqual(int(found.group(1)), len(out))
                    self.assertEqual(out, pattern(100000)[:len(out)])
                else:
                    self.assertEqual(out, b"")


class Trace(unittest.TestCase):
    """-v and MOLVANE_TRACE: what went over the wire, with every secret masked."""

    def test_basic_and_digest_over_http_and_https(self):
        E.write_doc("basic/traced.txt", b"body text never traced")
        E.write_doc("digest/traced.txt", b"body text never traced")
        secret = "wonderland"
        basic = base64.b64encode(b"alice:wonderland").decode()
        for url in (E.url("basic/traced.txt"), E.https + "/digest/traced.txt"):
            with self.subTest(url=url):
                local = os.path.join(E.work, "traced.txt")
                code, out, err = E.run_cli("-v", "DownloadFile", url, local, "alice", "-",
                                           stdin=(secret + "\n").encode())
                self.assertEqual((code, out), (0, "200\n"), err)
                lines = err.splitlines()
                path = "/" + url.split("/", 3)[3]
                self.assertIn("> GET %s HTTP/1.0" % path, lines)
                self.assertIn("< HTTP/1.1 401 Unauthorized", lines)
                self.assertIn("< HTTP/1.1 200 OK", lines)
                self.assertTrue(any(l.startswith("* Connected to 127.0.0.1") for l in lines), err)
                scheme = "Basic" if "basic" in url else "Digest"
                self.assertIn("> Authorization: %s ***" % scheme, lines)
                for leak in (secret, basic, "response=", "rspauth", "body text"):
                    self.assertNotIn(leak, err)
                self.assertTrue(all(l[:2] in ("* ", "> ", "< ") for l in lines), err)
                if url.startswith("https"):
                    self.assertTrue(any(l.startswith("* SSL connection using TLSv1.") for l in lines), err)
                    self.assertIn("*  SSL certificate verify ok.", lines)
                    self.assertIn("< Authentication-Info: ***", lines)

    def test_a_refused_certificate_is_traced(self):
        code, out, err = E.run_cli("-v", "Delete", E.https_selfsigned + "/x")
        self.assertEqual((code, out), (60, ""))
        self.assertTrue(err.endswith("; the server's certificate is not trusted: set SSL_CERT_FILE (or "
                                     "SSL_CERT_DIR) to the CA that issued it\n"), err)
        self.assertRegex(err, r"(?m)^\* SSL certificate problem: .+$")

    def test_trace_to_a_file_and_from_other_callers(self):
        """MOLVANE_TRACE lives in the platform: a file for molvane, and
        standard error for the C++ sample, which knows nothing of it."""
        E.write_doc("trace/t.txt", b"t")
        trace = os.path.join(E.work, "trace.txt")
        env = E.environ(MOLVANE_TRACE=trace)
        code, out, err = E.run_cli("DownloadFile", E.url("trace/t.txt"), os.path.join(E.work, "t"), env=env)
        self.assertEqual((code, out, err), (0, "200\n", ""))
        self.assertIn("> GET /trace/t.txt HTTP/1.0\n", read_text(trace))
        self.assertEqual(os.stat(trace).st_mode & 0o777, 0o600)
        sample = os.path.join(clientenv.BINARY_DIR, "bin", "clients_sample_download")
        p = subprocess.run([sample, E.url("trace/t.txt"), os.path.join(E.work, "t2")], capture_output=True,
                           env=E.environ(MOLVANE_TRACE="1"), timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"\n< HTTP/1.1 200 OK\n", p.stderr)

    @unittest.skipUnless(clientenv.BUNDLED_CURL, "the system's libcurl reads SSLKEYLOGFILE")
    def test_no_tls_secrets_are_written_where_sslkeylogfile_says(self):
        """libcurl would append the secrets of every TLS session to the file
        SSLKEYLOGFILE names (made 0644, through any link): the platform's
        own libcurl does not read it, the trace is where a transfer is seen."""
        E.write_doc("keys.txt", b"k")
        keys = os.path.join(E.work, "keys.log")
        code, out, err = E.run_cli("DownloadFile", E.https + "/keys.txt", os.path.join(E.work, "k"),
                                   env=E.environ(SSLKEYLOGFILE=keys))
        self.assertEqual((code, out, err), (0, "200\n", ""))
        self.assertFalse(os.path.exists(keys))

    def test_control_characters_from_the_server_are_escaped(self):
        answer = (b"HTTP/1.0 200 OK\r\nX-Title: \x1b]0;owned\x07 \x1b[2J\x9b1m\r\n"
                  b"Content-Length: 0\r\n\r\n")
        code, out, err = E.run_cli("-v", "Delete", E.scripted_url("raw/" + answer.hex()))
        self.assertEqual((code, out), (0, "200\n"), err)
        self.assertNotIn("\x1b", err)
        self.assertNotIn("\x07", err)
        self.assertIn("< X-Title: \\x1B]0;owned\\x07 \\x1B[2J\\x9B1m\n", err)

    def test_proxy_password_is_masked(self):
        """A proxy named by the environment with a password, which it asks
        for: libcurl names it in its notes; the trace shows no password."""
        scripted = E.scripted_url("").split("/")[2]
        proxy = "http://puser:pr0xy-secret@%s" % scripted
        env = E.environ(http_proxy=proxy)
        env.pop("no_proxy", None)
        env.pop("NO_PROXY", None)
        code, out, err = E.run_cli("-v", "Delete", "http://proxied.example/keptchallenge/proxy/empty", env=env)
        self.assertEqual((code, out), (0, "200\n"), err)
        self.assertNotIn("pr0xy-secret", err)
        self.assertNotIn(base64.b64encode(b"puser:pr0xy-secret").decode(), err)
        self.assertIn("> Proxy-Authorization: Basic ***", err.splitlines())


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

    def test_a_stored_password_is_deleted_through_the_second_class(self):
        """DeletePassword is Remote's: found without naming it, its failure
        the component's text, as Conveyor's are."""
        url = E.url("deleted/")
        self.assertEqual(E.run_cli("StorePassword", url, "ivy", "-", stdin=b"gone soon\n"), (0, "", ""))
        self.assertEqual(E.run_cli("deletepassword", url, "ivy"), (0, "", ""))
        gone = "No password stored for hostname '127.0.0.1', user 'ivy'.\n"
        self.assertEqual(E.run_cli("RetrievePassword", url, "ivy"), (1, "", gone))
        self.assertEqual(E.run_cli("DeletePassword", url, "ivy"), (1, "", gone))
        self.assertEqual(E.run_cli("--progid", "Molvane.Remote", "DeletePassword", url, ""),
                         (1, "", "The url and userName parameters must be specified.\n"))
        code, out, err = E.run_cli("DeletePassword", url)
        self.assertEqual((code, out), (2, ""))
        self.assertIn("Usage: molvane [OPTION ...] DeletePassword url userName\n", err)


class Terminal(unittest.TestCase):
    """Standard input and standard error on a terminal."""

    def run_on_tty(self, args, typed=None, wait_for=None, env=None, timeout=30, stdout=subprocess.PIPE,
                   stderr=None):
        master, slave = pty.openpty()
        p = subprocess.Popen([clientenv.MOLVANE, *args], stdin=slave, stdout=stdout,
                             stderr=slave if stderr is None else stderr,
                             env=env or E.environ(TERM="xterm"), close_fds=True)
        os.close(slave)
        seen = b""
        deadline = time.time() + timeout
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
        out = ""
        if p.stdout:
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

    def test_the_prompt_shows_on_the_terminal_with_standard_error_redirected(self):
        url = E.url("tty/")
        with open(os.path.join(E.work, "tty-stderr.txt"), "w+b") as trace:
            code, out, screen = self.run_on_tty(["-v", "StorePassword", url, "hana", "-"], typed="s3cret\n",
                                                wait_for="password: ", stderr=trace)
            trace.seek(0)
            logged = trace.read().decode()
        self.assertEqual((code, out), (0, ""))
        self.assertIn("password: ", screen)
        self.assertNotIn("s3cret", screen + logged)
        self.assertNotIn("password: ", logged)
        self.assertEqual(E.run_cli("RetrievePassword", url, "hana")[1], "s3cret\n")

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
        # A server that turns the client away with a window title (OSC ...
        # BEL) and a screen clear (CSI 2J) in its greeting: escaped on a
        # terminal, exact through a pipe.
        greeting = "421-\x1b]0;owned\x07 title\n421 \x1b[2Jscreen cleared"
        server = subprocess.Popen([sys.executable, FTP_FAULTS, FAULTS_ADDRESS, "21", greeting],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            if not server.stdout.readline().strip().isdigit():
                self.skipTest("the scripted FTP server could not listen on %s:21" % FAULTS_ADDRESS)
            args = ["FTPGetFile", "ftp://%s/x.bin" % FAULTS_ADDRESS, os.path.join(E.work, "x.bin"), "u", "p"]
            code, out, screen = self.run_on_tty(args)
            piped = E.run_cli(*args)
        finally:
            server.kill()
            server.wait()
            server.stdout.close()
        text = "Failed to connect to FTP server: error code ERROR_INTERNET_EXTENDED_ERROR\n" + greeting + "\n"
        self.assertEqual((code, out), (1, ""))
        escaped = text.replace("\x1b", "\\x1B").replace("\x07", "\\x07")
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
        self.assertIn("\x1b[K", screen)

    def test_quiet_verbose_and_dumb_terminals(self):
        E.write_doc("tty/q.bin", pattern(50 * 1024))
        url = E.url("tty/q.bin")
        local = os.path.join(E.work, "q.bin")
        for args, term in ((["-q", "DownloadFile", url, local], "xterm"),
                           (["DownloadFile", url, local, "--quiet"], "xterm"),
                           (["-v", "DownloadFile", url, local], "xterm")):
            with self.subTest(args=args):
                code, out, screen = self.run_on_tty(args, env=E.environ(TERM=term))
                self.assertEqual((code, out), (0, "200\n"))
                self.assertNotIn("connecting", screen)
                self.assertNotIn("done in", screen)
        # A dumb terminal gets the bar without a single escape code.
        for term in ("dumb", None):
            with self.subTest(term=term):
                env = E.environ(TERM=term or "")
                if term is None:
                    env.pop("TERM")
                code, out, screen = self.run_on_tty(["DownloadFile", url, local], env=env)
                self.assertEqual((code, out), (0, "200\n"))
                self.assertIn("done in", screen)
                self.assertNotIn("\x1b", screen)

    def test_bar_past_four_gib(self):
        """4.5 GiB (a sparse file) through standard output into /dev/null
        (opened by the shell's way, not locked by the program): the events
        carry 32 bits; the bar counts past them and ends at the true size."""
        if os.environ.get("MOLVANE_SANITIZE"):
            self.skipTest("4.5 GiB through the sanitized build takes minutes")
        path = os.path.join(E.docroot, "tty", "huge.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.truncate(4608 * 1024 * 1024)
        os.chmod(path, 0o644)
        try:
            code, out, screen = self.run_on_tty(["DownloadFile", E.url("tty/huge.bin"), "-"],
                                                timeout=240, stdout=subprocess.DEVNULL)
        finally:
            os.remove(path)
        self.assertEqual(code, 0, screen)
        # The status follows the bar on the terminal (standard error).
        self.assertTrue(screen.endswith("\r\n200\r\n"), screen[-200:])
        lines = screen[:-len("\r\n200\r\n")].replace("\x1b[K", "").replace("\r\n", "\n").split("\r")
        self.assertRegex(lines[-1], r"^\[#{10,40}\] 100%  4\.5 GiB / 4\.5 GiB  \S+ [KMG]iB/s  done in ")
        # Past 4 GiB the count goes on, not back to 0.
        counts = [re.search(r"(\d+\.\d) ([KMG]iB) /", l) for l in lines]
        sizes = [float(m.group(1)) * {"KiB": 1, "MiB": 1024, "GiB": 1024 * 1024}[m.group(2)] for m in counts if m]
        self.assertEqual(sizes, sorted(sizes))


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

    def test_continue_resumes_an_ftp_download(self):
        data = pattern(30000)
        remote = os.path.join(self.home, "cli-resume.bin")
        with open(remote, "wb") as f:
            f.write(data)
        os.utime(remote, (time.time() - 60, time.time() - 60))  # a validator for it
        target = os.path.join(E.work, "ftp-resumed.bin")
        with open(target, "wb") as f:
            f.write(data[:25000])
        self.assertEqual(E.run_cli("-C", "-", "FTPGetFile", E.ftp_url("cli-resume.bin"), target, self.user,
                                   self.password)[:2], (0, "200\n"), "no validator yet: fetched whole")
        os.truncate(target, 25000)
        code, out, err = E.run_cli("--continue", "--events", "FTPGetFile", E.ftp_url("cli-resume.bin"), target,
                                   self.user, self.password)
        self.assertEqual((code, out), (0, "206\n"), err)
        self.assertIn("OnProgress 3 5000 0\n", err)
        self.assertEqual(read_file(target), data)
        self.assertEqual(E.run_cli("-C", "-", "--fail", "DownloadFile", E.ftp_url("cli-resume.bin"), target,
                                   self.user, self.password), (0, "416\n", ""), "complete already: no failure")
        code, out, err = E.run_cli("-C", "-", "FTPGetFile", E.ftp_url("cli-missing.bin"), target, self.user,
                                   self.password)
        self.assertEqual(code, 78, err)
        self.assertIn("the FTP server has no such file", err)
        self.assertEqual(read_file(target), data, "the file is as it was")

    def test_the_bar_shows_ftp_transfers(self):
        """The object raises no transfer events for FTP; a download's count
        comes from the local file, and its last line says the size."""
        with open(os.path.join(self.home, "bar.bin"), "wb") as f:
            f.write(pattern(3 * 1024 * 1024))
        local = os.path.join(E.work, "ftp-bar.bin")
        code, out, screen = Terminal.run_on_tty(self, ["FTPGetFile", E.ftp_url("bar.bin"), local, self.user,
                                                       self.password])
        self.assertEqual((code, out), (0, ""), screen)
        self.assertIn("3.0 MiB", screen)
        self.assertEqual(os.path.getsize(local), 3 * 1024 * 1024)
        # An upload says what it sends, and for how long.
        code, out, screen = Terminal.run_on_tty(self, ["FTPPutFile", E.ftp_url("bar-up.bin"), local, self.user,
                                                       self.password])
        self.assertEqual((code, out), (0, ""), screen)
        self.assertIn("sending 3.0 MiB, 0:00", screen)

    def test_trace_masks_the_password_and_download_to_standard_output(self):
        with open(os.path.join(self.home, "traced.txt"), "wb") as f:
            f.write(b"ftp body")
        p = subprocess.run([clientenv.MOLVANE, "FTPGetFile", E.ftp_url("traced.txt"), "-", self.user, "-",
                            "--verbose"], input=(self.password + "\n").encode(), capture_output=True,
                           env=E.environ(), timeout=60)
        err = p.stderr.decode()
        self.assertEqual((p.returncode, p.stdout), (0, b"ftp body"), err)
        lines = err.splitlines()
        self.assertIn("> USER %s" % self.user, lines)
        self.assertIn("> PASS ***", lines)
        self.assertNotIn(self.password, err)
        self.assertTrue(any(l.startswith("< 230") for l in lines), err)
        self.assertTrue(any(l.startswith("> RETR traced.txt") for l in lines), err)
        self.assertNotIn("ftp body", err)

    def test_server_reply_ends_the_description(self):
        code, out, err = E.run_cli("FTPGetFile", E.ftp_url("not-there.bin"),
                                   os.path.join(E.work, "nt.bin"), self.user, self.password)
        self.assertEqual((code, out), (78, ""))
        self.assertTrue(err.startswith("FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n550"),
                        err)
        # The reply stands as the server gave it; the hint has a line of its own.
        self.assertTrue(err.endswith("\nmolvane: tried %s:21; the FTP server has no such file: the path is "
                                     "relative to the login folder\n" % E.ftp_address), err)

    def test_remote_calls_print_as_over_webdav(self):
        os.makedirs(os.path.join(self.home, "cli-list", "sub"), exist_ok=True)
        for name, data in (("b.txt", b"22"), ("a file.txt", b"1")):
            with open(os.path.join(self.home, "cli-list", name), "wb") as f:
                f.write(data)
        code, out, err = E.run_cli("List", E.ftp_url("cli-list/"), self.user, self.password)
        self.assertEqual((code, err), (0, ""))
        lines = sorted(out.splitlines())
        self.assertEqual(len(lines), 3, out)
        self.assertRegex(lines[0], r"^a file\.txt\t1\t\S+Z\tfile$")
        self.assertRegex(lines[1], r"^b\.txt\t2\t\S+Z\tfile$")
        self.assertRegex(lines[2], r"^sub\t0\t\S+Z\tfolder$")
        self.assertRegex(E.run_cli("Info", E.ftp_url("cli-list/b.txt"), self.user, self.password)[1],
                         r"^b\.txt\t2\t\S+Z\tfile\n$")
        self.assertEqual(E.run_cli("Info", E.ftp_url("cli-list/none.txt"), self.user, self.password),
                         (0, "none.txt\t0\t\tmissing\n", ""))
        self.assertEqual(E.run_cli("Copy", E.ftp_url("cli-list/b.txt"), E.ftp_url("cli-list/c.txt"), "true",
                                   self.user, self.password),
                         (1, "", "Copy failed: FTP has no copy on the server (download the file and upload "
                                 "it again)\n"))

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
        # A registry that others may change names no module to load.
        registry = os.path.join(root, "registry.db")
        os.chmod(registry, 0o646)
        try:
            self.assertEqual(E.run_cli("Delete", "", env=env), (
                1, "", "molvane: cannot create Molvane.Conveyor: no module is loaded through %s, which "
                       "another user owns or may change (set MOLVANE_PLATFORM_ROOT to a state root of "
                       "your own): 0x80070005 E_ACCESSDENIED (access denied)\n" % registry))
        finally:
            os.chmod(registry, 0o644)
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
