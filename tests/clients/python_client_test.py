"""The Python client against the registered module and real servers: the
nine operations by name, events through a real listener, failures as
ComError."""
import io
import os
import sys
import unittest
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


class Operations(unittest.TestCase):
    def setUp(self):
        self.c = molvane.Dispatch("Molvane.Conveyor")

    def tearDown(self):
        molvane.release(self.c)

    def test_http_operations_return_the_status(self):
        data = pattern(12345)
        local = os.path.join(E.work, "py-up.bin")
        with open(local, "wb") as f:
            f.write(data)
        # Optional user name and password are simply left off.
        self.assertEqual(self.c.UploadFile(E.url("dav/py.bin"), local), 204)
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
            cases = [
                (lambda: c.DownloadFile("", "x"),
                 "The url and localPathname parameters must both be specified."),
                (lambda: c.DownloadFile(E.url("py-ok.txt"), "/no/such/folder/f"),
                 "Failed to open local file '/no/such/folder/f' : error code ERROR_PATH_NOT_FOUND"),
                (lambda: c.RetrievePassword("http://nowhere.test/", "ivan"),
                 "No password stored for hostname 'nowhere.test', user 'ivan'."),
                (lambda: c.Delete("http://127.0.0.1:1/x"),
                 "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT"),
            ]
            for call, description in cases:
                with self.subTest(description=description):
                    with self.assertRaises(molvane.ComError) as cm:
                        call()
                    e = cm.exception
                    self.assertEqual(e.hresult, 0x80004005)
                    self.assertEqual(e.source, "Molvane.Conveyor.1")
                    self.assertEqual(e.description, description)
                    self.assertEqual(str(e), description)
                    self.assertEqual(e.args, (e.hresult, e.description, e.source))
        finally:
            molvane.release(c)

    def test_names_and_classes_that_do_not_exist(self):
        c = molvane.Dispatch("Molvane.Conveyor")
        try:
            with self.assertRaises(molvane.UnknownNameError) as cm:
                c.NoSuchMethod
            self.assertEqual(cm.exception.hresult, 0x80020006)
            self.assertIsInstance(cm.exception, AttributeError)
            self.assertFalse(hasattr(c, "OnProgress"))
            with self.assertRaises(TypeError):
                c.DownloadFile(url="x", localPathname="y")
            with self.assertRaises(TypeError):
                c.DownloadFile(object(), "y")
            with self.assertRaises(molvane.ComError) as cm:
                c.DownloadFile("only one")  # a required argument is missing
            self.assertIn(cm.exception.hresult, (0x8002000F, 0x8002000E))
        finally:
            molvane.release(c)
        with self.assertRaises(molvane.ComError) as cm:
            molvane.Dispatch("No.Such.Class")
        self.assertEqual(cm.exception.hresult, 0x800401F3)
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

    def test_a_failing_handler_does_not_stop_the_transfer(self):
        E.write_doc("py-raise.txt", b"still arrives")
        local = os.path.join(E.work, "py-raise.txt")

        def broken(code, total, so_far):
            raise ZeroDivisionError("handler bug")

        shown = io.StringIO()
        with redirect_stderr(shown):
            with molvane.Dispatch("Molvane.Conveyor", events=broken) as c:
                self.assertEqual(c.DownloadFile(E.url("py-raise.txt"), local), 200)
        self.assertEqual(read_file(local), b"still arrives")
        self.assertIn("ZeroDivisionError: handler bug", shown.getvalue())
        self.assertEqual(molvane._live, {})

    def test_handler_without_the_event_is_refused_nothing(self):
        class Unrelated:
            pass

        with molvane.Dispatch("Molvane.Conveyor", events=Unrelated()) as c:
            self.assertEqual(c.Delete(E.url("nothing")), 404)


if __name__ == "__main__":
    unittest.main(verbosity=2)
