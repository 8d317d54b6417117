"""molvane and the registry, through the real process: a registration whose
module file is gone is removed by that path, messages about a missing module
name the path, and looking a class up creates nothing."""
import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

BINARY_DIR = os.environ["MOLVANE_BINARY_DIR"]
MOLVANE = os.path.join(BINARY_DIR, "bin", "molvane")
MODULE = os.path.join(BINARY_DIR, "lib", "Molvane.so")


def run(root, *args):
    env = dict(os.environ, MOLVANE_PLATFORM_ROOT=root)
    p = subprocess.run([MOLVANE, *args], capture_output=True, text=True, env=env, timeout=120)
    return p.returncode, p.stdout, p.stderr


def key_names(root):
    """Every key name in the hive, read as SQLite reads it."""
    db = sqlite3.connect("file:" + os.path.join(root, "registry.db") + "?mode=ro", uri=True)
    try:
        return sorted(name for (name,) in db.execute("SELECT name FROM keys"))
    finally:
        db.close()


class Registry(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="molvane-cli-registry-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_a_registration_whose_module_is_gone_is_removed_by_its_path(self):
        # What an ordinary unregistration leaves, to compare with.
        usual = os.path.join(self.tmp, "usual")
        self.assertEqual(run(usual, "register", MODULE), (0, "", ""))
        self.assertEqual(run(usual, "unregister", MODULE), (0, "", ""))

        root = os.path.join(self.tmp, "root")
        module = os.path.join(self.tmp, "gone", "Molvane.so")
        os.mkdir(os.path.dirname(module))
        shutil.copy(MODULE, module)
        self.assertEqual(run(root, "register", module), (0, "", ""))
        os.remove(module)

        code, out, err = run(root, "Delete", "")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "molvane: cannot create Molvane.Conveyor: its module %s is missing "
                              "(molvane unregister %s removes the registration): 0x800401F8 "
                              "CO_E_DLLNOTFOUND (the module registered for the class was not found)\n"
                              % (module, module))

        self.assertEqual(run(root, "unregister", module), (0, "", ""))
        self.assertEqual(key_names(root), key_names(usual))
        code, out, err = run(root, "Delete", "")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("no class is registered as Molvane.Conveyor", err)

        # Nothing is left for that path, and the message names it.
        self.assertEqual(run(root, "unregister", module),
                         (1, "", "molvane: cannot unregister %s: the file is missing and nothing "
                                 "is registered for it\n" % module))

    def test_a_lookup_creates_nothing(self):
        root = os.path.join(self.tmp, "no", "root")
        code, out, err = run(root, "Delete", "")
        self.assertEqual((code, out), (1, ""))
        self.assertIn("no class is registered as Molvane.Conveyor", err)
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
