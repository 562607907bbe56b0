"""Building and installing the package: the wheel the in-tree backend writes with
the standard library (its files, RECORD and metadata), the same wheel from
setuptools and from the sdist, the wheel with its compiled module, and offline
pip installs into fresh venvs, with build isolation and without, with a
compiler and without."""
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
import zipfile

import pytest

import mokadu

SOURCE = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE / "build_backend"))
import mokadu_build  # noqa: E402

DIST_INFO = "mokadu-%s.dist-info" % mokadu.__version__
RECORD_BYTES = mokadu.dumps(mokadu.Record({1: mokadu.Int8(5), 2: "hi", 7: mokadu.Record({1: mokadu.Int32(-2)})}))


def project():
    return mokadu_build.Project(SOURCE).project


def stdlib_wheel(monkeypatch, tree, out):
    """The pure-Python wheel the backend builds in tree."""
    monkeypatch.chdir(tree)
    return out / mokadu_build.Project(tree).build_wheel(out, native=False)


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
    assert meta["Requires-Python"] == ">=3.9" == p["requires-python"]
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload() == (SOURCE / "README.md").read_text()
    assert meta.get_all("Classifier") == p["classifiers"]
    assert meta.get_all("Requires-Dist") is None
    wheel = email.parser.BytesParser().parsebytes(files[DIST_INFO + "/WHEEL"])
    assert (wheel["Root-Is-Purelib"], wheel.get_all("Tag")) == ("true", ["py3-none-any"])
    assert files[DIST_INFO + "/top_level.txt"] == b"mokadu\n"

    # pip may ask for the metadata first: it must be the wheel's own.
    monkeypatch.chdir(SOURCE)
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
    monkeypatch.chdir(SOURCE)
    name = mokadu_build.build_sdist(str(tmp_path))
    base = "mokadu-" + mokadu.__version__
    assert name == base + ".tar.gz"
    with tarfile.open(tmp_path / name) as tar:
        members = tar.getnames()
        safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}  # 3.11.4 and later
        tar.extractall(tmp_path / "unpacked", **safe)
    assert {base + "/build_backend/mokadu_build.py", base + "/pyproject.toml", base + "/PKG-INFO",
            base + "/mokadu/py.typed", base + "/mokadu/__init__.py", base + "/README.md",
            base + "/tests/test_install.py", base + "/native/_native.cpp",
            base + "/native/lib/include/mokadu/xdata.h"} <= set(members)
    # The library's sources, all of them, so that the sdist builds the compiled module alone.
    assert {m.split("/native/lib/src/")[1] for m in members if "/native/lib/src/" in m and m.endswith(".cpp")} == \
        {p.relative_to(SOURCE.parent / "src").as_posix() for p in (SOURCE.parent / "src").rglob("*.cpp")}
    assert not [m for m in members if m.endswith((".pyc", ".so")) or "__pycache__" in m]
    unpacked = tmp_path / "unpacked" / base
    # Away from the source tree, the sdist builds the compiled module from its own copy.
    assert mokadu_build.library_sources(unpacked) == (unpacked / "native/lib/src", unpacked / "native/lib/include")
    if has_compiler():
        monkeypatch.delenv("MOKADU_PURE_PYTHON", raising=False)
        assert mokadu_build.build_native(unpacked, tmp_path / "native.so") is None
        assert (tmp_path / "native.so").stat().st_size > 0
    again = stdlib_wheel(monkeypatch, tmp_path / "unpacked" / base, tmp_path / "again")
    assert again.read_bytes() == first.read_bytes()  # fixed timestamps: the same bytes
    with zipfile.ZipFile(first) as z:
        assert (tmp_path / "unpacked" / base / "PKG-INFO").read_bytes() == z.read(DIST_INFO + "/METADATA")


RICHER = '''
authors = [{name = "Ann Author", email = "ann@example.org"}, {name = "Bo Name"}, {email = "c@example.org"}]
maintainers = [{name = "Mae Keeper", email = "mae@example.org"}]
urls = {Homepage = "https://example.org/mokadu", Source = "https://example.org/src"}
'''


def setuptools_builds_wheels():
    try:
        import setuptools
        from setuptools import build_meta  # noqa: F401
    except Exception:
        return False
    release = tuple(int(n) for n in setuptools.__version__.split(".")[:2])
    if release < (70, 1):
        try:
            import wheel  # noqa: F401  (bdist_wheel lives there before setuptools 70.1)
        except ImportError:
            return False
    return release >= (61, 0)


@pytest.mark.skipif(not setuptools_builds_wheels(), reason="no setuptools that builds wheels here")
@pytest.mark.parametrize("richer", [False, True], ids=["as-it-stands", "readme-people-urls-data"])
def test_setuptools_builds_the_same_wheel(tmp_path, monkeypatch, richer):
    tree = copy_tree(tmp_path / "tree")
    if richer:  # the [project] keys the standard-library path also writes, and a package-data glob for all
        text = (tree / "pyproject.toml").read_text()
        text = text.replace("\n[tool.setuptools]\n", RICHER + "\n[tool.setuptools]\n", 1)
        text = text.replace('mokadu = ["py.typed"]', 'mokadu = ["py.typed"]\n"*" = ["*.json"]')
        (tree / "pyproject.toml").write_text(text)
        (tree / "mokadu" / "kinds.json").write_text("{}\n")
    # setuptools in a process of its own, on the same pyproject.toml
    out = tmp_path / "setuptools"
    subprocess.run([sys.executable, "-c", "import sys, setuptools.build_meta as b; b.build_wheel(sys.argv[1])",
                    str(out)], cwd=tree, check=True, capture_output=True, timeout=120)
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


def has_compiler():
    return mokadu_build.compiler() is not None and os.path.isfile(
        os.path.join(mokadu_build.sysconfig.get_paths()["include"], "Python.h"))


@pytest.mark.skipif(not has_compiler(), reason="no C++ compiler or Python headers here")
def test_the_wheel_with_its_compiled_module_is_self_contained(tmp_path, monkeypatch):
    monkeypatch.chdir(SOURCE)
    monkeypatch.delenv("MOKADU_PURE_PYTHON", raising=False)
    whl = tmp_path / mokadu_build.build_wheel(str(tmp_path))
    tag = mokadu_build.wheel_tag()
    assert whl.name == "mokadu-%s-%s.whl" % (mokadu.__version__, tag) and tag.startswith("cp3")
    with zipfile.ZipFile(whl) as z:
        native = [n for n in z.namelist() if n.startswith("mokadu/_native")]
        assert native == ["mokadu/_native" + mokadu_build.native_suffix()]
        wheel = email.parser.BytesParser().parsebytes(z.read(DIST_INFO + "/WHEEL"))
        assert (wheel["Root-Is-Purelib"], wheel.get_all("Tag")) == ("false", [tag])
        z.extractall(tmp_path / "site")
    so = tmp_path / "site" / native[0]
    # One export, its init function; no libmokadu needed beside it.
    exports = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True)
    if exports.returncode == 0:
        assert [line.split()[-1] for line in exports.stdout.splitlines()] == ["PyInit__native"]
    needs = subprocess.run(["ldd", str(so)], capture_output=True, text=True).stdout
    assert "mokadu" not in needs
    run = subprocess.run([sys.executable, "-c", "import mokadu; print(mokadu.ACCELERATED)"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=str(tmp_path / "site"), MOKADU_PURE_PYTHON="0"))
    assert run.stdout.strip() == "True", run.stderr


def pip_install(tmp_path, *options, **env_extra):
    """pip install ./python offline into a fresh venv: its interpreter, and pip's output."""
    pip = subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True, text=True)
    version = tuple(int(n) for n in pip.stdout.split()[1].split(".")[:2]) if pip.returncode == 0 else ()
    if version < (22, 3):  # --python, which spares the venv a pip of its own
        pytest.skip("no pip 22.3 or later beside %s" % sys.executable)
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], capture_output=True)
    if made.returncode != 0:
        pytest.skip("no venv here: %s" % made.stderr.decode(errors="replace").strip())
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_") and k != "MOKADU_PURE_PYTHON"}
    env.update(PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull, PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.update(env_extra)
    install = subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-v"] + list(options)
                             + [str(SOURCE)], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert install.returncode == 0, install.stdout + install.stderr
    return venv, python, install.stdout + install.stderr


@pytest.mark.parametrize("options", [[], ["--no-build-isolation"]], ids=["isolated", "not-isolated"])
@pytest.mark.parametrize("compiler", [True, False], ids=["compiler", "no-compiler"])
def test_pip_installs_offline_into_a_fresh_venv(tmp_path, options, compiler):
    if compiler and not has_compiler():
        pytest.skip("no C++ compiler or Python headers here")
    extra = {} if compiler else {"CXX": "/nonexistent/c++"}
    venv, python, said = pip_install(tmp_path, *options, **extra)
    pure_lines = [line for line in said.splitlines() if "building the pure-Python package" in line]
    assert len(pure_lines) == (0 if compiler else 1), said
    (tmp_path / "r.xdata").write_bytes(RECORD_BYTES)
    run = subprocess.run([str(python), "-m", "mokadu", "r.xdata"], cwd=tmp_path, capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.decode() == mokadu.to_json(RECORD_BYTES) + "\n"
    found = subprocess.run([str(python), "-c", "import mokadu, pathlib; print(pathlib.Path(mokadu.__file__).parent, "
                            "mokadu.ACCELERATED)"], cwd=tmp_path, capture_output=True, text=True, check=True,
                           env={k: v for k, v in os.environ.items() if k != "MOKADU_PURE_PYTHON"}).stdout.split()
    assert found[0].startswith(str(venv)) and os.path.exists(os.path.join(found[0], "py.typed"))
    assert found[1] == str(compiler)


@pytest.mark.skipif(sys.version_info < (3, 11), reason="tomllib, to compare with, is 3.11's")
def test_the_backend_reads_pyproject_as_tomllib_does_for_python_3_9_and_3_10():
    import tomllib
    text = (SOURCE / "pyproject.toml").read_text()
    richer = text.replace("\n[tool.setuptools]\n", RICHER + "\n[tool.setuptools]\n", 1)
    for t in (text, richer, 'a = "x\\"y" # c\n[b.c]\nd = [1, \'two\', {e = true}]\n'):
        assert mokadu_build.read_toml(t) == tomllib.loads(t)
