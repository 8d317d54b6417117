"""Failed calls as Python exceptions."""

import ctypes as _c

from . import _codes
from . import _hints
from . import _platform as P


class ComError(Exception):
    """A failed call.

    hresult      the result code, unsigned 32-bit
    description  the error's text as the object reported it (or None)
    source       who reported it (or None)
    name         the code's name, for example "DISP_E_BADPARAMCOUNT" (or None)
    meaning      what the code means, for example "wrong number of arguments"
    argument     the 1-based position of the argument the call refused, where
                 the object named one (or None)
    parameter    that argument's parameter name, where known (or None)
    error_name   the platform's error code in the text, for example
                 "ERROR_INTERNET_CANNOT_CONNECT" (or its digits; None when
                 the text names none)
    hint         what was tried and what to do, the line molvane shows after
                 the text (or None); str() shows it on a line of its own

    A failed transfer raises the subclass of its kind, which is also one of
    Python's own: ConnectionFailedError (ConnectionError), TimedOutError
    (TimeoutError), AccessDeniedError (PermissionError), NotFoundError
    (FileNotFoundError), AuthenticationError.
    """

    hint = None
    error_name = None
    exit_status = None

    def __init__(self, hresult, description=None, source=None, argument=None, parameter=None):
        # Not OSError's (errno, strerror, filename): its subclasses share
        # this signature and their text comes from __str__.
        Exception.__init__(self, P.unsigned(hresult), description, source)
        self.hresult = P.unsigned(hresult)
        self.description = description
        self.source = source
        self.name, self.meaning = _codes.describe(self.hresult)
        self.argument = argument
        self.parameter = parameter

    def __str__(self):
        if self.description:
            return self.description + ("\n" + self.hint if self.hint else "")
        if self.name:
            text = "%s: %s" % (self.name, self.meaning)
        else:
            text = "call failed: 0x%08X" % self.hresult
        if self.argument is not None:
            text += " (argument %d%s)" % (self.argument,
                                          ", " + self.parameter if self.parameter else "")
        return text


class ConnectionFailedError(ComError, ConnectionError):
    """The server (or the proxy) could not be reached, or the connection broke."""


class TimedOutError(ComError, TimeoutError):
    """The server did not answer in time."""


class AccessDeniedError(ComError, PermissionError):
    """A file, the secret store or the FTP server refused access."""


class NotFoundError(ComError, FileNotFoundError):
    """A local folder or file, or the file on the FTP server, does not exist."""


class AuthenticationError(ComError):
    """The server refused the user name or the password."""


_KINDS = {"connection": ConnectionFailedError, "timeout": TimedOutError,
          "permission": AccessDeniedError, "notfound": NotFoundError, "auth": AuthenticationError}


def of_transfer(error, method, url, local):
    """The failure of a call of method, as the exception of its kind with
    its hint; error as it is when the text names no failure the table knows."""
    if not isinstance(error, ComError) or type(error) is not ComError or not error.description:
        return error
    row, hint = _hints.for_failure(method, url, local, error.description)
    cls = _KINDS.get(row[1], ComError) if row else ComError
    shaped = cls(error.hresult, error.description, error.source, error.argument, error.parameter)
    first = error.description.partition("\n")[0]
    at = first.rfind("error code ")
    shaped.error_name = first[at + len("error code "):].split(" ")[0] if at >= 0 else None
    shaped.hint = hint
    shaped.exit_status = row[0] if row else None
    return shaped


class UnknownNameError(ComError, AttributeError):
    """The object has no member of that name."""


class ArgumentError(ComError, TypeError):
    """The object refused the call's arguments: their number, a type, a
    missing or unknown one."""


# Results that say the arguments were wrong.
_ARGUMENT_RESULTS = (P.DISP_E_TYPEMISMATCH, P.DISP_E_BADPARAMCOUNT, P.DISP_E_PARAMNOTOPTIONAL,
                     P.DISP_E_PARAMNOTFOUND, P.DISP_E_BADVARTYPE, P.DISP_E_NONAMEDARGS,
                     P.DISP_E_OVERFLOW)


def failure(hr, description=None, source=None, argument=None, parameter=None):
    """The exception for a failed call's result."""
    cls = ArgumentError if P.unsigned(hr) in _ARGUMENT_RESULTS else ComError
    return cls(hr, description, source, argument, parameter)


def from_thread(hr, **where):
    """The thread's error object, if a failed call left one."""
    info = _c.c_void_p()
    if P.unsigned(P.GetErrorInfo(0, _c.byref(info))) != P.S_OK or not info.value:
        return failure(hr, **where)
    try:
        texts = []
        for slot in (4, 5):  # GetSource, GetDescription
            b = _c.c_void_p()
            ok = P.hr_call(info.value, slot, (_c.POINTER(_c.c_void_p),), _c.byref(b)) == P.S_OK
            text = P.take_bstr(b.value)
            texts.append(text if ok else None)
        return failure(hr, texts[1], texts[0], **where)
    finally:
        P.release(info.value)


def from_excepinfo(hr, excep):
    if excep.pfnDeferredFillIn:
        _c.CFUNCTYPE(P.HRESULT, _c.POINTER(P.EXCEPINFO))(excep.pfnDeferredFillIn)(_c.byref(excep))
    code = P.unsigned(excep.scode) if excep.scode else hr
    description = P.str_from_bstr(excep.bstrDescription) if excep.bstrDescription else None
    source = P.str_from_bstr(excep.bstrSource) if excep.bstrSource else None
    if description is None and source is None:
        return from_thread(code)
    return failure(code, description, source)
