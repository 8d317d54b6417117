"""What the client tests run against: a machine state of their own with the
module registered, a real Apache with WebDAV on loopback, and (as root) a
real vsftpd on port 21 of a loopback address. Started once per test program
and stopped at its end, also when a test fails.

    import clientenv
    def setUpModule(): clientenv.start()
    def tearDownModule(): clientenv.stop()
    env = clientenv.ENV   # paths, URLs, run_cli(...)
    env.scripted_url(path)  # the scripted server (started on first use)
    clientenv.pattern(n), clientenv.read_file(path), clientenv.wait_for(...)
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.environ.get("MOLVANE_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("MOLVANE_BINARY_DIR") or os.path.join(SOURCE_DIR, "build", "default")
MOLVANE = os.path.join(BINARY_DIR, "bin", "molvane")
MODULE = os.path.join(BINARY_DIR, "lib", "Molvane.so")


def _bundled_curl():
    """Whether the build has the platform's own libcurl, not the system's."""
    try:
        with open(os.path.join(BINARY_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
            return any(line.strip() == "MOLVANE_BUNDLED_CURL:BOOL=ON" for line in f)
    except OSError:
        return False


BUNDLED_CURL = _bundled_curl()
APACHE = os.path.join(SOURCE_DIR, "tests", "servers", "http", "apache.py")
SCRIPTED = os.path.join(SOURCE_DIR, "tests", "servers", "http", "scripted.py")
VSFTPD = os.path.join(SOURCE_DIR, "tests", "servers", "ftp", "vsftpd-fixture")
# Addresses of the client tests' own, so that another program's vsftpd on
# 127.0.0.21 does not stand in the way; the first whose port 21 is free is
# used, so that client tests of another checkout may run at the same time.
# The fixture makes a new user for each run.
FTP_ADDRESSES = ("127.0.0.27", "127.0.0.37", "127.0.0.47")
FTP_ENV = {"MOLVANE_FTP_PASV_MIN": "50721", "MOLVANE_FTP_PASV_MAX": "50820"}

ENV = None


class Env:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="molvane-clients-")
        # The servers drop root: they must be able to walk down to their files.
        os.chmod(self.tmp, 0o755)
        self.root = os.path.join(self.tmp, "root")
        os.mkdir(self.root)
        self.apache_dir = os.path.join(self.tmp, "apache")
        self.ftp_dir = os.path.join(self.tmp, "ftp")
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        self.http = self.https = self.docroot = self.ca = None
        self.ftp = None            # (user, password, home) when vsftpd runs
        self.ftp_address = None
        self.ftp_missing = "not started"
        self.apache_started = False
        self.ftp_prepared = False
        self.reaper = None
        self.scripted = None       # (process, port) once started

    # The environment every client process gets.
    def environ(self, **extra):
        e = dict(os.environ)
        e["MOLVANE_PLATFORM_ROOT"] = self.root
        if self.ca:
            e["SSL_CERT_FILE"] = self.ca
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ftp_proxy",
                  "ALL_PROXY", "all_proxy"):
            e.pop(k, None)
        e.update(extra)
        return e

    def run_cli(self, *args, stdin=None, env=None, timeout=60):
        """Runs molvane; returns (exit code, stdout, stderr) as text."""
        p = subprocess.run([MOLVANE, *args], input=stdin, capture_output=True,
                           env=env or self.environ(), timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def url(self, path):
        return self.http + "/" + path.lstrip("/")

    def scripted_url(self, path):
        """A URL of the scripted server (tests/servers/http/scripted.py), for
        answers a real server will not give on demand."""
        if self.scripted is None:
            p = subprocess.Popen([sys.executable, SCRIPTED, os.path.join(self.tmp, "scripted.log")],
                                 stdout=subprocess.PIPE, env=_server_environ())
            port = int(p.stdout.readline())
            with open(os.path.join(self.tmp, "scripted.pid"), "w") as f:
                f.write(str(p.pid))
            self.scripted = (p, port)
        return "http://127.0.0.1:%d/%s" % (self.scripted[1], path.lstrip("/"))

    def ftp_url(self, path):
        return "ftp://%s/%s" % (self.ftp_address, path.lstrip("/"))

    def write_doc(self, path, data):
        """Places a file in the web server's document root."""
        full = os.path.join(self.docroot, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, 0o644)
        return full


def _server_environ(**extra):
    """The servers run without the sanitizer runtime that a test process
    may have preloaded for itself."""
    e = {k: v for k, v in os.environ.items()
         if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONPATH")}
    e.update(extra)
    return e


def _start_apache(env):
    p = subprocess.run([sys.executable, APACHE, "start", "--dir", env.apache_dir],
                       capture_output=True, text=True, timeout=120, env=_server_environ())
    env.apache_started = True
    if p.returncode != 0:
        raise RuntimeError("apache did not start: " + p.stderr)
    keys = dict(line.split("=", 1) for line in p.stdout.split() if "=" in line)
    env.http = "http://127.0.0.1:%s" % keys["http"]
    env.https = "https://127.0.0.1:%s" % keys["https"]
    env.https_selfsigned = "https://127.0.0.1:%s" % keys["https_selfsigned"]
    env.docroot = keys["docroot"]
    env.ca = keys["ca"]


def _start_ftp(env):
    if os.geteuid() != 0:
        env.ftp_missing = "vsftpd on port 21 needs root"
        return
    if not os.path.exists("/usr/sbin/vsftpd"):
        env.ftp_missing = "vsftpd is not installed"
        return
    fixture_env = _server_environ(**FTP_ENV)
    for address in FTP_ADDRESSES:
        if not _port_21_free(address):
            continue
        env.ftp_prepared = True
        subprocess.run([VSFTPD, "prepare", env.ftp_dir, address], check=True, timeout=60,
                       env=fixture_env)
        if subprocess.run([VSFTPD, "start", env.ftp_dir], timeout=60, env=fixture_env).returncode == 0:
            env.ftp_address = address
            break
        subprocess.run([VSFTPD, "cleanup", env.ftp_dir], timeout=60, env=fixture_env)
        env.ftp_prepared = False
    if env.ftp_address is None:
        env.ftp_missing = "port 21 is taken on each of %s (other runs?)" % ", ".join(FTP_ADDRESSES)
        return
    def read(name):
        with open(os.path.join(env.ftp_dir, name)) as f:
            return f.read().strip()
    env.ftp = (read("user"), read("password"), os.path.join(env.ftp_dir, "home"))
    env.ftp_missing = None


def _port_21_free(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((address, 21))
        return True
    except OSError:
        return False
    finally:
        s.close()


def start(ftp=True):
    global ENV
    if ENV is not None:
        return ENV
    for path in (MOLVANE, MODULE):
        if not os.path.exists(path):
            raise RuntimeError("not built: " + path)
    env = Env()
    ENV = env
    _start_reaper(env)
    try:
        code, out, err = env.run_cli("register", MODULE)
        if code != 0:
            raise RuntimeError("molvane register failed: " + err)
        _start_apache(env)
        if ftp:
            _start_ftp(env)
    except BaseException:
        stop()
        raise
    return env


def stop():
    global ENV
    env, ENV = ENV, None
    if env is None:
        return
    if env.scripted:
        env.scripted[0].terminate()
        env.scripted[0].wait(timeout=30)
        env.scripted[0].stdout.close()
    if env.ftp_prepared:
        subprocess.run([VSFTPD, "cleanup", env.ftp_dir], timeout=60, env=_server_environ(**FTP_ENV))
    if env.apache_started:
        subprocess.run([sys.executable, APACHE, "stop", "--dir", env.apache_dir], timeout=60,
                       env=_server_environ())
    shutil.rmtree(env.tmp, ignore_errors=True)
    if env.reaper:
        env.reaper.stdin.write(b"done\n")
        env.reaper.stdin.close()
        env.reaper.wait(timeout=30)


# A test process that dies (a sanitizer's abort, a signal) runs no tear-down;
# a small process of its own waits for it to go and then stops the servers.
_REAPER = r"""
import os, subprocess, sys, shutil
tmp, apache, vsftpd, python = sys.argv[1:5]
if sys.stdin.readline().strip() == "done":
    sys.exit(0)
env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
try:
    with open(os.path.join(tmp, "scripted.pid")) as f:
        os.kill(int(f.read()), 15)
except (OSError, ValueError):
    pass
if os.path.exists(os.path.join(tmp, "ftp", "vsftpd.conf")):
    subprocess.run([vsftpd, "cleanup", os.path.join(tmp, "ftp")], env=env)
subprocess.run([python, apache, "stop", "--dir", os.path.join(tmp, "apache")], env=env)
shutil.rmtree(tmp, ignore_errors=True)
"""


def _start_reaper(env):
    env.reaper = subprocess.Popen(
        [sys.executable, "-c", _REAPER, env.tmp, APACHE, VSFTPD, sys.executable],
        stdin=subprocess.PIPE, env=_server_environ(**FTP_ENV), start_new_session=True)


def pattern(n):
    """The test bodies' byte pattern, n bytes of it."""
    return bytes((i * 7 + 3) % 251 for i in range(n))


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def wait_for(predicate, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
