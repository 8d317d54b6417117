"""The README's samples: quoted exactly from docs/samples/, and each one run
against the real servers with the output it claims."""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clientenv  # noqa: E402

SAMPLES = os.path.join(clientenv.SOURCE_DIR, "docs", "samples")
README = os.path.join(clientenv.SOURCE_DIR, "README.md")
E = None


def setUpModule():
    global E
    E = clientenv.start(ftp=False)


def tearDownModule():
    clientenv.stop()


def read(path):
    with open(path) as f:
        return f.read()


class Quoted(unittest.TestCase):
    def test_readme_quotes_every_sample_exactly(self):
        readme = read(README)
        quoted = re.findall(r"<!-- sample: (\S+) -->\n```[a-z]*\n(.*?)```\n", readme, re.S)
        self.assertEqual(len(quoted), readme.count("<!-- sample:"), "a marker without its block")
        names = set()
        for path, body in quoted:
            with self.subTest(path=path):
                self.assertEqual(body, read(os.path.join(clientenv.SOURCE_DIR, path)))
                names.add(os.path.basename(path))
        self.assertEqual(names, set(os.listdir(SAMPLES)))


class Run(unittest.TestCase):
    def test_shell_session_prints_what_the_readme_says(self):
        with tempfile.TemporaryDirectory() as work:
            env = E.environ(SERVER=E.url("dav"), PASSWORD="opensesame",
                            PATH=os.path.dirname(clientenv.MOLVANE) + os.pathsep + os.environ["PATH"])
            p = subprocess.run(["/bin/sh", os.path.join(SAMPLES, "session.sh")], cwd=work, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            self.assertEqual(p.returncode, 0, p.stdout.decode())
            self.assertEqual(p.stdout.decode(), read(os.path.join(SAMPLES, "session.out")))
        # The session left the server as it found it, and the password where
        # it said.
        self.assertFalse(os.path.exists(os.path.join(E.docroot, "dav", "report.txt")))
        self.assertEqual(E.run_cli("RetrievePassword", E.url("dav"), "alice"),
                         (0, "opensesame\n", ""))

    def test_download_samples(self):
        size = 12 * 1024
        E.write_doc("sample.bin", bytes(range(256)) * (size // 256))
        programs = {
            "C++": [os.environ.get("MOLVANE_SAMPLE_DOWNLOAD",
                                   os.path.join(clientenv.BINARY_DIR, "bin", "clients_sample_download"))],
            "Python": [sys.executable, os.path.join(SAMPLES, "download.py")],
        }
        for name, command in programs.items():
            with self.subTest(sample=name), tempfile.TemporaryDirectory() as work:
                local = os.path.join(work, "sample.bin")
                p = subprocess.run(command + [E.url("sample.bin"), local], capture_output=True,
                                   env=E.environ(), timeout=60)
                self.assertEqual((p.returncode, p.stderr.decode()), (0, ""))
                self.assertEqual(p.stdout.decode(),
                                 "OnProgress 1 0 0\nOnProgress 2 0 0\nOnProgress 3 %d 0\n"
                                 "OnProgress 3 %d 10240\nOnProgress 4 %d %d\nHTTP status 200\n"
                                 % (size, size, size, size))
                self.assertEqual(os.path.getsize(local), size)

                # A path beyond ASCII goes to the component and comes back in
                # its text unchanged.
                missing = "/no/such/folder/d\u00e9j\u00e0 \U0001F511"
                p = subprocess.run(command + [E.url("sample.bin"), missing.encode()],
                                   capture_output=True, env=E.environ(), timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout.decode(), "OnProgress 1 0 0\nOnProgress 2 0 0\n")
                self.assertEqual(p.stderr.decode(), "Failed to open local file '%s' : error code "
                                                    "ERROR_PATH_NOT_FOUND\n" % missing)

    def test_deadline_sample(self):
        program = os.environ.get("MOLVANE_SAMPLE_DEADLINE",
                                 os.path.join(clientenv.BINARY_DIR, "bin", "clients_sample_deadline"))
        E.write_doc("deadline.bin", b"in time")
        with tempfile.TemporaryDirectory() as work:
            local = os.path.join(work, "deadline.bin")
            p = subprocess.run([program, "30", E.url("deadline.bin"), local], capture_output=True,
                               env=E.environ(), timeout=60)
            self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"HTTP status 200\n", b""))
            # A body of a byte every 50 ms, ended after half a second.
            started = time.monotonic()
            p = subprocess.run([program, "0.5", E.scripted_url("trickle/100000/50/1000"), local],
                               capture_output=True, env=E.environ(), timeout=60)
            self.assertLess(time.monotonic() - started, 5)
            self.assertEqual((p.returncode, p.stdout, p.stderr),
                             (1, b"", b"InternetReadFile failed: error code "
                                      b"ERROR_INTERNET_OPERATION_CANCELLED\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
