"""Finding and loading the two shared libraries: libkorvex.so (the 34
routines) and libkorvex-fit.so (the estimation engine, a caller of the first).

libkorvex.so is searched for, in this order:

1. the file named by the environment variable ``KORVEX_LIBRARY`` (when it is
   set, it is the only candidate: a wrong path is an error, not a reason to
   pick up some other copy);
2. ``libkorvex.so`` in this package's own folder (where ``pip install``
   puts it), or, for an editable install (``pip install -e``), in the
   folder of the package ``korvex_libs`` that install puts beside it;
3. the build tree, ``build/release/src/libkorvex.so`` above the package or
   the working directory;
4. the system's library path (``ctypes.util.find_library``, then the bare
   soname so that ``LD_LIBRARY_PATH`` and the loader cache are honoured).

libkorvex-fit.so is searched for in the same way with ``KORVEX_FIT_LIBRARY``;
when only ``KORVEX_LIBRARY`` is set, beside that file (and in its
``engine`` subfolder, the build tree's layout) before anywhere else.

libkorvex.so is always loaded first.  The engine names it by soname, and the
dynamic loader gives a soname that is already loaded to every later request,
so both libraries share one copy of the routines (and of their output
channels) whichever folder each was found in.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import importlib.util
import os
import pathlib
import threading

__all__ = ["KorvexLibraryError", "load_library", "library_path", "library",
           "load_engine", "engine_path", "engine"]

ENV_VAR = "KORVEX_LIBRARY"
ENGINE_ENV_VAR = "KORVEX_FIT_LIBRARY"
EDITABLE_LIBRARIES = "korvex_libs"
_SONAME = "libkorvex.so"
_ENGINE_SONAME = "libkorvex-fit.so"

_lock = threading.RLock()
_loaded: dict[str, tuple[ctypes.CDLL, str]] = {}


class KorvexLibraryError(OSError):
    """libkorvex.so or libkorvex-fit.so could not be found or lacks a routine."""


def _package_folder() -> pathlib.Path:
    return pathlib.Path(__file__).resolve().parent


def _installed_folders() -> list[pathlib.Path]:
    """The package's folder, then an editable install's library folder."""
    found = [_package_folder()]
    libraries = importlib.util.find_spec(EDITABLE_LIBRARIES)
    if libraries is not None and libraries.submodule_search_locations:
        found += [pathlib.Path(p) for p in libraries.submodule_search_locations]
    return found


def _build_trees() -> list[pathlib.Path]:
    # bindings/python/korvex -> the repository root is three levels up.
    roots = [_package_folder().parents[2], pathlib.Path.cwd()]
    return [root / "build" / "release" / "src" for root in roots]


def _library_candidates() -> list[tuple[str, str]]:
    """(description, path or name) pairs, in search order."""
    env = os.environ.get(ENV_VAR)
    if env:
        return [(f"${ENV_VAR}", env)]
    found = [("package folder", str(folder / _SONAME)) for folder in _installed_folders()]
    found += [("build tree", str(tree / _SONAME)) for tree in _build_trees()]
    system = ctypes.util.find_library("korvex")
    if system:
        found.append(("system library path", system))
    found.append(("system library path", _SONAME))
    return found


def _engine_candidates() -> list[tuple[str, str]]:
    env = os.environ.get(ENGINE_ENV_VAR)
    if env:
        return [(f"${ENGINE_ENV_VAR}", env)]
    found = []
    beside = os.environ.get(ENV_VAR)
    if beside:
        folder = pathlib.Path(beside).resolve().parent
        found += [(f"beside ${ENV_VAR}", str(folder / _ENGINE_SONAME)),
                  (f"beside ${ENV_VAR}", str(folder / "engine" / _ENGINE_SONAME))]
    found += [("package folder", str(folder / _ENGINE_SONAME)) for folder in _installed_folders()]
    for tree in _build_trees():
        found += [("build tree", str(tree / "engine" / _ENGINE_SONAME)),
                  ("build tree", str(tree / _ENGINE_SONAME))]
    system = ctypes.util.find_library("korvex-fit")
    if system:
        found.append(("system library path", system))
    found.append(("system library path", _ENGINE_SONAME))
    return found


def _load(kind: str, path, candidates, marker: str) -> ctypes.CDLL:
    with _lock:
        if path is None and kind in _loaded:
            return _loaded[kind][0]
        tried = [("argument", os.fspath(path))] if path is not None else candidates()
        failures = []
        for where, candidate in tried:
            if os.sep in candidate and not os.path.exists(candidate):
                failures.append(f"  {where}: {candidate}: no such file")
                continue
            try:
                handle = ctypes.CDLL(candidate)
            except OSError as exc:
                failures.append(f"  {where}: {candidate}: {exc}")
                continue
            if not hasattr(handle, marker):
                failures.append(f"  {where}: {candidate}: loads, but exports no {marker}")
                continue
            _loaded[kind] = (handle, _resolve(candidate, kind))
            return handle
        variable = ENV_VAR if kind == _SONAME else ENGINE_ENV_VAR
        raise KorvexLibraryError(
            f"korvex: could not load {kind}; set {variable} to its path. Tried:\n"
            + "\n".join(failures))


def _resolve(candidate: str, kind: str) -> str:
    """The file the dynamic loader actually mapped for ``candidate``."""
    if os.sep in candidate:
        return str(pathlib.Path(candidate).resolve())
    # A bare name was resolved by the loader: find the mapping in /proc.
    try:
        with open("/proc/self/maps", encoding="utf-8") as maps:
            for line in maps:
                name = line.split(maxsplit=5)[-1].strip()
                if os.path.basename(name).startswith(kind):
                    return name
    except OSError:
        pass
    return candidate


def load_library(path: str | os.PathLike | None = None) -> ctypes.CDLL:
    """Loads libkorvex (from ``path`` when given) and returns the handle.

    The first successful load is kept for the process; ``library_path()``
    tells which file it was.  Raises KorvexLibraryError listing every place
    that was tried and why it failed.
    """
    return _load(_SONAME, path, _library_candidates, "econt_")


def load_engine(path: str | os.PathLike | None = None) -> ctypes.CDLL:
    """Loads the engine libkorvex-fit (libkorvex first); see load_library."""
    with _lock:
        load_library()
        return _load(_ENGINE_SONAME, path, _engine_candidates, "korvex_estimate")


def library() -> ctypes.CDLL:
    """The loaded library, loading it on first use."""
    return load_library()


def engine() -> ctypes.CDLL:
    """The loaded engine, loading it (and the library) on first use."""
    return load_engine()


def library_path() -> str:
    """Path of the loaded libkorvex.so (loading it if necessary)."""
    load_library()
    return _loaded[_SONAME][1]


def engine_path() -> str:
    """Path of the loaded libkorvex-fit.so (loading it if necessary)."""
    load_engine()
    return _loaded[_ENGINE_SONAME][1]
