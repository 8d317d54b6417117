"""The package's version, from the source tree's VERSION file, also written
into the built package as molvane/_version.py (the settings are in
pyproject.toml)."""
import os

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION_FILE = os.path.join(HERE, "..", "..", "VERSION")


def read_version():
    try:
        with open(VERSION_FILE) as f:
            return f.readline().strip()
    except OSError as e:
        raise SystemExit("molvane: the version is kept in %s, which cannot be read: %s"
                         % (os.path.normpath(VERSION_FILE), e.strerror))


VERSION = read_version()


class BuildWithVersion(build_py):
    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "molvane", "_version.py")
        with open(target, "w") as f:
            f.write("# Written when the package was built: the project's version.\n"
                    "__version__ = %r\n" % VERSION)


setup(version=VERSION, cmdclass={"build_py": BuildWithVersion})
