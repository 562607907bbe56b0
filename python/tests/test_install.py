"""Building and installing the package: the wheel the in-tree backend writes with
the standard library (its files, RECORD and metadata), the same wheel from
setuptools and from the sdist, and an offline pip install into a fresh venv."""
import base64
import csv
import email.parser
import hashlib
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tomllib
import zipfile

import pytest

import mokadu

SOURCE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE / "build_backend"))
import mokadu_build  # noqa: E402

DIST_INFO = "mokadu-%s.dist-info" % mokadu.__version__
RECORD_BYTES = mokadu.dumps(mokadu.Record({1: mokadu.Int8(5), 2: "hi", 7: mokadu.Record({1: mokadu.Int32(-2)})}))


def project():
    with open(SOURCE / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def stdlib_wheel(monkeypatch, tree, out):
    """The wheel the hook builds in tree when setuptools is not to be had."""
    monkeypatch.setattr(mokadu_build, "_setuptools", None)
    monkeypatch.chdir(tree)
    return out / mokadu_build.build_wheel(str(out))


def fields(text):
    """The fields and body of a metadata file, less its format version and its generator."""
    msg = email.parser.BytesParser().parsebytes(text)
    return sorted((k, v) for k, v in msg.items() if k not in ("Metadata-Version", "Generator")), msg.get_payload()


def copy_tree(to):
    """The files a build reads, without whatever earlier builds left beside them."""
    shutil.copytree(SOURCE, to, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__",
                                                               ".hypothesis", ".pytest_cache"))
    return to


def test_wheel_holds_the_package_its_typing_marker_and_metadata(tmp_path, monkeypatch):
    whl = stdlib_wheel(monkeypatch, SOURCE, tmp_path)
    assert whl.name == "mokadu-%s-py3-none-any.whl" % mokadu.__version__
    with zipfile.ZipFile(whl) as z:
        names = z.namelist()
        files = {n: z.read(n) for n in names}
    sources = {"mokadu/" + p.name: p.read_bytes() for p in (SOURCE / "mokadu").iterdir()
               if p.suffix == ".py" or p.name == "py.typed"}
    assert "mokadu/py.typed" in sources and "mokadu/__main__.py" in sources
    assert set(names) == set(sources) | {DIST_INFO + "/" + n for n in ("METADATA", "WHEEL", "top_level.txt",
                                                                      "RECORD")}
    assert names[-1] == DIST_INFO + "/RECORD"
    assert all(files[n] == data for n, data in sources.items())

    rows = list(csv.reader(io.StringIO(files[DIST_INFO + "/RECORD"].decode())))
    assert sorted(r[0] for r in rows) == sorted(names)
    for name, digest, size in rows:
        if name.endswith("/RECORD"):
            assert digest == size == ""
            continue
        expect = base64.urlsafe_b64encode(hashlib.sha256(files[name]).digest()).rstrip(b"=").decode()
        assert (digest, int(size)) == ("sha256=" + expect, len(files[name]))

    p = project()
    meta = email.parser.BytesParser().parsebytes(files[DIST_INFO + "/METADATA"])
    assert meta["Metadata-Version"] == "2.1"
    assert (meta["Name"], meta["Version"], meta["Summary"]) == (p["name"], mokadu.__version__, p["description"])
    assert meta["Requires-Python"] == ">=3.11" == p["requires-python"]
    assert meta.get_all("Classifier") == p["classifiers"]
    assert meta.get_all("Requires-Dist") is None
    wheel = email.parser.BytesParser().parsebytes(files[DIST_INFO + "/WHEEL"])
    assert (wheel["Root-Is-Purelib"], wheel.get_all("Tag")) == ("true", ["py3-none-any"])
    assert files[DIST_INFO + "/top_level.txt"] == b"mokadu\n"

    # pip may ask for the metadata first: it must be the wheel's own.
    assert mokadu_build.prepare_metadata_for_build_wheel(str(tmp_path / "meta")) == DIST_INFO
    assert (tmp_path / "meta" / DIST_INFO / "METADATA").read_bytes() == files[DIST_INFO + "/METADATA"]

    # The package runs from the wheel alone.
    (tmp_path / "r.xdata").write_bytes(RECORD_BYTES)
    run = subprocess.run([sys.executable, "-m", "mokadu", "r.xdata"], cwd=tmp_path, capture_output=True,
                         env=dict(os.environ, PYTHONPATH=str(whl)), timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.decode() == mokadu.to_json(RECORD_BYTES) + "\n"


def test_sdist_carries_the_backend_and_rebuilds_the_same_wheel(tmp_path, monkeypatch):
    first = stdlib_wheel(monkeypatch, SOURCE, tmp_path / "tree")
    name = mokadu_build.build_sdist(str(tmp_path))
    base = "mokadu-" + mokadu.__version__
    assert name == base + ".tar.gz"
    with tarfile.open(tmp_path / name) as tar:
        members = tar.getnames()
        safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}  # 3.11.4 and later
        tar.extractall(tmp_path / "unpacked", **safe)
    assert {base + "/build_backend/mokadu_build.py", base + "/pyproject.toml", base + "/PKG-INFO",
            base + "/mokadu/py.typed", base + "/mokadu/__init__.py"} <= set(members)
    assert not [m for m in members if "/tests/" in m or m.endswith(".pyc")]
    again = stdlib_wheel(monkeypatch, tmp_path / "unpacked" / base, tmp_path / "again")
    assert again.read_bytes() == first.read_bytes()  # fixed timestamps: the same bytes
    with zipfile.ZipFile(first) as z:
        assert (tmp_path / "unpacked" / base / "PKG-INFO").read_bytes() == z.read(DIST_INFO + "/METADATA")


RICHER = '''
readme = "README.md"
authors = [{name = "Ann Author", email = "ann@example.org"}, {name = "Bo Name"}, {email = "c@example.org"}]
maintainers = [{name = "Mae Keeper", email = "mae@example.org"}]
keywords = ["xdata", "record"]
urls = {Homepage = "https://example.org/mokadu", Source = "https://example.org/src"}
'''


@pytest.mark.skipif(mokadu_build._setuptools_build_meta() is None, reason="no setuptools that builds wheels here")
@pytest.mark.parametrize("richer", [False, True], ids=["as-it-stands", "readme-people-urls-data"])
def test_setuptools_builds_the_same_wheel(tmp_path, monkeypatch, richer):
    tree = copy_tree(tmp_path / "tree")
    if richer:  # the [project] keys the standard-library path also writes, and a package-data glob for all
        text = (tree / "pyproject.toml").read_text()
        text = text.replace("\n[tool.setuptools]\n", RICHER + "\n[tool.setuptools]\n", 1)
        text = text.replace('mokadu = ["py.typed"]', 'mokadu = ["py.typed"]\n"*" = ["*.json"]')
        (tree / "pyproject.toml").write_text(text)
        (tree / "README.md").write_text("# mokadu\n\nReads *records*.\n")
        (tree / "mokadu" / "kinds.json").write_text("{}\n")
    # setuptools in a process of its own, through the hook as a frontend without isolation calls it
    out = tmp_path / "setuptools"
    subprocess.run([sys.executable, "-c", "import sys, mokadu_build; mokadu_build.build_wheel(sys.argv[1])",
                    str(out)], cwd=tree, env=dict(os.environ, PYTHONPATH=str(tree / "build_backend")),
                   check=True, capture_output=True, timeout=120)
    ours = stdlib_wheel(monkeypatch, tree, tmp_path / "ours")
    with zipfile.ZipFile(ours) as a, zipfile.ZipFile(out / ours.name) as b:
        assert sorted(a.namelist()) == sorted(b.namelist())
        assert richer == ("mokadu/kinds.json" in a.namelist())
        wheel = DIST_INFO + "/WHEEL"
        assert b"mokadu_build" not in b.read(wheel)  # setuptools did build that one
        # The package's files alike byte for byte, the metadata field for field (a newer setuptools
        # may declare a later metadata version or order the fields otherwise), WHEEL but its generator.
        meta = DIST_INFO + "/METADATA"
        for name in a.namelist():
            if name not in (wheel, meta) and not name.endswith("/RECORD"):
                assert a.read(name) == b.read(name), name
        assert fields(a.read(meta)) == fields(b.read(meta))
        assert fields(a.read(wheel)) == fields(b.read(wheel))


def test_pip_installs_offline_into_a_fresh_venv(tmp_path):
    pip = subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True, text=True)
    version = tuple(int(n) for n in pip.stdout.split()[1].split(".")[:2]) if pip.returncode == 0 else ()
    if version < (22, 3):  # --python, which spares the venv a pip of its own
        pytest.skip("no pip 22.3 or later beside %s" % sys.executable)
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], capture_output=True)
    if made.returncode != 0:
        pytest.skip("no venv here: %s" % made.stderr.decode(errors="replace").strip())
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env.update(PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull, PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    install = subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", str(SOURCE)],
                             capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert install.returncode == 0, install.stdout + install.stderr
    (tmp_path / "r.xdata").write_bytes(RECORD_BYTES)
    run = subprocess.run([str(python), "-m", "mokadu", "r.xdata"], cwd=tmp_path, capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.decode() == mokadu.to_json(RECORD_BYTES) + "\n"
    found = subprocess.run([str(python), "-c", "import mokadu, pathlib; print(pathlib.Path(mokadu.__file__).parent)"],
                           cwd=tmp_path, capture_output=True, text=True, check=True).stdout.strip()
    assert found.startswith(str(venv)) and os.path.exists(os.path.join(found, "py.typed"))
