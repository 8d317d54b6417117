"""Automation objects from Python, late-bound, over the Molvane platform.

    import molvane
    c = molvane.Dispatch("Molvane.Conveyor")
    status = c.DownloadFile("https://example.test/a.txt", "/tmp/a.txt")
    status = c.DownloadFile(url="https://example.test/a.txt", localPathname="/tmp/a.txt")

Objects are created by ProgID (or by a class id in braces) and called by
name: each method call looks the name up (in any letter case) and invokes
it through the object's IDispatch. Where the object has type information,
dir() and tab completion list its methods and help(c.DownloadFile) shows
the signature; arguments go by position or by parameter name, optional ones
may be left off to take the object's defaults, and a value of the wrong
type (a number for a file name) is a TypeError before the call. Strings,
integers, floats, booleans, path-like objects and other dispatch objects
can be passed; results come back as the matching Python values (None when
the method returns nothing).

The module's second class, Molvane.Remote, is reached the same way; its
Info and List give objects whose properties read as attributes, and a
listing is iterated:

    r = molvane.Dispatch("Molvane.Remote")
    for e in r.List("https://example.test/dav/"):
        print(e.Name, e.Size, e.Modified, e.IsFolder)

Events: pass a callable, or an object with a method named after the event,
as events= to Dispatch (or to connect()). It becomes a real listener on the
object's connection point for its default event interface:

    def progress(code, total, so_far): ...
    c = molvane.Dispatch("Molvane.Conveyor", events=progress)

A listener that raises is reported on stderr once per call; Ctrl-C during a
call (or a KeyboardInterrupt a listener raises) is raised once the call
returns. An object with a method for none of the events warns.

A failed call raises ComError, carrying the result code (hresult), the
code's name and meaning, the error's description and its source as the
object reported them, and the refused argument's position where the object
named one. Wrong arguments raise ArgumentError, a ComError that is also a
TypeError. A failed transfer raises the ComError of its kind, which is also
Python's own: ConnectionFailedError (ConnectionError), TimedOutError
(TimeoutError), AccessDeniedError (PermissionError), NotFoundError
(FileNotFoundError) or AuthenticationError; error_name names the platform's
code, and hint says what was tried and what to do.

Standard library only: the platform library is reached through ctypes.
Machine state (the registry that says where classes live) is found under
MOLVANE_PLATFORM_ROOT, default /var/lib/molvane.
"""

from ._dispatch import Dispatch, connect, release
from ._errors import (AccessDeniedError, ArgumentError, AuthenticationError, ComError,
                      ConnectionFailedError, NotFoundError, TimedOutError, UnknownNameError)
from ._events import Connection
from ._events import live as _live  # noqa: F401 (the listeners still referenced)
from ._platform import GUID
from ._platform import lib as _lib  # noqa: F401

# Shown as molvane.ComError and so on, where they are documented.
for _public in (ArgumentError, ComError, Connection, Dispatch, GUID, UnknownNameError,
                ConnectionFailedError, TimedOutError, AccessDeniedError, NotFoundError,
                AuthenticationError):
    _public.__module__ = __name__
del _public

try:
    from ._version import __version__
except ImportError:  # an editable install: the version its metadata records
    from importlib import metadata as _metadata
    try:
        __version__ = _metadata.version(__name__)
    except _metadata.PackageNotFoundError:
        __version__ = "unknown"

__all__ = ["ComError", "UnknownNameError", "ArgumentError", "ConnectionFailedError",
           "TimedOutError", "AccessDeniedError", "NotFoundError", "AuthenticationError",
           "Dispatch", "Connection", "GUID", "connect", "release", "__version__"]
