"""The package installs as the README says and works from any folder.

Run by ctest with Debian's python3, outside pytest (it takes a minute: pip
builds the libraries with CMake):

    install_check.py SOURCE WORK LIB_DIR

1. A fresh virtual environment with the system's site packages installs
   SOURCE with the README's line (pip builds libkorvex and the engine), and
   imports korvex from another folder with no KORVEX_* variable set: both
   libraries come from the installed package, and a fit runs.
2. A wheel built from the libraries in LIB_DIR carries both of them.
3. Neither leaves anything in SOURCE.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile


def snapshot(folder: pathlib.Path) -> set:
    return {str(p.relative_to(folder)) for p in folder.rglob("*")
            if "__pycache__" not in p.parts}


def run(*command, **kw):
    print("+", " ".join(map(str, command)), flush=True)
    subprocess.run(list(map(str, command)), check=True, **kw)


def main(source, work, lib_dir):
    source, work = pathlib.Path(source).resolve(), pathlib.Path(work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    elsewhere = work / "elsewhere"
    elsewhere.mkdir(parents=True)
    before = snapshot(source)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KORVEX_") and k not in ("PYTHONPATH", "PYTHONHOME")}

    venv = work / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", venv, env=env)
    run(venv / "bin" / "pip", "install", "--quiet", source, env=env, cwd=elsewhere)
    probe = (
        "import os, numpy as np, korvex\n"
        "here = os.path.dirname(korvex.__file__)\n"
        "for path in (korvex.library_path(), korvex.engine_path()):\n"
        "    assert os.path.dirname(path) == here, (path, here)\n"
        "rng = np.random.default_rng(0)\n"
        "X = rng.normal(size=(200, 2)); X[100:] += 3\n"
        "s = np.where(rng.random(200) < 0.5, 'a', 'b')\n"
        "m = korvex.GatedMixture(random_state=1).fit(X, s)\n"
        "print(korvex.library_path(), korvex.engine_path(), m.log_likelihood_)\n")
    run(venv / "bin" / "python", "-c", probe, env=env, cwd=elsewhere)
    assert os.listdir(elsewhere) == [], os.listdir(elsewhere)

    wheels = work / "wheels"
    run(venv / "bin" / "pip", "wheel", "--quiet", "--no-deps", "--wheel-dir", wheels,
        "--config-settings", f"lib-dir={lib_dir}", source, env=env, cwd=elsewhere)
    (wheel,) = wheels.glob("korvex-*.whl")
    names = set(zipfile.ZipFile(wheel).namelist())
    for needed in ("korvex/libkorvex.so", "korvex/libkorvex-fit.so", "korvex/estimator.py"):
        assert needed in names, (needed, sorted(names))

    left = snapshot(source) - before
    assert not left, f"the build left files in the source tree: {sorted(left)}"
    print("installed and imported from", elsewhere)


if __name__ == "__main__":
    main(*sys.argv[1:])
