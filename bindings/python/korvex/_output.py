"""The library's own output while the engine runs.

libkorvex writes diagnostic lines on two channels: standard output (file
descriptor 1, through C stdio) and, for the logistic family's E-step, a file
"fort.30" that the library opens in the working directory with its first
line and keeps open for the life of the process.  Python's own
``sys.stdout`` never sees either, so both are steered at the level of file
descriptors around each engine call:

* standard output is pointed at an anonymous temporary file for the length of
  the call; its lines are read back, counted per kind and given to the
  caller, who turns them into warnings;
* the file channel is taken over once per process.  Its first line is
  written, with the interpreter lock held, while the working directory is a
  private temporary folder, so the library opens its file there; that file
  descriptor is then found in /proc/self/fd and, around each call, pointed
  with dup2 at the caller's file (or at /dev/null), and parked on /dev/null
  in between.  Changing the working directory per call could not do this:
  the channel stays open on the file it opened first, and the working
  directory belongs to every thread of the process.

Both steps redirect process-wide descriptors, so calls are serialised by one
lock; any other thread writing to file descriptor 1 during a call has its
output collected with the library's.
"""
from __future__ import annotations

import collections
import ctypes
import os
import re
import sys
import tempfile
import threading

from ._library import library_path, load_library

__all__ = ["LibraryLines", "capture", "channel_descriptor", "kind_of", "lines_discarded"]

LINES_FILE = "fort.30"

_lock = threading.RLock()
_channel_fd: int | None = None
_channel_state = "untouched"     # "untouched", "owned" or "foreign"
_libc = ctypes.CDLL(None)


class LibraryLines:
    """Lines the library wrote to standard output during one call."""

    def __init__(self, text: str):
        self.lines = [line for line in text.splitlines() if line.strip()]

    def __len__(self):
        return len(self.lines)

    def kinds(self) -> list[tuple[str, int, str, str]]:
        """(kind, count, first, last) per kind of line, in order of first
        occurrence: the kind is the line with its numbers written N."""
        kinds: dict[str, list[str]] = collections.OrderedDict()
        for line in self.lines:
            kinds.setdefault(kind_of(line), []).append(" ".join(line.split()))
        return [(kind, len(lines), lines[0], lines[-1]) for kind, lines in kinds.items()]

    def summary(self) -> list[str]:
        """One sentence per kind of line, with how often it came and its
        first and last occurrence."""
        found = []
        for kind, count, first, last in self.kinds():
            times = "once" if count == 1 else f"{count} times"
            where = first if count == 1 else f"first: {first!r}, last: {last!r}"
            found.append(f"libkorvex wrote {kind!r} {times} ({where})")
        return found


_NUMBER = re.compile(r"[-+]?(\d+\.?\d*|\.\d+)([eEdD][-+]?\d+)?")


def kind_of(text: str) -> str:
    """TEXT with every number written N and its spaces folded: the same for
    every line (or message) of one kind."""
    return " ".join(_NUMBER.sub("N", text).split())


def _flush_all() -> None:
    try:
        sys.stdout.flush()
    except (AttributeError, ValueError, OSError):
        pass
    _libc.fflush(None)


def _prime_channel() -> None:
    """Makes the library open its file channel in a private folder and finds
    the descriptor it holds."""
    global _channel_fd, _channel_state
    before = _fds()
    folder = tempfile.mkdtemp(prefix="korvex-lines-")
    target = os.path.join(folder, LINES_FILE)
    # PyDLL keeps the interpreter lock during the call, so no other Python
    # thread runs while the working directory is the private folder.  One
    # individual and no experts: the E-step writes its one line and nothing
    # else (no array is read).
    routine = ctypes.PyDLL(library_path()).elogreg_
    routine.restype = None
    one, zero, scratch = ctypes.c_int32(1), ctypes.c_int32(0), ctypes.c_double(0.0)
    here = os.getcwd()
    os.chdir(folder)
    try:
        routine(*[ctypes.byref(a) for a in (one, zero, zero, zero)],
                *[ctypes.byref(scratch)] * 10)
    finally:
        os.chdir(here)
    found = [fd for fd in _fds() - before if _target(fd) == target]
    if found:
        _channel_fd, _channel_state = found[0], "owned"
    else:
        # The process had opened the channel before: take it only when there
        # is no doubt which descriptor it is.
        open_files = [fd for fd in _fds() if os.path.basename(_target(fd)) == LINES_FILE]
        if len(open_files) == 1:
            _channel_fd, _channel_state = open_files[0], "owned"
        else:
            _channel_state = "foreign"
    try:
        os.unlink(target)
    except FileNotFoundError:
        pass
    os.rmdir(folder)
    if _channel_fd is not None:
        _point_channel(os.devnull, append=False)


def _fds() -> set[int]:
    try:
        return {int(name) for name in os.listdir("/proc/self/fd")}
    except OSError:
        return set()


def _target(fd: int) -> str:
    try:
        return os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        return ""


def _point_channel(path: str, *, append: bool) -> None:
    flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC | (os.O_APPEND if append else os.O_TRUNC)
    fd = os.open(path, flags, 0o666)
    try:
        os.dup2(fd, _channel_fd, inheritable=False)
    finally:
        os.close(fd)


def channel_descriptor() -> int | None:
    """The library's file-channel descriptor once taken over, else None."""
    return _channel_fd


class lines_discarded:
    """Context manager around library calls whose file-channel lines nobody
    keeps (korvex.distributed's logistic E-steps on the workers): the first
    time in the process the channel is opened in a private temporary folder,
    removed at once, and parked on /dev/null, so that no "fort.30" is made in
    the working directory.  One such block, or capture, at a time in the
    process; standard output is left alone."""

    def __enter__(self):
        _lock.acquire()
        try:
            if _channel_state == "untouched":
                load_library()
                _prime_channel()
        except BaseException:
            _lock.release()
            raise
        return self

    def __exit__(self, *exc):
        _lock.release()
        return False


class capture:
    """Context manager around one engine call: standard output collected
    into ``self.lines`` (a LibraryLines), the file channel's lines written
    to ``lines_dir``/fort.30 (replaced) or discarded when ``lines_dir`` is
    None.  ``file_channel=False`` leaves the file channel alone (families
    that never write it)."""

    def __init__(self, lines_dir=None, *, file_channel: bool = True):
        self.lines_dir = None if lines_dir is None else os.fspath(lines_dir)
        self.file_channel = file_channel
        self.lines = LibraryLines("")
        self.lines_file: str | None = None

    def __enter__(self):
        _lock.acquire()
        try:
            load_library()
            if self.file_channel:
                self._enter_channel()
            _flush_all()
            self._saved = os.dup(1)
            self._sink = tempfile.TemporaryFile()
            os.dup2(self._sink.fileno(), 1)
        except BaseException:
            _lock.release()
            raise
        return self

    def _enter_channel(self):
        if _channel_state == "untouched":
            _prime_channel()
        if _channel_fd is None:
            return
        if self.lines_dir is None:
            _point_channel(os.devnull, append=False)
        else:
            if not os.path.isdir(self.lines_dir):
                raise NotADirectoryError(f"lines_dir: {self.lines_dir!r} is not a folder")
            self.lines_file = os.path.join(os.path.abspath(self.lines_dir), LINES_FILE)
            _point_channel(self.lines_file, append=False)

    def __exit__(self, *exc):
        try:
            _flush_all()
            os.dup2(self._saved, 1)
            os.close(self._saved)
            self._sink.seek(0)
            self.lines = LibraryLines(self._sink.read().decode("utf-8", errors="replace"))
            self._sink.close()
            if self.file_channel and _channel_fd is not None:
                _point_channel(os.devnull, append=False)
        finally:
            _lock.release()
        return False
