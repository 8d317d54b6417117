"""What the built package takes from the source tree around it: the
version, from the file VERSION (also written into the package as
molvane/_version.py), and the table of code names, tools/result_codes.txt,
which molvane is built from too. The settings are in pyproject.toml."""
import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION_FILE = os.path.join(HERE, "..", "..", "VERSION")
CODES_FILE = os.path.join(HERE, "..", "result_codes.txt")


def read_version():
    try:
        with open(VERSION_FILE) as f:
            return f.readline().strip()
    except OSError as e:
        raise SystemExit("molvane: the version is kept in %s, which cannot be read: %s"
                         % (os.path.normpath(VERSION_FILE), e.strerror))


VERSION = read_version()


class BuildFromTree(build_py):
    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "molvane")
        with open(os.path.join(package, "_version.py"), "w") as f:
            f.write("# Written when the package was built: the project's version.\n"
                    "__version__ = %r\n" % VERSION)
        shutil.copyfile(CODES_FILE, os.path.join(package, "result_codes.txt"))


setup(version=VERSION, cmdclass={"build_py": BuildFromTree})
