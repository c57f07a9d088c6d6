"""Output files that are either complete or absent.

Each file is written under a temporary name in its target directory and
renamed into place only when complete, so an interrupted or failed run never
leaves a file that looks whole. The temporary name is unpredictable and
created exclusively (``O_EXCL``), so nobody can plant a file or link there in
advance. The final name is never opened: an existing symlink at the target is
replaced as a link (with ``force``) or refused, never followed. SIGTERM and
SIGHUP are turned into an exception (see ``cleanup_on_signals``) so the same
clean-up that runs for Ctrl-C and for errors removes the temporary files.
"""

from __future__ import annotations

import errno
import os
import signal
import tempfile
from contextlib import contextmanager
from typing import IO, Iterator, Optional, Set, Tuple

from . import values as V

# A scratch file kept beside a SQLite database while it is built (its name
# and this), holding one table's rows on their way in.
SCRATCH_SUFFIX = "-rows"
# Files SQLite, and the conversion, may create beside a database while writing it.
SIDECARS = ("-journal", "-wal", "-shm", SCRATCH_SUFFIX)


class OutputExists(Exception):
    """The target exists and replacing it was not asked for."""

    def __init__(self, path: str) -> None:
        super().__init__(f"{path} exists; use --force to overwrite")
        self.path = path


class OutputIsInput(OutputExists):
    """The target is a file this process reads from, under this name or
    another (a hard link, a link followed to it): writing there would
    destroy the input, so it is refused even with ``force``."""

    def __init__(self, path: str) -> None:
        Exception.__init__(self, f"{path} is an input file: it is never replaced")
        self.path = path


# The files this process reads (device and inode): no output replaces one.
_inputs: Set[Tuple[int, int]] = set()


def protect(path: str) -> None:
    """Marks the file at ``path`` (a link followed) as an input of this
    process: ``output_path`` refuses to replace it from now on."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return  # nothing there to protect: opening it fails on its own
    _inputs.add((st.st_dev, st.st_ino))


def refuse_input(path: str) -> None:
    """Raises OutputIsInput when the file at ``path`` is an input (see
    ``protect``). A link there is not followed: replacing the link itself
    leaves the file it points to alone."""
    try:
        st = os.lstat(path)
    except (OSError, ValueError):
        return
    if (st.st_dev, st.st_ino) in _inputs:
        raise OutputIsInput(path)


class Terminated(BaseException):
    """The process was asked to stop (SIGTERM, SIGHUP). Like KeyboardInterrupt,
    it is not an Exception, so ordinary error handling lets it pass."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _raise_terminated(signum: int, frame: object) -> None:
    raise Terminated(signum)


@contextmanager
def cleanup_on_signals() -> Iterator[None]:
    """Within the block, SIGTERM and SIGHUP raise ``Terminated`` (in the main
    thread; elsewhere nothing changes). The handlers before are put back
    after; signals that were ignored (``nohup``) stay ignored."""
    previous = {}
    try:
        for signum in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(signum) != signal.SIG_IGN:
                previous[signum] = signal.signal(signum, _raise_terminated)
    except ValueError:  # not the main thread
        pass
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler if handler is not None else signal.SIG_DFL)


def exists(path: str) -> bool:
    """Whether anything is at ``path``, a dangling symlink included."""
    return os.path.lexists(path)


def remove_file(path: str) -> None:
    """Removes the file at ``path`` when there is one."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def remove_temporary(path: str) -> None:
    for name in (path,) + tuple(path + s for s in SIDECARS):
        remove_file(name)


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _publish(temporary: str, path: str, force: bool) -> None:
    refuse_input(path)  # checked again: the target may have changed meanwhile
    if force:
        os.replace(temporary, path)  # replaces a link at `path` itself
        return
    # A hard link fails when anything, a dangling link included, appeared at
    # the target meanwhile; the rename would silently replace it.
    try:
        os.link(temporary, path, follow_symlinks=False)
    except FileExistsError:
        raise OutputExists(path) from None
    except OSError as exc:
        if exc.errno not in (errno.EPERM, errno.ENOTSUP, errno.EXDEV, errno.EMLINK):
            raise
        if exists(path):  # no hard links on this file system
            raise OutputExists(path) from None
        os.replace(temporary, path)
        return
    os.unlink(temporary)


@contextmanager
def output_path(path: str, *, force: bool = False) -> Iterator[str]:
    """A new, empty temporary file beside ``path`` to write; moved to
    ``path`` when the block ends without an error, removed otherwise.

    An OSError while writing (no space left on device, ...) names ``path``.
    An input of this process (see ``protect``) is never replaced.
    """
    refuse_input(path)
    if not force and exists(path):
        raise OutputExists(path)
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".tmp", dir=directory)
    try:
        # mkstemp makes the file private; the result gets what any new file would.
        os.fchmod(fd, 0o666 & ~_umask())
    finally:
        os.close(fd)
    try:
        yield temporary
        _publish(temporary, path, force)
    except OSError as exc:
        remove_temporary(temporary)
        if exc.filename is None or exc.filename == temporary:
            raise OSError(exc.errno, exc.strerror, path) from None
        raise
    except BaseException:
        remove_temporary(temporary)
        raise


@contextmanager
def output_file(path: str, *, force: bool = False, encoding: Optional[str] = "utf-8") -> Iterator[IO[str]]:
    """``output_path`` opened for text, UTF-8, newlines written as given."""
    with output_path(path, force=force) as temporary:
        with open(temporary, "w", encoding=encoding, newline="", errors=V.TEXT_ERRORS) as out:
            yield out


__all__ = ["SCRATCH_SUFFIX", "SIDECARS", "OutputExists", "OutputIsInput", "Terminated", "cleanup_on_signals", "exists",
           "protect", "refuse_input", "remove_file", "remove_temporary", "output_path", "output_file"]
