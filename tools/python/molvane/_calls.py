"""What happens around a call into the platform that may call back into
Python (a method call, connecting or disconnecting a listener, letting go
of an object).

Ctrl-C: Python raises KeyboardInterrupt at the next point where Python code
runs, and during a call that is inside a listener, whose exceptions the C
caller cannot take; one raised as a listener is entered would even be lost.
So while a call runs on the main thread, SIGINT (when Python's own handler
has it) is only noted, and KeyboardInterrupt is raised once the call has
returned. One that a listener raises itself, or SystemExit, is held the same
way.

A method call of an object that can end its calls (ITransferControl) is
also ended at once: the signal's wake-up byte reaches a thread of this
module, which cancels the object's calls while the main thread is still in
the platform. The call then fails, and KeyboardInterrupt is raised in place
of its failure; a call that had already done its work returns its result,
and that Ctrl-C is dropped.

A listener that fails is reported on stderr once per call, not once per
event."""

import _thread
import ctypes as _c
import os
import select
import signal
import sys
import threading
import traceback

from . import _platform as P

try:
    # The handler itself, without signal's translation into its enums: a
    # call sets and restores it each time.
    import _signal as _handlers
except ImportError:  # another Python than CPython
    _handlers = signal
_SIGINT = int(signal.SIGINT)

_state = threading.local()


def _current():
    s = _state.__dict__
    if not s:
        _state.depth = 0
        _state.held = None
        _state.reported = set()
    return _state


def _hold_interrupt(signum, frame):
    s = _current()
    if s.held is None:
        s.held = _Interrupt()


class _Interrupt(KeyboardInterrupt):
    """A KeyboardInterrupt that Ctrl-C raised (not a listener)."""


# ---- ending a call on Ctrl-C ----

_IID_ITransferControl = P.GUID()
P.CLSIDFromString(P.wide("{A889FE2A-0CC4-4AAC-9D2B-078A75C58C46}"),
                  _c.byref(_IID_ITransferControl))
_ITransferControl_Cancel = 3


def _cancel(ptr, really=True):
    """Cancels the calls running on the object at ptr (with really=False,
    only asks whether it could); False when it has no way to end them."""
    hr, control = P.query(ptr, _IID_ITransferControl)
    if hr != P.S_OK or not control:
        return False
    try:
        if really:
            P.hr_call(control, _ITransferControl_Cancel, ())
    finally:
        P.release(control)
    return True


class _Watcher:
    """The main thread's call in the platform, and the thread that ends it
    when the signal's wake-up byte comes (one per process, started with the
    first such call)."""

    lock = threading.Lock()
    target = None        # the object whose call runs on the main thread
    caller = None        # that thread's id
    cancelled = False    # that call was cancelled
    forward = -1         # the wake-up descriptor set before ours
    started = False      # in this process: a child of a fork starts its own
    read_end = write_end = -1

    @classmethod
    def start(cls):
        if cls.started:
            return True
        try:
            read_end, write_end = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
            # Started without waiting until it runs (which threading's
            # start does, a few hundred microseconds on a busy machine, in
            # the first call): a byte that comes before it reads the pipe
            # waits there for it.
            _thread.start_new_thread(cls.run, (read_end,))
        except (OSError, RuntimeError):
            return False
        cls.read_end, cls.write_end, cls.started = read_end, write_end, True
        return True

    @classmethod
    def take(cls):
        """The bytes that have come (with the lock held), handed on to the
        descriptor set before ours."""
        data = b""
        while cls.read_end >= 0:
            try:
                more = os.read(cls.read_end, 64)
            except (BlockingIOError, InterruptedError):
                break
            if not more:
                break
            data += more
        if data and cls.forward >= 0:
            try:
                os.write(cls.forward, data)
            except OSError:
                pass
        return data

    @classmethod
    def run(cls, read_end):
        # The bytes are read under the lock, so that the ones that came
        # during a call are that call's: what is left when it ends, its
        # leave takes.
        while True:
            try:
                select.select([read_end], [], [])
            except InterruptedError:
                continue
            except (OSError, ValueError):
                return
            with cls.lock:
                data = cls.take()
                if signal.SIGINT in data and cls.target is not None and not cls.cancelled:
                    cls.cancelled = _cancel(cls.target)

    @classmethod
    def enter(cls, target):
        """Watches the main thread's call on target; False when it cannot."""
        if not cls.start():
            return False
        with cls.lock:
            try:
                cls.forward = signal.set_wakeup_fd(cls.write_end, warn_on_full_buffer=False)
            except (ValueError, OSError):
                return False
            # Held for the watch: a listener may let go of the object meanwhile.
            P.addref(target)
            cls.target, cls.cancelled, cls.caller = target, False, threading.get_ident()
        return True

    @classmethod
    def leave(cls):
        """Ends the watch; whether the call was cancelled."""
        with cls.lock:
            cls.take()
            cancelled, target = cls.cancelled, cls.target
            cls.target, cls.cancelled = None, False
            forward, cls.forward = cls.forward, -1
            try:
                signal.set_wakeup_fd(forward)
            except (ValueError, OSError):
                signal.set_wakeup_fd(-1)  # the caller's descriptor was closed meanwhile
        P.release(target)  # outside the lock: its end may call back into Python
        return cancelled


    @classmethod
    def after_fork_in_child(cls):
        """A child of a fork has no such thread, and the pipe it inherited
        is its parent's: the child's own Ctrl-C must not end the parent's
        call. It starts its own watch at its first call."""
        cls.lock = threading.Lock()  # the parent's thread may have held it
        if cls.started:
            for fd in (cls.read_end, cls.write_end):
                try:
                    os.close(fd)
                except OSError:
                    pass
        cls.started, cls.read_end, cls.write_end = False, -1, -1
        if cls.target is None:
            return
        try:
            signal.set_wakeup_fd(cls.forward)
        except (ValueError, OSError):
            signal.set_wakeup_fd(-1)
        if cls.caller != threading.get_ident():
            # The watched call's thread did not come along: its scope never
            # ends here to give Ctrl-C back.
            cls.target, cls.forward = None, -1
            _handlers.signal(_SIGINT, signal.default_int_handler)


os.register_at_fork(after_in_child=_Watcher.after_fork_in_child)


class Scope:
    """with Scope(): a call into the platform; Scope(ptr) for a method call
    of the object at ptr, which Ctrl-C ends where the object can. After a
    method call, `interrupt` holds the KeyboardInterrupt that the caller
    raises if the call failed (None: nothing to raise)."""

    __slots__ = ("_state", "_previous", "_target", "_watched", "interrupt")

    def __init__(self, target=None):
        self._target = target
        self.interrupt = None

    def __enter__(self):
        s = self._state = _current()
        self._previous = None
        self._watched = False
        s.depth += 1
        if s.depth == 1:
            s.reported = set()
            if threading.current_thread() is threading.main_thread():
                try:
                    if _handlers.getsignal(_SIGINT) is signal.default_int_handler:
                        self._previous = _handlers.signal(_SIGINT, _hold_interrupt)
                        if self._target:
                            self._watched = _Watcher.enter(self._target)
                except (ValueError, OSError):
                    pass  # signals are not Python's to handle here
        return self

    def __exit__(self, exc_type, exc, tb):
        s = self._state
        cancelled = _Watcher.leave() if self._watched else False
        if self._previous is not None:
            _handlers.signal(_SIGINT, self._previous)
        s.depth -= 1
        held, s.held = s.held, None
        if held is None:
            return False
        # Ctrl-C during a call that could be ended: it was, unless the call
        # had done its work first. Its outcome decides.
        if isinstance(held, _Interrupt) and (
                cancelled or (self._watched and _cancel(self._target, really=False))):
            self.interrupt = KeyboardInterrupt()
            return False
        raise KeyboardInterrupt() if isinstance(held, _Interrupt) else held


def listener_failed(listener, exc, event):
    """listener raised exc while it took event (its name, or None)."""
    s = _current()
    if not isinstance(exc, Exception):
        # KeyboardInterrupt, SystemExit: for the caller.
        if s.depth > 0:
            if s.held is None:
                s.held = exc
        elif isinstance(exc, KeyboardInterrupt):
            _thread.interrupt_main()  # no call of this thread to give it to
        return
    if s.depth > 0:
        if id(listener) in s.reported:
            return
        s.reported.add(id(listener))
    print("molvane: a listener failed on %s (shown once per call):" % (event or "an event"),
          file=sys.stderr)
    traceback.print_exception(type(exc), exc, exc.__traceback__, file=sys.stderr)
