"""Classes and interfaces named by ProgID or by their id in braces."""

import ctypes as _c

from . import _hints
from . import _platform as P
from ._errors import ComError


def class_id(name):
    if not isinstance(name, str):
        raise TypeError("a class is named by a ProgID or a class id in braces (str), not %s" %
                        type(name).__name__)
    clsid = P.GUID()
    text = P.wide(name)
    if name.startswith("{"):
        hr = P.unsigned(P.CLSIDFromString(text, _c.byref(clsid)))
    else:
        hr = P.unsigned(P.CLSIDFromProgID(text, _c.byref(clsid)))
    if hr != P.S_OK:
        error = ComError(hr, "no class is registered as %s" % name)
        error.hint = _hints.not_registered(name)
        raise error
    return clsid
