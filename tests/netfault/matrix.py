"""Transfers across a bad network: every operation against a real nginx
(WebDAV) and a real vsftpd in a network namespace of the test's own, reached
through a VDE hub and a wirefilter (delay, jitter, loss, duplication, a
bandwidth cap) and nftables rules in the client's namespace (partitions,
resets, SYNs dropped), and with the server killed mid-body. Each case ends
byte-exact or fails with the right text within its bound, and leaves the
local and remote files as a failure of that operation must.

Run as root; it moves itself into a network namespace of its own
(`unshare -n`): the client side is that namespace, the server side a child
namespace made here. Everything made here lives in these two
namespaces and in a scratch folder, and goes with them at the end, also on
failure. Prints a table of every case's outcome and time; with
MOLVANE_NETFAULT_CURL=1 curl runs each case too, side by side (not judged).
"""
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("MOLVANE_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("MOLVANE_BINARY_DIR") or os.path.join(SOURCE_DIR, "build", "default")
MOLVANE = os.path.join(BINARY_DIR, "bin", "molvane")
MODULE = os.path.join(BINARY_DIR, "lib", "Molvane.so")
VSFTPD_FIXTURE = os.path.join(SOURCE_DIR, "tests", "servers", "ftp", "vsftpd-fixture")
SKIP = 77  # ctest's SKIP_RETURN_CODE for this test

# A /30 of the test's own, used only between the two namespaces made here.
CLIENT_ADDRESS = "10.213.7.1"
SERVER_ADDRESS = "10.213.7.2"
PREFIX = 30

# The short timeouts of the fault cases (the damaged links that let traffic
# through run with the platform's own): a stall must outlast the
# TCP retransmissions after a short partition (the first few fall within a
# second) and leave room to tell a bounded wait for an FTP server's final
# reply from a wait of the whole timeout.
CONNECT_TIMEOUT_S = 3
RECEIVE_TIMEOUT_S = 6
SHORT_PARTITION_S = 0.8
LONG_PARTITION_S = RECEIVE_TIMEOUT_S + 4
# What a failure may take beyond its own timeout on a loaded machine.
SLACK_S = 2.5

# The link of the fault cases: slow enough that a body is still moving
# when the fault comes (4 MiB at 1 MB/s).
CAPPED = ["-b", "1000000"]
BODY = bytes((i * 7 + i // 251) & 0xFF for i in range(4 << 20))
SMALL = BODY[: 1 << 20]
OLD = b"the server's previous file\n"


TIMEOUT_CODES = {"ERROR_INTERNET_TIMEOUT"}
LOST_CODES = {"ERROR_INTERNET_CONNECTION_RESET", "ERROR_INTERNET_CONNECTION_ABORTED"}
CONNECT_CODES = {"ERROR_INTERNET_TIMEOUT", "ERROR_INTERNET_CANNOT_CONNECT"}

RESULTS = []  # (case, outcome, seconds, curl outcome, curl seconds)


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def die_with_us():
    """In a child before it runs its program: it gets SIGKILL when the test
    goes, also when the test itself is killed."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def run(*argv, **kw):
    return subprocess.run(list(argv), check=True, capture_output=True, timeout=60, **kw)


def netns(pid, *argv):
    return ["nsenter", "-t", str(pid), "-n", "--", *argv]


class Net:
    """Two namespaces joined through a VDE hub and a wirefilter: this one
    (the client, on a bridge with the hub's tap) and a child (the server,
    on a bridge with the wirefilter's tap)."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.holder = self.switch = self.filter = None

    def open(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"], preexec_fn=die_with_us)
        deadline = time.monotonic() + 10
        while os.readlink("/proc/%d/ns/net" % self.holder.pid) == os.readlink("/proc/self/ns/net"):
            if time.monotonic() > deadline:
                raise RuntimeError("the server namespace did not come up")
            time.sleep(0.01)
        pid = str(self.holder.pid)
        for argv in (
            ["ip", "link", "add", "nf-srv", "type", "veth", "peer", "name", "nf-peer"],
            ["ip", "link", "set", "nf-peer", "netns", pid],
            ["ip", "link", "add", "nf-br1", "type", "bridge"],
            ["ip", "link", "add", "nf-br2", "type", "bridge"],
            ["ip", "tuntap", "add", "nf-tapa", "mode", "tap"],
            ["ip", "tuntap", "add", "nf-tapb", "mode", "tap"],
            ["ip", "link", "set", "nf-tapa", "master", "nf-br1"],
            ["ip", "link", "set", "nf-tapb", "master", "nf-br2"],
            ["ip", "link", "set", "nf-srv", "master", "nf-br2"],
            ["ip", "addr", "add", "%s/%d" % (CLIENT_ADDRESS, PREFIX), "dev", "nf-br1"],
        ):
            run(*argv)
        for link in ("nf-br1", "nf-br2", "nf-tapa", "nf-tapb", "nf-srv"):
            run("ip", "link", "set", link, "up")
        run(*netns(pid, "sh", "-c", "ip link set lo up && ip addr add %s/%d dev nf-peer && "
                   "ip link set nf-peer up" % (SERVER_ADDRESS, PREFIX)))
        sock = os.path.join(self.tmp, "switch")
        self.sock = sock
        self.switch = self._start(["vde_switch", "--hub", "--tap", "nf-tapa", "--sock", sock], "switch")
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(sock, "ctl")):
            if self.switch.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("vde_switch did not start")
            time.sleep(0.02)
        self.link([])
        run("nft", "add", "table", "inet", "netfault")
        run("nft", "add", "chain", "inet", "netfault", "out",
            "{ type filter hook output priority 0 ; }")
        run("nft", "add", "chain", "inet", "netfault", "in",
            "{ type filter hook input priority 0 ; }")

    def _start(self, argv, name):
        # Its standard input stays open: at its end the program would stop.
        with open(os.path.join(self.tmp, name + ".log"), "ab") as out:
            return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
                                    preexec_fn=die_with_us)

    def link(self, args):
        """Puts a wirefilter with `args` on the link, in place of the last."""
        if self.filter:
            self.filter.kill()
            self.filter.wait()
            self.filter.stdin.close()
        self.filter = self._start(["wirefilter", "-v", self.sock + ":tap://nf-tapb", *args], "wirefilter")
        # The link carries traffic again once the server answers through it.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection((SERVER_ADDRESS, 9), timeout=0.5).close()
                return
            except ConnectionRefusedError:
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the link with wirefilter %s carries nothing" % args)

    def rule(self, chain, text):
        run("nft", "add", "rule", "inet", "netfault", chain, *text.split())

    def clear(self):
        for chain in ("out", "in"):
            run("nft", "flush", "chain", "inet", "netfault", chain)

    def close(self):
        try:
            run("nft", "delete", "table", "inet", "netfault")
        except Exception:
            pass
        for p in (self.filter, self.switch, self.holder):
            if p and p.poll() is None:
                p.kill()
                p.wait()
            if p and p.stdin:
                p.stdin.close()
        for link in ("nf-srv", "nf-br1", "nf-br2", "nf-tapa", "nf-tapb"):
            subprocess.run(["ip", "link", "del", link], capture_output=True)


def descendants(roots):
    """`roots` and every process below them."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo_ = [], list(roots)
    while todo_:
        pid = todo_.pop()
        found.append(pid)
        todo_.extend(children.get(pid, []))
    return found


class Servers:
    """nginx with WebDAV on port 80 and vsftpd on port 21 of the server's
    address, inside the server namespace."""

    def __init__(self, net, tmp):
        self.net = net
        self.tmp = tmp
        self.docroot = os.path.join(tmp, "www")
        self.ftp_dir = os.path.join(tmp, "ftp")
        self.ftp_prepared = False
        self.processes = []

    def open(self):
        tmp = self.tmp
        os.makedirs(os.path.join(self.docroot, "dav"))
        os.makedirs(os.path.join(tmp, "body"))
        for d in (self.docroot, os.path.join(self.docroot, "dav"), os.path.join(tmp, "body")):
            shutil.chown(d, "www-data", "www-data")
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write("""daemon off;
master_process on;
worker_processes 1;
user www-data www-data;
pid %(t)s/nginx.pid;
error_log %(t)s/nginx-error.log warn;
events { worker_connections 64; }
http {
  types { } default_type application/octet-stream;
  access_log %(t)s/nginx-access.log;
  client_body_temp_path %(t)s/body;
  client_max_body_size 100m;
  server {
    listen %(a)s:80;
    root %(t)s/www;
    location /dav/ {
      dav_methods PUT DELETE MKCOL;
      create_full_put_path on;
      dav_access user:rw group:r all:r;
    }
  }
}
""" % {"t": tmp, "a": SERVER_ADDRESS})
        fixture_env = dict(os.environ, MOLVANE_FTP_PASV_MIN="40000", MOLVANE_FTP_PASV_MAX="40100")
        run(VSFTPD_FIXTURE, "prepare", self.ftp_dir, SERVER_ADDRESS, env=fixture_env)
        self.ftp_prepared = True
        with open(os.path.join(self.ftp_dir, "user")) as f:
            self.ftp_user = f.read().strip()
        with open(os.path.join(self.ftp_dir, "password")) as f:
            self.ftp_password = f.read().strip()
        self.ftp_home = os.path.join(self.ftp_dir, "home")
        self.start()

    def start(self):
        pid = self.net.holder.pid
        with open(os.path.join(self.tmp, "servers.log"), "ab") as out:
            for argv in (["/usr/sbin/nginx", "-c", os.path.join(self.tmp, "nginx.conf")],
                         ["/usr/sbin/vsftpd", os.path.join(self.ftp_dir, "vsftpd.conf")]):
                self.processes.append(subprocess.Popen(netns(pid, *argv), stdin=subprocess.DEVNULL,
                                                       stdout=out, stderr=subprocess.STDOUT,
                                                       preexec_fn=die_with_us))
        deadline = time.monotonic() + 20
        for port in (80, 21):
            while True:
                try:
                    socket.create_connection((SERVER_ADDRESS, port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise RuntimeError("the servers do not answer on port %d" % port)
                    time.sleep(0.05)

    def kill(self):
        """Kills the servers and every process they started (sessions,
        workers), by SIGKILL, as a crash would end them."""
        for _ in range(50):
            pids = descendants([p.pid for p in self.processes if p.poll() is None])
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.02)
        for p in self.processes:
            p.wait()
        self.processes = []

    def restart(self):
        """Fresh servers: no session of a faulted case stays behind (a
        vsftpd session that never saw its data connection fail holds its
        upload's lock until its own timeout)."""
        self.kill()
        self.start()

    def close(self):
        self.kill()
        if self.ftp_prepared:
            subprocess.run([VSFTPD_FIXTURE, "cleanup", self.ftp_dir], capture_output=True, timeout=60)


class Env:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="molvane-netfault-")
        # The servers drop root: they must be able to walk down to their files.
        os.chmod(self.tmp, 0o755)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        self.root = os.path.join(self.tmp, "root")
        os.mkdir(self.root)
        self.net = Net(self.tmp)
        self.servers = Servers(self.net, self.tmp)

    def open(self):
        self.net.open()
        self.servers.open()
        p = subprocess.run([MOLVANE, "register", MODULE], capture_output=True, env=self.environ())
        if p.returncode != 0:
            raise RuntimeError("molvane register failed: " + p.stderr.decode())

    def environ(self, short=True):
        """With `short`, the short timeouts of the fault cases; else the
        platform's own (a slow link's FTP login takes seconds)."""
        e = {k: v for k, v in os.environ.items()
             if "proxy" not in k.lower() and not k.startswith("MOLVANE_INTERNET_")}
        e["MOLVANE_PLATFORM_ROOT"] = self.root
        if short:
            e["MOLVANE_INTERNET_CONNECT_TIMEOUT_MS"] = str(CONNECT_TIMEOUT_S * 1000)
            e["MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS"] = str(RECEIVE_TIMEOUT_S * 1000)
        return e

    def close(self):
        for part in (self.servers, self.net):
            try:
                part.close()
            except Exception as e:  # the rest is still to be removed
                log("netfault: cleanup: %s" % e)
        shutil.rmtree(self.tmp, ignore_errors=True)


E = None


def setUpModule():
    global E
    E = Env()
    try:
        E.open()
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    global E
    env, E = E, None
    if env:
        env.close()
        print_results()


def read(path):
    """A file's bytes; None when nothing is there, "folder" for a folder."""
    if os.path.isdir(path):
        return "folder"
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# ---- the operations ----
#
# Each operation knows how to set up its files for a case, how to call it
# through molvane and through curl, how to tell that its body is moving, and
# what its files must look like after a success and after a failure.

class Op:
    name = ""
    body = True       # moves a file's bytes
    prefix = ""       # the failure text's step, before "error code "

    def __init__(self, case, source):
        self.case = case
        self.local = os.path.join(E.work, case + ".local")
        self.source = source

    def remote(self):
        raise NotImplementedError

    def moving(self, events):
        raise NotImplementedError

    def setup(self):
        self.prepare()
        self.before = (read(self.local), read(self.remote()))

    def untouched(self, t):
        """After a failure before any byte moved: both files as they were."""
        t.assertEqual((read(self.local), read(self.remote())), self.before)

    def failed(self, t):
        self.untouched(t)


class HttpOp(Op):
    def url(self):
        return "http://%s/dav/%s" % (SERVER_ADDRESS, self.case)

    def remote(self):
        return os.path.join(E.servers.docroot, "dav", self.case)

    def put_remote(self, data):
        write(self.remote(), data)
        shutil.chown(self.remote(), "www-data", "www-data")


class FtpOp(Op):
    def url(self):
        return "ftp://%s/%s" % (SERVER_ADDRESS, self.case)

    def curl_url(self):
        return "ftp://%s:%s@%s/%s" % (E.servers.ftp_user, E.servers.ftp_password, SERVER_ADDRESS,
                                      self.case)

    def credentials(self):
        return [E.servers.ftp_user, E.servers.ftp_password]

    def remote(self):
        return os.path.join(E.servers.ftp_home, self.case)

    def put_remote(self, data):
        write(self.remote(), data)
        shutil.chown(self.remote(), E.servers.ftp_user)


def prefix_of(data, whole):
    return data is not None and len(data) < len(whole) and whole.startswith(data)


class DownloadFile(HttpOp):
    name, prefix = "DownloadFile", "InternetReadFile failed"

    def prepare(self):
        self.put_remote(self.source)

    def args(self):
        return ["DownloadFile", self.url(), self.local]

    def curl(self):
        return ["-o", self.local, self.url()]

    def moving(self, events):
        return os.path.exists(self.local) and os.path.getsize(self.local) > 0

    def succeeded(self, t):
        t.assertEqual(read(self.local), self.source, "the local file is not the remote one")

    def failed(self, t):
        # The file was created at the status and holds what arrived.
        t.assertTrue(prefix_of(read(self.local), self.source), "the local file is not a cut copy")


class UploadFile(HttpOp):
    name, prefix = "UploadFile", "(InternetWriteFile|HttpEndRequest|HttpSendRequestEx) failed"

    def prepare(self):
        write(self.local, self.source)
        self.put_remote(OLD)

    def args(self):
        return ["UploadFile", self.url(), self.local]

    def curl(self):
        return ["-T", self.local, self.url()]

    def moving(self, events):
        return any(e[0] == 3 and e[2] > 0 for e in events)

    def succeeded(self, t):
        t.assertEqual(read(self.remote()), self.source)

    def failed(self, t):
        remote = read(self.remote())
        t.assertNotEqual(remote, self.source)
        # The body goes only after the go-ahead to one request, and the
        # server replaces its file only with a whole body.
        t.assertEqual(remote, OLD, "a failed upload lost the server's previous file")


class Delete(HttpOp):
    name, body, prefix = "Delete", False, "HttpSendRequest failed"

    def prepare(self):
        self.put_remote(OLD)

    def args(self):
        return ["Delete", self.url()]

    def curl(self):
        return ["-X", "DELETE", self.url()]

    def succeeded(self, t):
        t.assertIsNone(read(self.remote()))


class CreateFolder(HttpOp):
    name, body, prefix = "CreateFolder", False, "HttpSendRequest failed"

    def url(self):
        return HttpOp.url(self) + "/"

    def prepare(self):
        pass

    def args(self):
        return ["CreateFolder", self.url()]

    def curl(self):
        return ["-X", "MKCOL", self.url()]

    def succeeded(self, t):
        t.assertEqual(read(self.remote()), "folder")


class FTPGetFile(FtpOp):
    name, prefix = "FTPGetFile", "FtpGetFile failed"

    def prepare(self):
        self.put_remote(self.source)

    def args(self):
        return ["FTPGetFile", self.url(), self.local, *self.credentials()]

    def curl(self):
        return ["-o", self.local, self.curl_url()]

    def moving(self, events):
        return os.path.exists(self.local) and os.path.getsize(self.local) > 0

    succeeded = DownloadFile.succeeded

    def failed(self, t):
        local = read(self.local)
        t.assertTrue(local is None or prefix_of(local, self.source), "the local file is not a cut copy")


class FTPPutFile(FtpOp):
    name, prefix = "FTPPutFile", "FtpPutFile failed"

    def prepare(self):
        write(self.local, self.source)

    def args(self):
        return ["FTPPutFile", self.url(), self.local, *self.credentials()]

    def curl(self):
        return ["-T", self.local, self.curl_url()]

    def moving(self, events):
        return os.path.exists(self.remote()) and os.path.getsize(self.remote()) > 0

    def succeeded(self, t):
        t.assertEqual(read(self.remote()), self.source)

    def failed(self, t):
        # vsftpd writes in place: what arrived, never the whole file.
        remote = read(self.remote())
        t.assertTrue(remote is None or prefix_of(remote, self.source), "the remote file is not a cut copy")


class FTPDeleteFile(FtpOp):
    name, body, prefix = "FTPDeleteFile", False, "FtpDeleteFile failed"

    def prepare(self):
        self.put_remote(OLD)

    def args(self):
        return ["FTPDeleteFile", self.url(), *self.credentials()]

    def curl(self):
        return ["-Q", "DELE " + self.case, "ftp://%s:%s@%s/" % (E.servers.ftp_user,
                                                              E.servers.ftp_password, SERVER_ADDRESS)]

    succeeded = Delete.succeeded


OPERATIONS = [DownloadFile, UploadFile, Delete, CreateFolder, FTPGetFile, FTPPutFile, FTPDeleteFile]
BODY_OPERATIONS = [op for op in OPERATIONS if op.body]

# ---- running one case ----

class Call:
    """One client process in the background, molvane's events read as they
    come."""

    def __init__(self, argv, env):
        self.events = []
        self.start = time.monotonic()
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env, preexec_fn=die_with_us)
        self.err_lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.p.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            m = re.match(r"OnProgress (\d+) (-?\d+) (-?\d+)$", line)
            if m:
                self.events.append(tuple(int(x) for x in m.groups()))
            else:
                self.err_lines.append(line)

    def wait(self, limit):
        try:
            self.p.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.seconds = time.monotonic() - self.start
        self.reader.join(timeout=10)
        self.out = self.p.stdout.read().decode()
        self.p.stdout.close()
        self.p.stderr.close()
        self.err = "\n".join(self.err_lines)
        self.returncode = self.p.returncode


def wait_until(predicate, limit):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


# Faults, each applied at its moment and lifted after its duration:
#   partition  both directions dropped
#   reset      every packet of ours on a data connection (not FTP's
#              control connection) answered with a reset, which the server
#              never sees
#   kill       every server process killed
#   syn        connection requests dropped
def apply(fault):
    if fault == "partition":
        E.net.rule("out", "ip daddr %s drop" % SERVER_ADDRESS)
        E.net.rule("in", "ip saddr %s drop" % SERVER_ADDRESS)
    elif fault == "reset":
        E.net.rule("out", "ip daddr %s tcp dport != 21 reject with tcp reset" % SERVER_ADDRESS)
    elif fault == "kill":
        E.servers.kill()
    elif fault == "syn":
        E.net.rule("out", "ip daddr %s tcp flags & (syn | ack) == syn drop" % SERVER_ADDRESS)


class Case:
    """`fault` at the start of the call or once the body moves, lifted after
    `duration` seconds; `expect` is None for success, else the set of error
    codes the failure may name; it must end by `bound` seconds after the
    fault (or the start)."""

    def __init__(self, op, fault=None, when="start", duration=None, expect=None, bound=30.0,
                 source=BODY):
        self.op, self.fault, self.when = op, fault, when
        self.duration, self.expect, self.bound = duration, expect, bound
        self.source = source

    def label(self, link):
        parts = [self.op.name, link]
        if self.fault:
            parts.append("%s%s@%s" % (self.fault, "" if self.duration is None else " %gs" % self.duration,
                                      self.when))
        return " ".join(parts)


def run_case(t, case, link, with_curl=True):
    label = case.label(link)
    name = re.sub(r"[^A-Za-z0-9]+", "-", label).strip("-")
    op = case.op(name, case.source)
    op.setup()
    outcome, seconds = run_molvane(t, case, op, label)
    curl_outcome, curl_seconds = ("", None)
    if with_curl and os.environ.get("MOLVANE_NETFAULT_CURL") == "1" and shutil.which("curl"):
        op = case.op(name + "-curl", case.source)
        op.setup()
        curl_outcome, curl_seconds = run_curl(case, op)
    RESULTS.append((label, outcome, seconds, curl_outcome, curl_seconds))


def lift_later(case, t0):
    if case.duration is None:
        return None
    timer = threading.Timer(max(0.0, t0 + case.duration - time.monotonic()), E.net.clear)
    timer.start()
    return timer


def begin_fault(case, moving, started):
    """Applies the case's fault; returns when it began (None: the body
    never moved) and the timer that lifts it."""
    if case.fault is None:
        return started, None
    if case.when == "body" and not wait_until(moving, 20):
        return None, None
    apply(case.fault)
    t0 = time.monotonic()
    return t0, lift_later(case, t0)


def end_fault(case, timer):
    if timer:
        timer.cancel()
    E.net.clear()
    if case.fault:
        E.servers.restart()


def run_under_fault(case, argv, moving):
    """Runs `argv` with the case's fault; `moving(call)` says when its body
    moves. The call's `t0` is when the fault began (None: the body never
    moved)."""
    t0 = timer = None
    if case.when == "start":
        t0, timer = begin_fault(case, None, time.monotonic())
    call = Call(argv, E.environ(case.fault is not None))
    try:
        if case.when != "start":
            t0, timer = begin_fault(case, lambda: moving(call), call.start)
        call.wait(max(60, case.bound + 30))
    finally:
        end_fault(case, timer)
    call.t0 = t0
    return call


def run_molvane(t, case, op, label):
    call = run_under_fault(case, [MOLVANE, "--events", *op.args()], lambda c: op.moving(c.events))
    code = call.returncode
    # The bound counts from the fault, or from the start for a fault at the start.
    after = call.start + call.seconds - max(call.start, call.t0 if call.t0 is not None else call.start)
    outcome = "ok" if code == 0 else failure_code(call.err) or ("exit %d" % code)
    with t.subTest(case=label):
        t.assertIsNotNone(call.t0, "the body never moved: %s" % call.err)
        if case.expect is None:
            t.assertEqual(code, 0, call.err)
            if isinstance(op, HttpOp):
                t.assertIn(call.out.strip(), ("200", "201", "204"))
            op.succeeded(t)
        else:
            t.assertNotEqual(code, 0, "succeeded: %s" % call.out)
            m = re.search(r"(?:%s): error code (?P<code>\w+)" % op_prefix(op, case), call.err)
            t.assertIsNotNone(m, "unexpected text: %s" % call.err)
            t.assertIn(m.group("code"), case.expect, call.err)
            if case.when == "start":
                op.untouched(t)
            else:
                op.failed(t)
        t.assertLessEqual(after, case.bound, "took %.1f s after the fault: %s" % (after, call.err))
        if case.expect == TIMEOUT_CODES and case.when == "body":
            # A stall is one only after the whole stall timeout.
            t.assertGreaterEqual(after, RECEIVE_TIMEOUT_S - 0.5, call.err)
    return outcome, call.seconds


def op_prefix(op, case):
    # A connection that never came up fails the first step that needs it.
    if case.when == "start":
        return "Failed to connect to FTP server" if isinstance(op, FtpOp) else "HttpSendRequest failed"
    return op.prefix


def failure_code(err):
    m = re.search(r"error code (\w+)", err)
    return m.group(1) if m else None


def run_curl(case, op):
    argv = ["curl", "-sS", "--fail", *op.curl()]
    if case.fault:
        argv[1:1] = ["--connect-timeout", str(CONNECT_TIMEOUT_S),
                     "--speed-limit", "1", "--speed-time", str(RECEIVE_TIMEOUT_S)]
    # curl reports no progress here: an upload is taken to move after half a
    # second (an eighth of its body on the capped link).
    call = run_under_fault(case, argv, lambda c: op.moving([(3, 0, 1)]) and
                           time.monotonic() - c.start > 0.5)
    return ("ok" if call.returncode == 0 else "exit %d" % call.returncode), call.seconds


def print_results():
    if not RESULTS:
        return
    width = max(len(r[0]) for r in RESULTS)
    lines = ["", "%-*s  %-34s %7s   %s" % (width, "case", "molvane", "s", "curl")]
    for label, outcome, seconds, curl_outcome, curl_seconds in RESULTS:
        curl = "" if curl_seconds is None else "%-8s %6.2f" % (curl_outcome, curl_seconds)
        lines.append("%-*s  %-34s %7.2f   %s" % (width, label, outcome, seconds, curl))
    log("\n".join(lines))


# ---- the matrix ----

# Links that slow or damage the traffic but let it through: every operation
# ends byte-exact.
LINKS = [
    ("clean", []),
    ("delay 50+10ms", ["-d", "50+10"]),
    ("delay 200ms loss 1%", ["-d", "200", "-l", "1"]),
    ("loss 5%", ["-l", "5"]),
    ("dup 5%", ["-D", "5"]),
    ("10Mbit/s", ["-b", "1250000"]),
]

LONG_BOUND = RECEIVE_TIMEOUT_S + SLACK_S
# A reset or a killed server is seen at once; an FTP step may then wait a
# short while (3 s) for the server's final reply, never its whole timeout.
LATE_REPLY_WAIT_S = 3
LOST_BOUND = LATE_REPLY_WAIT_S + SLACK_S


def body_cases(op):
    return [
        Case(op, "partition", "body", SHORT_PARTITION_S, None, 30),
        Case(op, "partition", "body", LONG_PARTITION_S, TIMEOUT_CODES, LONG_BOUND),
        Case(op, "reset", "body", None, LOST_CODES, LOST_BOUND),
        Case(op, "kill", "body", None, LOST_CODES, LOST_BOUND),
    ]


def connect_cases(op):
    return [
        # The first SYN is lost, its retransmission a second later passes.
        Case(op, "partition", "start", SHORT_PARTITION_S, None, 30),
        Case(op, "syn", "start", None, CONNECT_CODES, CONNECT_TIMEOUT_S + SLACK_S),
    ]


class Links(unittest.TestCase):
    def test_every_operation_is_byte_exact_on_a_damaged_link(self):
        try:
            for link, args in LINKS:
                E.net.link(args)
                for op in OPERATIONS:
                    run_case(self, Case(op, source=SMALL), link)
        finally:
            E.net.link([])


class Faults(unittest.TestCase):
    def setUp(self):
        E.net.link(CAPPED)

    def tearDown(self):
        E.net.link([])

    def test_faults_mid_body(self):
        for op in BODY_OPERATIONS:
            for case in body_cases(op):
                run_case(self, case, "1MB/s")

    def test_faults_at_connect(self):
        for op in OPERATIONS:
            for case in connect_cases(op):
                run_case(self, case, "1MB/s")


def unavailable():
    if os.geteuid() != 0:
        return "needs root (network namespaces, nftables, a local FTP user)"
    for tool in ("vde_switch", "wirefilter", "nft", "nsenter", "unshare", "ip"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    for path in ("/usr/sbin/nginx", "/usr/sbin/vsftpd", MOLVANE, MODULE):
        if not os.path.exists(path):
            return "%s is missing" % path
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    return None


if __name__ == "__main__":
    why = unavailable()
    if why:
        print("netfault: skipped: " + why)
        sys.exit(SKIP)
    # The client's side is a network namespace of this run's own: its
    # links, rules and the server's namespace go when the run ends.
    if os.environ.get("MOLVANE_NETFAULT_NAMESPACE") != str(os.getpid()):
        os.environ["MOLVANE_NETFAULT_NAMESPACE"] = str(os.getpid())
        os.execvp("unshare", ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__),
                              *sys.argv[1:]])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    def stop(signum, frame):
        raise KeyboardInterrupt  # out of unittest, through tearDownModule's cleanup
    signal.signal(signal.SIGTERM, stop)
    try:
        unittest.main(verbosity=2)
    finally:
        tearDownModule()
