"""Python values to and from automation values (VARIANTs)."""

import os

from . import _platform as P
from ._errors import ComError

# Wraps an IDispatch pointer whose reference the wrapper takes over; set by
# the module that defines the wrapper.
adopt_dispatch = None
dispatch_type = None


def text_of(value):
    """The text of a str or a path-like object."""
    text = os.fspath(value)
    return os.fsdecode(text) if isinstance(text, bytes) else text


def to_variant(value, v, owned):
    """Fills v with value; strings it allocates are appended to owned."""
    if dispatch_type is not None and isinstance(value, dispatch_type):
        v.vt, v.value.ptr = P.VT_DISPATCH, value._ptr
    elif isinstance(value, bool):
        v.vt, v.value.boolVal = P.VT_BOOL, -1 if value else 0
    elif isinstance(value, int):
        if -2**31 <= value < 2**31:
            v.vt, v.value.lVal = P.VT_I4, value
        elif -2**63 <= value < 2**63:
            v.vt, v.value.llVal = P.VT_I8, value
        else:
            raise OverflowError("integer %d does not fit 64 bits" % value)
    elif isinstance(value, float):
        v.vt, v.value.dblVal = P.VT_R8, value
    elif isinstance(value, (str, os.PathLike)):
        b = P.bstr_from(text_of(value))
        owned.append(b)
        v.vt, v.value.ptr = P.VT_BSTR, b
    elif value is None:
        v.vt = P.VT_NULL
    else:
        raise TypeError("cannot pass a %s to an automation object" % type(value).__name__)


_SIMPLE = {P.VT_I4: "lVal", P.VT_INT: "lVal", P.VT_I2: "iVal", P.VT_I1: "cVal",
           P.VT_UI1: "bVal", P.VT_UI2: "uiVal", P.VT_UI4: "ulVal", P.VT_UINT: "ulVal",
           P.VT_I8: "llVal", P.VT_UI8: "ullVal", P.VT_R4: "fltVal", P.VT_R8: "dblVal"}


def from_variant(v):
    vt = v.vt
    u = v.value
    if vt == P.VT_EMPTY or vt == P.VT_NULL:
        return None
    if vt in _SIMPLE:
        return getattr(u, _SIMPLE[vt])
    if vt == P.VT_BOOL:
        return u.boolVal != 0
    if vt == P.VT_BSTR:
        return P.str_from_bstr(u.ptr)
    if vt == P.VT_ERROR:
        return P.unsigned(u.scode)
    if vt in (P.VT_DISPATCH, P.VT_UNKNOWN):
        if not u.ptr:
            return None
        hr, disp = P.query(u.ptr, P.IID_IDispatch)
        return adopt_dispatch(disp) if hr == P.S_OK and disp else None
    text = P.VARIANT()
    P.VariantInit(text)
    if P.unsigned(P.VariantChangeType(text, v, 0, P.VT_BSTR)) == P.S_OK:
        try:
            return P.str_from_bstr(text.value.ptr)
        finally:
            P.VariantClear(text)
    raise ComError(P.DISP_E_TYPEMISMATCH, "a result of variant type %d cannot be read" % vt)
