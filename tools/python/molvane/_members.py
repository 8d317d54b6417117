"""What an object's type information says of its methods: names, parameter
names, types, defaults and documentation, for signatures, help, completion
and checking arguments before a call."""

import ctypes as _c
import inspect
import os
import threading

from . import _platform as P
from . import _values
from ._values import from_variant

_TKIND_ENUM, _TKIND_INTERFACE, _TKIND_DISPATCH, _TKIND_ALIAS = 0, 3, 4, 6
_INVOKE_FUNC = 1
_INVOKE_PROPERTYGET = 2
_FUNCFLAG_FRESTRICTED, _FUNCFLAG_FHIDDEN = 0x1, 0x40
_PARAMFLAG_FLCID, _PARAMFLAG_FRETVAL = 0x4, 0x8
_PARAMFLAG_FOPT, _PARAMFLAG_FHASDEFAULT = 0x10, 0x20


class _Kind:
    """A parameter's type as Python sees it: what it accepts and how it is
    shown."""

    def __init__(self, name, label, annotation, accepts):
        self.name = name    # as a result
        self.label = label  # as an argument
        self.annotation, self.accepts = annotation, accepts


def _is_text(v):
    return isinstance(v, (str, os.PathLike))


def _is_number(v):
    return isinstance(v, (int, float))


def _is_object(v):
    return v is None or isinstance(v, _values.dispatch_type)


TEXT = _Kind("str", "str or a path", str, _is_text)
INTEGER = _Kind("int", "int", int, lambda v: isinstance(v, int))
REAL = _Kind("float", "float", float, _is_number)
BOOLEAN = _Kind("bool", "bool", bool, lambda v: isinstance(v, int))
OBJECT = _Kind("an automation object", "an automation object or None", "molvane.Dispatch",
               _is_object)
ANY = _Kind("a value", "any value", inspect.Parameter.empty, lambda v: True)
NOTHING = _Kind("None", "nothing", None, lambda v: False)

_KINDS = {P.VT_BSTR: TEXT, P.VT_BOOL: BOOLEAN, P.VT_R4: REAL, P.VT_R8: REAL,
          P.VT_DISPATCH: OBJECT, P.VT_UNKNOWN: OBJECT, P.VT_VOID: NOTHING,
          P.VT_HRESULT: NOTHING, P.VT_ERROR: INTEGER}
for _vt in (P.VT_I1, P.VT_I2, P.VT_I4, P.VT_I8, P.VT_UI1, P.VT_UI2, P.VT_UI4, P.VT_UI8,
            P.VT_INT, P.VT_UINT):
    _KINDS[_vt] = INTEGER


def _kind(info, tdesc, depth=0):
    """The kind of a TYPEDESC; a user-defined type is followed to what it
    stands for (an enumeration is an integer)."""
    vt = tdesc.vt
    if vt == P.VT_USERDEFINED and depth < 8:
        ref = P.ref_type_info(info, tdesc.ref.hreftype)
        if not ref:
            return ANY
        try:
            attr = P.type_attr(ref)
            if attr is None:
                return ANY
            if attr.typekind == _TKIND_ENUM:
                return INTEGER
            if attr.typekind == _TKIND_ALIAS:
                return _kind(ref, attr.tdescAlias, depth + 1)
            if attr.typekind in (_TKIND_DISPATCH, _TKIND_INTERFACE):
                return OBJECT
            return ANY
        finally:
            P.release(ref)
    return _KINDS.get(vt, ANY)


def _pointee(tdesc):
    return tdesc.ref.lptdesc.contents if tdesc.vt == P.VT_PTR and tdesc.ref.lptdesc else tdesc


class _Omitted:
    """The default of an optional parameter without a declared one: the
    argument is left off and the object fills it in."""

    def __repr__(self):
        return "<omitted>"


OMITTED = _Omitted()


class Param:
    def __init__(self, name, position, kind, default):
        self.name, self.position, self.kind, self.default = name, position, kind, default


class Member:
    """One method of an object, or one of its read-only properties
    (is_property: read as an attribute, c.Name, not called)."""

    def __init__(self, interface, name, memid, params, result, doc, is_property=False):
        self.is_property = is_property
        self.interface, self.name, self.memid = interface, name, memid
        self.params, self.result, self.doc = params, result, doc
        self._by_name = {p.name.lower(): p for p in params}
        # Made once: a method is looked up for every call.
        self._signature = self._docstring = None

    def param(self, name):
        return self._by_name.get(name.lower())

    def signature(self):
        if self._signature is None:
            params = [inspect.Parameter(p.name, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                        default=p.default, annotation=p.kind.annotation)
                      for p in self.params]
            result = self.result.annotation if self.result is not NOTHING else None
            self._signature = inspect.Signature(params, return_annotation=result)
        return self._signature

    def docstring(self):
        if self._docstring is None:
            self._docstring = self._describe()
        return self._docstring

    def _describe(self):
        lines = [self.doc, ""] if self.doc else []
        lines.append("Method %s of %s (member id 0x%08X), called late-bound." %
                     (self.name, self.interface, self.memid & 0xFFFFFFFF))
        if self.params:
            lines.append("Arguments by position or by parameter name; optional ones may be "
                         "left off:")
            for p in self.params:
                extra = "" if p.default is inspect.Parameter.empty else ", optional"
                lines.append("  %s: %s%s" % (p.name, p.kind.label, extra))
        lines.append("Returns %s." % self.result.name)
        return "\n".join(lines)

    def missing(self, given):
        """The first required parameter whose 0-based position is not in given."""
        for p in self.params:
            if p.default is inspect.Parameter.empty and p.position not in given:
                return p
        return None

    def check(self, position, value):
        """A TypeError if the object would have to convert value to fit the
        parameter at this 0-based position (a number into a file name)."""
        if position >= len(self.params):
            return None  # the object counts the arguments
        p = self.params[position]
        if p.kind.accepts(value):
            if isinstance(value, (str, os.PathLike)) and "\0" in _values.text_of(value):
                return ValueError("%s() argument %d (%s): embedded null character" %
                                  (self.name, position + 1, p.name))
            return None
        return TypeError("%s() argument %d (%s) must be %s, not %s" %
                         (self.name, position + 1, p.name, p.kind.label, type(value).__name__))


def _read_function(info, interface, index):
    desc = _c.POINTER(P.FUNCDESC)()
    if P.hr_call(info, *P.ITypeInfo_GetFuncDesc, index, _c.byref(desc)) != P.S_OK or not desc:
        return None, 0
    try:
        d = desc.contents
        if d.invkind not in (_INVOKE_FUNC, _INVOKE_PROPERTYGET):
            return None, d.wFuncFlags
        names = (_c.c_void_p * (d.cParams + 1))()
        got = _c.c_uint32()
        if P.hr_call(info, *P.ITypeInfo_GetNames, d.memid, names, d.cParams + 1,
                     _c.byref(got)) != P.S_OK or got.value == 0:
            return None, d.wFuncFlags
        texts = [P.take_bstr(names[i]) for i in range(got.value)]
        params = []
        result = _kind(info, d.elemdescFunc.tdesc)
        for i in range(d.cParams):
            elem = d.lprgelemdescParam[i]
            flags = elem.flags.paramdesc.wParamFlags
            if flags & _PARAMFLAG_FRETVAL:
                result = _kind(info, _pointee(elem.tdesc))
                continue
            if flags & _PARAMFLAG_FLCID:
                continue
            default = inspect.Parameter.empty
            if flags & _PARAMFLAG_FHASDEFAULT and elem.flags.paramdesc.pparamdescex:
                default = from_variant(elem.flags.paramdesc.pparamdescex.contents.varDefaultValue)
            elif flags & _PARAMFLAG_FOPT:
                default = OMITTED
            name = texts[i + 1] if i + 1 < len(texts) and texts[i + 1] else "arg%d" % (i + 1)
            params.append(Param(name, len(params), _kind(info, elem.tdesc), default))
        _, doc = P.documentation(info, d.memid)
        member = Member(interface, texts[0], d.memid, params, result, doc,
                        is_property=d.invkind == _INVOKE_PROPERTYGET and not params)
        return member, d.wFuncFlags
    finally:
        P.vcall(info, P.ITypeInfo_ReleaseFuncDesc, None, (_c.POINTER(P.FUNCDESC),), desc)


class Members:
    """The methods one type information describes: by name in any letter
    case, and the names that listings show. Nothing is read when an object
    is made: a method is found (by the object's own name lookup) and read,
    its parameters, types and documentation, when it is first looked up, and
    the names a listing shows when one is first asked for."""

    def __init__(self, count):
        self._count = count  # of the type's functions
        self._read = {}      # lower-case name: Member
        self._absent = set()  # lower-case names the type information does not describe
        self._listed = None
        self._interface = None

    def find(self, name, ptr=None):
        """The method or property called name, or None; ptr is an
        IDispatch with this type information, to read it from."""
        key = name.lower()
        member = self._read.get(key)
        if member is not None or not ptr or not self._count or key in self._absent:
            return member
        member = self._lookup(name, ptr)
        with _cache_lock:
            if member is None:
                self._absent.add(key)
            else:
                member = self._read.setdefault(key, member)
        return member

    def _lookup(self, name, ptr):
        buffer, names = _one_name(name)
        memid = _c.c_int32(-1)
        hr = P.hr_call(ptr, *P.IDispatch_GetIDsOfNames, _c.byref(P.IID_NULL), names, 1,
                       P.LOCALE_USER_DEFAULT, _c.byref(memid))
        del buffer  # the name, until the lookup is done
        info = _type_info(ptr) if hr == P.S_OK else None
        if not info:
            return None
        try:
            index = _function_index(info, self._count, memid.value)
            if index is None:
                return None
            if self._interface is None:
                interface, _ = P.documentation(info, P.MEMBERID_NIL)
                self._interface = interface or "the object"
            return _read_function(info, self._interface, index)[0]
        finally:
            P.release(info)

    def listed(self, ptr):
        """The names that listings show (not the restricted or hidden ones)."""
        if self._listed is None and ptr and self._count:
            info = _type_info(ptr)
            if info:
                try:
                    attr = P.type_attr(info)
                    if attr is not None:
                        self._listed = _read(info, attr)
                finally:
                    P.release(info)
        return self._listed or ()


NONE = Members(0)
_cache = {}
_cache_lock = threading.Lock()


def _one_name(name):
    """A name as the lookup of names takes it (the buffer must outlive the call)."""
    buffer = P.wide(name)
    return buffer, (_c.c_void_p * 1)(_c.cast(buffer, _c.c_void_p))


def _type_info(ptr):
    info = _c.c_void_p()
    if P.hr_call(ptr, *P.IDispatch_GetTypeInfo, 0, P.LOCALE_USER_DEFAULT,
                 _c.byref(info)) != P.S_OK:
        return None
    return info.value


def _function_index(info, count, memid):
    """The index of the method or property get that memid names."""
    for index in range(count):
        desc = _c.POINTER(P.FUNCDESC)()
        if P.hr_call(info, *P.ITypeInfo_GetFuncDesc, index, _c.byref(desc)) != P.S_OK or not desc:
            continue
        try:
            d = desc.contents
            if d.memid == memid and d.invkind in (_INVOKE_FUNC, _INVOKE_PROPERTYGET):
                return index
        finally:
            P.vcall(info, P.ITypeInfo_ReleaseFuncDesc, None, (_c.POINTER(P.FUNCDESC),), desc)
    return None


def of_dispatch(ptr):
    """The methods of the IDispatch at ptr, from its type information;
    NONE when it has none."""
    count = _c.c_uint32()
    if P.hr_call(ptr, *P.IDispatch_GetTypeInfoCount, _c.byref(count)) != P.S_OK or not count.value:
        return NONE
    info = _type_info(ptr)
    if not info:
        return NONE
    try:
        attr = P.type_attr(info)
        if attr is None:
            return NONE
        key = bytes(attr.guid)
        with _cache_lock:
            found = _cache.get(key)
            if found is None:
                found = _cache[key] = Members(attr.cFuncs)
        return found
    finally:
        P.release(info)


def _read(info, attr):
    """The names of the methods and properties that listings show."""
    listed = []
    name = (_c.c_void_p * 1)()
    got = _c.c_uint32()
    for index in range(attr.cFuncs):
        desc = _c.POINTER(P.FUNCDESC)()
        if P.hr_call(info, *P.ITypeInfo_GetFuncDesc, index, _c.byref(desc)) != P.S_OK or not desc:
            continue
        try:
            d = desc.contents
            if (d.invkind not in (_INVOKE_FUNC, _INVOKE_PROPERTYGET)
                    or d.wFuncFlags & (_FUNCFLAG_FRESTRICTED | _FUNCFLAG_FHIDDEN)):
                continue
            if P.hr_call(info, *P.ITypeInfo_GetNames, d.memid, name, 1,
                         _c.byref(got)) != P.S_OK or got.value == 0:
                continue
            text = P.take_bstr(name[0])
        finally:
            P.vcall(info, P.ITypeInfo_ReleaseFuncDesc, None, (_c.POINTER(P.FUNCDESC),), desc)
        if text and text not in listed:
            listed.append(text)
    return tuple(listed)


def event_names(info):
    """The names of the methods of an event interface's type information."""
    attr = P.type_attr(info)
    if attr is None:
        return ()
    return _read(info, attr)
