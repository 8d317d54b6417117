"""Automation objects, called late-bound by member name."""

import ctypes as _c
import threading

from . import _calls
from . import _errors
from . import _events
from . import _members
from . import _platform as P
from . import _values
from ._classes import class_id
from ._errors import ComError, UnknownNameError


def _names_buffer(names):
    """Null-terminated UTF-16 copies of names and an array of pointers to
    them (the buffers must outlive the call)."""
    buffers = [P.wide(n) for n in names]
    return buffers, (_c.c_void_p * len(names))(*[_c.cast(b, _c.c_void_p) for b in buffers])


_NO_ARGUMENT = 0xFFFFFFFF


class Dispatch:
    """An automation object, called late-bound by member name.

    Methods are looked up in any letter case. Where the object has type
    information, dir() and completion list its methods, and each method has
    a signature (inspect.signature, help) with its parameter names, takes
    arguments by position or by name, and refuses a value of the wrong type
    with TypeError before the call."""

    def __init__(self, progid, events=None):
        self._ptr = None
        self._ids = {}
        self._connections = []
        self._running = _Running()
        self._members = _members.NONE
        clsid = class_id(progid)
        out = _c.c_void_p()
        hr = P.unsigned(P.CoCreateInstance(_c.byref(clsid), None, P.CLSCTX_INPROC_SERVER,
                                           _c.byref(P.IID_IDispatch), _c.byref(out)))
        if hr != P.S_OK or not out.value:
            raise ComError(hr or P.E_POINTER, "cannot create %s" % progid)
        self._ptr = out.value
        self._name = progid
        self._members = _members.of_dispatch(self._ptr)
        if events is not None:
            try:
                _events.connect_handler(self, events, None, stacklevel=2)
            except BaseException:
                release(self)
                raise

    @classmethod
    def _adopt(cls, ptr):
        """Wraps an IDispatch pointer whose reference the wrapper takes over."""
        obj = cls.__new__(cls)
        obj._ptr, obj._ids, obj._connections, obj._name = ptr, {}, [], "object"
        obj._running = _Running()
        obj._members = _members.of_dispatch(ptr)
        return obj

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        member = self._members.find(name, self._ptr)
        memid = member.memid if member else self._member_id(name)
        call_name = member.name if member else name
        if member and member.is_property:
            return self._invoke(memid, call_name, member, (), {}, P.DISPATCH_PROPERTYGET)

        def method(*args, **kwargs):
            return self._invoke(memid, call_name, member, args, kwargs)

        method.__name__ = method.__qualname__ = call_name
        method.__module__ = "molvane"
        if member:
            method.__signature__ = member.signature()
            method.__doc__ = member.docstring()
        else:
            method.__doc__ = "Method %s of %s, called late-bound." % (call_name, self._name)
        return method

    def __iter__(self):
        """The items of a collection (an object with an enumerator,
        DISPID_NEWENUM), one at a time: for e in r.List(url)."""
        if not self._ptr:
            raise ComError(P.E_POINTER, "the object has been released")
        params = P.DISPPARAMS(None, None, 0, 0)
        result = P.VARIANT()
        excep = P.EXCEPINFO()
        argerr = _c.c_uint32(_NO_ARGUMENT)
        with _calls.Scope():
            hr = P.hr_call(self._ptr, *P.IDispatch_Invoke, P.DISPID_NEWENUM, _c.byref(P.IID_NULL),
                           P.LOCALE_USER_DEFAULT, P.DISPATCH_METHOD | P.DISPATCH_PROPERTYGET,
                           _c.byref(params), _c.byref(result), _c.byref(excep), _c.byref(argerr))
        for b in (excep.bstrSource, excep.bstrDescription, excep.bstrHelpFile):
            P.SysFreeString(b)
        enum = None
        try:
            if not hr & 0x80000000 and result.vt in (P.VT_UNKNOWN, P.VT_DISPATCH) and result.value.ptr:
                qhr, enum = P.query(result.value.ptr, P.IID_IEnumVARIANT)
                if qhr != P.S_OK:
                    enum = None
        finally:
            P.VariantClear(result)
        if not enum:
            raise TypeError("%s is not a collection" % self._name)
        return self._items(enum)

    @staticmethod
    def _items(enum):
        try:
            while True:
                item = P.VARIANT()
                fetched = _c.c_uint32()
                hr = P.hr_call(enum, *P.IEnumVARIANT_Next, 1, _c.byref(item), _c.byref(fetched))
                if hr & 0x80000000:
                    raise _errors.from_thread(hr)
                if fetched.value == 0:
                    return
                try:
                    value = _values.from_variant(item)
                finally:
                    P.VariantClear(item)
                yield value
        finally:
            P.release(enum)

    def __dir__(self):
        return sorted(set(super().__dir__()) | set(self._members.listed(self._ptr)))

    def _member_id(self, name):
        key = name.lower()
        member = self._ids.get(key)
        if member is None:
            if not self._ptr:
                raise ComError(P.E_POINTER, "the object has been released")
            _, names = _names_buffer([name])
            dispid = _c.c_int32(-1)
            hr = P.hr_call(self._ptr, *P.IDispatch_GetIDsOfNames, _c.byref(P.IID_NULL), names, 1,
                           P.LOCALE_USER_DEFAULT, _c.byref(dispid))
            if hr == P.DISP_E_UNKNOWNNAME:
                raise UnknownNameError(hr, "%s has no member %s" % (self._name, name))
            if hr != P.S_OK:
                raise ComError(hr, "cannot look up %s" % name)
            member = self._ids[key] = dispid.value
        return member

    def _named_ids(self, name, member, count, keywords):
        """The member ids of the parameters named by keywords."""
        if member:
            unknown = [k for k in keywords if member.param(k) is None]
            if unknown:
                raise TypeError("%s() got an unexpected keyword argument '%s' (its parameters: "
                                "%s)" % (name, unknown[0], ", ".join(p.name for p in member.params)))
        buffers, names = _names_buffer([name, *keywords])
        ids = (_c.c_int32 * (len(keywords) + 1))()
        hr = P.hr_call(self._ptr, *P.IDispatch_GetIDsOfNames, _c.byref(P.IID_NULL), names,
                       len(keywords) + 1, P.LOCALE_USER_DEFAULT, ids)
        if hr == P.DISP_E_UNKNOWNNAME:
            unknown = [k for k, i in zip(keywords, ids[1:]) if i == -1]
            raise TypeError("%s() got an unexpected keyword argument '%s'" %
                            (name, unknown[0] if unknown else keywords[0]))
        if hr != P.S_OK:
            raise _errors.failure(hr, "cannot look up the parameters of %s" % name)
        result = list(ids[1:])
        for keyword, position in zip(keywords, result):
            if 0 <= position < count:
                raise TypeError("%s() got multiple values for argument '%s'" % (name, keyword))
        return result

    def _invoke(self, memid, name, member, args, kwargs, flags=P.DISPATCH_METHOD):
        if not self._ptr:
            raise ComError(P.E_POINTER, "the object has been released")
        keywords = list(kwargs)
        if member:
            for i, value in enumerate(args):
                problem = member.check(i, value)
                if problem:
                    raise problem
            for k in keywords:
                p = member.param(k)
                if p is not None:
                    problem = member.check(p.position, kwargs[k])
                    if problem:
                        raise problem
        named = self._named_ids(name, member, len(args), keywords) if keywords else []
        values = [kwargs[k] for k in keywords] + list(reversed(args))  # named first, then last first
        count = len(values)
        owned = []
        rgvarg = (P.VARIANT * max(count, 1))()
        ids = (_c.c_int32 * max(len(named), 1))(*named)
        try:
            for i, value in enumerate(values):
                _values.to_variant(value, rgvarg[i], owned)
            params = P.DISPPARAMS(rgvarg if count else None, ids if named else None, count,
                                  len(named))
            result = P.VARIANT()
            excep = P.EXCEPINFO()
            argerr = _c.c_uint32(_NO_ARGUMENT)
            P.SetErrorInfo(0, None)
            scope = _calls.Scope(self._ptr)
            # The running call outlives the scope, whose end may still ask the
            # object to cancel: a release asked for meanwhile waits for both.
            running = self._running
            running.begin()
            try:
                with scope:
                    hr = P.hr_call(self._ptr, *P.IDispatch_Invoke, memid, _c.byref(P.IID_NULL),
                                   P.LOCALE_USER_DEFAULT, flags, _c.byref(params),
                                   _c.byref(result), _c.byref(excep), _c.byref(argerr))
            finally:
                running.end()
            try:
                if hr & 0x80000000:
                    if scope.interrupt is not None:
                        raise scope.interrupt
                    if hr == P.DISP_E_EXCEPTION:
                        raise self._shaped(_errors.from_excepinfo(hr, excep), name, member, args,
                                           kwargs)
                    where = self._refused(hr, member, argerr.value, count, keywords, named)
                    raise _errors.from_thread(hr, **where)
                return _values.from_variant(result)
            finally:
                P.VariantClear(result)
                for b in (excep.bstrSource, excep.bstrDescription, excep.bstrHelpFile):
                    if b:
                        P.SysFreeString(b)
        finally:
            for b in owned:
                P.wipe_bstr(b)

    @staticmethod
    def _shaped(error, name, member, args, kwargs):
        """A failed transfer's error with its kind and hint: the URL and the
        local path are found by their parameter names."""
        def value(param, default_position):
            for k, v in kwargs.items():
                if k.lower() == param.lower():
                    return v
            p = member.param(param) if member else None
            position = p.position if p is not None else default_position
            return args[position] if position < len(args) else None
        url, local = value("url", 0), value("localPathname", 1)
        return _errors.of_transfer(error, name, url if isinstance(url, str) else None,
                                   None if local is None else str(local))

    @staticmethod
    def _refused(hr, member, index, count, keywords, named):
        """The argument a failed call names (puArgErr: an index into the
        arguments as passed, the named ones first, the rest last first)."""
        if index == _NO_ARGUMENT or index >= count:
            # A required argument left out is not among those passed; the
            # type information knows which it is.
            if member and hr in (P.DISP_E_PARAMNOTOPTIONAL, P.DISP_E_BADPARAMCOUNT):
                absent = member.missing(set(range(count - len(named))) | set(named))
                if absent is not None:
                    return {"argument": absent.position + 1, "parameter": absent.name}
            return {}
        if index < len(named):
            return {"argument": named[index] + 1, "parameter": keywords[index]}
        position = count - 1 - index
        parameter = None
        if member and position < len(member.params):
            parameter = member.params[position].name
        return {"argument": position + 1, "parameter": parameter}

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


class _Running:
    """The calls under way on one wrapper. A listener may release the object
    from inside a call made on it (or leave a with block there): the
    wrapper's reference is then let go of once the last such call returns,
    never under the call's feet."""

    __slots__ = ("_lock", "_count", "_pending")

    def __init__(self):
        self._lock = threading.Lock()
        self._count = 0
        self._pending = None

    def begin(self):
        """A call starts; end() must follow, also when it fails."""
        with self._lock:
            self._count += 1

    def end(self):
        with self._lock:
            self._count -= 1
            ptr = self._pending if self._count == 0 else None
            if ptr:
                self._pending = None
        if ptr:
            P.release(ptr)

    def release(self, ptr):
        """Lets go of ptr now, or when the calls under way have returned."""
        with self._lock:
            if self._count:
                self._pending = ptr
                return
        with _calls.Scope():
            P.release(ptr)


def release(obj):
    """Disconnects the object's listeners and lets go of it."""
    try:
        for connection in list(getattr(obj, "_connections", [])):
            connection.disconnect()
    finally:
        ptr, obj._ptr = getattr(obj, "_ptr", None), None
        if ptr:
            running = getattr(obj, "_running", None)
            if running is None:
                with _calls.Scope():
                    P.release(ptr)
            else:
                running.release(ptr)


def connect(obj, handler, iid=None):
    """Connects handler (a callable, or an object with a method per event)
    to obj's default event interface, or to the interface iid names. An
    object that is not callable and has a method for none of the events is
    connected with a RuntimeWarning."""
    return _events.connect_handler(obj, handler, iid, stacklevel=2)


_values.adopt_dispatch = Dispatch._adopt
_values.dispatch_type = Dispatch
