"""The package's build backend (PEP 517 and PEP 660), named by pyproject.toml.

pyproject.toml requires nothing, so that pip builds offline, with build
isolation or without. The backend writes the wheel, the sdist and the
editable wheel itself, with the standard library, from the [project] table
and the [tool.setuptools] packages and package-data (the same files and
metadata setuptools writes for them; a key this module does not reproduce is
refused rather than dropped).

The wheel carries the compiled module mokadu._native when a C++ compiler
and Python's headers are there: native/_native.cpp and the library's own
sources (every src/**/*.cpp, from the source tree above this directory or
from the copy an sdist carries in native/lib), compiled into one shared
object whose only export is its init function, so that the wheel needs no
libmokadu. Without a compiler or headers (or with MOKADU_PURE_PYTHON=1) the
wheel is the pure-Python package, and one line on standard error says so.

As a program, ``python3 build_backend/mokadu_build.py package DIR`` writes
the package with its compiled module into DIR/mokadu, for running the tests
on a build of one's choice (MOKADU_NATIVE_FLAGS adds compiler flags, e.g.
-fsanitize=address).
"""
import base64
import concurrent.futures
import csv
import gzip
import hashlib
import io
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile

try:
    import tomllib
except ImportError:  # Python 3.9 and 3.10: pyproject.toml is read by the small reader below
    tomllib = None

# Keys of [project] and [tool.setuptools] this backend writes as setuptools does.
PROJECT_KEYS = {"name", "version", "description", "readme", "requires-python", "authors", "maintainers",
                "keywords", "classifiers", "urls", "dependencies"}
SETUPTOOLS_KEYS = {"packages", "package-data"}
README_TYPES = {".md": "text/markdown", ".rst": "text/x-rst", ".txt": "text/plain"}
BACKEND_DIR = "build_backend"
NATIVE_DIR = "native"
# What an sdist carries beside the package: the backend, the compiled
# module's source, the library's sources and headers, the tests.
SDIST_TREES = (BACKEND_DIR, NATIVE_DIR, "tests")
SKIP = re.compile(r"(^|/)(__pycache__|\.hypothesis|\.pytest_cache)(/|$)|\.py[cod]$|\.so$")


# ---- the hooks ----

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return Project(pathlib.Path.cwd()).write_dist_info(pathlib.Path(metadata_directory))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return Project(pathlib.Path.cwd()).build_wheel(pathlib.Path(wheel_directory))


def build_sdist(sdist_directory, config_settings=None):
    return Project(pathlib.Path.cwd()).build_sdist(pathlib.Path(sdist_directory))


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return Project(pathlib.Path.cwd()).write_dist_info(pathlib.Path(metadata_directory))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return Project(pathlib.Path.cwd()).build_editable(pathlib.Path(wheel_directory))


# ---- the compiled module ----

def library_sources(root):
    """(source directory, include directory) of the library for the package in
    root: the source tree's (root is its python/) or an sdist's copy."""
    for top in (root.parent, root / NATIVE_DIR / "lib"):
        if (top / "src").is_dir() and (top / "include" / "mokadu" / "xdata.h").is_file():
            return top / "src", top / "include"
    return None


def native_suffix():
    return sysconfig.get_config_var("EXT_SUFFIX") or ".so"


def compiler():
    """The C++ compiler command, or None: $CXX when set, else the one Python
    was built with, else c++ or g++ or clang++ on the path."""
    given = os.environ.get("CXX")
    for cand in ([given] if given else [sysconfig.get_config_var("CXX"), "c++", "g++", "clang++"]):
        if cand:
            cmd = shlex.split(cand)
            if cmd and shutil.which(cmd[0]):
                return cmd
    return None


def build_native(root, target, quiet=False):
    """Compiles mokadu._native into the file target. Returns None when done,
    else why it was not built (one line)."""
    if os.environ.get("MOKADU_PURE_PYTHON") == "1":
        return "MOKADU_PURE_PYTHON=1"
    cxx = compiler()
    if cxx is None:
        return "no C++ compiler"
    include = sysconfig.get_paths().get("include")
    if not include or not os.path.isfile(os.path.join(include, "Python.h")):
        return "no Python headers (Python.h; on Debian: python3-dev)"
    module = root / NATIVE_DIR / "_native.cpp"
    found = library_sources(root)
    if not module.is_file() or found is None:
        return "no sources of the compiled module here"
    src, inc = found
    sources = [module] + sorted(src.rglob("*.cpp"))
    flags = ["-std=c++17", "-O2", "-DNDEBUG", "-fPIC", "-pthread", "-fvisibility=hidden",
             "-fvisibility-inlines-hidden", "-ffunction-sections", "-fdata-sections",
             "-I" + str(inc), "-I" + str(src), "-I" + include]
    flags += shlex.split(os.environ.get("MOKADU_NATIVE_FLAGS", ""))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        script = tmp / "exports.map"
        script.write_text("{ global: PyInit__native; local: *; };\n")

        def compile_one(i_path):
            i, path = i_path
            obj = tmp / ("%03d_%s.o" % (i, path.stem))
            run = subprocess.run(cxx + flags + ["-c", str(path), "-o", str(obj)], capture_output=True, text=True)
            return obj, run

        workers = max(1, min(8, os.cpu_count() or 1))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            done = list(pool.map(compile_one, enumerate(sources)))
        for obj, run in done:
            if run.returncode != 0:
                return "compiling failed: " + (run.stderr.strip().splitlines() or ["?"])[0]
        out = tmp / ("_native" + native_suffix())
        link = cxx + ["-shared", "-pthread", "-Wl,--version-script=" + str(script), "-Wl,--gc-sections",
                      "-o", str(out)] + [str(o) for o, _ in done]
        link += shlex.split(os.environ.get("MOKADU_NATIVE_FLAGS", ""))
        run = subprocess.run(link, capture_output=True, text=True)
        if run.returncode != 0:
            return "linking failed: " + (run.stderr.strip().splitlines() or ["?"])[0]
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(out, target)
    return None


def wheel_tag():
    """The tag of a wheel with the compiled module: this interpreter and platform."""
    impl = {"cpython": "cp"}.get(sys.implementation.name, sys.implementation.name[:2])
    version = "%s%d%d" % (impl, sys.version_info[0], sys.version_info[1])
    abi = sysconfig.get_config_var("SOABI") or ""
    m = re.match(r"cpython-(\d+)([a-z]*)", abi)
    abi_tag = ("cp" + m.group(1) + m.group(2)) if m else "none"
    plat = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return "%s-%s-%s" % (version, abi_tag, plat)


# ---- the standard-library path ----

class Project:
    """The distribution pyproject.toml in root describes, as the standard-library path builds it."""

    def __init__(self, root):
        self.root = pathlib.Path(root).resolve()
        with open(self.root / "pyproject.toml", "rb") as f:
            doc = tomllib.load(f) if tomllib else read_toml(f.read().decode("utf-8"))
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
        self.tag = "py3-none-any"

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

    @property
    def wheel_name(self):
        return "%s-%s-%s.whl" % (self.dist, self.version, self.tag)

    def dist_info_files(self):
        wheel = ("Wheel-Version: 1.0\nGenerator: mokadu_build (%s)\nRoot-Is-Purelib: %s\n"
                 "Tag: %s\n\n" % (self.version, "true" if self.tag == "py3-none-any" else "false", self.tag))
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

    def build_wheel(self, directory, native=True):
        """The wheel: the package, with its compiled module when one can be
        built here (native=False: never)."""
        files = [(arc, path.read_bytes()) for arc, path in self.package_files()]
        if native:
            with tempfile.TemporaryDirectory() as tmp:
                target = pathlib.Path(tmp) / ("_native" + native_suffix())
                why = build_native(self.root, target)
                if why is None:
                    files.append(("mokadu/" + target.name, target.read_bytes()))
                    self.tag = wheel_tag()
                else:
                    say_pure(why)
        return self._write_wheel(directory, files)

    def write_package(self, directory):
        """The package as the wheel installs it, in directory/mokadu, with its
        compiled module when one can be built; returns why not, or None."""
        target = pathlib.Path(directory)
        shutil.rmtree(target / "mokadu", ignore_errors=True)
        for arc, path in self.package_files():
            (target / arc).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, target / arc)
        return build_native(self.root, target / "mokadu" / ("_native" + native_suffix()))

    def build_editable(self, directory):
        """A wheel whose .pth puts a finder on sys.meta_path that maps each top-level package to
        this tree, so that edits show at once and nothing else in the tree becomes importable."""
        finder = "__editable___%s_%s_finder" % (self.dist, self.version.replace(".", "_"))
        tops = {p: str(self.root / p) for p in sorted({p.split(".")[0] for p in self.packages})}
        module = EDITABLE_FINDER.replace("PACKAGES = {}", "PACKAGES = %r" % tops)
        # The compiled module goes beside the package's sources (git and the
        # sdist ignore it); rebuild after changing the C++ sources.
        why = build_native(self.root, self.root / "mokadu" / ("_native" + native_suffix()))
        if why is not None:
            say_pure(why)
        pth = "import %s; %s.install()\n" % (finder, finder)
        return self._write_wheel(directory, [(finder + ".py", module.encode()),
                                             ("__editable__.%s-%s.pth" % (self.dist, self.version), pth.encode())])

    def build_sdist(self, directory):
        """name-version.tar.gz: PKG-INFO, pyproject.toml, MANIFEST.in, the readme,
        the packages, the backend, the compiled module's source with a copy
        of the library's sources and headers (native/lib, taken from the
        source tree above when built there) and the tests."""
        base = "%s-%s" % (self.dist, self.version)
        members = {"PKG-INFO": self.metadata()}
        for name in ("pyproject.toml", "MANIFEST.in"):
            if (self.root / name).is_file():
                members[name] = (self.root / name).read_bytes()
        for tree in SDIST_TREES:
            for path in sorted((self.root / tree).rglob("*")):
                rel = path.relative_to(self.root).as_posix()
                if path.is_file() and not SKIP.search(rel):
                    members[rel] = path.read_bytes()
        found = library_sources(self.root)
        if found is not None and found[0].parent == self.root.parent:  # the source tree's: copy it in
            for part, top in (("src", found[0]), ("include", found[1])):
                for path in sorted(top.rglob("*")):
                    if path.is_file() and path.suffix in (".cpp", ".h", ".hpp", ".map"):
                        members["%s/lib/%s/%s" % (NATIVE_DIR, part, path.relative_to(top).as_posix())] = \
                            path.read_bytes()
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


def say_pure(why):
    """The one line a pure-Python build says."""
    sys.stderr.write("mokadu: building the pure-Python package without its compiled module (%s)\n" % why)


# ---- pyproject.toml on Python 3.9 and 3.10 ----

def read_toml(text):
    """The subset of TOML that pyproject.toml uses: [tables], key = value with
    strings, integers, booleans, arrays and inline tables (values may span
    lines inside brackets), and comments."""
    doc, table = {}, None
    table = doc
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = _strip_comment(lines[i]).strip()
        i += 1
        if not line:
            continue
        if line.startswith("[") and not line.startswith("[["):
            table = doc
            for part in _keys(line.strip("[] ")):
                table = table.setdefault(part, {})
            continue
        key, _, value = line.partition("=")
        while _depth(value) > 0 and i < len(lines):
            value += "\n" + _strip_comment(lines[i])
            i += 1
        parsed, rest = _value(value.strip())
        if rest.strip():
            raise ValueError("pyproject.toml: cannot read %r" % line)
        where = table
        parts = _keys(key.strip())
        for part in parts[:-1]:
            where = where.setdefault(part, {})
        where[parts[-1]] = parsed
    return doc


def _keys(text):
    return [k.strip().strip('"') for k in re.findall(r'"[^"]*"|[^.]+', text)]


def _scan(text):
    """Each character of a TOML line, and whether it lies outside any string."""
    quote, escaped = None, False
    for c in text:
        if quote:
            if escaped:
                escaped = False
            elif c == "\\" and quote == '"':
                escaped = True
            elif c == quote:
                quote = None
            yield c, False
        elif c in "\"'":
            quote = c
            yield c, False
        else:
            yield c, True


def _strip_comment(line):
    out = []
    for c, bare in _scan(line):
        if bare and c == "#":
            break
        out.append(c)
    return "".join(out)


def _depth(text):
    return sum((c in "[{") - (c in "]}") for c, bare in _scan(text) if bare)


def _value(text):
    text = text.lstrip()
    if text.startswith('"'):
        m = re.match(r'"((?:[^"\\]|\\.)*)"', text)
        return m.group(1).encode().decode("unicode_escape"), text[m.end():]
    if text.startswith("'"):
        end = text.index("'", 1)
        return text[1:end], text[end + 1:]
    if text[:1] in "[{":
        close = "]" if text[0] == "[" else "}"
        items, rest = ([] if close == "]" else {}), text[1:].lstrip()
        while not rest.startswith(close):
            if close == "}":
                key, _, rest = rest.partition("=")
                value, rest = _value(rest)
                items[key.strip().strip('"')] = value
            else:
                value, rest = _value(rest)
                items.append(value)
            rest = rest.lstrip()
            if rest.startswith(","):
                rest = rest[1:].lstrip()
        return items, rest[1:]
    m = re.match(r"(true|false|[-+]?\d+)", text)
    if not m:
        raise ValueError("pyproject.toml: cannot read %r" % text[:40])
    word = m.group(1)
    return (word == "true") if word in ("true", "false") else int(word), text[m.end():]


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "package":
        sys.exit("usage: mokadu_build.py package DIR")
    why = Project(pathlib.Path(__file__).resolve().parent.parent).write_package(sys.argv[2])
    if why is not None:
        say_pure(why)
        sys.exit(1)
