"""Build backend of the korvex Python package (PEP 517), standard library only.

A wheel carries the pure-Python package and the two shared libraries it
loads, libkorvex.so and libkorvex-fit.so.  The libraries are copied from a
folder that already holds them (``--config-settings lib-dir=FOLDER`` or the
environment variable ``KORVEX_LIB_DIR``: an install's lib folder or a build
tree; a relative folder is taken from the folder pip was run in, then from
the repository root), or else built by CMake from the repository this folder
belongs to, in a temporary build folder, with as many jobs as
CMAKE_BUILD_PARALLEL_LEVEL says (every core when it is unset).  Nothing is
written into the source tree, and the backend needs nothing but the standard
library, so pip can build with or without build isolation and with no
network.

An editable install (``pip install -e``, PEP 660) puts a .pth file that
adds this package's source folder to sys.path, and the two libraries in a
package of their own, ``korvex_libs``, where the package looks for them.
"""
from __future__ import annotations

import base64
import glob
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

NAME = "korvex"
HERE = pathlib.Path(__file__).resolve().parent
PACKAGE = HERE.parent / NAME
REPOSITORY = HERE.parents[2]
# The package states its version once, in korvex/__init__.py.
VERSION = re.search(r'^__version__ = "([^"]+)"$', (PACKAGE / "__init__.py").read_text(),
                    re.MULTILINE).group(1)
SUMMARY = "Two-source mixtures of experts fitted by EM: a scikit-learn estimator over libkorvex"
REQUIRES_PYTHON = ">=3.9"
REQUIRES = ["numpy>=1.21", "scikit-learn>=1.0"]
EXTRAS = {"pandas": ["pandas>=1.3"], "plot": ["matplotlib>=3.3"], "progress": ["tqdm>=4"]}
LIBRARIES = ("libkorvex.so", "libkorvex-fit.so")


def _dist_info() -> str:
    return f"{NAME}-{VERSION}.dist-info"


def _metadata() -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {NAME}", f"Version: {VERSION}",
             f"Summary: {SUMMARY}", f"Requires-Python: {REQUIRES_PYTHON}"]
    lines += [f"Requires-Dist: {r}" for r in REQUIRES]
    for extra, reqs in EXTRAS.items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in reqs]
    return "\n".join(lines) + "\n"


def _tag() -> str:
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"py3-none-{platform}"


def _wheel_file() -> str:
    return ("Wheel-Version: 1.0\nGenerator: korvex_build\nRoot-Is-Purelib: false\n"
            f"Tag: {_tag()}\n")


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    folder = pathlib.Path(metadata_directory) / _dist_info()
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata())
    (folder / "WHEEL").write_text(_wheel_file())
    return folder.name


def _setting(config_settings, key, variable):
    value = (config_settings or {}).get(key)
    return value if value else os.environ.get(variable) or None


def _find(folder: pathlib.Path, name: str) -> pathlib.Path | None:
    """The real file of library ``name`` under ``folder`` (an install's lib
    folder or a build tree), its versioned name resolved."""
    for pattern in (name, f"*/{name}", f"**/{name}"):
        for hit in sorted(glob.glob(str(folder / pattern), recursive=True)):
            path = pathlib.Path(hit)
            if path.exists():
                return path.resolve()
    return None


def _cmake_build(work: pathlib.Path) -> pathlib.Path:
    if not (REPOSITORY / "CMakeLists.txt").exists():
        raise RuntimeError(f"korvex_build: no CMakeLists.txt in {REPOSITORY}; pass the folder "
                           "of built libraries with --config-settings lib-dir=FOLDER or "
                           "KORVEX_LIB_DIR")
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("korvex_build: cmake is needed to build libkorvex (Debian package "
                           "cmake; scripts/deps.sh build), or pass lib-dir=FOLDER")
    build = work / "build"
    # cmake --build --parallel with no number honours CMAKE_BUILD_PARALLEL_LEVEL.
    parallel = (["--parallel"] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL")
                else ["--parallel", str(max(1, os.cpu_count() or 1))])
    steps = [[cmake, "-S", str(REPOSITORY), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
              "-DKORVEX_BUILD_TESTS=OFF", "-DKORVEX_BUILD_APPS=OFF",
              "-DKORVEX_BUILD_BENCH=OFF"],
             [cmake, "--build", str(build)] + parallel]
    for step in steps:
        print("korvex_build:", " ".join(step), file=sys.stderr, flush=True)
        # The build's own chatter goes to standard error, which pip shows
        # with -v and on failure.
        subprocess.run(step, check=True, stdout=sys.stderr)
    return build


def _given_folder(given: str) -> pathlib.Path:
    """The lib-dir folder: pip runs the backend in the source folder, so a
    relative one is looked for from the folder pip was run in ($PWD, which
    the shell set and pip passed on), then here, then the repository root."""
    path = pathlib.Path(given).expanduser()
    if path.is_absolute():
        return path.resolve()
    bases = [os.environ.get("PWD"), os.getcwd(), str(REPOSITORY)]
    for base in bases:
        if base and (pathlib.Path(base) / path).is_dir():
            return (pathlib.Path(base) / path).resolve()
    raise RuntimeError(f"korvex_build: lib-dir {given} is no folder under "
                       f"{', '.join(b for b in bases if b)}")


def _libraries(config_settings, work: pathlib.Path) -> dict[str, pathlib.Path]:
    given = _setting(config_settings, "lib-dir", "KORVEX_LIB_DIR")
    folder = _given_folder(given) if given else _cmake_build(work)
    found = {name: _find(folder, name) for name in LIBRARIES}
    missing = [name for name, path in found.items() if path is None]
    if missing:
        raise RuntimeError(f"korvex_build: {', '.join(missing)} not found under {folder}")
    return found


def _record_line(arcname: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory, files: list[tuple[str, bytes]]) -> str:
    """The wheel of FILES (archive name, contents) with its metadata."""
    info = _dist_info()
    files = files + [(f"{info}/METADATA", _metadata().encode()),
                     (f"{info}/WHEEL", _wheel_file().encode()),
                     (f"{info}/top_level.txt", f"{NAME}\n".encode())]
    record = [_record_line(arc, data) for arc, data in files] + [f"{info}/RECORD,,"]
    files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    wheel_name = f"{NAME}-{VERSION}-{_tag()}.whl"
    target = pathlib.Path(wheel_directory) / wheel_name
    with zipfile.ZipFile(target, "w", compression=zipfile.ZIP_DEFLATED) as wheel:
        for arcname, data in files:
            entry = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
            shared = arcname.endswith(".so")
            entry.external_attr = (0o755 if shared else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return wheel_name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory(prefix="korvex-wheel-") as tmp:
        libraries = _libraries(config_settings, pathlib.Path(tmp))
        files: list[tuple[str, bytes]] = []
        for path in sorted(PACKAGE.rglob("*.py")):
            if "__pycache__" in path.parts:
                continue
            files.append((f"{NAME}/{path.relative_to(PACKAGE).as_posix()}", path.read_bytes()))
        for name, path in libraries.items():
            files.append((f"{NAME}/{name}", path.read_bytes()))
        return _write_wheel(wheel_directory, files)


EDITABLE_LIBRARIES = "korvex_libs"


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel that puts the source folder on sys.path (a .pth file) and the
    libraries, built or copied now, in package korvex_libs."""
    with tempfile.TemporaryDirectory(prefix="korvex-wheel-") as tmp:
        libraries = _libraries(config_settings, pathlib.Path(tmp))
        files = [(f"_{NAME}_editable.pth", f"{PACKAGE.parent}\n".encode()),
                 (f"{EDITABLE_LIBRARIES}/__init__.py",
                  b'"""The libraries of an editable install of korvex."""\n')]
        for name, path in libraries.items():
            files.append((f"{EDITABLE_LIBRARIES}/{name}", path.read_bytes()))
        return _write_wheel(wheel_directory, files)
