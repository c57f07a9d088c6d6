"""One call run in a child forked from this process, while this process goes
on: the child inherits everything, so nothing is pickled on the way in, and
its value comes back through a pipe.

Only for a process that runs a single thread: a thread of its own could hold
a lock that the child would inherit locked.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
from typing import Any, Callable, Tuple

# The signals that stop a run (SIGHUP only where there is one).
STOP_SIGNALS = tuple(getattr(signal, n) for n in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, n))


class ForkedCallFailed(RuntimeError):
    """The child died, or its call raised, before it gave a value."""


def _child(send: Any, function: Callable[..., Any], args: Tuple[Any, ...]) -> None:
    # Ctrl-C reaches the whole process group: the parent alone decides, and
    # ends the child. The parent's own handlers (which clean up its outputs)
    # must not run here: SIGTERM and SIGHUP simply end the child.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in STOP_SIGNALS:
        if signum != signal.SIGINT:
            signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    try:
        send.send(function(*args))
    except BaseException:
        # The parent sees the pipe close without a value; no traceback here.
        os._exit(1)


class ForkedCall:
    """Runs ``function(*args)`` in a child forked from this process; the
    value (which must pickle) is had from :meth:`result`. As a context
    manager, leaving the block ends the child if it still runs."""

    def __init__(self, function: Callable[..., Any], *args: Any) -> None:
        context = multiprocessing.get_context("fork")
        self._receive, send = context.Pipe(duplex=False)
        self._process = context.Process(target=_child, args=(send, function, args), daemon=True)
        # Blocked across the fork: a stop signal that came in between would
        # run this process's handlers in the child, which unblocks them once
        # its own are in place. Here one that came meanwhile is handled as
        # they are unblocked, and the child is ended with the call.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, ())  # the mask as it is
        try:
            try:
                signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
                self._process.start()
            finally:
                try:
                    signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
                finally:
                    send.close()  # the child's end: the pipe closes when the child ends
        except BaseException:
            self.close()
            raise

    def result(self) -> Any:
        """Waits for the call's value; ForkedCallFailed when the child gave none."""
        try:
            value = self._receive.recv()
        except Exception:  # closed without a value, or one that does not unpickle
            self.close()
            raise ForkedCallFailed("the forked call gave no value") from None
        self._receive.close()
        self._process.join()  # it exits once the value is sent
        return value

    def close(self) -> None:
        """Ends the child if it still runs, and waits for it."""
        self._receive.close()
        if self._process.pid is None:  # never started
            return
        if self._process.is_alive():
            self._process.terminate()
        self._process.join()

    def __enter__(self) -> "ForkedCall":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


__all__ = ["ForkedCall", "ForkedCallFailed", "STOP_SIGNALS"]
