"""The Python examples of the READMEs run as they stand, without a warning
(no stray library output, no separated sources, no unconverged fit)."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
EXAMPLES = [(path, i, code) for path in (ROOT / "README.md", ROOT / "bindings" / "README.md")
            for i, code in enumerate(re.findall(r"```python\n(.*?)```", path.read_text(), re.S))]


@pytest.mark.parametrize("path,index,code", EXAMPLES,
                         ids=[f"{p.relative_to(ROOT)}:{i}" for p, i, _ in EXAMPLES])
def test_readme_example_runs_without_warnings(path, index, code, tmp_path):
    run = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True,
                         text=True, cwd=tmp_path, env=dict(os.environ, MPLBACKEND="Agg"))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() and os.listdir(tmp_path) == []
