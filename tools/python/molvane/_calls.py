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

A listener that fails is reported on stderr once per call, not once per
event."""

import _thread
import signal
import sys
import threading
import traceback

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
        s.held = KeyboardInterrupt()


class Scope:
    """with Scope(): a call into the platform."""

    __slots__ = ("_state", "_previous")

    def __enter__(self):
        s = self._state = _current()
        self._previous = None
        s.depth += 1
        if s.depth == 1:
            s.reported = set()
            if threading.current_thread() is threading.main_thread():
                try:
                    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                        self._previous = signal.signal(signal.SIGINT, _hold_interrupt)
                except (ValueError, OSError):
                    pass  # signals are not Python's to handle here
        return self

    def __exit__(self, exc_type, exc, tb):
        s = self._state
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
        s.depth -= 1
        held, s.held = s.held, None
        if held is not None:
            raise held
        return False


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
