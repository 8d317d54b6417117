"""The Python client against the registered module and real servers: the
nine operations by name, events through a real listener, failures as
ComError."""
import inspect
import io
import os
import pydoc
import rlcompleter
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
from contextlib import redirect_stderr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clientenv  # noqa: E402
from clientenv import pattern, read_file  # noqa: E402

E = None
molvane = None


def setUpModule():
    global E, molvane
    E = clientenv.start()
    # The platform reads the machine state's place when it is used.
    os.environ["MOLVANE_PLATFORM_ROOT"] = E.root
    os.environ["SSL_CERT_FILE"] = E.ca
    import molvane as m
    molvane = m


def tearDownModule():
    clientenv.stop()


class Recorder:
    """An event handler object: a method named after the event."""

    def __init__(self):
        self.events = []

    def OnProgress(self, code, total, so_far):
        self.events.append((code, total, so_far))


class WithConveyor(unittest.TestCase):
    def setUp(self):
        self.c = molvane.Dispatch("Molvane.Conveyor")

    def tearDown(self):
        molvane.release(self.c)


class Operations(WithConveyor):

    def test_http_operations_return_the_status(self):
        data = pattern(12345)
        local = os.path.join(E.work, "py-up.bin")
        with open(local, "wb") as f:
            f.write(data)
        # Optional user name and password are simply left off.
        self.assertEqual(self.c.UploadFile(E.url("dav/py.bin"), local), 201)
        back = os.path.join(E.work, "py-back.bin")
        self.assertEqual(self.c.DownloadFile(E.url("dav/py.bin"), back), 200)
        self.assertEqual(read_file(back), data)
        self.assertEqual(self.c.CreateFolder(E.url("dav/py-folder/")), 201)
        self.assertEqual(self.c.Delete(E.url("dav/py-folder/")), 204)
        self.assertEqual(self.c.Delete(E.url("dav/py.bin"), "", ""), 204)
        self.assertEqual(self.c.downloadfile(E.url("dav/py.bin"), back), 404)

    def test_arguments_may_be_paths_and_user_names(self):
        import pathlib
        E.write_doc("basic/py.txt", b"guarded")
        local = pathlib.Path(E.work) / "py-basic.txt"
        self.assertEqual(self.c.DownloadFile(E.url("basic/py.txt"), local, "alice"), 401)
        self.assertEqual(self.c.DownloadFile(E.url("basic/py.txt"), local, "alice", "wonderland"), 200)
        self.assertEqual(local.read_bytes(), b"guarded")

    def test_passwords(self):
        url = E.url("py-secrets/")
        self.assertIsNone(self.c.StorePassword(url, "heidi", "p\u00e4ss \U0001F511"))
        self.assertEqual(self.c.RetrievePassword(url, "heidi"), "p\u00e4ss \U0001F511")

    @unittest.skipIf(os.geteuid() != 0, "vsftpd on port 21 needs root")
    def test_ftp_operations_return_nothing(self):
        if E.ftp is None:
            self.skipTest(E.ftp_missing)
        user, password, home = E.ftp
        data = pattern(30000)
        local = os.path.join(E.work, "py-ftp.bin")
        with open(local, "wb") as f:
            f.write(data)
        self.assertIsNone(self.c.FTPPutFile(E.ftp_url("py.bin"), local, user, password))
        self.assertEqual(read_file(os.path.join(home, "py.bin")), data)
        back = os.path.join(E.work, "py-ftp-back.bin")
        self.assertIsNone(self.c.FTPGetFile(E.ftp_url("py.bin"), back, user, password))
        self.assertEqual(read_file(back), data)
        self.assertIsNone(self.c.FTPDeleteFile(E.ftp_url("py.bin"), user, password))
        self.assertFalse(os.path.exists(os.path.join(home, "py.bin")))
        with self.assertRaises(molvane.ComError) as cm:
            self.c.FTPDeleteFile(E.ftp_url("py.bin"), user, password)
        self.assertTrue(cm.exception.description.startswith(
            "FtpDeleteFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n550"))


class Failures(unittest.TestCase):
    def test_a_failure_carries_code_description_and_source(self):
        E.write_doc("py-ok.txt", b"ok")
        c = molvane.Dispatch("Molvane.Conveyor")
        try:
            # (call, the component's text, the class of its kind, Python's own
            # class it also is, the code's name, the hint)
            cases = [
                (lambda: c.DownloadFile("", "x"),
                 "The url and localPathname parameters must both be specified.",
                 molvane.ComError, Exception, None, None),
                (lambda: c.DownloadFile(localPathname="/no/such/folder/f", url=E.url("py-ok.txt")),
                 "Failed to open local file '/no/such/folder/f' : error code ERROR_PATH_NOT_FOUND",
                 molvane.NotFoundError, FileNotFoundError, "ERROR_PATH_NOT_FOUND",
                 "the folder of /no/such/folder/f does not exist: make it, or give --create-dirs"),
                (lambda: c.RetrievePassword("http://nowhere.test/", "ivan"),
                 "No password stored for hostname 'nowhere.test', user 'ivan'.",
                 molvane.ComError, Exception, None, None),
                (lambda: c.Delete("http://127.0.0.1:1/x"),
                 "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT",
                 molvane.ConnectionFailedError, ConnectionError, "ERROR_INTERNET_CANNOT_CONNECT",
                 "tried 127.0.0.1:1; nothing accepted the connection: check the host and port, and "
                 "that the server (or the proxy) runs"),
                (lambda: c.DownloadFile("http://127.0.0.1:1/x", "x", "alice", "pw"),
                 "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT",
                 molvane.ConnectionFailedError, ConnectionError, "ERROR_INTERNET_CANNOT_CONNECT",
                 "tried 127.0.0.1:1; nothing accepted the connection: check the host and port, and "
                 "that the server (or the proxy) runs"),
            ]
            for call, description, cls, builtin, code, hint in cases:
                with self.subTest(description=description):
                    with self.assertRaises(builtin) as cm:
                        call()
                    e = cm.exception
                    self.assertIs(type(e), cls)
                    self.assertEqual(e.hresult, 0x80004005)
                    self.assertEqual(e.source, "Molvane.Conveyor.1")
                    self.assertEqual(e.description, description)
                    self.assertEqual((e.error_name, e.hint), (code, hint))
                    self.assertEqual(str(e), description + ("\n" + hint if hint else ""))
                    self.assertEqual(e.args, (e.hresult, e.description, e.source))
            # A proxy that refuses is named in the hint, without its password.
            os.environ["http_proxy"] = "http://bob:secret@127.0.0.1:1"
            try:
                with self.assertRaises(ConnectionError) as cm:
                    c.Delete("http://example.test/x")
            finally:
                del os.environ["http_proxy"]
            self.assertEqual(cm.exception.hint, "tried example.test:80 through the proxy http://127.0.0.1:1; "
                             "nothing accepted the connection: check the host and port, and that the server "
                             "(or the proxy) runs")
            # A bad MOLVANE_TRACE is named, not left as the platform's bare 87.
            os.environ["MOLVANE_TRACE"] = "yes"
            try:
                with self.assertRaises(molvane.ComError) as cm:
                    c.Delete(E.url("x"))
            finally:
                del os.environ["MOLVANE_TRACE"]
            self.assertEqual(cm.exception.hint, "MOLVANE_TRACE is 'yes': it takes 1 (standard error), a "
                                                "path with a / in it, or 0")
        finally:
            molvane.release(c)

    def test_every_kind_of_failure_has_its_class(self):
        """The kinds as the command's table gives them, for texts no test
        server here gives on demand."""
        from molvane import _errors
        cases = [
            ("FTPGetFile", "ftp://files.test:2121/x",
             "Failed to connect to FTP server: error code ERROR_INTERNET_EXTENDED_ERROR\n530 Login incorrect.",
             molvane.AuthenticationError, None,
             "FTP operations always use port 21: the port 2121 in the URL is not used"),
            ("FTPGetFile", "ftp://files.test/x",
             "Failed to connect to FTP server: error code ERROR_INTERNET_EXTENDED_ERROR\n530 Login incorrect.",
             molvane.AuthenticationError, None,
             "tried files.test:21; the FTP server refused the login: check the user name and password"),
            ("Delete", "https://site.test/x", "HttpSendRequest failed: error code ERROR_INTERNET_TIMEOUT",
             molvane.TimedOutError, TimeoutError, None),
            ("StorePassword", "https://site.test/", "Failed to open LSA policy: error code ERROR_ACCESS_DENIED",
             molvane.AccessDeniedError, PermissionError, None),
            ("FTPPutFile", "ftp://files.test/x",
             "FtpPutFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n553 Could not create file.",
             molvane.AccessDeniedError, PermissionError, None),
            ("DownloadFile", "https://site.test/x", "HttpSendRequest failed: error code ERROR_INTERNET_INVALID_CA",
             molvane.ConnectionFailedError, ConnectionError,
             "tried site.test:443; the server's certificate is not trusted: set SSL_CERT_FILE (or SSL_CERT_DIR) "
             "to the CA that issued it"),
            ("DownloadFile", "https://site.test/x", "WriteFile failed: error code 112", molvane.ComError, None,
             "the disk that holds copy.bin is full"),
        ]
        for method, url, text, cls, builtin, hint in cases:
            with self.subTest(text=text):
                e = _errors.of_transfer(molvane.ComError(0x80004005, text, "Molvane.Conveyor.1"), method, url,
                                        "copy.bin")
                self.assertIs(type(e), cls)
                if builtin:
                    self.assertIsInstance(e, builtin)
                if hint:
                    self.assertEqual(e.hint, hint)
                self.assertEqual(e.description, text)

    def test_names_and_classes_that_do_not_exist(self):
        c = molvane.Dispatch("Molvane.Conveyor")
        try:
            with self.assertRaises(molvane.UnknownNameError) as cm:
                c.NoSuchMethod
            self.assertEqual(cm.exception.hresult, 0x80020006)
            self.assertIsInstance(cm.exception, AttributeError)
            self.assertFalse(hasattr(c, "OnProgress"))
        finally:
            molvane.release(c)
        with self.assertRaises(molvane.ComError) as cm:
            molvane.Dispatch("No.Such.Class")
        self.assertEqual(cm.exception.hresult, 0x800401F3)
        for wrong in (None, 42, b"Molvane.Conveyor"):
            with self.subTest(progid=wrong), self.assertRaises(TypeError):
                molvane.Dispatch(wrong)
        # A released object refuses calls instead of touching freed memory.
        with self.assertRaises(molvane.ComError):
            c.DownloadFile("a", "b")

    def test_created_by_class_id_too(self):
        c = molvane.Dispatch("{B3B399E1-E117-4D31-845A-491EE6B27BCF}")
        with c:
            with self.assertRaises(molvane.ComError) as cm:
                c.Delete("")
            self.assertEqual(cm.exception.description, "The url parameter must be specified.")


class Events(unittest.TestCase):
    def test_callable_and_object_listeners(self):
        size = 25 * 1024
        E.write_doc("py-events.bin", pattern(size))
        calls = []
        rec = Recorder()
        c = molvane.Dispatch("Molvane.Conveyor", events=lambda *a: calls.append(a))
        second = molvane.connect(c, rec)
        local = os.path.join(E.work, "py-events.bin")
        self.assertEqual(c.DownloadFile(E.url("py-events.bin"), local), 200)
        expected = [(1, 0, 0), (2, 0, 0), (3, size, 0), (3, size, 10240), (3, size, 20480),
                    (4, size, size)]
        self.assertEqual(calls, expected)
        self.assertEqual(rec.events, expected)

        # Disconnected, a listener hears nothing more; the other still does.
        second.disconnect()
        calls.clear()
        rec.events.clear()
        self.assertEqual(c.Delete(E.url("nothing")), 404)
        self.assertEqual(calls, [(1, 0, 0), (2, 0, 0)])
        self.assertEqual(rec.events, [])
        molvane.release(c)
        # The object let go of every listener it was given.
        self.assertEqual(molvane._live, {})

    def test_a_failing_handler_is_shown_once_a_call_and_stops_nothing(self):
        size = 25 * 1024  # six events
        E.write_doc("py-raise.bin", pattern(size))
        local = os.path.join(E.work, "py-raise.bin")
        calls = []

        def broken(code, total, so_far):
            calls.append(code)
            raise ZeroDivisionError("handler bug")

        shown = io.StringIO()
        with redirect_stderr(shown):
            with molvane.Dispatch("Molvane.Conveyor", events=broken) as c:
                self.assertEqual(c.DownloadFile(E.url("py-raise.bin"), local), 200)
                self.assertEqual(len(calls), 6)
                first = shown.getvalue()
                self.assertEqual(c.Delete(E.url("nothing")), 404)
        self.assertEqual(read_file(local), pattern(size))
        self.assertEqual(first.count("ZeroDivisionError: handler bug"), 1, first)
        self.assertIn("molvane: a listener failed on OnProgress (shown once per call)", first)
        # The next call shows it again, once.
        self.assertEqual(shown.getvalue().count("ZeroDivisionError: handler bug"), 2)
        self.assertEqual(molvane._live, {})

    def test_a_listener_may_release_the_object_it_listens_to(self):
        size = 25 * 1024
        E.write_doc("py-let-go.bin", pattern(size))
        local = os.path.join(E.work, "py-let-go.bin")

        def leave_with(c):
            with c:
                pass

        for let_go in (molvane.release, leave_with):
            with self.subTest(let_go=let_go.__name__):
                heard = []
                box = []

                def handler(*a):
                    heard.append(a)
                    if len(heard) == 1:
                        let_go(box[0])

                c = molvane.Dispatch("Molvane.Conveyor", events=handler)
                box.append(c)
                # The call runs to its end on the object it was made on.
                self.assertEqual(c.DownloadFile(E.url("py-let-go.bin"), local), 200)
                self.assertEqual(read_file(local), pattern(size))
                self.assertEqual(heard, [(1, 0, 0)])  # disconnected as it let go
                with self.assertRaises(molvane.ComError):
                    c.Delete(E.url("nothing"))
                self.assertEqual(molvane._live, {})

    def test_a_handler_object_without_any_event_warns(self):
        class Unrelated:
            pass

        class Misspelt:
            def onProgress(self, code, total, so_far):
                pass

        with self.assertWarnsRegex(RuntimeWarning, r"has no method for any event \(OnProgress\) "
                                   r"and is not callable: it will receive nothing$") as cm:
            c = molvane.Dispatch("Molvane.Conveyor", events=Unrelated())
        self.assertEqual(cm.filename, __file__)  # said where the user connected it
        with c:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                self.assertEqual(c.Delete(E.url("nothing")), 404)  # and not again per event
            with self.assertWarnsRegex(RuntimeWarning, r"\(did you mean OnProgress\?\)"):
                molvane.connect(c, Misspelt())
        # Handlers that hear the events connect without a word.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for handler in (Recorder(), lambda *a: None):
                molvane.release(molvane.Dispatch("Molvane.Conveyor", events=handler))


class Members(WithConveyor):
    """What the type library says of the methods, as Python shows it."""

    def test_dir_and_completion_list_the_methods(self):
        methods = ["CreateFolder", "Delete", "DownloadFile", "FTPDeleteFile", "FTPGetFile",
                   "FTPPutFile", "RetrievePassword", "StorePassword", "UploadFile"]
        self.assertEqual([n for n in dir(self.c) if not n.startswith("_")], methods)
        completer = rlcompleter.Completer({"c": self.c})
        offered = lambda text: [completer.complete(text, i) for i in range(4)]
        self.assertEqual(offered("c.Down"), ["c.DownloadFile(", None, None, None])
        self.assertEqual(offered("c.FTP"), ["c.FTPDeleteFile(", "c.FTPGetFile(", "c.FTPPutFile(", None])

    def test_signatures_and_help(self):
        cases = {
            "DownloadFile": "(url: str, localPathname: str, userName: str = '', password: str = '')"
                            " -> int",
            "Delete": "(url: str, userName: str = '', password: str = '') -> int",
            "FTPPutFile": "(url: str, localPathname: str, userName: str = '', password: str = '')"
                          " -> None",
            "StorePassword": "(url: str, userName: str, password: str) -> None",
            "RetrievePassword": "(url: str, userName: str) -> str",
        }
        for name, signature in cases.items():
            with self.subTest(name=name):
                method = getattr(self.c, name.lower())  # any letter case finds it
                self.assertEqual(method.__name__, name)
                self.assertEqual(str(inspect.signature(method)), signature)
        shown = pydoc.render_doc(self.c.DownloadFile, renderer=pydoc.plaintext)
        self.assertIn("DownloadFile(url: str, localPathname: str, userName: str = '', "
                      "password: str = '') -> int", shown)
        self.assertIn("Method DownloadFile of IConveyor (member id 0x60020001)", shown)
        self.assertIn("userName: str or a path, optional", shown)
        self.assertIn("Returns int.", shown)

    def test_arguments_by_parameter_name(self):
        E.write_doc("basic/py-named.txt", b"named")
        local = os.path.join(E.work, "py-named.txt")
        url = E.url("basic/py-named.txt")
        self.assertEqual(self.c.DownloadFile(localPathname=local, url=url), 401)
        self.assertFalse(os.path.exists(local))
        # userName left to its default, password given by name: no user, no password sent.
        self.assertEqual(self.c.DownloadFile(url, local, password="wonderland"), 401)
        self.assertEqual(self.c.DownloadFile(url, local, password="wonderland", userName="alice"), 200)
        self.assertEqual(read_file(local), b"named")
        self.assertEqual(self.c.DownloadFile(url, localpathname=local, USERNAME="alice",
                                             password="wonderland"), 200)

    def test_names_and_values_python_refuses_before_the_call(self):
        with tempfile.TemporaryDirectory() as work:
            cwd = os.getcwd()
            os.chdir(work)
            try:
                cases = [
                    (lambda: self.c.DownloadFile(E.url("x"), -1),
                     "DownloadFile() argument 2 (localPathname) must be str or a path, not int"),
                    (lambda: self.c.DownloadFile(E.url("x"), 2.5),
                     "DownloadFile() argument 2 (localPathname) must be str or a path, not float"),
                    (lambda: self.c.DownloadFile(None, "x"),
                     "DownloadFile() argument 1 (url) must be str or a path, not NoneType"),
                    (lambda: self.c.Delete(E.url("x"), userName=True),
                     "Delete() argument 2 (userName) must be str or a path, not bool"),
                    (lambda: self.c.DownloadFile(E.url("x"), object()),
                     "DownloadFile() argument 2 (localPathname) must be str or a path, not object"),
                    (lambda: self.c.DownloadFile(E.url("x"), "y", user="alice"),
                     "DownloadFile() got an unexpected keyword argument 'user' (its parameters: "
                     "url, localPathname, userName, password)"),
                    (lambda: self.c.DownloadFile(E.url("x"), url="y"),
                     "DownloadFile() got multiple values for argument 'url'"),
                ]
                for call, message in cases:
                    with self.subTest(message=message):
                        with self.assertRaises(TypeError) as cm:
                            call()
                        self.assertNotIsInstance(cm.exception, molvane.ComError)
                        self.assertEqual(str(cm.exception), message)
                # No file was written under a number's name.
                self.assertEqual(os.listdir(work), [])
            finally:
                os.chdir(cwd)


class NullCharacters(WithConveyor):
    """The platform's strings end at a null character: a text holding one is
    refused before the call, as open() refuses such a file name."""

    def test_every_text_with_a_null_is_refused(self):
        E.write_doc("py-nul.txt", b"served")
        url = E.url("py-nul.txt")
        secrets = E.url("py-nul-secrets/")
        self.c.StorePassword(secrets, "bob", "bobs-own")
        with tempfile.TemporaryDirectory() as work:
            cases = [
                lambda: self.c.DownloadFile(url, os.path.join(work, "x.sh\0.txt")),
                lambda: self.c.DownloadFile(url, localPathname=os.path.join(work, "x.sh\0.txt")),
                lambda: self.c.DownloadFile(url + "\0.evil", os.path.join(work, "y.txt")),
                lambda: self.c.StorePassword(secrets, "bob\0mallory", "mallorys"),
                lambda: self.c.RetrievePassword(secrets, "bob\0mallory"),
                lambda: self.c.StorePassword(secrets, "carol", "pass\0word"),
                lambda: getattr(self.c, "Delete\0Me"),
                lambda: molvane.Dispatch("Molvane.Conveyor\0.Other"),
            ]
            for i, call in enumerate(cases):
                with self.subTest(case=i):
                    with self.assertRaises(ValueError) as cm:
                        call()
                    self.assertIn("embedded null character", str(cm.exception))
            self.assertEqual(os.listdir(work), [])
        self.assertEqual(self.c.RetrievePassword(secrets, "bob"), "bobs-own")
        with self.assertRaises(molvane.ComError):
            self.c.RetrievePassword(secrets, "carol")


class Remote(unittest.TestCase):
    """The module's second class, reached as Conveyor is."""

    def setUp(self):
        self.events = []
        self.r = molvane.Dispatch("Molvane.Remote", events=lambda *e: self.events.append(e))

    def tearDown(self):
        molvane.release(self.r)

    def test_members_signatures_and_keyword_arguments(self):
        self.assertEqual([n for n in dir(self.r) if not n.startswith("_")],
                         ["Copy", "DeletePassword", "Info", "List", "ListPasswords", "MakeFolder", "Move",
                          "RemoveFolder", "ResumeDownload"])
        self.assertEqual(str(inspect.signature(self.r.deletepassword)), "(url: str, userName: str) -> None")
        shown = pydoc.render_doc(self.r.DeletePassword, renderer=pydoc.plaintext)
        self.assertIn("Method DeletePassword of IRemote (member id 0x60020040)", shown)

        c = molvane.Dispatch("Molvane.Conveyor")
        try:
            c.StorePassword("https://py-remote.test/", "judy", "to forget")
            self.assertIn(("PY-REMOTE.TEST", "JUDY"), [(p.Host, p.UserName) for p in self.r.ListPasswords()])
            self.assertIsNone(self.r.DeletePassword(userName="judy", url="https://py-remote.test/"))
            with self.assertRaises(molvane.ComError) as cm:
                c.RetrievePassword("https://py-remote.test/", "judy")
            self.assertEqual(cm.exception.source, "Molvane.Conveyor.1")
        finally:
            molvane.release(c)
        with self.assertRaises(molvane.ComError) as cm:
            self.r.DeletePassword("https://py-remote.test/", "judy")
        e = cm.exception
        self.assertEqual((e.hresult, e.source, e.description),
                         (0x80004005, "Molvane.Remote.1",
                          "No password stored for hostname 'py-remote.test', user 'judy'."))
        self.assertEqual(self.events, [], "the password calls raise no event")

    def test_folders_moves_and_copies_on_the_server(self):
        base = E.url("py-ops/")
        self.assertIsNone(self.r.MakeFolder(base + "deep/er/est/"))
        self.assertIsNone(self.r.MakeFolder(base + "deep/er/est/"), "a standing folder is no failure")
        self.assertTrue(self.r.Info(base + "deep/er/est/").IsFolder)
        E.write_doc("py-ops/deep/a.txt", b"abc")
        self.r.Copy(base + "deep/a.txt", base + "deep/b.txt", overwrite=False)
        with self.assertRaises(molvane.ComError) as cm:
            self.r.Copy(base + "deep/a.txt", base + "deep/b.txt", False)
        self.assertEqual(cm.exception.description,
                         "COPY failed: HTTP status 412 (the destination exists, and overwriting it was not asked for)")
        self.r.Move(base + "deep/b.txt", base + "deep/er/c d.txt", True)
        self.assertEqual(sorted(e.Name for e in self.r.List(base + "deep/er/")), ["c d.txt", "est"])
        self.assertFalse(self.r.Info(base + "deep/b.txt").Exists)
        with self.assertRaises(molvane.ComError) as cm:
            self.r.RemoveFolder(base + "deep/", False)
        self.assertEqual(cm.exception.description, "RemoveFolder failed: the folder is not empty (it holds 2), "
                                                   "and removing what it holds was not asked for")
        self.r.RemoveFolder(base + "deep/er/est/", recursive=False)
        self.r.RemoveFolder(base + "deep/", True)
        self.assertFalse(self.r.Info(base + "deep/").Exists)
        with self.assertRaises(molvane.ComError) as cm:
            self.r.Move(base + "x", "not a url", True)
        self.assertTrue(cm.exception.description.startswith("Failed to parse the URL 'not a url'"))
        for status, text in ((412, "MOVE failed: HTTP status 412 (the destination exists, and overwriting it "
                                   "was not asked for)"),
                             (502, "MOVE failed: HTTP status 502 (the destination is on another server)")):
            with self.subTest(status=status):
                with self.assertRaises(molvane.ComError) as cm:
                    self.r.Move(E.scripted_url("status/%d" % status), E.scripted_url("elsewhere"), False)
                self.assertEqual(cm.exception.description, text)

    def test_list_is_a_collection_to_iterate(self):
        E.write_doc("py-list/one.txt", b"1")
        E.write_doc("py-list/two.txt", b"22")
        entries = self.r.List(E.url("py-list/"))
        self.assertEqual(sorted((e.Name, e.Size, e.IsFolder) for e in entries),
                         [("one.txt", 1, False), ("two.txt", 2, False)])
        self.assertEqual(entries.Count, 2)
        self.assertIn(entries.Item(1).Name, ("one.txt", "two.txt"))
        self.assertEqual(len(list(entries)), 2, "each iteration starts again")
        self.assertEqual(self.events, [(1, 0, 0), (2, 0, 0), (4, 0, 0)])
        with self.assertRaises(molvane.ComError) as cm:
            entries.Item(2)
        self.assertEqual(cm.exception.hresult, 0x80070057)
        with self.assertRaises(TypeError):
            iter(self.r)
        with self.assertRaises(molvane.ComError) as cm:
            self.r.List(E.url("py-list/missing/"))
        self.assertEqual(cm.exception.description, "PROPFIND failed: HTTP status 404")

    @unittest.skipIf(os.geteuid() != 0, "vsftpd on port 21 needs root")
    def test_list_and_info_over_ftp(self):
        if E.ftp is None:
            self.skipTest(E.ftp_missing)
        user, password, home = E.ftp
        os.makedirs(os.path.join(home, "py-ftp-list", "sub"), exist_ok=True)
        with open(os.path.join(home, "py-ftp-list", "one.txt"), "wb") as f:
            f.write(b"1")
        entries = self.r.List(E.ftp_url("py-ftp-list/"), userName=user, password=password)
        self.assertEqual(sorted((e.Name, e.Size, e.IsFolder) for e in entries),
                         [("one.txt", 1, False), ("sub", 0, True)])
        self.assertEqual(self.events, [(1, 0, 0), (2, 0, 0), (4, 0, 0)])
        e = self.r.Info(E.ftp_url("py-ftp-list/one.txt"), user, password)
        self.assertEqual((e.Exists, e.Name, e.Size, e.IsFolder, e.ETag), (True, "one.txt", 1, False, ""))
        self.assertRegex(e.Modified, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertFalse(self.r.Info(E.ftp_url("py-ftp-list/none.txt"), user, password).Exists)

    # The requests the scripted server logged for a path, as header dicts.
    def scripted_requests(self, path):
        import json
        with open(os.path.join(E.tmp, "scripted.log")) as f:
            rows = [json.loads(line) for line in f]
        return [{h.split(":", 1)[0].lower(): h.split(":", 1)[1].strip() for h in row["headers"]}
                for row in rows if row["line"].split(" ")[1].startswith("/" + path)]

    def partial(self, name, data, tag):
        local = os.path.join(E.tmp, name)
        if os.path.exists(local):
            os.remove(local)  # its tag would stay with it
        with open(local, "wb") as f:
            f.write(data)
        if tag is not None:
            os.setxattr(local, "user.molvane.validator", tag.encode())
        return local

    def test_a_destination_carries_no_credentials_and_no_line_break(self):
        # The Destination goes to the source's server whatever host it names:
        # a user and password written into its URL are no part of it.
        base = E.scripted_url("status/201")
        where = base[:base.index("/status/")]
        for destination, sent in (
                (where.replace("http://", "http://alice:s3cret@") + "/dest/a", where + "/dest/a"),
                (where.replace("http://", "http://:s3cret@") + "/dest/b?x#f", where + "/dest/b?x#f"),
                ("https://alice:s3cret@other.test:8443/dest/c", "https://other.test:8443/dest/c"),
                (where + "/dest/d\r\nX-Injected: 1", where + "/dest/d%0D%0AX-Injected:%201")):
            with self.subTest(destination=destination):
                self.assertEqual(self.r.Move(base, destination, True), None)
                row = self.scripted_requests("status/201")[-1]
                self.assertEqual(row.get("destination"), sent)
                self.assertNotIn("x-injected", row)

    def test_resume_download_appends_only_the_missing_bytes(self):
        local = os.path.join(E.tmp, "py-resume.bin")
        url = E.scripted_url("ranged/5000/a")
        self.assertEqual(self.r.ResumeDownload(url, local), 200, "no file yet: fetched whole")
        self.assertEqual(read_file(local), pattern(5000))
        self.assertEqual(os.getxattr(local, "user.molvane.validator"), b'"a"')
        os.truncate(local, 3000)
        del self.events[:]
        self.assertEqual(self.r.ResumeDownload(url, localPathname=local), 206)
        self.assertEqual(read_file(local), pattern(5000))
        self.assertEqual(self.events, [(1, 0, 0), (2, 0, 0), (3, 2000, 0), (4, 2000, 2000)],
                         "only the missing 2000 bytes moved")
        sent = self.scripted_requests("ranged/5000/a")[-1]
        self.assertEqual((sent["range"], sent["if-range"]), ("bytes=3000-", '"a"'))
        del self.events[:]
        self.assertEqual(self.r.ResumeDownload(url, local), 416, "the file is complete")
        self.assertEqual(read_file(local), pattern(5000))
        self.assertEqual(self.events, [(1, 0, 0), (2, 0, 0), (4, 0, 0)])

    def test_resume_download_never_splices_another_version(self):
        head = pattern(5000)[:3000]
        cases = (
            # (path, tag of the partial file, status, what the file then holds)
            ("ranged/5000/b", '"a"', 200, pattern(5000)),   # the entity tag changed: whole again
            ("norange/5000", '"n"', 200, pattern(5000)),    # Range answered with 200: rewritten, not appended
            ("ranged/5000/a", None, 200, pattern(5000)),    # nothing says what the bytes came from
            ("status/404", '"a"', 404, head),               # any other status: as it was
            # A tag this code never writes, as whoever could write the file may
            # plant one: no validator (its line break would add a header line).
            ("ranged/5000/a", '"a"\r\nX-Planted: 1', 200, pattern(5000)),
            ("ranged/5000/a", 'X-Planted: 1', 200, pattern(5000)),
            ("body/5000", '"a"', 200, pattern(5000)),       # whole, and nothing to say what it came from
        )
        for path, tag, status, after in cases:
            with self.subTest(path=path, tag=tag):
                local = self.partial("py-splice.bin", head, tag)
                self.assertEqual(self.r.ResumeDownload(E.scripted_url(path), local), status)
                self.assertEqual(read_file(local), after)
        self.assertNotIn("user.molvane.validator", os.listxattr(local), "a stale tag would splice next time")
        self.assertNotIn("range", self.scripted_requests("ranged/5000/a")[-1], "no Range without a validator")
        self.assertFalse([r for r in self.scripted_requests("ranged/5000/a") if "x-planted" in r])

        # A 206 that is not the rest of these bytes is never appended.
        for path, tag, text in (
                ("liar/5000", '"a"', "the server sent part of a changed resource (its entity tag or date is no "
                                     "longer the partial file's)"),
                ("fromzero/5000", '"n"', "the server sent a part that does not begin where the local file ends")):
            with self.subTest(path=path):
                local = self.partial("py-refused.bin", head, tag)
                with self.assertRaises(molvane.ComError) as cm:
                    self.r.ResumeDownload(E.scripted_url(path), local)
                self.assertEqual(cm.exception.description,
                                 "ResumeDownload failed: " + text + "; the local file is as it was")
                self.assertEqual(read_file(local), head)
        with self.assertRaises(molvane.ComError) as cm:
            self.r.ResumeDownload(E.url("x"), "")
        self.assertEqual(cm.exception.description, "The url and localPathname parameters must both be specified.")

    @unittest.skipIf(os.geteuid() != 0, "vsftpd on port 21 needs root")
    def test_resume_download_over_ftp(self):
        if E.ftp is None:
            self.skipTest(E.ftp_missing)
        user, password, home = E.ftp
        data = pattern(100000)
        remote = os.path.join(home, "py-resume.bin")
        with open(remote, "wb") as f:
            f.write(data)
        # A file changed within the second has no validator: an older one.
        os.utime(remote, (time.time() - 60, time.time() - 60))
        local = os.path.join(E.tmp, "py-ftp-resume.bin")
        url = E.ftp_url("py-resume.bin")
        self.assertEqual(self.r.ResumeDownload(url, local, user, password), 200)
        self.assertRegex(os.getxattr(local, "user.molvane.validator").decode(), r"^100000 \d{14}$")
        os.truncate(local, 40000)
        del self.events[:]
        self.assertEqual(self.r.ResumeDownload(url, local, userName=user, password=password), 206)
        self.assertEqual(read_file(local), data)
        self.assertEqual(self.events[2:], [(3, 60000, 0), (3, 60000, 10240), (3, 60000, 20480), (3, 60000, 30720),
                                           (3, 60000, 40960), (3, 60000, 51200), (4, 60000, 60000)])
        self.assertEqual(self.r.ResumeDownload(url, local, user, password), 416)

    def test_resume_download_from_apache(self):
        data = pattern(100000)
        E.write_doc("py-resume/big.bin", data)
        local = os.path.join(E.tmp, "py-apache-resume.bin")
        url = E.url("py-resume/big.bin")
        # Apache's validators of a file changed within the second are weak,
        # and a weak one may not stand in If-Range: that file comes whole.
        time.sleep(1.1)
        self.assertEqual(self.r.ResumeDownload(url, local), 200)
        os.truncate(local, 40000)
        del self.events[:]
        self.assertEqual(self.r.ResumeDownload(url, local), 206)
        self.assertEqual(read_file(local), data)
        self.assertEqual(self.events[2], (3, 60000, 0))
        del self.events[:]
        self.assertEqual(self.r.ResumeDownload(url, local), 416)
        self.assertEqual(self.events[-1], (4, 0, 0), "complete, though Apache says no length with its 416")
        # A changed file on the server comes whole.
        os.truncate(local, 40000)
        time.sleep(1.1)
        E.write_doc("py-resume/big.bin", pattern(50000)[::-1])
        self.assertEqual(self.r.ResumeDownload(url, local), 200)
        self.assertEqual(read_file(local), pattern(50000)[::-1])

    def test_info_over_webdav(self):
        E.write_doc("py-info/a b.txt", b"12345")
        e = self.r.Info(E.url("py-info/a%20b.txt"))
        self.assertEqual((e.Exists, e.Name, e.Size, e.IsFolder), (True, "a b.txt", 5, False))
        self.assertRegex(e.ETag, r'^(W/)?"[^"]+"$', "as the server wrote it (Apache's are weak)")
        self.assertRegex(e.Modified, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual([n for n in dir(e) if not n.startswith("_")],
                         ["ETag", "Exists", "IsFolder", "Modified", "Name", "Size"])
        self.assertEqual(self.events, [(1, 0, 0), (2, 0, 0), (4, 0, 0)])
        folder = self.r.Info(url=E.url("py-info/"))
        self.assertEqual((folder.Exists, folder.Name, folder.IsFolder, folder.Size), (True, "py-info", True, 0))
        missing = self.r.Info(E.url("py-info/nothing.txt"))
        self.assertEqual((missing.Exists, missing.Name, missing.Size, missing.Modified, missing.ETag),
                         (False, "nothing.txt", 0, "", ""))
        self.assertEqual(str(inspect.signature(self.r.Info)),
                         "(url: str, userName: str = '', password: str = '') -> 'molvane.Dispatch'")


class ErrorCodes(unittest.TestCase):
    """A failure without the object's own text: the code's name and meaning,
    and which argument, where the call says."""

    def test_refused_calls(self):
        c = molvane.Dispatch("Molvane.Conveyor")
        other = molvane.Dispatch("Molvane.Conveyor")
        try:
            cases = [
                (lambda: c.DownloadFile("only one"), 0x8002000E,
                 "DISP_E_BADPARAMCOUNT: wrong number of arguments (argument 2, localPathname)",
                 2, "localPathname"),
                (lambda: c.DownloadFile("a", "b", "c", "d", "e"), 0x8002000E,
                 "DISP_E_BADPARAMCOUNT: wrong number of arguments", None, None),
                (lambda: c.DownloadFile(localPathname="x"), 0x8002000F,
                 "DISP_E_PARAMNOTOPTIONAL: a required argument is missing (argument 1, url)",
                 1, "url"),
            ]
            # What the object itself says of an argument it cannot take (the
            # client checks nothing for an object without type information).
            blind = molvane.Dispatch("Molvane.Conveyor")
            blind._members = molvane._members.NONE
            self.addCleanup(molvane.release, blind)
            cases += [
                (lambda: blind.DownloadFile(E.url("x"), other), 0x80020005,
                 "DISP_E_TYPEMISMATCH: an argument has the wrong type (argument 2)", 2, None),
                (lambda: blind.DownloadFile(other, localPathname="y"), 0x80020005,
                 "DISP_E_TYPEMISMATCH: an argument has the wrong type (argument 1)", 1, None),
                (lambda: blind.Delete(E.url("x"), password=other), 0x80020005,
                 "DISP_E_TYPEMISMATCH: an argument has the wrong type (argument 3, password)",
                 3, "password"),
            ]
            for call, hresult, text, argument, parameter in cases:
                with self.subTest(text=text):
                    with self.assertRaises(molvane.ArgumentError) as cm:
                        call()
                    e = cm.exception
                    self.assertIsInstance(e, molvane.ComError)
                    self.assertIsInstance(e, TypeError)
                    self.assertEqual((e.hresult, str(e), e.argument, e.parameter),
                                     (hresult, text, argument, parameter))
                    self.assertEqual("%s: %s" % (e.name, e.meaning), text.split(" (")[0])
                    self.assertIsNone(e.description)
        finally:
            molvane.release(other)
            molvane.release(c)

    def test_a_failure_with_text_keeps_it_and_names_the_code(self):
        with self.assertRaises(molvane.ComError) as cm:
            molvane.Dispatch("No.Such.Class")
        e = cm.exception
        self.assertNotIsInstance(e, TypeError)
        self.assertEqual((e.name, e.meaning, e.description),
                         ("CO_E_CLASSSTRING", "no class is registered under that ProgID or class id",
                          "no class is registered as No.Such.Class"))
        self.assertEqual(str(e), e.description + "\n" + e.hint)
        self.assertEqual(e.hint, "No.Such.Class is not registered under %s: register its module with "
                                 "'molvane register MODULE', or set MOLVANE_PLATFORM_ROOT to the state root it "
                                 "was registered in" % os.environ["MOLVANE_PLATFORM_ROOT"])
        with molvane.Dispatch("Molvane.Conveyor") as c:
            with self.assertRaises(molvane.ComError) as cm:
                c.Delete("")
        self.assertEqual((cm.exception.name, str(cm.exception)),
                         ("E_FAIL", "The url parameter must be specified."))
        self.assertEqual(repr(molvane.ComError(0x80070002)), "ComError(2147942402, None, None)")
        self.assertEqual(str(molvane.ComError(0x80070002)), "ERROR_FILE_NOT_FOUND: file not found")
        self.assertEqual(str(molvane.ComError(0x80041234)), "call failed: 0x80041234")


class Interrupts(unittest.TestCase):
    """Ctrl-C during a call ends the transfer at once and raises
    KeyboardInterrupt in place of its failure; a call that had done its work
    keeps its result. What a listener raises itself is raised once the call
    has returned, never lost inside a listener."""

    # A body of which 1000 bytes come at once and then one every 50 ms: a
    # download of it runs for well over a minute unless it is ended.
    SLOW = "trickle/100000/50/1000"

    def conveyor(self, handler):
        c = molvane.Dispatch("Molvane.Conveyor", events=handler)
        self.addCleanup(molvane.release, c)
        return c

    def test_ctrl_c_ends_the_call_or_leaves_its_result(self):
        local = os.path.join(E.work, "py-ctrl-c.bin")
        E.write_doc("py-done.bin", pattern(3000))
        cases = (
            # (when Ctrl-C comes, the URL, what the call gives, the local file's sizes)
            # (the bytes that had come by the cancel are written, or none)
            (3, E.scripted_url(self.SLOW), KeyboardInterrupt, range(0, 1100)),
            (4, E.url("py-done.bin"), 200, range(3000, 3001)),
        )
        for code, url, outcome, size in cases:
            with self.subTest(at=code):
                sent = []

                def handler(c, total, so_far):
                    if c == code and not sent:
                        sent.append(time.monotonic())
                        os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C, while the call runs

                c = self.conveyor(handler)
                shown = io.StringIO()
                with redirect_stderr(shown):
                    if outcome is KeyboardInterrupt:
                        with self.assertRaises(KeyboardInterrupt):
                            c.DownloadFile(url, local)
                        self.assertLess(time.monotonic() - sent[0], 1.0)
                    else:
                        self.assertEqual(c.DownloadFile(url, local), outcome)
                self.assertIn(os.path.getsize(local), size)
                self.assertEqual(shown.getvalue(), "")
                self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)
                self.assertEqual(signal.set_wakeup_fd(-1), -1)
                # The object's next call runs, and raises nothing of the last one's.
                self.assertEqual(c.Delete(E.url("nothing")), 404)

    def test_a_child_forked_during_a_call_has_its_own_ctrl_c(self):
        # The child inherits the wake-up descriptor and the handler the call
        # set: its Ctrl-C must neither end the parent's call nor be held for
        # a call whose thread the fork left behind.
        local = os.path.join(E.work, "py-fork.bin")

        def child():
            try:
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.5)
                os._exit(1)  # the Ctrl-C was held
            except KeyboardInterrupt:
                os._exit(7)
            finally:
                os._exit(2)

        def fork():
            pid = os.fork()
            if pid == 0:
                child()
            return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

        def from_thread():
            got = []
            t = threading.Thread(target=lambda: got.append(fork()))
            t.start()
            t.join()
            return got[0]

        # (who forks, the child's exit status: 7 raised; 1 held, as in any
        # listener, for the end of the call the child is in, never reached)
        for how, status in ((fork, 1), (from_thread, 7)):
            with self.subTest(how=how.__name__):
                forked = []

                def handler(code, total, so_far):
                    if code == 3 and not forked:
                        forked.append(how())

                c = self.conveyor(handler)
                self.assertEqual(c.DownloadFile(E.scripted_url("trickle/1500/2/1000"), local), 200)
                self.assertEqual(len(forked), 1)
                self.assertEqual(forked[0], status)
                self.assertEqual(os.path.getsize(local), 1500)

    def test_what_a_listener_raises_reaches_the_caller(self):
        size = 25 * 1024
        E.write_doc("py-interrupt.bin", pattern(size))
        local = os.path.join(E.work, "py-interrupt.bin")

        def interrupt(events):
            if len(events) == 1:
                raise KeyboardInterrupt

        def exits(events):
            if len(events) == 3:
                sys.exit(3)

        for react, raised in ((interrupt, KeyboardInterrupt), (exits, SystemExit)):
            with self.subTest(react=react.__name__):
                events = []
                armed = [True]

                def handler(*a):
                    events.append(a)
                    if armed[0]:
                        react(events)

                c = self.conveyor(handler)
                shown = io.StringIO()
                with redirect_stderr(shown), self.assertRaises(raised):
                    c.DownloadFile(E.url("py-interrupt.bin"), local)
                # The call ran to its end first; nothing was reported.
                self.assertEqual(len(events), 6)
                self.assertEqual(read_file(local), pattern(size))
                self.assertEqual(shown.getvalue(), "")
                self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)
                # The next call does not raise the last one's again.
                armed[0] = False
                self.assertEqual(c.Delete(E.url("nothing")), 404)

    def test_an_interrupted_failing_call_raises_the_interrupt(self):
        def handler(*a):
            raise KeyboardInterrupt

        with molvane.Dispatch("Molvane.Conveyor", events=handler) as c:
            with self.assertRaises(KeyboardInterrupt):
                c.Delete("http://127.0.0.1:1/x")  # fails: nothing listens there

    def test_ctrl_c_in_a_real_interpreter(self):
        local = os.path.join(E.work, "py-ctrl-c-child.bin")
        script = """
import sys, molvane
def progress(code, total, so_far):
    if code == 3:
        print("transferring", flush=True)
c = molvane.Dispatch("Molvane.Conveyor", events=progress)
try:
    status = c.DownloadFile(sys.argv[1], sys.argv[2])
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
    sys.exit(130)
print("returned", status)
"""
        p = subprocess.Popen([sys.executable, "-c", script, E.scripted_url(self.SLOW), local],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=E.environ())
        try:
            self.assertEqual(p.stdout.readline(), b"transferring\n")
            time.sleep(0.2)
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            self.assertEqual(p.stdout.readline(), b"KeyboardInterrupt\n")
            took = time.monotonic() - sent
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        self.assertEqual((p.returncode, out, err), (130, b"", b""))
        self.assertLess(took, 1.0)
        self.assertLess(os.path.getsize(local), 100000)


class Version(unittest.TestCase):
    def test_one_version_everywhere(self):
        with open(os.path.join(clientenv.SOURCE_DIR, "VERSION")) as f:
            version = f.read().strip()
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        self.assertEqual(molvane.__version__, version)
        self.assertEqual(E.run_cli("--version"), (0, "molvane %s\n" % version, ""))
        # The module's version resource.
        import ctypes
        import json
        lib = molvane._lib
        lib.LoadLibraryW.restype = ctypes.c_void_p
        lib.LoadLibraryW.argtypes = [ctypes.c_char_p]
        module = lib.LoadLibraryW((clientenv.MODULE + "\0").encode("utf-16-le"))  # UTF-16
        self.assertTrue(module)
        try:
            data, size = ctypes.c_void_p(), ctypes.c_uint32()
            lib.MvFindResource.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32,
                                           ctypes.POINTER(ctypes.c_void_p),
                                           ctypes.POINTER(ctypes.c_uint32)]
            self.assertTrue(lib.MvFindResource(module, b"VERSION", 1, ctypes.byref(data),
                                               ctypes.byref(size)))
            resource = json.loads(ctypes.string_at(data.value, size.value))
        finally:
            lib.FreeLibrary.argtypes = [ctypes.c_void_p]
            lib.FreeLibrary(module)
        four = version + ".0"
        self.assertEqual([resource["fixed"]["fileVersion"], resource["fixed"]["productVersion"],
                          resource["strings"]["values"]["FileVersion"],
                          resource["strings"]["values"]["ProductVersion"]], [four] * 4)


if __name__ == "__main__":
    unittest.main(verbosity=2)
