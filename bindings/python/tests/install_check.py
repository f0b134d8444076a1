"""The package installs as the README says and works from any folder.

Run by ctest with Debian's python3, outside pytest (it takes a minute: pip
builds the libraries with CMake):

    install_check.py SOURCE WORK LIB_DIR

1. The commands of bindings/README.md's install block run as written, from
   the repository root with HOME in WORK and CMAKE_BUILD_PARALLEL_LEVEL=4:
   a fresh virtual environment with the system's site packages installs
   SOURCE (pip builds libkorvex and the engine), and a wheel is made from
   the build tree's libraries (build/release/src; LIB_DIR stands in when
   that tree was not built).  korvex imports from another folder with no
   KORVEX_* variable set: both libraries come from the installed package,
   and a fit runs; the wheel carries both libraries.
2. pip install -e SOURCE: korvex imports from SOURCE itself, its
   libraries from the editable install's korvex_libs.
3. Nothing is left in SOURCE.
"""
import os
import pathlib
import re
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


PROBE = (
    "import os, numpy as np, korvex\n"
    "rng = np.random.default_rng(0)\n"
    "X = rng.normal(size=(200, 2)); X[100:] += 3\n"
    "s = np.where(rng.random(200) < 0.5, 'a', 'b')\n"
    "m = korvex.GatedMixture(random_state=1).fit(X, s)\n"
    "print(korvex.__file__, korvex.library_path(), korvex.engine_path(), m.log_likelihood_)\n")


def probe(python, env, cwd):
    out = subprocess.run([str(python), "-c", PROBE], check=True, env=env, cwd=cwd,
                         capture_output=True, text=True).stdout.split()
    print("probe:", *out, flush=True)
    return [pathlib.Path(p) for p in out[:3]]


def readme_commands(root: pathlib.Path) -> list[str]:
    text = (root / "bindings" / "README.md").read_text()
    block = re.search(r"```sh\n(.*?)```", text, re.S).group(1)
    return [line.split("#")[0].strip() for line in block.splitlines() if line.strip()]


def main(source, work, lib_dir):
    source, work = pathlib.Path(source).resolve(), pathlib.Path(work).resolve()
    root = source.parents[1]
    shutil.rmtree(work, ignore_errors=True)
    elsewhere = work / "elsewhere"
    elsewhere.mkdir(parents=True)
    before = snapshot(source)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KORVEX_") and k not in ("PYTHONPATH", "PYTHONHOME")}
    # The README's python3 is the interpreter running this check (Debian's).
    env.update(HOME=str(work / "home"), CMAKE_BUILD_PARALLEL_LEVEL="4",
               PATH=os.pathsep.join([os.path.dirname(sys.executable), env.get("PATH", "")]))
    (work / "home").mkdir()
    wheels_before = set(root.glob("korvex-*.whl"))

    for command in readme_commands(root):
        if "lib-dir=build/release/src" in command and not (root / "build/release/src").is_dir():
            command = command.replace("lib-dir=build/release/src", f"lib-dir={lib_dir}")
        run("bash", "-c", command, env=dict(env, PWD=str(root)), cwd=root)
    venv = work / "home" / "korvex-env"
    package, library, engine = probe(venv / "bin" / "python", env, elsewhere)
    for path in (library, engine):
        assert path.parent == package.parent, (path, package)
    assert os.listdir(elsewhere) == [], os.listdir(elsewhere)
    made = set(root.glob("korvex-*.whl")) - wheels_before
    try:
        assert len(made) == 1, made
        names = set(zipfile.ZipFile(next(iter(made))).namelist())
        for needed in ("korvex/libkorvex.so", "korvex/libkorvex-fit.so", "korvex/estimator.py"):
            assert needed in names, (needed, sorted(names))
    finally:
        for wheel in made:
            wheel.unlink()

    run(venv / "bin" / "pip", "install", "--quiet", "-e", source, "--config-settings",
        f"lib-dir={lib_dir}", env=env, cwd=elsewhere)
    package, library, engine = probe(venv / "bin" / "python", env, elsewhere)
    assert package == source / "korvex" / "__init__.py", package
    for path in (library, engine):
        assert path.parent.name == "korvex_libs" and source not in path.parents, path

    left = snapshot(source) - before
    assert not left, f"the build left files in the source tree: {sorted(left)}"
    print("installed and imported from", elsewhere)


if __name__ == "__main__":
    main(*sys.argv[1:])
