#!/usr/bin/python3
"""Starts and stops a private Apache httpd with WebDAV on loopback.

  apache.py start --dir DIR [--port N]   # prints key=value lines, then returns
  apache.py stop --dir DIR

DIR receives the configuration, logs, certificates and the document root
(DIR/www, writable through DAV). Ports are free ports of 127.0.0.1 unless
--port fixes the plain HTTP one. Printed keys: http, https (trusted by the CA
in ca, hand that to SSL_CERT_FILE), https_selfsigned, https_expired,
https_wrongname, ca, docroot. Users: "alice"/"wonderland" for /basic/
(Basic) and /digest/ (Digest, realm "molvane").
"""
import argparse
import hashlib
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time

MODULES = "/usr/lib/apache2/modules"
USER, PASSWORD, REALM = "alice", "wonderland", "molvane"


def free_ports(count):
    """Distinct free ports of 127.0.0.1: every socket stays bound until all
    are picked, or the kernel may hand the same port out twice."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            socks.append(s)
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def run(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(d):
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write(f"""[ca]
default_ca = local
[local]
dir = {d}
database = {d}/index.txt
new_certs_dir = {d}
serial = {d}/serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
[req]
distinguished_name = dn
[dn]
[v3_ca]
basicConstraints = critical,CA:true
keyUsage = keyCertSign,cRLSign
subjectKeyIdentifier = hash
""")
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("1000\n")
    cnf = os.path.join(d, "ca.cnf")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "2", "-subj", "/CN=Molvane Test CA", "-config", cnf,
        "-extensions", "v3_ca", cwd=d)

    def signed(name, cn, san, start=None, end=None):
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", "-subj", f"/CN={cn}", "-addext", f"subjectAltName={san}",
            "-config", cnf, cwd=d)
        args = ["openssl", "ca", "-batch", "-config", cnf, "-cert", "ca.pem", "-keyfile",
                "ca.key", "-in", f"{name}.csr", "-out", f"{name}.pem", "-notext"]
        if start:
            args += ["-startdate", start, "-enddate", end]
        else:
            args += ["-days", "2"]
        run(*args, cwd=d)

    signed("server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost")
    signed("expired", "127.0.0.1", "IP:127.0.0.1,DNS:localhost", "20200101000000Z",
           "20210101000000Z")
    signed("wrongname", "wrong.example", "DNS:wrong.example")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "selfsigned.key",
        "-out", "selfsigned.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
        "subjectAltName=IP:127.0.0.1", "-config", cnf, cwd=d)


def write_conf(d, www, lock, certs, ports):
    tls = {"https": "server", "https_selfsigned": "selfsigned", "https_expired": "expired",
           "https_wrongname": "wrongname"}
    root = os.geteuid() == 0
    user_lines = "User www-data\nGroup www-data\n" if root else ""
    mods = ["mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic", "auth_digest",
            "authz_user", "dav", "dav_fs", "mime", "dir", "alias", "setenvif", "ssl",
            "socache_shmcb"]
    conf = [f"LoadModule {m}_module {MODULES}/mod_{m}.so" for m in mods]
    conf.append(f"""ServerName 127.0.0.1
ServerRoot {d}
PidFile {d}/httpd.pid
ErrorLog {d}/error.log
LogLevel warn
DefaultRuntimeDir {d}
Mutex file:{lock} default
{user_lines}TypesConfig /etc/mime.types
StartServers 1
ServerLimit 2
ThreadsPerChild 16
MaxRequestWorkers 32
Timeout 30
KeepAlive On
DocumentRoot {www}
DavLockDB {lock}/DavLock
SSLSessionCache shmcb:{lock}/ssl_cache(512000)
<Directory />
  Require all denied
</Directory>
<Directory {www}>
  Dav On
  Options None
  AllowOverride None
  Require all granted
</Directory>
<Directory {www}/small>
  LimitRequestBody 65536
</Directory>
<Directory {www}/readonly>
  <LimitExcept GET HEAD OPTIONS PROPFIND>
    Require all denied
  </LimitExcept>
</Directory>
<Directory {www}/basic>
  AuthType Basic
  AuthName "{REALM}"
  AuthBasicProvider file
  AuthUserFile {d}/htpasswd
  Require valid-user
</Directory>
<Directory {www}/digest>
  AuthType Digest
  AuthName "{REALM}"
  AuthDigestDomain /digest/
  AuthDigestProvider file
  AuthUserFile {d}/htdigest
  Require valid-user
</Directory>
Listen 127.0.0.1:{ports['http']}
""")
    for key, name in tls.items():
        conf.append(f"""Listen 127.0.0.1:{ports[key]}
<VirtualHost 127.0.0.1:{ports[key]}>
  SSLEngine on
  SSLCertificateFile {certs}/{name}.pem
  SSLCertificateKeyFile {certs}/{name}.key
</VirtualHost>
""")
    with open(os.path.join(d, "httpd.conf"), "w") as f:
        f.write("\n".join(conf))
    if root:
        www_data = pwd.getpwnam("www-data")
        for path in (www, lock):
            for base, dirs, files in os.walk(path):
                for n in [base] + [os.path.join(base, x) for x in dirs + files]:
                    os.chown(n, www_data.pw_uid, www_data.pw_gid)
        os.chmod(d, 0o755)


def launch(d, lock):
    env = dict(os.environ, APACHE_RUN_DIR=d, APACHE_LOCK_DIR=lock, APACHE_LOG_DIR=d)
    return subprocess.run(["/usr/sbin/apache2", "-f", os.path.join(d, "httpd.conf"), "-k",
                           "start"], env=env).returncode


def start(args):
    d = os.path.abspath(args.dir)
    os.makedirs(d, exist_ok=True)
    www, lock, certs = os.path.join(d, "www"), os.path.join(d, "lock"), os.path.join(d, "certs")
    for sub in ("", "basic", "digest", "dav", "small", "readonly"):
        os.makedirs(os.path.join(www, sub), exist_ok=True)
    os.makedirs(lock, exist_ok=True)
    make_certs(certs)
    run("htpasswd", "-bc", os.path.join(d, "htpasswd"), USER, PASSWORD)
    ha1 = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).hexdigest()
    with open(os.path.join(d, "htdigest"), "w") as f:
        f.write(f"{USER}:{REALM}:{ha1}\n")

    # Another process may bind a picked port before Apache does: pick again.
    for attempt in range(5):
        picked = free_ports(5)
        ports = dict(zip(("http", "https", "https_selfsigned", "https_expired",
                          "https_wrongname"), picked))
        if args.port:
            ports["http"] = args.port
        write_conf(d, www, lock, certs, ports)
        if launch(d, lock) == 0:
            break
        if args.port or attempt == 4:
            return 1
    deadline = time.time() + 15
    pending = set(ports.values())
    while pending and time.time() < deadline:
        for p in list(pending):
            try:
                socket.create_connection(("127.0.0.1", p), timeout=0.5).close()
                pending.discard(p)
            except OSError:
                pass
        if pending:
            time.sleep(0.05)
    if pending:
        stop(args)
        sys.stderr.write(open(os.path.join(d, "error.log")).read() if os.path.exists(
            os.path.join(d, "error.log")) else "apache did not start\n")
        return 1
    for k, v in ports.items():
        print(f"{k}={v}")
    print(f"ca={certs}/ca.pem")
    print(f"docroot={www}")
    return 0


def stop(args):
    d = os.path.abspath(args.dir)
    pidfile = os.path.join(d, "httpd.pid")
    try:
        pid = int(open(pidfile).read().strip())
    except (OSError, ValueError):
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return 0
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("action", choices=["start", "stop"])
    p.add_argument("--dir", required=True)
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    return start(args) if args.action == "start" else stop(args)


if __name__ == "__main__":
    sys.exit(main())
