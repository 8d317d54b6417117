"""Listeners: Python handlers connected to an object's connection point."""

import ctypes as _c
import threading
import warnings

from . import _calls
from . import _members
from . import _platform as P
from ._classes import class_id
from ._errors import ComError
from ._values import from_variant

_QI = _c.CFUNCTYPE(P.HRESULT, _c.c_void_p, _c.POINTER(P.GUID), _c.POINTER(_c.c_void_p))
_REF = _c.CFUNCTYPE(_c.c_uint32, _c.c_void_p)
_COUNT = _c.CFUNCTYPE(P.HRESULT, _c.c_void_p, _c.POINTER(_c.c_uint32))
_TYPEINFO = _c.CFUNCTYPE(P.HRESULT, _c.c_void_p, _c.c_uint32, _c.c_uint32,
                         _c.POINTER(_c.c_void_p))
_NAMES = _c.CFUNCTYPE(P.HRESULT, _c.c_void_p, _c.c_void_p, _c.c_void_p, _c.c_uint32, _c.c_uint32,
                      _c.c_void_p)
_INVOKE = _c.CFUNCTYPE(P.HRESULT, _c.c_void_p, _c.c_int32, _c.c_void_p, _c.c_uint32, _c.c_uint16,
                       _c.POINTER(P.DISPPARAMS), _c.c_void_p, _c.c_void_p, _c.c_void_p)


def _signed(hr):
    return P.HRESULT(hr).value


# Listeners that the platform still holds a reference to, by address, so
# that Python does not free one that is still called.
live = {}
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
        self._warned = False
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
            live[self.pointer] = self

    def _query(self, this, riid, out):
        if not out:
            return _signed(P.E_POINTER)
        wanted = bytes(riid.contents)
        if wanted in (bytes(P.IID_IUnknown), bytes(P.IID_IDispatch), self._iid):
            out[0] = this
            self._addref(this)
            return P.S_OK
        out[0] = None
        return _signed(P.E_NOINTERFACE)

    def _addref(self, this):
        with _live_lock:
            self._refs += 1
            return self._refs

    def _release(self, this):
        with _live_lock:
            self._refs -= 1
            left = self._refs
            if left == 0:
                live.pop(self.pointer, None)
        return left

    def _count(self, this, pcount):
        if pcount:
            pcount[0] = 0
        return P.S_OK

    def _typeinfo(self, this, index, lcid, out):
        if out:
            out[0] = None
        return _signed(P.E_NOTIMPL)

    def _ids(self, this, riid, names, count, lcid, ids):
        return _signed(P.E_NOTIMPL)

    def _invoke(self, this, member, riid, lcid, flags, params, result, excep, argerr):
        name = None
        try:
            args = []
            if params:
                p = params.contents
                args = [from_variant(p.rgvarg[p.cArgs - 1 - i]) for i in range(p.cArgs)]
            name = self._names(member)
            target = getattr(self._handler, name, None) if name else None
            if target is None and callable(self._handler):
                target = self._handler
            if target is None:
                if name is None and not self._warned:
                    # Without the events' names connect() could not check.
                    self._warned = True
                    warnings.warn("%r has no method for event 0x%08X and is not callable" %
                                  (self._handler, member & 0xFFFFFFFF), RuntimeWarning)
                return _signed(P.DISP_E_MEMBERNOTFOUND)
            target(*args)
            return P.S_OK
        except BaseException as e:
            # The source carries on whatever a listener does: the failure
            # is shown, or (Ctrl-C) raised once the call returns.
            _calls.listener_failed(self, e, name)
            return _signed(P.DISP_E_EXCEPTION)


def _source_info(ptr):
    """The default event interface's id and its type information (or None)."""
    iid = None
    events_info = None
    hr, pci2 = P.query(ptr, P.IID_IProvideClassInfo2)
    if hr == P.S_OK and pci2:
        guid = P.GUID()
        if P.hr_call(pci2, 4, (_c.c_uint32, _c.POINTER(P.GUID)),
                     P.GUIDKIND_DEFAULT_SOURCE_DISP_IID, _c.byref(guid)) == P.S_OK:
            iid = guid
        P.release(pci2)
    hr, pci = P.query(ptr, P.IID_IProvideClassInfo)
    if hr == P.S_OK and pci:
        coclass = _c.c_void_p()
        if P.hr_call(pci, 3, (_c.POINTER(_c.c_void_p),), _c.byref(coclass)) == P.S_OK \
                and coclass.value:
            events_info = _default_source(coclass.value)
            P.release(coclass.value)
        P.release(pci)
    if iid is None and events_info is not None:
        attr = P.type_attr(events_info)
        if attr is not None:
            iid = attr.guid
    return iid, events_info


def _default_source(coclass):
    """The type information of a class's default source interface."""
    wanted = P.IMPLTYPEFLAG_FDEFAULT | P.IMPLTYPEFLAG_FSOURCE
    index = 0
    while True:
        flags = _c.c_int32()
        if P.hr_call(coclass, *P.ITypeInfo_GetImplTypeFlags, index, _c.byref(flags)) != P.S_OK:
            return None
        if flags.value & wanted == wanted:
            href = _c.c_uint32()
            if P.hr_call(coclass, *P.ITypeInfo_GetRefTypeOfImplType, index,
                         _c.byref(href)) != P.S_OK:
                return None
            return P.ref_type_info(coclass, href.value)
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
            if P.hr_call(events_info, *P.ITypeInfo_GetNames, member, _c.byref(bstr), 1,
                         _c.byref(got)) == P.S_OK and got.value:
                name = P.take_bstr(bstr.value)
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
        try:
            with _calls.Scope():
                P.hr_call(point, 6, (_c.c_uint32,), self._cookie)  # Unadvise
                P.release(point)
        finally:
            self._listener._release(None)  # the reference this connection held
            if self._events_info:
                P.release(self._events_info)
                self._events_info = None
            if self in self._obj._connections:
                self._obj._connections.remove(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.disconnect()


def _check_handler(handler, events_info, stacklevel):
    """Warns when handler, not itself callable, has a method for none of the
    events: a misspelt name would otherwise hear nothing, silently."""
    if callable(handler) or not events_info:
        return
    events = _members.event_names(events_info)
    if not events or any(callable(getattr(handler, e, None)) for e in events):
        return
    near = [e for e in events if any(a.lower() == e.lower() for a in dir(handler))]
    hint = " (did you mean %s?)" % " or ".join(near) if near else ""
    warnings.warn("%r has no method for any event (%s) and is not callable: it will receive "
                  "nothing%s" % (handler, ", ".join(events), hint), RuntimeWarning,
                  stacklevel=stacklevel + 1)


def connect_handler(obj, handler, iid, stacklevel):
    if not obj._ptr:
        raise ComError(P.E_POINTER, "the object has been released")
    found_iid, events_info = _source_info(obj._ptr)
    if iid is not None:
        found_iid = iid if isinstance(iid, P.GUID) else class_id(iid)
    if found_iid is None:
        if events_info:
            P.release(events_info)
        raise ComError(P.E_NOINTERFACE, "%s names no default event interface" % obj._name)
    try:
        _check_handler(handler, events_info, stacklevel + 1)
    except BaseException:
        if events_info:
            P.release(events_info)
        raise
    listener = _Listener(handler, found_iid, _member_names(events_info))
    connection = None
    try:
        hr, container = P.query(obj._ptr, P.IID_IConnectionPointContainer)
        if hr != P.S_OK or not container:
            raise ComError(hr or P.E_NOINTERFACE, "%s raises no events" % obj._name)
        point = _c.c_void_p()
        hr = P.hr_call(container, 4, (_c.POINTER(P.GUID), _c.POINTER(_c.c_void_p)),
                       _c.byref(found_iid), _c.byref(point))
        P.release(container)
        if hr != P.S_OK or not point.value:
            raise ComError(hr, "%s has no connection point for %s" % (obj._name, found_iid))
        cookie = _c.c_uint32()
        with _calls.Scope():
            hr = P.hr_call(point.value, 5, (_c.c_void_p, _c.POINTER(_c.c_uint32)),
                           listener.pointer, _c.byref(cookie))
            if hr == P.S_OK:
                # Made here, so that a Ctrl-C held during the call leaves it
                # owned by the object.
                connection = Connection(obj, point.value, cookie.value, listener, events_info)
                obj._connections.append(connection)
        if connection is None:
            P.release(point.value)
            raise ComError(hr, "cannot connect a listener to %s" % obj._name)
    except BaseException:
        if connection is None:
            listener._release(None)
            if events_info:
                P.release(events_info)
        raise
    return connection
