"""Every place that states korvex's version states the top-level project's.

Usage: check_versions.py VERSION SOVERSION LIBKORVEX LIBKORVEX_FIT BUILD_DIR SOURCE_DIR
                         [KORVEX_FIT_PROGRAM]

Reads the release from each place a user or a loader sees it: the libraries'
file names, the .pc files, korvex_fit_version(), the software.version of a
model saved by korvex-fit, the Python package's __version__ and wheel
metadata, and the R package's DESCRIPTION; and no call of fit.h may be
marked "since" a later release than this one.  The major number must be
libkorvex-fit.so's SONAME number and the engine major the Python package
requires; libkorvex.so's SONAME keeps SOVERSION.  Prints every disagreement
and exits 1 when there is one.
"""
import ast
import ctypes
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile


def soname(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True,
                         text=True).stdout
    found = re.search(r"\(SONAME\)\s+Library soname: \[([^]]+)\]", out)
    return found.group(1) if found else None


def pc_version(path):
    found = re.search(r"^Version: (.*)$", path.read_text(), re.MULTILINE)
    return found.group(1) if found else None


def assigned(path, name):
    """The constant a module assigns to ``name`` at its top level, unimported."""
    return next(node.value.value for node in ast.parse(path.read_text()).body
                if isinstance(node, ast.Assign)
                and any(getattr(t, "id", None) == name for t in node.targets))


def main(argv):
    version, so, lib, fit_lib, build, source = argv[1:7]
    program = argv[7] if len(argv) > 7 else None
    major = version.split(".")[0]
    build, source = pathlib.Path(build), pathlib.Path(source)
    stated = {}   # where -> what it says
    wanted = {}   # where -> what it must say

    for path, abi in ((lib, so), (fit_lib, major)):
        real = pathlib.Path(path).resolve()
        stem = pathlib.Path(path).name.split(".so")[0]
        stated[f"file name of {real.name}"] = real.name
        wanted[f"file name of {real.name}"] = f"{stem}.so.{version}"
        stated[f"SONAME of {real.name}"] = soname(str(real))
        wanted[f"SONAME of {real.name}"] = f"{stem}.so.{abi}"
    for name in ("korvex.pc", "korvex-fit.pc"):
        stated[name] = pc_version(build / name)

    ctypes.CDLL(lib, mode=ctypes.RTLD_GLOBAL)
    engine = ctypes.CDLL(fit_lib)
    engine.korvex_fit_version.restype = ctypes.c_char_p
    stated["korvex_fit_version()"] = engine.korvex_fit_version().decode()

    if program:
        with tempfile.TemporaryDirectory() as work:
            model = os.path.join(work, "model.json")
            subprocess.run([program, "--demo", "-k", "1", "--starts", "1", "-q", "--save", model],
                           check=True, stdout=subprocess.DEVNULL)
            with open(model) as f:
                stated["saved model's software.version"] = json.load(f)["software"]["version"]

    python = source / "bindings" / "python"
    stated["korvex.__version__"] = assigned(python / "korvex" / "__init__.py", "__version__")
    stated["the engine major korvex._engine requires"] = str(
        assigned(python / "korvex" / "_engine.py", "API_MAJOR"))
    wanted["the engine major korvex._engine requires"] = major
    sys.path.insert(0, str(python / "build_support"))
    import korvex_build
    metadata = dict(line.split(": ", 1) for line in korvex_build._metadata().splitlines())
    stated["the wheel's METADATA"] = metadata["Version"]

    description = (source / "bindings" / "R" / "DESCRIPTION").read_text()
    stated["the R package's DESCRIPTION"] = re.search(r"^Version: (.*)$", description,
                                                      re.MULTILINE).group(1)

    # fit.h marks what later minor releases added, "(since 1.1)": the newest
    # mark is at most this release.
    release = tuple(int(v) for v in version.split(".")[:2])
    marks = {tuple(int(v) for v in m) for m in re.findall(
        r"[Ss]ince (\d+)\.(\d+)", (source / "include" / "korvex" / "fit.h").read_text())}
    newest = max(marks | {release})
    stated["the newest release fit.h marks"] = f"{newest[0]}.{newest[1]}"
    wanted["the newest release fit.h marks"] = f"{release[0]}.{release[1]}"

    wrong = [(where, said, wanted.get(where, version)) for where, said in stated.items()
             if said != wanted.get(where, version)]
    for where, said, want in wrong:
        print(f"{where} says {said!r}, not {want!r}")
    if not wrong:
        print(f"version {version} in all {len(stated)} places")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
