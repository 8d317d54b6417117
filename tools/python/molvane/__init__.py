"""Automation objects from Python, late-bound, over the Molvane platform.

    import molvane
    c = molvane.Dispatch("Molvane.Conveyor")
    status = c.DownloadFile("https://example.test/a.txt", "/tmp/a.txt")

Objects are created by ProgID (or by a class id in braces) and called by
name: each method call looks the name up (in any letter case) and invokes
it through the object's IDispatch. Optional arguments are left off to take
the object's defaults. Strings, integers, floats, booleans, path-like
objects and other dispatch objects can be passed; results come back as the
matching Python values (None when the method returns nothing).

Events: pass a callable, or an object with a method named after the event,
as events= to Dispatch (or to connect()). It becomes a real listener on the
object's connection point for its default event interface:

    def progress(code, total, so_far): ...
    c = molvane.Dispatch("Molvane.Conveyor", events=progress)

A failed call raises ComError, carrying the result code (hresult), the
error's description and its source as the object reported them.

Standard library only: the platform library is reached through ctypes.
Machine state (the registry that says where classes live) is found under
MOLVANE_PLATFORM_ROOT, default /var/lib/molvane.
"""

import ctypes
import os
import sys
import threading
import traceback

__all__ = ["ComError", "UnknownNameError", "Dispatch", "Connection", "connect", "release"]

_c = ctypes
_HRESULT = _c.c_int32

# Result codes the client itself looks at.
S_OK = 0
E_NOINTERFACE = 0x80004002
E_POINTER = 0x80004003
E_FAIL = 0x80004005
E_NOTIMPL = 0x80004001
DISP_E_MEMBERNOTFOUND = 0x80020003
DISP_E_TYPEMISMATCH = 0x80020005
DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_EXCEPTION = 0x80020009

_VT_EMPTY, _VT_NULL, _VT_I2, _VT_I4, _VT_R4, _VT_R8 = 0, 1, 2, 3, 4, 5
_VT_BSTR, _VT_DISPATCH, _VT_ERROR, _VT_BOOL, _VT_UNKNOWN = 8, 9, 10, 11, 13
_VT_I1, _VT_UI1, _VT_UI2, _VT_UI4, _VT_I8, _VT_UI8, _VT_INT, _VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23

_DISPATCH_METHOD = 1
_LOCALE_USER_DEFAULT = 0x0400
_CLSCTX_INPROC_SERVER = 0x1
_GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1
_IMPLTYPEFLAG_FDEFAULT = 0x1
_IMPLTYPEFLAG_FSOURCE = 0x2


def _unsigned(hr):
    return hr & 0xFFFFFFFF


class ComError(Exception):
    """A failed call: hresult (unsigned 32-bit), description and source."""

    def __init__(self, hresult, description=None, source=None):
        super().__init__(_unsigned(hresult), description, source)
        self.hresult = _unsigned(hresult)
        self.description = description
        self.source = source

    def __str__(self):
        if self.description:
            return self.description
        return "call failed: 0x%08X" % self.hresult


class UnknownNameError(ComError, AttributeError):
    """The object has no member of that name."""


# ---- platform types ----

class GUID(_c.Structure):
    _fields_ = [("Data1", _c.c_uint32), ("Data2", _c.c_uint16), ("Data3", _c.c_uint16),
                ("Data4", _c.c_uint8 * 8)]

    def __eq__(self, other):
        return isinstance(other, GUID) and bytes(self) == bytes(other)

    def __hash__(self):
        return hash(bytes(self))

    def __str__(self):
        d4 = bytes(self.Data4)
        return "{%08X-%04X-%04X-%s-%s}" % (self.Data1, self.Data2, self.Data3,
                                           d4[:2].hex().upper(), d4[2:].hex().upper())


class _VariantValue(_c.Union):
    _fields_ = [("llVal", _c.c_int64), ("ullVal", _c.c_uint64), ("lVal", _c.c_int32),
                ("ulVal", _c.c_uint32), ("iVal", _c.c_int16), ("uiVal", _c.c_uint16),
                ("cVal", _c.c_int8), ("bVal", _c.c_uint8), ("fltVal", _c.c_float),
                ("dblVal", _c.c_double), ("boolVal", _c.c_int16), ("scode", _c.c_int32),
                ("ptr", _c.c_void_p), ("_record", _c.c_void_p * 2)]


class VARIANT(_c.Structure):
    _fields_ = [("vt", _c.c_uint16), ("wReserved1", _c.c_uint16),
                ("wReserved2", _c.c_uint16), ("wReserved3", _c.c_uint16),
                ("value", _VariantValue)]


class DISPPARAMS(_c.Structure):
    _fields_ = [("rgvarg", _c.POINTER(VARIANT)), ("rgdispidNamedArgs", _c.POINTER(_c.c_int32)),
                ("cArgs", _c.c_uint32), ("cNamedArgs", _c.c_uint32)]


class EXCEPINFO(_c.Structure):
    _fields_ = [("wCode", _c.c_uint16), ("wReserved", _c.c_uint16),
                ("bstrSource", _c.c_void_p), ("bstrDescription", _c.c_void_p),
                ("bstrHelpFile", _c.c_void_p), ("dwHelpContext", _c.c_uint32),
                ("pvReserved", _c.c_void_p), ("pfnDeferredFillIn", _c.c_void_p),
                ("scode", _c.c_int32)]


# ---- the platform library ----

def _load_platform():
    path = None
    try:
        from . import _location
        path = _location.PLATFORM_LIBRARY
    except ImportError:
        pass
    if not path or not os.path.exists(path):
        path = "libmolvane-platform.so.1"  # the dynamic loader's search path
    return _c.CDLL(path)


_lib = _load_platform()


def _fn(name, restype, *argtypes):
    f = getattr(_lib, name)
    f.restype = restype
    f.argtypes = argtypes
    return f


_SysAllocStringByteLen = _fn("SysAllocStringByteLen", _c.c_void_p, _c.c_char_p, _c.c_uint32)
_SysStringByteLen = _fn("SysStringByteLen", _c.c_uint32, _c.c_void_p)
_SysFreeString = _fn("SysFreeString", None, _c.c_void_p)
_VariantInit = _fn("VariantInit", None, _c.POINTER(VARIANT))
_VariantClear = _fn("VariantClear", _HRESULT, _c.POINTER(VARIANT))
_VariantChangeType = _fn("VariantChangeType", _HRESULT, _c.POINTER(VARIANT),
                         _c.POINTER(VARIANT), _c.c_uint16, _c.c_uint16)
_CLSIDFromProgID = _fn("CLSIDFromProgID", _HRESULT, _c.c_void_p, _c.POINTER(GUID))
_CLSIDFromString = _fn("CLSIDFromString", _HRESULT, _c.c_void_p, _c.POINTER(GUID))
_CoCreateInstance = _fn("CoCreateInstance", _HRESULT, _c.POINTER(GUID), _c.c_void_p,
                        _c.c_uint32, _c.POINTER(GUID), _c.POINTER(_c.c_void_p))
_CoInitializeEx = _fn("CoInitializeEx", _HRESULT, _c.c_void_p, _c.c_uint32)
_GetErrorInfo = _fn("GetErrorInfo", _HRESULT, _c.c_uint32, _c.POINTER(_c.c_void_p))
_SetErrorInfo = _fn("SetErrorInfo", _HRESULT, _c.c_uint32, _c.c_void_p)


def _iid(name):
    return GUID.in_dll(_lib, name)


IID_NULL = _iid("IID_NULL")
IID_IUnknown = _iid("IID_IUnknown")
IID_IDispatch = _iid("IID_IDispatch")
IID_IConnectionPointContainer = _iid("IID_IConnectionPointContainer")
IID_IProvideClassInfo = _iid("IID_IProvideClassInfo")
IID_IProvideClassInfo2 = _iid("IID_IProvideClassInfo2")

_CoInitializeEx(None, 0)


def _wide(text):
    """A null-terminated UTF-16 buffer for a platform call."""
    data = text.encode("utf-16-le", "surrogatepass") + b"\0\0"
    return _c.create_string_buffer(data, len(data))


def _bstr_from(text):
    data = text.encode("utf-16-le", "surrogatepass")
    b = _SysAllocStringByteLen(data, len(data))
    if not b:
        raise MemoryError("no memory for an automation string")
    return b


def _str_from_bstr(b):
    if not b:
        return ""
    return _c.string_at(b, _SysStringByteLen(b)).decode("utf-16-le", "surrogatepass")


def _free_bstr(b):
    if b:
        # Arguments may be passwords: overwrite before freeing.
        _c.memset(b, 0, _SysStringByteLen(b))
        _SysFreeString(b)


# ---- calling through a table of methods ----

_prototypes = {}


def _vcall(ptr, slot, restype, argtypes, *args):
    """Calls method number slot of the interface at ptr."""
    key = (restype, argtypes)
    proto = _prototypes.get(key)
    if proto is None:
        proto = _prototypes[key] = _c.CFUNCTYPE(restype, _c.c_void_p, *argtypes)
    table = _c.c_void_p.from_address(ptr).value
    entry = _c.c_void_p.from_address(table + slot * _c.sizeof(_c.c_void_p)).value
    return proto(entry)(ptr, *args)


def _hr(ptr, slot, argtypes, *args):
    return _unsigned(_vcall(ptr, slot, _HRESULT, argtypes, *args))


def _query(ptr, iid):
    out = _c.c_void_p()
    hr = _hr(ptr, 0, (_c.POINTER(GUID), _c.POINTER(_c.c_void_p)), _c.byref(iid), _c.byref(out))
    return hr, out.value


def _addref(ptr):
    _vcall(ptr, 1, _c.c_uint32, ())


def _release(ptr):
    _vcall(ptr, 2, _c.c_uint32, ())


def _error_from_thread(hr):
    """The thread's error object, if a failed call left one."""
    info = _c.c_void_p()
    if _unsigned(_GetErrorInfo(0, _c.byref(info))) != S_OK or not info.value:
        return ComError(hr)
    try:
        texts = []
        for slot in (4, 5):  # GetSource, GetDescription
            b = _c.c_void_p()
            ok = _hr(info.value, slot, (_c.POINTER(_c.c_void_p),), _c.byref(b)) == S_OK
            texts.append(_str_from_bstr(b.value) if ok and b.value else None)
            _SysFreeString(b.value)
        return ComError(hr, texts[1], texts[0])
    finally:
        _release(info.value)


def _error_from_excepinfo(hr, excep):
    if excep.pfnDeferredFillIn:
        _c.CFUNCTYPE(_HRESULT, _c.POINTER(EXCEPINFO))(excep.pfnDeferredFillIn)(_c.byref(excep))
    code = _unsigned(excep.scode) if excep.scode else hr
    description = _str_from_bstr(excep.bstrDescription) if excep.bstrDescription else None
    source = _str_from_bstr(excep.bstrSource) if excep.bstrSource else None
    if description is None and source is None:
        return _error_from_thread(code)
    return ComError(code, description, source)


# ---- values ----

def _to_variant(value, v, owned):
    if isinstance(value, Dispatch):
        v.vt, v.value.ptr = _VT_DISPATCH, value._ptr
    elif isinstance(value, bool):
        v.vt, v.value.boolVal = _VT_BOOL, -1 if value else 0
    elif isinstance(value, int):
        if -2**31 <= value < 2**31:
            v.vt, v.value.lVal = _VT_I4, value
        elif -2**63 <= value < 2**63:
            v.vt, v.value.llVal = _VT_I8, value
        else:
            raise OverflowError("integer %d does not fit 64 bits" % value)
    elif isinstance(value, float):
        v.vt, v.value.dblVal = _VT_R8, value
    elif isinstance(value, (str, os.PathLike)):
        text = os.fspath(value)
        if isinstance(text, bytes):
            text = os.fsdecode(text)
        b = _bstr_from(text)
        owned.append(b)
        v.vt, v.value.ptr = _VT_BSTR, b
    elif value is None:
        v.vt = _VT_NULL
    else:
        raise TypeError("cannot pass a %s to an automation object" % type(value).__name__)


def _from_variant(v):
    vt = v.vt
    u = v.value
    simple = {_VT_I4: "lVal", _VT_INT: "lVal", _VT_I2: "iVal", _VT_I1: "cVal",
              _VT_UI1: "bVal", _VT_UI2: "uiVal", _VT_UI4: "ulVal", _VT_UINT: "ulVal",
              _VT_I8: "llVal", _VT_UI8: "ullVal", _VT_R4: "fltVal", _VT_R8: "dblVal"}
    if vt == _VT_EMPTY or vt == _VT_NULL:
        return None
    if vt in simple:
        return getattr(u, simple[vt])
    if vt == _VT_BOOL:
        return u.boolVal != 0
    if vt == _VT_BSTR:
        return _str_from_bstr(u.ptr)
    if vt == _VT_ERROR:
        return _unsigned(u.scode)
    if vt in (_VT_DISPATCH, _VT_UNKNOWN):
        if not u.ptr:
            return None
        hr, disp = _query(u.ptr, IID_IDispatch)
        return Dispatch._adopt(disp) if hr == S_OK and disp else None
    text = VARIANT()
    _VariantInit(text)
    if _unsigned(_VariantChangeType(text, v, 0, _VT_BSTR)) == S_OK:
        try:
            return _str_from_bstr(text.value.ptr)
        finally:
            _VariantClear(text)
    raise ComError(DISP_E_TYPEMISMATCH, "a result of variant type %d cannot be read" % vt)


# ---- objects ----

_IDispatch_GetTypeInfoCount = (3, (_c.POINTER(_c.c_uint32),))
_IDispatch_GetTypeInfo = (4, (_c.c_uint32, _c.c_uint32, _c.POINTER(_c.c_void_p)))
_IDispatch_GetIDsOfNames = (5, (_c.POINTER(GUID), _c.POINTER(_c.c_void_p), _c.c_uint32,
                                _c.c_uint32, _c.POINTER(_c.c_int32)))
_IDispatch_Invoke = (6, (_c.c_int32, _c.POINTER(GUID), _c.c_uint32, _c.c_uint16,
                         _c.POINTER(DISPPARAMS), _c.POINTER(VARIANT), _c.POINTER(EXCEPINFO),
                         _c.POINTER(_c.c_uint32)))


def _class_id(name):
    clsid = GUID()
    text = _wide(name)
    if name.startswith("{"):
        hr = _unsigned(_CLSIDFromString(text, _c.byref(clsid)))
    else:
        hr = _unsigned(_CLSIDFromProgID(text, _c.byref(clsid)))
    if hr != S_OK:
        raise ComError(hr, "no class is registered as %s" % name)
    return clsid


class Dispatch:
    """An automation object, called late-bound by member name."""

    def __init__(self, progid, events=None):
        self._ptr = None
        self._ids = {}
        self._connections = []
        clsid = _class_id(progid)
        out = _c.c_void_p()
        hr = _unsigned(_CoCreateInstance(_c.byref(clsid), None, _CLSCTX_INPROC_SERVER,
                                         _c.byref(IID_IDispatch), _c.byref(out)))
        if hr != S_OK or not out.value:
            raise ComError(hr or E_POINTER, "cannot create %s" % progid)
        self._ptr = out.value
        self._name = progid
        if events is not None:
            try:
                connect(self, events)
            except BaseException:
                release(self)
                raise

    @classmethod
    def _adopt(cls, ptr):
        """Wraps an IDispatch pointer whose reference the wrapper takes over."""
        obj = cls.__new__(cls)
        obj._ptr, obj._ids, obj._connections, obj._name = ptr, {}, [], "object"
        return obj

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        member = self._member_id(name)

        def method(*args, **kwargs):
            if kwargs:
                raise TypeError("arguments are passed by position only")
            return self._invoke(member, name, args)

        method.__name__ = name
        return method

    def _member_id(self, name):
        key = name.lower()
        member = self._ids.get(key)
        if member is None:
            if not self._ptr:
                raise ComError(E_POINTER, "the object has been released")
            text = _wide(name)
            names = (_c.c_void_p * 1)(_c.cast(text, _c.c_void_p))
            dispid = _c.c_int32(-1)
            hr = _hr(self._ptr, *_IDispatch_GetIDsOfNames, _c.byref(IID_NULL), names, 1,
                     _LOCALE_USER_DEFAULT, _c.byref(dispid))
            if hr == DISP_E_UNKNOWNNAME:
                raise UnknownNameError(hr, "%s has no member %s" % (self._name, name))
            if hr != S_OK:
                raise ComError(hr, "cannot look up %s" % name)
            member = self._ids[key] = dispid.value
        return member

    def _invoke(self, member, name, args):
        if not self._ptr:
            raise ComError(E_POINTER, "the object has been released")
        owned = []
        count = len(args)
        rgvarg = (VARIANT * max(count, 1))()
        try:
            for i, value in enumerate(args):
                _to_variant(value, rgvarg[count - 1 - i], owned)  # last first
            params = DISPPARAMS(rgvarg if count else None, None, count, 0)
            result = VARIANT()
            excep = EXCEPINFO()
            argerr = _c.c_uint32(0)
            _SetErrorInfo(0, None)
            hr = _hr(self._ptr, *_IDispatch_Invoke, member, _c.byref(IID_NULL),
                     _LOCALE_USER_DEFAULT, _DISPATCH_METHOD, _c.byref(params),
                     _c.byref(result), _c.byref(excep), _c.byref(argerr))
            try:
                if hr & 0x80000000:
                    if hr == DISP_E_EXCEPTION:
                        raise _error_from_excepinfo(hr, excep)
                    raise _error_from_thread(hr)
                return _from_variant(result)
            finally:
                _VariantClear(result)
                for b in (excep.bstrSource, excep.bstrDescription, excep.bstrHelpFile):
                    _SysFreeString(b)
        finally:
            for b in owned:
                _free_bstr(b)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        release(self)

    def __del__(self):
        try:
            release(self)
        except Exception:
            pass

    def __repr__(self):
        return "<molvane.Dispatch %s at 0x%x>" % (self._name, self._ptr or 0)


def release(obj):
    """Disconnects the object's listeners and lets go of it."""
    for connection in list(getattr(obj, "_connections", [])):
        connection.disconnect()
    ptr, obj._ptr = getattr(obj, "_ptr", None), None
    if ptr:
        _release(ptr)


# ---- events ----

_QI = _c.CFUNCTYPE(_HRESULT, _c.c_void_p, _c.POINTER(GUID), _c.POINTER(_c.c_void_p))
_REF = _c.CFUNCTYPE(_c.c_uint32, _c.c_void_p)
_COUNT = _c.CFUNCTYPE(_HRESULT, _c.c_void_p, _c.POINTER(_c.c_uint32))
_TYPEINFO = _c.CFUNCTYPE(_HRESULT, _c.c_void_p, _c.c_uint32, _c.c_uint32, _c.POINTER(_c.c_void_p))
_NAMES = _c.CFUNCTYPE(_HRESULT, _c.c_void_p, _c.c_void_p, _c.c_void_p, _c.c_uint32, _c.c_uint32,
                      _c.c_void_p)
_INVOKE = _c.CFUNCTYPE(_HRESULT, _c.c_void_p, _c.c_int32, _c.c_void_p, _c.c_uint32, _c.c_uint16,
                       _c.POINTER(DISPPARAMS), _c.c_void_p, _c.c_void_p, _c.c_void_p)

# Listeners that the platform still holds a reference to, by address, so
# that Python does not free one that is still called.
_live = {}
_live_lock = threading.Lock()


def _cxx_type_info():
    """Type information in the Itanium C++ layout that says "an IDispatch,
    derived from IUnknown". A listener carries it in front of its table of
    methods, as a C++ object does, so that C++ code which checks an object's
    dynamic type (dynamic_cast, the undefined-behaviour sanitizer) finds a
    well-formed object instead of reading whatever lies before the table."""
    try:
        cxx = _c.CDLL("libstdc++.so.6")
        plain = _c.c_void_p.in_dll(cxx, "_ZTVN10__cxxabiv117__class_type_infoE")
        single = _c.c_void_p.in_dll(cxx, "_ZTVN10__cxxabiv120__si_class_type_infoE")
    except (OSError, ValueError):
        return 0, None
    word = _c.sizeof(_c.c_void_p)
    names = (_c.create_string_buffer(b"8IUnknown"), _c.create_string_buffer(b"9IDispatch"))
    # A type information object's own table pointer skips the two words
    # (offset to top, type information) that precede a table's methods.
    unknown = (_c.c_void_p * 2)(_c.addressof(plain) + 2 * word, _c.addressof(names[0]))
    dispatch = (_c.c_void_p * 3)(_c.addressof(single) + 2 * word, _c.addressof(names[1]),
                                 _c.addressof(unknown))
    return _c.addressof(dispatch), (names, unknown, dispatch)


_TYPE_INFO, _type_info_storage = _cxx_type_info()


class _Listener:
    """An IDispatch built in memory: a table of seven C entry points that
    forward to a Python handler."""

    def __init__(self, handler, iid, names):
        self._handler = handler
        self._iid = bytes(iid)
        self._names = names  # dispid -> member name, or None when unknown
        self._refs = 1
        self._entries = (_QI(self._query), _REF(self._addref), _REF(self._release),
                         _COUNT(self._count), _TYPEINFO(self._typeinfo), _NAMES(self._ids),
                         _INVOKE(self._invoke))
        # Offset to top and type information, then the methods.
        self._table = (_c.c_void_p * 9)(0, _TYPE_INFO or None,
                                        *[_c.cast(e, _c.c_void_p) for e in self._entries])
        self._object = (_c.c_void_p * 1)(_c.addressof(self._table) + 2 * _c.sizeof(_c.c_void_p))
        self.pointer = _c.addressof(self._object)
        with _live_lock:
            _live[self.pointer] = self

    def _query(self, this, riid, out):
        if not out:
            return _HRESULT(E_POINTER).value
        wanted = bytes(riid.contents)
        if wanted in (bytes(IID_IUnknown), bytes(IID_IDispatch), self._iid):
            out[0] = this
            self._addref(this)
            return S_OK
        out[0] = None
        return _HRESULT(E_NOINTERFACE).value

    def _addref(self, this):
        with _live_lock:
            self._refs += 1
            return self._refs

    def _release(self, this):
        with _live_lock:
            self._refs -= 1
            left = self._refs
            if left == 0:
                _live.pop(self.pointer, None)
        return left

    def _count(self, this, pcount):
        if pcount:
            pcount[0] = 0
        return S_OK

    def _typeinfo(self, this, index, lcid, out):
        if out:
            out[0] = None
        return _HRESULT(E_NOTIMPL).value

    def _ids(self, this, riid, names, count, lcid, ids):
        return _HRESULT(E_NOTIMPL).value

    def _invoke(self, this, member, riid, lcid, flags, params, result, excep, argerr):
        try:
            args = []
            if params:
                p = params.contents
                args = [_from_variant(p.rgvarg[p.cArgs - 1 - i]) for i in range(p.cArgs)]
            name = self._names(member)
            target = getattr(self._handler, name, None) if name else None
            if target is None and callable(self._handler):
                target = self._handler
            if target is None:
                return _HRESULT(DISP_E_MEMBERNOTFOUND).value
            target(*args)
            return S_OK
        except Exception:
            # The source carries on whatever a listener does; show why this
            # one failed rather than lose it.
            traceback.print_exc(file=sys.stderr)
            return _HRESULT(DISP_E_EXCEPTION).value


def _source_info(ptr):
    """The default event interface's id and its type information (or None)."""
    iid = None
    events_info = None
    hr, pci2 = _query(ptr, IID_IProvideClassInfo2)
    if hr == S_OK and pci2:
        guid = GUID()
        if _hr(pci2, 4, (_c.c_uint32, _c.POINTER(GUID)), _GUIDKIND_DEFAULT_SOURCE_DISP_IID,
               _c.byref(guid)) == S_OK:
            iid = guid
        _release(pci2)
    hr, pci = _query(ptr, IID_IProvideClassInfo)
    if hr == S_OK and pci:
        coclass = _c.c_void_p()
        if _hr(pci, 3, (_c.POINTER(_c.c_void_p),), _c.byref(coclass)) == S_OK and coclass.value:
            events_info = _default_source(coclass.value)
            _release(coclass.value)
        _release(pci)
    if iid is None and events_info is not None:
        attr = _c.c_void_p()
        if _hr(events_info, 3, (_c.POINTER(_c.c_void_p),), _c.byref(attr)) == S_OK and attr.value:
            iid = GUID.from_buffer_copy(_c.string_at(attr.value, _c.sizeof(GUID)))
            _vcall(events_info, 19, None, (_c.c_void_p,), attr.value)  # ReleaseTypeAttr
    return iid, events_info


def _default_source(coclass):
    """The type information of a class's default source interface."""
    index = 0
    while True:
        flags = _c.c_int32()
        if _hr(coclass, 9, (_c.c_uint32, _c.POINTER(_c.c_int32)), index, _c.byref(flags)) != S_OK:
            return None
        wanted = _IMPLTYPEFLAG_FDEFAULT | _IMPLTYPEFLAG_FSOURCE
        if flags.value & wanted == wanted:
            href = _c.c_uint32()
            info = _c.c_void_p()
            if (_hr(coclass, 8, (_c.c_uint32, _c.POINTER(_c.c_uint32)), index, _c.byref(href)) == S_OK
                    and _hr(coclass, 14, (_c.c_uint32, _c.POINTER(_c.c_void_p)), href.value,
                            _c.byref(info)) == S_OK):
                return info.value
            return None
        index += 1


def _member_names(events_info):
    cache = {}

    def name_of(member):
        if member in cache:
            return cache[member]
        name = None
        if events_info:
            bstr = _c.c_void_p()
            got = _c.c_uint32()
            if _hr(events_info, 7, (_c.c_int32, _c.POINTER(_c.c_void_p), _c.c_uint32,
                                    _c.POINTER(_c.c_uint32)),
                   member, _c.byref(bstr), 1, _c.byref(got)) == S_OK and got.value:
                name = _str_from_bstr(bstr.value)
                _SysFreeString(bstr.value)
        cache[member] = name
        return name

    return name_of


class Connection:
    """A listener connected to an object's connection point."""

    def __init__(self, obj, point, cookie, listener, events_info):
        self._obj, self._point, self._cookie = obj, point, cookie
        self._listener, self._events_info = listener, events_info

    def disconnect(self):
        if self._point is None:
            return
        point, self._point = self._point, None
        _hr(point, 6, (_c.c_uint32,), self._cookie)  # Unadvise
        _release(point)
        self._listener._release(None)  # the reference this connection held
        if self._events_info:
            _release(self._events_info)
            self._events_info = None
        if self in self._obj._connections:
            self._obj._connections.remove(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.disconnect()


def connect(obj, handler, iid=None):
    """Connects handler (a callable, or an object with a method per event)
    to obj's default event interface, or to the interface iid names."""
    if not obj._ptr:
        raise ComError(E_POINTER, "the object has been released")
    found_iid, events_info = _source_info(obj._ptr)
    if iid is not None:
        found_iid = iid if isinstance(iid, GUID) else _class_id(iid)
    if found_iid is None:
        if events_info:
            _release(events_info)
        raise ComError(E_NOINTERFACE, "%s names no default event interface" % obj._name)
    listener = _Listener(handler, found_iid, _member_names(events_info))
    try:
        hr, container = _query(obj._ptr, IID_IConnectionPointContainer)
        if hr != S_OK or not container:
            raise ComError(hr or E_NOINTERFACE, "%s raises no events" % obj._name)
        point = _c.c_void_p()
        hr = _hr(container, 4, (_c.POINTER(GUID), _c.POINTER(_c.c_void_p)), _c.byref(found_iid),
                 _c.byref(point))
        _release(container)
        if hr != S_OK or not point.value:
            raise ComError(hr, "%s has no connection point for %s" % (obj._name, found_iid))
        cookie = _c.c_uint32()
        hr = _hr(point.value, 5, (_c.c_void_p, _c.POINTER(_c.c_uint32)), listener.pointer,
                 _c.byref(cookie))
        if hr != S_OK:
            _release(point.value)
            raise ComError(hr, "cannot connect a listener to %s" % obj._name)
    except BaseException:
        listener._release(None)
        if events_info:
            _release(events_info)
        raise
    connection = Connection(obj, point.value, cookie.value, listener, events_info)
    obj._connections.append(connection)
    return connection
