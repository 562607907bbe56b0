"""The package's build backend (PEP 517 and PEP 660), named by pyproject.toml.

pyproject.toml requires nothing, so that pip builds offline. When a setuptools
that reads [project] (61 or later) and builds wheels (70.1 or later, or with
the wheel package beside it) is importable, as in a build without isolation,
every hook goes to setuptools. Otherwise the same pure-Python wheel, sdist and
editable wheel are written here with the standard library, from the [project]
table and the [tool.setuptools] packages and package-data; a key this module
does not reproduce is refused rather than dropped, so that both paths give the
same files and metadata.
"""
import base64
import csv
import gzip
import hashlib
import io
import os
import pathlib
import re
import sys
import tarfile
import time
import zipfile

if sys.version_info < (3, 11):
    raise RuntimeError("mokadu needs Python 3.11 or later (this is %d.%d)" % sys.version_info[:2])

import tomllib  # noqa: E402  (after the version check, whose message is the clearer one)

# Keys of [project] and [tool.setuptools] the standard-library path writes as setuptools does.
PROJECT_KEYS = {"name", "version", "description", "readme", "requires-python", "authors", "maintainers",
                "keywords", "classifiers", "urls", "dependencies"}
SETUPTOOLS_KEYS = {"packages", "package-data"}
README_TYPES = {".md": "text/markdown", ".rst": "text/x-rst", ".txt": "text/plain"}
BACKEND_DIR = "build_backend"


def _setuptools_build_meta():
    """setuptools.build_meta when it can build this project here, else None."""
    try:
        import setuptools
        from setuptools import build_meta
    except Exception:  # absent, or present but broken: the standard library serves
        return None
    release = tuple(int(n) for n in re.findall(r"\d+", setuptools.__version__)[:2])
    if release < (61,):
        return None
    if release < (70, 1):
        try:
            import wheel  # noqa: F401  (bdist_wheel lives there before setuptools 70.1)
        except ImportError:
            return None
    return build_meta


_setuptools = _setuptools_build_meta()


# ---- the hooks ----

def get_requires_for_build_wheel(config_settings=None):
    return []  # setuptools is used only when already importable; the other path needs nothing


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    if _setuptools:
        return _setuptools.prepare_metadata_for_build_wheel(metadata_directory, config_settings)
    return Project(pathlib.Path.cwd()).write_dist_info(pathlib.Path(metadata_directory))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    if _setuptools:
        return _setuptools.build_wheel(wheel_directory, config_settings, metadata_directory)
    return Project(pathlib.Path.cwd()).build_wheel(pathlib.Path(wheel_directory))


def build_sdist(sdist_directory, config_settings=None):
    if _setuptools:
        return _setuptools.build_sdist(sdist_directory, config_settings)
    return Project(pathlib.Path.cwd()).build_sdist(pathlib.Path(sdist_directory))


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    if _setuptools and hasattr(_setuptools, "build_editable"):  # setuptools 64 or later
        return _setuptools.prepare_metadata_for_build_editable(metadata_directory, config_settings)
    return Project(pathlib.Path.cwd()).write_dist_info(pathlib.Path(metadata_directory))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    if _setuptools and hasattr(_setuptools, "build_editable"):
        return _setuptools.build_editable(wheel_directory, config_settings, metadata_directory)
    return Project(pathlib.Path.cwd()).build_editable(pathlib.Path(wheel_directory))


# ---- the standard-library path ----

class Project:
    """The distribution pyproject.toml in root describes, as the standard-library path builds it."""

    def __init__(self, root):
        self.root = pathlib.Path(root).resolve()
        with open(self.root / "pyproject.toml", "rb") as f:
            doc = tomllib.load(f)
        project = doc.get("project")
        if not isinstance(project, dict):
            raise ValueError("pyproject.toml has no [project] table")
        self.project = project
        refuse(set(project) - PROJECT_KEYS, "[project] key")
        if project.get("dependencies"):
            refuse(["dependencies"], "[project] key")  # the package depends on the standard library alone
        tool = doc.get("tool", {}).get("setuptools", {})
        refuse(set(tool) - SETUPTOOLS_KEYS, "[tool.setuptools] key")
        self.name = project["name"]
        self.version = project["version"]
        if not re.fullmatch(r"[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?", self.name):
            raise ValueError("invalid project name %r" % self.name)
        if not re.fullmatch(r"\d+(\.\d+)*((a|b|rc)\d+)?(\.post\d+)?(\.dev\d+)?", self.version):
            raise ValueError("version %r is not in its normalized form" % self.version)
        self.packages = list(tool.get("packages", []))
        self.package_data = dict(tool.get("package-data", {}))
        if not self.packages:
            raise ValueError("[tool.setuptools] packages names no package")
        self.dist = re.sub(r"[-_.]+", "_", self.name).lower()
        self.dist_info = "%s-%s.dist-info" % (self.dist, self.version)
        self.wheel_name = "%s-%s-py3-none-any.whl" % (self.dist, self.version)

    # -- what goes in --

    def package_files(self):
        """(path in the wheel, path on disk) of every module and data file, as setuptools picks them:
        the .py files of each listed package (not its subpackages), then its package-data globs."""
        found = {}
        for package in self.packages:
            rel = package.replace(".", "/")
            where = self.root / rel
            if not (where / "__init__.py").is_file():
                raise ValueError("package %r has no %s/__init__.py" % (package, rel))
            picked = list(where.glob("*.py"))
            for key in ("", "*", package):
                for pattern in self.package_data.get(key, []):
                    picked += where.glob(pattern)
            for path in picked:
                if path.is_file():
                    found["%s/%s" % (rel, path.relative_to(where).as_posix())] = path
        return sorted(found.items())

    def readme(self):
        """(text, content type) of [project] readme, or None."""
        readme = self.project.get("readme")
        if readme is None:
            return None
        if isinstance(readme, str):
            readme = {"file": readme}
        kind = readme.get("content-type")
        if "file" in readme:
            path = self.root / readme["file"]
            kind = kind or README_TYPES.get(path.suffix.lower())
            text = path.read_text(encoding="utf-8")
        else:
            text = readme["text"]
        if not kind:
            raise ValueError("say the readme's content-type")
        return text, kind

    def metadata(self):
        """The core metadata (METADATA in the wheel, PKG-INFO in the sdist), fields in setuptools' order."""
        p = self.project
        summary = p.get("description", "")
        if "\n" in summary:
            raise ValueError("[project] description must be one line")
        lines = ["Metadata-Version: 2.1", "Name: " + self.name, "Version: " + self.version]
        if summary:
            lines.append("Summary: " + summary)
        for role, field in (("authors", "Author"), ("maintainers", "Maintainer")):
            people = p.get(role, [])
            names = [x["name"] for x in people if "name" in x and "email" not in x]
            mails = ["%s <%s>" % (x["name"], x["email"]) if "name" in x else x["email"]
                     for x in people if "email" in x]
            if names:
                lines.append("%s: %s" % (field, ", ".join(names)))
            if mails:
                lines.append("%s-email: %s" % (field, ", ".join(mails)))
        lines += ["Project-URL: %s, %s" % item for item in p.get("urls", {}).items()]
        if p.get("keywords"):
            lines.append("Keywords: " + ",".join(p["keywords"]))
        lines += ["Classifier: " + c for c in p.get("classifiers", [])]
        if "requires-python" in p:
            lines.append("Requires-Python: " + p["requires-python"])
        readme = self.readme()
        if readme:
            lines.append("Description-Content-Type: " + readme[1])
        text = "\n".join(lines) + "\n\n"  # the headers end with a blank line, the readme (if any) after it
        if readme:
            text += readme[0] + ("" if readme[0].endswith("\n") else "\n")
        return text.encode("utf-8")

    def dist_info_files(self):
        wheel = ("Wheel-Version: 1.0\nGenerator: mokadu_build (%s)\nRoot-Is-Purelib: true\n"
                 "Tag: py3-none-any\n\n" % self.version)
        top = sorted({p.split(".")[0] for p in self.packages})
        return [("METADATA", self.metadata()), ("WHEEL", wheel.encode()),
                ("top_level.txt", "".join(t + "\n" for t in top).encode())]

    # -- what comes out --

    def write_dist_info(self, directory):
        target = directory / self.dist_info
        target.mkdir(parents=True, exist_ok=True)
        for name, data in self.dist_info_files():
            (target / name).write_bytes(data)
        return self.dist_info

    def build_wheel(self, directory):
        files = [(arc, path.read_bytes()) for arc, path in self.package_files()]
        return self._write_wheel(directory, files)

    def build_editable(self, directory):
        """A wheel whose .pth puts a finder on sys.meta_path that maps each top-level package to
        this tree, so that edits show at once and nothing else in the tree becomes importable."""
        finder = "__editable___%s_%s_finder" % (self.dist, self.version.replace(".", "_"))
        tops = {p: str(self.root / p) for p in sorted({p.split(".")[0] for p in self.packages})}
        module = EDITABLE_FINDER.replace("PACKAGES = {}", "PACKAGES = %r" % tops)
        pth = "import %s; %s.install()\n" % (finder, finder)
        return self._write_wheel(directory, [(finder + ".py", module.encode()),
                                             ("__editable__.%s-%s.pth" % (self.dist, self.version), pth.encode())])

    def build_sdist(self, directory):
        """name-version.tar.gz: PKG-INFO, pyproject.toml, MANIFEST.in, this backend, the packages
        and the readme, the files setuptools' sdist carries for this tree (less its egg-info)."""
        base = "%s-%s" % (self.dist, self.version)
        members = {"PKG-INFO": self.metadata()}
        for name in ("pyproject.toml", "MANIFEST.in"):
            if (self.root / name).is_file():
                members[name] = (self.root / name).read_bytes()
        for path in (self.root / BACKEND_DIR).glob("*.py"):
            members["%s/%s" % (BACKEND_DIR, path.name)] = path.read_bytes()
        for arc, path in self.package_files():
            members[arc] = path.read_bytes()
        readme = self.project.get("readme")
        readme = readme if isinstance(readme, str) else (readme or {}).get("file")
        if readme:
            members[pathlib.PurePath(readme).as_posix()] = (self.root / readme).read_bytes()
        epoch = build_epoch()
        name = base + ".tar.gz"
        directory.mkdir(parents=True, exist_ok=True)
        with open(directory / name, "wb") as raw, \
                gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=epoch) as gz, \
                tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
            for arc in sorted(members):
                info = tarfile.TarInfo("%s/%s" % (base, arc))
                info.size, info.mtime, info.mode = len(members[arc]), epoch, 0o644
                tar.addfile(info, io.BytesIO(members[arc]))
        return name

    def _write_wheel(self, directory, files):
        """Writes the wheel of files plus the dist-info, its RECORD last; returns its file name."""
        files = list(files) + [("%s/%s" % (self.dist_info, n), d) for n, d in self.dist_info_files()]
        record_name = self.dist_info + "/RECORD"
        record = io.StringIO()
        rows = csv.writer(record, lineterminator="\n")
        stamp = time.gmtime(max(build_epoch(), 315532800))[:6]  # zip dates start in 1980
        directory.mkdir(parents=True, exist_ok=True)
        with zipfile.ZipFile(directory / self.wheel_name, "w", zipfile.ZIP_DEFLATED) as z:
            for arc, data in files:
                add_to_zip(z, arc, data, stamp)
                digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                rows.writerow([arc, "sha256=" + digest, len(data)])
            rows.writerow([record_name, "", ""])
            add_to_zip(z, record_name, record.getvalue().encode(), stamp)
        return self.wheel_name


EDITABLE_FINDER = '''"""Imports the packages of an editable install from their source tree."""
import importlib.util
import os
import sys

PACKAGES = {}


class EditableFinder:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        where = PACKAGES.get(name)
        if where is None:
            return None
        return importlib.util.spec_from_file_location(
            name, os.path.join(where, "__init__.py"), submodule_search_locations=[where])


def install():
    if EditableFinder not in sys.meta_path:
        sys.meta_path.append(EditableFinder)
'''


def refuse(keys, what):
    if keys:
        raise ValueError("%s %s: the standard-library build does not write it; build with setuptools "
                         "(pip install --no-build-isolation with setuptools installed) or teach %s"
                         % (what, ", ".join(sorted(keys)), __name__))


def build_epoch():
    """SOURCE_DATE_EPOCH when set, else 1980-01-01, so that a build is the same bytes every time."""
    return int(os.environ.get("SOURCE_DATE_EPOCH", 315532800))


def add_to_zip(z, arc, data, stamp):
    info = zipfile.ZipInfo(arc, stamp)
    info.external_attr = 0o100644 << 16  # a regular file, rw-r--r--
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, data)
