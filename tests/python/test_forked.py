"""A call run in a forked child: its value comes back, and a child that
fails, dies or outlives its block never leaves the caller waiting or a
process behind."""

import multiprocessing
import os
import signal
import time

import pytest

from sdfkit.forked import ForkedCall, ForkedCallFailed


def _value(n):
    return {"pid": os.getpid(), "squares": [i * i for i in range(n)]}


def _raises():
    raise ValueError("not this one")


def _dies():
    os.kill(os.getpid(), signal.SIGKILL)


def _unpicklable():
    return lambda: None


def _sleeps():
    time.sleep(60)


def test_the_value_comes_back_from_another_process():
    with ForkedCall(_value, 100_000) as call:  # more than a pipe holds at once
        got = call.result()
    assert got["pid"] != os.getpid()
    assert got["squares"] == [i * i for i in range(100_000)]


@pytest.mark.parametrize("function", [_raises, _dies, _unpicklable])
def test_a_child_that_gives_no_value_fails_the_call(function, capfd):
    with ForkedCall(function) as call:
        with pytest.raises(ForkedCallFailed):
            call.result()
    assert "Traceback" not in capfd.readouterr().err


def _gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def test_leaving_the_block_ends_a_child_still_at_work():
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        with ForkedCall(_sleeps) as call:
            pid = call._process.pid
            raise KeyboardInterrupt
    assert time.monotonic() - start < 30
    assert _gone(pid)  # ended and waited for, not left a zombie


def test_the_child_runs_none_of_this_process_s_signal_handlers(tmp_path):
    # This process's handlers clean up its own outputs; in the child they
    # must not run: Ctrl-C is left to this process, SIGTERM ends the child.
    marker = tmp_path / "handled"

    def handler(signum, frame):
        marker.write_text(str(os.getpid()))

    old = {s: signal.signal(s, handler) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        with ForkedCall(_sleeps) as call:
            pid = call._process.pid
            # (One sent before its handlers are in place waits for them: the
            # child starts with the stop signals blocked.)
            os.kill(pid, signal.SIGINT)
            time.sleep(0.2)
            assert not _gone(pid)  # ignored
            os.kill(pid, signal.SIGTERM)
            with pytest.raises(ForkedCallFailed):
                call.result()
    finally:
        for s, h in old.items():
            signal.signal(s, h)
    assert not marker.exists()


def test_a_stop_signal_while_the_child_is_forked_ends_it(monkeypatch):
    # A stop signal that came while the signals were blocked runs its
    # handler as they are unblocked, right after the fork: the exception
    # leaves before any block holds the call, so the child must go with it.
    # (Raised here by the unblocking itself: a real signal's handler may run
    # inside whatever the interpreter does next, even a finalizer that
    # swallows it.)
    started = []
    real_start, real_mask = multiprocessing.context.ForkProcess.start, signal.pthread_sigmask

    def start(self):
        real_start(self)
        started.append(self.pid)

    def mask(how, signals):
        previous = real_mask(how, signals)
        if how == signal.SIG_SETMASK and started:
            raise KeyboardInterrupt
        return previous

    monkeypatch.setattr(multiprocessing.context.ForkProcess, "start", start)
    monkeypatch.setattr(signal, "pthread_sigmask", mask)
    with pytest.raises(KeyboardInterrupt):
        ForkedCall(_sleeps)
    assert len(started) == 1 and _gone(started[0])


def test_a_fork_that_fails_is_its_error_and_leaves_the_signals_as_they_were(monkeypatch):
    def no_fork():
        raise BlockingIOError(11, "Resource temporarily unavailable")

    before = signal.pthread_sigmask(signal.SIG_BLOCK, ())
    monkeypatch.setattr(os, "fork", no_fork)
    with pytest.raises(BlockingIOError):
        ForkedCall(_value, 1)
    assert signal.pthread_sigmask(signal.SIG_BLOCK, ()) == before
