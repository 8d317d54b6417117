"""scripts/demo on a build made already: two demos at once do not collide,
and the FTP login account each makes does not outlive it, also when it is
stopped half-way."""
import os
import pwd
import re
import signal
import subprocess
import threading
import time
import unittest

SOURCE_DIR = os.environ["MOLVANE_SOURCE_DIR"]
BINARY_DIR = os.environ["MOLVANE_BINARY_DIR"]
DEMO = os.path.join(SOURCE_DIR, "scripts", "demo")
# What the demo says where a server of the machine (or other runs) holds
# port 21 of every address it may use.
TAKEN = "Skipped: port 21 is taken on each address the demo may use"


def demo_accounts():
    users = sorted(u.pw_name for u in pwd.getpwall() if u.pw_name.startswith("molvane-demo"))
    pam = sorted(n for n in os.listdir("/etc/pam.d") if n.startswith("molvane-pam-molvane-demo"))
    return users, pam


def left_of(account):
    """What of the demo's own account is still there (other demos on the
    machine may have theirs meanwhile)."""
    users, pam = demo_accounts()
    return [n for n in users + pam if n in (account, "molvane-pam-" + account)]


def start_demo():
    env = dict(os.environ, MOLVANE_DEMO_BUILT=BINARY_DIR)
    env.pop("MOLVANE_PLATFORM_ROOT", None)
    return subprocess.Popen(["/bin/bash", DEMO], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)


@unittest.skipIf(os.geteuid() != 0, "the demo's FTP part needs root")
@unittest.skipIf(not os.access("/usr/sbin/vsftpd", os.X_OK), "vsftpd is not installed")
class Demo(unittest.TestCase):
    def test_two_demos_at_once_and_no_account_left(self):
        demos = [start_demo() for _ in range(2)]
        outputs = [None, None]

        def collect(i):
            outputs[i] = demos[i].communicate(timeout=240)[0]

        threads = [threading.Thread(target=collect, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ftp = []
        for demo, out in zip(demos, outputs):
            self.assertEqual(demo.returncode, 0, out)
            if TAKEN in out:
                self.skipTest(TAKEN)
            self.assertIn("ftp-copy.bin is identical to report.bin", out)
            ftp.append(re.search(r"FTP at (ftp://\S+) \(user (\S+)\)", out).groups())
        self.assertNotEqual(ftp[0][0], ftp[1][0], "both on one address")
        self.assertNotEqual(ftp[0][1], ftp[1][1], "both with one account")
        for _, account in ftp:
            self.assertEqual(left_of(account), [])

    def test_a_demo_stopped_half_way_removes_its_account(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                demo = start_demo()
                seen = []
                for line in demo.stdout:
                    seen.append(line)
                    if line.startswith("FTP at "):
                        account = re.search(r"\(user (\S+)\)", line).group(1)
                        self.assertIn(account, demo_accounts()[0])
                        os.killpg(demo.pid, sig)
                        break
                rest = demo.communicate(timeout=120)[0]
                if TAKEN in "".join(seen) + rest:
                    self.skipTest(TAKEN)
                self.assertNotEqual(demo.returncode, 0, "".join(seen) + rest)
                self.assertEqual(left_of(account), [])


if __name__ == "__main__":
    unittest.main()
