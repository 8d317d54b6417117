"""scripts/install-deps against stand-ins for apt-get, dpkg-query,
systemctl and service, with its policy-rc.d in a folder of the test's own:
the machine's packages, services and policy are never touched."""
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("MOLVANE_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

# Each stand-in writes what it was asked to the log, one line a call. The
# apt-get one also asks the policy, as a package's maintainer script would,
# whether its service may start.
FAKES = {
    "dpkg-query": """#!/bin/sh
for last; do :; done
case " $FAKE_INSTALLED " in *" $last "*) printf 'install ok installed'; exit 0 ;; esac
exit 1
""",
    "apt-get": """#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
case " $* " in *" install "*)
    "$MOLVANE_POLICY_RC_D" apache2.service start
    echo "policy-rc.d start -> $?" >>"$FAKE_LOG"
    if [ -n "$FAKE_APT_HANG" ]; then echo installing >>"$FAKE_LOG"; sleep 600; fi
    [ -z "$FAKE_APT_FAIL" ] || exit 100 ;;
esac
exit 0
""",
    "systemctl": """#!/bin/sh
echo "systemctl $*" >>"$FAKE_LOG"
""",
    "service": """#!/bin/sh
echo "service $*" >>"$FAKE_LOG"
""",
    "sudo": """#!/bin/sh
exec "$@"
""",
    # retry's pause between tries.
    "sleep": """#!/bin/sh
[ "$1" = 600 ] && exec /bin/sleep 600
exit 0
""",
}

PACKAGES = "# test list\ncmake\napache2\nnginx\nvsftpd\n"
THE_SITES_OWN = "#!/bin/sh\n# the site's own policy\nexit 0\n"


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="molvane-install-deps-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        scripts = os.path.join(self.tmp, "scripts")
        fakes = os.path.join(self.tmp, "bin")
        self.policy_dir = os.path.join(self.tmp, "sbin")
        for d in (scripts, fakes, self.policy_dir):
            os.mkdir(d)
        for name in ("install-deps", "retry.sh"):
            shutil.copy(os.path.join(SOURCE_DIR, "scripts", name), scripts)
        with open(os.path.join(scripts, "packages.txt"), "w") as f:
            f.write(PACKAGES)
        fakes_and_fetch = dict(FAKES)
        self.write(os.path.join(scripts, "fetch-curl-source"),
                   '#!/bin/sh\necho "fetch-curl-source" >>"$FAKE_LOG"\n')
        for name, text in fakes_and_fetch.items():
            self.write(os.path.join(fakes, name), text)
        self.script = os.path.join(scripts, "install-deps")
        self.policy = os.path.join(self.policy_dir, "policy-rc.d")
        self.log = os.path.join(self.tmp, "log")
        self.env = dict(os.environ, PATH=fakes + ":" + os.environ["PATH"], FAKE_LOG=self.log,
                        MOLVANE_POLICY_RC_D=self.policy, FAKE_INSTALLED="cmake nginx vsftpd")

    @staticmethod
    def write(path, text, mode=0o755):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def run_script(self, **env):
        p = subprocess.run(["/bin/bash", self.script], env=dict(self.env, **env),
                           capture_output=True, text=True, timeout=60)
        return p.returncode

    def calls(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def policy_state(self):
        """The policy's text and mode, or None; and what else lies beside it."""
        others = sorted(set(os.listdir(self.policy_dir)) - {"policy-rc.d"})
        if not os.path.lexists(self.policy):
            return None, others
        with open(self.policy) as f:
            return (f.read(), stat.S_IMODE(os.lstat(self.policy).st_mode)), others

    def test_installing_refuses_starts_and_leaves_the_services_that_were_there(self):
        mine = ("#!/bin/sh\n# written by molvane scripts/install-deps: no service starts while "
                "it installs.\nexit 101\n")
        cases = [
            ("no policy before", None, None),
            ("the site's own policy", (THE_SITES_OWN, 0o750), (THE_SITES_OWN, 0o750)),
            ("a leftover of a killed run", (mine, 0o755), None),
        ]
        for what, before, after in cases:
            with self.subTest(what):
                if os.path.lexists(self.policy):
                    os.remove(self.policy)
                if before:
                    self.write(self.policy, *before)
                open(self.log, "w").close()
                self.assertEqual(self.run_script(), 0)
                calls = self.calls()
                self.assertIn("policy-rc.d start -> 101", calls)
                install = [c for c in calls if c.startswith("apt-get") and " install " in c]
                self.assertEqual(len(install), 1, calls)
                self.assertTrue(install[0].endswith(" apache2"), install[0])
                # Only the service installed just now is kept from the next
                # boot; nothing is stopped, and nginx, there before, is left.
                self.assertEqual([c for c in calls if c.startswith(("systemctl", "service"))],
                                 ["systemctl disable apache2"])
                self.assertEqual(calls[-1], "fetch-curl-source")
                self.assertEqual(self.policy_state(), (after, []))

    def test_nothing_missing_touches_nothing(self):
        self.write(self.policy, THE_SITES_OWN, 0o750)
        self.assertEqual(self.run_script(FAKE_INSTALLED="cmake apache2 nginx vsftpd"), 0)
        self.assertEqual(self.calls(), ["fetch-curl-source"])
        self.assertEqual(self.policy_state(), ((THE_SITES_OWN, 0o750), []))

    def test_the_policy_is_put_back_on_every_way_out(self):
        self.write(self.policy, THE_SITES_OWN, 0o750)
        # A failed install (tried three times).
        self.assertNotEqual(self.run_script(FAKE_APT_FAIL="1"), 0)
        self.assertEqual(self.calls().count("policy-rc.d start -> 101"), 3)
        self.assertNotIn("fetch-curl-source", self.calls())
        self.assertEqual(self.policy_state(), ((THE_SITES_OWN, 0o750), []))

        # Stopped in the middle of the install (Ctrl-C, a killed CI job).
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                open(self.log, "w").close()
                p = subprocess.Popen(["/bin/bash", self.script], env=dict(self.env, FAKE_APT_HANG="1"),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
                deadline = time.monotonic() + 30
                while "installing" not in self.calls() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIn("installing", self.calls())
                self.assertEqual(self.policy_state()[0][0].count("exit 101"), 1)
                os.killpg(p.pid, sig)
                self.assertNotEqual(p.wait(timeout=30), 0)
                self.assertEqual(self.policy_state(), ((THE_SITES_OWN, 0o750), []))


if __name__ == "__main__":
    unittest.main()
