"""Finding and loading libkorvex.so.

The library is searched for, in this order:

1. the file named by the environment variable ``KORVEX_LIBRARY`` (when it is
   set, it is the only candidate: a wrong path is an error, not a reason to
   pick up some other copy);
2. ``libkorvex.so`` in this package's own folder;
3. the build tree, ``build/release/src/libkorvex.so`` above the package;
4. the system's library path (``ctypes.util.find_library``, then the bare
   soname so that ``LD_LIBRARY_PATH`` and the loader cache are honoured).
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import pathlib
import threading

__all__ = ["KorvexLibraryError", "load_library", "library_path", "library"]

ENV_VAR = "KORVEX_LIBRARY"
_SONAME = "libkorvex.so"

_lock = threading.Lock()
_loaded: tuple[ctypes.CDLL, str] | None = None


class KorvexLibraryError(OSError):
    """libkorvex.so could not be found or lacks a routine."""


def _candidates() -> list[tuple[str, str]]:
    """(description, path or name) pairs, in search order."""
    env = os.environ.get(ENV_VAR)
    if env:
        return [(f"${ENV_VAR}", env)]
    here = pathlib.Path(__file__).resolve().parent
    found: list[tuple[str, str]] = [("package folder", str(here / _SONAME))]
    # bindings/python/korvex -> repository root is three levels up.
    for root in (here.parents[2], pathlib.Path.cwd()):
        found.append(("build tree", str(root / "build" / "release" / "src" / _SONAME)))
    system = ctypes.util.find_library("korvex")
    if system:
        found.append(("system library path", system))
    found.append(("system library path", _SONAME))
    return found


def load_library(path: str | os.PathLike | None = None) -> ctypes.CDLL:
    """Loads libkorvex (from ``path`` when given) and returns the handle.

    The first successful load is kept for the process; ``library_path()``
    tells which file it was.  Raises KorvexLibraryError listing every place
    that was tried and why it failed.
    """
    global _loaded
    with _lock:
        if path is None and _loaded is not None:
            return _loaded[0]
        tried = [("argument", os.fspath(path))] if path is not None else _candidates()
        failures = []
        for where, candidate in tried:
            is_file = os.sep in candidate
            if is_file and not os.path.exists(candidate):
                failures.append(f"  {where}: {candidate}: no such file")
                continue
            try:
                handle = ctypes.CDLL(candidate)
            except OSError as exc:
                failures.append(f"  {where}: {candidate}: {exc}")
                continue
            if not hasattr(handle, "econt_"):
                failures.append(f"  {where}: {candidate}: loads, but exports no econt_")
                continue
            resolved = _resolve(handle, candidate)
            _loaded = (handle, resolved)
            return handle
        raise KorvexLibraryError(
            "korvex: could not load libkorvex.so; set KORVEX_LIBRARY to its path. Tried:\n"
            + "\n".join(failures))


def _resolve(handle: ctypes.CDLL, candidate: str) -> str:
    """The file the dynamic loader actually mapped for ``candidate``."""
    if os.sep in candidate:
        return str(pathlib.Path(candidate).resolve())
    # A bare name was resolved by the loader: find the mapping in /proc.
    try:
        with open("/proc/self/maps", encoding="utf-8") as maps:
            for line in maps:
                if "libkorvex.so" in line:
                    return line.split(maxsplit=5)[-1].strip()
    except OSError:
        pass
    return candidate


def library() -> ctypes.CDLL:
    """The loaded library, loading it on first use."""
    return load_library()


def library_path() -> str:
    """Path of the loaded libkorvex.so (loading it if necessary)."""
    load_library()
    assert _loaded is not None
    return _loaded[1]
