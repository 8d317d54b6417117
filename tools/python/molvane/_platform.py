"""The platform library through ctypes: its structures, the functions the
client calls, and calls through an interface's table of methods."""

import ctypes as _c
import os

HRESULT = _c.c_int32

# Result codes the client itself looks at.
S_OK = 0
E_NOTIMPL = 0x80004001
E_NOINTERFACE = 0x80004002
E_POINTER = 0x80004003
E_FAIL = 0x80004005
DISP_E_UNKNOWNINTERFACE = 0x80020001
DISP_E_MEMBERNOTFOUND = 0x80020003
DISP_E_PARAMNOTFOUND = 0x80020004
DISP_E_TYPEMISMATCH = 0x80020005
DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_NONAMEDARGS = 0x80020007
DISP_E_BADVARTYPE = 0x80020008
DISP_E_EXCEPTION = 0x80020009
DISP_E_OVERFLOW = 0x8002000A
DISP_E_PARAMNOTOPTIONAL = 0x8002000F
DISP_E_BADPARAMCOUNT = 0x8002000E

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE = 0, 1, 2, 3, 4, 5, 6, 7
VT_BSTR, VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN = 8, 9, 10, 11, 12, 13
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23
VT_VOID, VT_HRESULT, VT_PTR, VT_USERDEFINED = 24, 25, 26, 29

DISPATCH_METHOD = 1
DISPATCH_PROPERTYGET = 2
DISPID_NEWENUM = -4
LOCALE_USER_DEFAULT = 0x0400
CLSCTX_INPROC_SERVER = 0x1
GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1
IMPLTYPEFLAG_FDEFAULT = 0x1
IMPLTYPEFLAG_FSOURCE = 0x2
MEMBERID_NIL = -1


def unsigned(hr):
    return hr & 0xFFFFFFFF


# ---- structures ----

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


# Type information, as the type library's interfaces hand it out.

class TYPEDESC(_c.Structure):
    pass


class _TypeDescRef(_c.Union):
    _fields_ = [("lptdesc", _c.POINTER(TYPEDESC)), ("lpadesc", _c.c_void_p),
                ("hreftype", _c.c_uint32)]


TYPEDESC._fields_ = [("ref", _TypeDescRef), ("vt", _c.c_uint16)]


class PARAMDESCEX(_c.Structure):
    _fields_ = [("cBytes", _c.c_uint32), ("varDefaultValue", VARIANT)]


class PARAMDESC(_c.Structure):
    _fields_ = [("pparamdescex", _c.POINTER(PARAMDESCEX)), ("wParamFlags", _c.c_uint16)]


class IDLDESC(_c.Structure):
    _fields_ = [("dwReserved", _c.c_size_t), ("wIDLFlags", _c.c_uint16)]


class _ElemDescFlags(_c.Union):
    _fields_ = [("idldesc", IDLDESC), ("paramdesc", PARAMDESC)]


class ELEMDESC(_c.Structure):
    _fields_ = [("tdesc", TYPEDESC), ("flags", _ElemDescFlags)]


class FUNCDESC(_c.Structure):
    _fields_ = [("memid", _c.c_int32), ("lprgscode", _c.c_void_p),
                ("lprgelemdescParam", _c.POINTER(ELEMDESC)), ("funckind", _c.c_int32),
                ("invkind", _c.c_int32), ("callconv", _c.c_int32), ("cParams", _c.c_int16),
                ("cParamsOpt", _c.c_int16), ("oVft", _c.c_int16), ("cScodes", _c.c_int16),
                ("elemdescFunc", ELEMDESC), ("wFuncFlags", _c.c_uint16)]


class TYPEATTR(_c.Structure):
    _fields_ = [("guid", GUID), ("lcid", _c.c_uint32), ("dwReserved", _c.c_uint32),
                ("memidConstructor", _c.c_int32), ("memidDestructor", _c.c_int32),
                ("lpstrSchema", _c.c_void_p), ("cbSizeInstance", _c.c_uint32),
                ("typekind", _c.c_int32), ("cFuncs", _c.c_uint16), ("cVars", _c.c_uint16),
                ("cImplTypes", _c.c_uint16), ("cbSizeVft", _c.c_uint16),
                ("cbAlignment", _c.c_uint16), ("wTypeFlags", _c.c_uint16),
                ("wMajorVerNum", _c.c_uint16), ("wMinorVerNum", _c.c_uint16),
                ("tdescAlias", TYPEDESC), ("idldescType", IDLDESC)]


# ---- the library ----

def _load():
    path = None
    try:
        from . import _location
        path = _location.PLATFORM_LIBRARY
    except ImportError:
        pass
    if path and os.path.exists(path):
        return _c.CDLL(path)
    # A copy installed by pip: the dynamic loader's search path, then the
    # library folders of the usual prefixes, which need ldconfig to be
    # searched at all.
    name = "libmolvane-platform.so.1"
    candidates = [name] + [os.path.join(prefix, "lib", name)
                           for prefix in (os.environ.get("MOLVANE_PREFIX"), "/usr/local", "/usr")
                           if prefix]
    for candidate in candidates:
        if candidate == name or os.path.exists(candidate):
            try:
                return _c.CDLL(candidate)
            except OSError:
                continue
    raise ImportError("molvane: %s was not found: install Molvane (cmake --install) and run ldconfig "
                      "as root, or set LD_LIBRARY_PATH (or MOLVANE_PREFIX) to where it is installed"
                      % name)


lib = _load()


def _fn(name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = argtypes
    return f


SysAllocStringByteLen = _fn("SysAllocStringByteLen", _c.c_void_p, _c.c_char_p, _c.c_uint32)
SysStringByteLen = _fn("SysStringByteLen", _c.c_uint32, _c.c_void_p)
SysFreeString = _fn("SysFreeString", None, _c.c_void_p)
VariantInit = _fn("VariantInit", None, _c.POINTER(VARIANT))
VariantClear = _fn("VariantClear", HRESULT, _c.POINTER(VARIANT))
VariantChangeType = _fn("VariantChangeType", HRESULT, _c.POINTER(VARIANT), _c.POINTER(VARIANT),
                        _c.c_uint16, _c.c_uint16)
CLSIDFromProgID = _fn("CLSIDFromProgID", HRESULT, _c.c_void_p, _c.POINTER(GUID))
CLSIDFromString = _fn("CLSIDFromString", HRESULT, _c.c_void_p, _c.POINTER(GUID))
CoCreateInstance = _fn("CoCreateInstance", HRESULT, _c.POINTER(GUID), _c.c_void_p, _c.c_uint32,
                       _c.POINTER(GUID), _c.POINTER(_c.c_void_p))
CoInitializeEx = _fn("CoInitializeEx", HRESULT, _c.c_void_p, _c.c_uint32)
GetErrorInfo = _fn("GetErrorInfo", HRESULT, _c.c_uint32, _c.POINTER(_c.c_void_p))
SetErrorInfo = _fn("SetErrorInfo", HRESULT, _c.c_uint32, _c.c_void_p)


def iid(name):
    return GUID.in_dll(lib, name)


IID_NULL = iid("IID_NULL")
IID_IUnknown = iid("IID_IUnknown")
IID_IDispatch = iid("IID_IDispatch")
IID_IConnectionPointContainer = iid("IID_IConnectionPointContainer")
IID_IProvideClassInfo = iid("IID_IProvideClassInfo")
IID_IProvideClassInfo2 = iid("IID_IProvideClassInfo2")
IID_IEnumVARIANT = iid("IID_IEnumVARIANT")

CoInitializeEx(None, 0)


# ---- strings ----

def _no_null(text):
    # The platform's strings end at their first null: "x.sh\0.txt" would
    # name x.sh. Refused as open() refuses such a name.
    if "\0" in text:
        raise ValueError("embedded null character")


def wide(text):
    """A null-terminated UTF-16 buffer for a platform call."""
    _no_null(text)
    data = text.encode("utf-16-le", "surrogatepass") + b"\0\0"
    return _c.create_string_buffer(data, len(data))


def bstr_from(text):
    _no_null(text)
    data = text.encode("utf-16-le", "surrogatepass")
    b = SysAllocStringByteLen(data, len(data))
    if not b:
        raise MemoryError("no memory for an automation string")
    return b


def str_from_bstr(b):
    if not b:
        return ""
    return _c.string_at(b, SysStringByteLen(b)).decode("utf-16-le", "surrogatepass")


def take_bstr(b):
    """The text of a string the caller owns, which is freed."""
    try:
        return str_from_bstr(b) if b else None
    finally:
        SysFreeString(b)


def wipe_bstr(b):
    if b:
        # Arguments may be passwords: overwrite before freeing.
        _c.memset(b, 0, SysStringByteLen(b))
        SysFreeString(b)


# ---- calls through a table of methods ----

_prototypes = {}
# Callable entries by (prototype key, code address): making one costs more
# than most calls, and the same methods are called again and again.
_entries = {}
_POINTER_SIZE = _c.sizeof(_c.c_void_p)
_address = _c.c_void_p.from_address


def vcall(ptr, slot, restype, argtypes, *args):
    """Calls method number slot of the interface at ptr."""
    key = (restype, argtypes)
    entry = _address(_address(ptr).value + slot * _POINTER_SIZE).value
    fn = _entries.get((key, entry))
    if fn is None:
        proto = _prototypes.get(key)
        if proto is None:
            proto = _prototypes[key] = _c.CFUNCTYPE(restype, _c.c_void_p, *argtypes)
        fn = _entries[(key, entry)] = proto(entry)
    return fn(ptr, *args)


def hr_call(ptr, slot, argtypes, *args):
    return unsigned(vcall(ptr, slot, HRESULT, argtypes, *args))


def query(ptr, wanted):
    out = _c.c_void_p()
    hr = hr_call(ptr, 0, (_c.POINTER(GUID), _c.POINTER(_c.c_void_p)), _c.byref(wanted),
                 _c.byref(out))
    return hr, out.value


def addref(ptr):
    vcall(ptr, 1, _c.c_uint32, ())


def release(ptr):
    vcall(ptr, 2, _c.c_uint32, ())


# IDispatch
IDispatch_GetTypeInfoCount = (3, (_c.POINTER(_c.c_uint32),))
IDispatch_GetTypeInfo = (4, (_c.c_uint32, _c.c_uint32, _c.POINTER(_c.c_void_p)))
IDispatch_GetIDsOfNames = (5, (_c.POINTER(GUID), _c.POINTER(_c.c_void_p), _c.c_uint32,
                               _c.c_uint32, _c.POINTER(_c.c_int32)))
IDispatch_Invoke = (6, (_c.c_int32, _c.POINTER(GUID), _c.c_uint32, _c.c_uint16,
                        _c.POINTER(DISPPARAMS), _c.POINTER(VARIANT), _c.POINTER(EXCEPINFO),
                        _c.POINTER(_c.c_uint32)))
IEnumVARIANT_Next = (3, (_c.c_uint32, _c.POINTER(VARIANT), _c.POINTER(_c.c_uint32)))

# ITypeInfo
ITypeInfo_GetTypeAttr = (3, (_c.POINTER(_c.POINTER(TYPEATTR)),))
ITypeInfo_GetFuncDesc = (5, (_c.c_uint32, _c.POINTER(_c.POINTER(FUNCDESC))))
ITypeInfo_GetNames = (7, (_c.c_int32, _c.POINTER(_c.c_void_p), _c.c_uint32,
                          _c.POINTER(_c.c_uint32)))
ITypeInfo_GetRefTypeOfImplType = (8, (_c.c_uint32, _c.POINTER(_c.c_uint32)))
ITypeInfo_GetImplTypeFlags = (9, (_c.c_uint32, _c.POINTER(_c.c_int32)))
ITypeInfo_GetDocumentation = (12, (_c.c_int32, _c.POINTER(_c.c_void_p), _c.POINTER(_c.c_void_p),
                                   _c.POINTER(_c.c_uint32), _c.POINTER(_c.c_void_p)))
ITypeInfo_GetRefTypeInfo = (14, (_c.c_uint32, _c.POINTER(_c.c_void_p)))
ITypeInfo_ReleaseTypeAttr = 19
ITypeInfo_ReleaseFuncDesc = 20


def type_attr(info):
    """The TYPEATTR of type information, as a copy (or None)."""
    attr = _c.POINTER(TYPEATTR)()
    if hr_call(info, *ITypeInfo_GetTypeAttr, _c.byref(attr)) != S_OK or not attr:
        return None
    try:
        return TYPEATTR.from_buffer_copy(attr.contents)
    finally:
        vcall(info, ITypeInfo_ReleaseTypeAttr, None, (_c.POINTER(TYPEATTR),), attr)


def ref_type_info(info, href):
    out = _c.c_void_p()
    if hr_call(info, *ITypeInfo_GetRefTypeInfo, href, _c.byref(out)) != S_OK:
        return None
    return out.value


def documentation(info, memid):
    """(name, documentation string) of a member, or of the type for MEMBERID_NIL."""
    name, doc = _c.c_void_p(), _c.c_void_p()
    if hr_call(info, *ITypeInfo_GetDocumentation, memid, _c.byref(name), _c.byref(doc), None,
               None) != S_OK:
        return None, None
    return take_bstr(name.value), take_bstr(doc.value)
