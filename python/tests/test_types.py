"""The package's annotations: `mypy --strict` passes on the package and on the
examples of its README, for the oldest Python it supports (where Debian's
mypy is installed)."""
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import HERE

SOURCE = HERE.parent


@pytest.mark.skipif(shutil.which("mypy") is None, reason="no mypy here (Debian: mypy)")
def test_mypy_strict_passes_on_the_package_and_the_readme_examples(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", (SOURCE / "README.md").read_text(), re.S)
    assert len(blocks) >= 2
    for i, block in enumerate(blocks):
        (tmp_path / ("readme_%d.py" % i)).write_text(block)
    # A few uses the annotations must take: what mypy saw as Any before.
    (tmp_path / "uses.py").write_text(
        "import mokadu\n"
        "r = mokadu.Record({1: mokadu.Int8(1)})\n"
        "for k, v in r.items():\n"
        "    key: int = k\n"
        "    value: mokadu.Value = v\n"
        "r[2] = bytearray(b'x')\n"
        "r[3] = memoryview(b'y')\n"
        "n: int = mokadu.dumps(r)[0]\n"
        "s: mokadu.Record = mokadu.loads(bytearray(b''), max_size=10, max_items=5)\n")
    run = subprocess.run(["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                          "--python-version", "3.9", str(SOURCE / "mokadu")] +
                         sorted(str(p) for p in tmp_path.glob("*.py")),
                         capture_output=True, text=True, cwd=tmp_path, timeout=600,
                         env={"PATH": "/usr/bin:/bin", "MYPYPATH": str(SOURCE)})
    assert run.returncode == 0, run.stdout + run.stderr
