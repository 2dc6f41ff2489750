"""The package's own build backend (PEP 517 and PEP 660), standard library only.

It builds libzqv.so.0 from the project's sources (CMake, target zqv_shared,
in a temporary build folder) and puts it into the wheel beside the Python
modules, so that the package loads the library it was built with. The wheel
is tagged for this platform, since it holds native code. The sources are one
folder up in the project's tree, or in libzqv/ inside an sdist, which
build_sdist makes with the library's sources in it, so that it builds
offline. build_editable builds the library into the package's folder in the
tree (python/quillseal/libzqv.so.0) and installs a path to that folder.

Settings (the environment): CMAKE (the cmake command, default "cmake"),
CMAKE_GENERATOR (default Ninja where ninja is found), and CC / CXX as CMake
reads them.
"""

from __future__ import annotations

import base64
import gzip
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

PYTHON_DIR = Path(__file__).resolve().parent.parent
# The library's sources: inside an sdist, or the project's tree one folder up.
SOURCE_DIR = PYTHON_DIR / "libzqv" if (PYTHON_DIR / "libzqv").is_dir() else PYTHON_DIR.parent
PACKAGE = "quillseal"
LIBRARY = "libzqv.so.0"
# What of the project's tree an sdist takes for the library's build: its
# CMake project with the program beside it (the project's CMakeLists.txt
# builds both, and configures the man pages).
SDIST_SOURCES = ["CMakeLists.txt", "LICENSE", "cmake", "src", "docs/quillseal.1", "docs/zqv.3"]


def _project() -> Dict[str, str]:
    """The string fields of pyproject.toml's [project] table."""
    text = (PYTHON_DIR / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib  # Python 3.11 on
    except ImportError:
        table = text.split("[project]", 1)[1].split("\n[", 1)[0]
        return dict(re.findall(r'^([a-z-]+)\s*=\s*"([^"]*)"', table, re.M))
    project = tomllib.loads(text)["project"]
    return {k: v for k, v in project.items() if isinstance(v, str)}


def _version() -> str:
    text = (SOURCE_DIR / "CMakeLists.txt").read_text(encoding="utf-8")
    m = re.search(r"project\(\s*quillseal\s+VERSION\s+([0-9][0-9.]*)", text)
    if not m:
        raise RuntimeError("no project version in " + str(SOURCE_DIR / "CMakeLists.txt"))
    return m.group(1)


def _platform_tag() -> str:
    return re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())


def _wheel_name(version: str) -> str:
    return "%s-%s-py3-none-%s.whl" % (PACKAGE, version, _platform_tag())


def _metadata(version: str) -> str:
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        "Name: " + project["name"],
        "Version: " + version,
        "Summary: " + project["description"],
        "License: MIT",
        "License-File: LICENSE",
        "Requires-Python: " + project["requires-python"],
        "Classifier: Operating System :: POSIX :: Linux",
        "Classifier: Typing :: Typed",
    ]
    return "\n".join(lines) + "\n"


def _dist_info_files(version: str) -> Dict[str, bytes]:
    wheel = "\n".join([
        "Wheel-Version: 1.0",
        "Generator: quillseal_build",
        "Root-Is-Purelib: false",
        "Tag: py3-none-" + _platform_tag(),
    ]) + "\n"
    return {
        "LICENSE": (SOURCE_DIR / "LICENSE").read_bytes(),
        "METADATA": _metadata(version).encode("utf-8"),
        "WHEEL": wheel.encode("ascii"),
        "top_level.txt": (PACKAGE + "\n").encode("ascii"),
    }


def _run(cmd: List[str]) -> None:
    print("quillseal_build: " + " ".join(cmd), file=sys.stderr, flush=True)
    # The build's own output goes to standard error, which pip shows on failure.
    subprocess.run(cmd, check=True, stdout=2)


def _build_library(work: Path) -> Path:
    """Builds libzqv.so.0 under work; returns the path of the real file."""
    if not (SOURCE_DIR / "src" / "zqv" / "zqv.h").exists():
        raise RuntimeError(
            "the library's sources are not beside the package: expected %s"
            % (SOURCE_DIR / "src" / "zqv"))
    cmake = os.environ.get("CMAKE", "cmake")
    if shutil.which(cmake) is None:
        raise RuntimeError("cmake is needed to build libzqv (Debian package cmake)")
    build = work / "build"
    configure = [cmake, "-S", str(SOURCE_DIR), "-B", str(build),
                 "-DCMAKE_BUILD_TYPE=Release", "-DQUILLSEAL_TESTS=OFF",
                 "-DQUILLSEAL_BENCH=OFF", "-DQUILLSEAL_FUZZ=OFF"]
    if "CMAKE_GENERATOR" not in os.environ and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    _run(configure)
    _run([cmake, "--build", str(build), "--target", "zqv_shared",
          "--parallel", str(os.cpu_count() or 2)])
    found = sorted(p for p in build.rglob("libzqv.so.*") if p.is_file() and not p.is_symlink())
    if not found:
        raise RuntimeError("the build made no libzqv.so.* under " + str(build))
    return found[0]


def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def _write_wheel(target: Path, files: List[Tuple[str, bytes, int]], dist_info: str) -> None:
    # Fixed timestamps, so that the same sources give the same wheel.
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    stamp = max(epoch, 315532800)
    date_time = time.gmtime(stamp)[:6]
    record_name = dist_info + "/RECORD"
    record = [_record_line(name, data) for name, data, _ in files] + [record_name + ",,"]
    files = files + [(record_name, ("\n".join(record) + "\n").encode("utf-8"), 0o644)]
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data, mode in files:
            info = zipfile.ZipInfo(name, date_time=date_time)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)


def _package_files(version: str) -> List[Tuple[str, bytes, int]]:
    files = []
    pkg = PYTHON_DIR / PACKAGE
    for path in sorted(pkg.iterdir()):
        if path.is_file() and (path.suffix == ".py" or path.name == "py.typed"):
            if path.name == "_version.py":
                continue
            files.append((PACKAGE + "/" + path.name, path.read_bytes(), 0o644))
    files.append((PACKAGE + "/_version.py",
                  ('"""Written by the build."""\n\nversion = "%s"\n' % version).encode(), 0o644))
    return files


def _dist_info(version: str) -> str:
    return "%s-%s.dist-info" % (PACKAGE, version)


def _tree_files(root: Path, names: List[str]) -> List[Path]:
    """The files under root that names lists (files or folders), sorted."""
    out: List[Path] = []
    for name in names:
        path = root / name
        if path.is_file():
            out.append(path)
        elif path.is_dir():
            out += sorted(p for p in path.rglob("*")
                          if p.is_file() and "__pycache__" not in p.parts)
        else:
            raise RuntimeError("the sdist needs %s, which is missing" % path)
    return out


# --- PEP 517 hooks --------------------------------------------------------------

def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[Dict[str, Any]] = None) -> str:
    version = _version()
    dist_info = "%s-%s.dist-info" % (PACKAGE, version)
    out = Path(metadata_directory) / dist_info
    out.mkdir(parents=True, exist_ok=True)
    for name, data in _dist_info_files(version).items():
        (out / name).write_bytes(data)
    return dist_info


def _finish_wheel(wheel_directory: str, version: str, dist_info: str,
                  files: List[Tuple[str, bytes, int]]) -> str:
    """Adds the metadata to files and writes the wheel; returns its name."""
    files += [(dist_info + "/" + name, data, 0o644)
              for name, data in _dist_info_files(version).items()]
    name = _wheel_name(version)
    Path(wheel_directory).mkdir(parents=True, exist_ok=True)
    _write_wheel(Path(wheel_directory) / name, files, dist_info)
    return name


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    version = _version()
    dist_info = _dist_info(version)
    with tempfile.TemporaryDirectory(prefix="quillseal-build-") as work:
        library = _build_library(Path(work))
        files = _package_files(version)
        files.append((PACKAGE + "/" + LIBRARY, library.read_bytes(), 0o755))
        return _finish_wheel(wheel_directory, version, dist_info, files)


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    """quillseal-VERSION.tar.gz: the package, its backend and tests, PKG-INFO,
    and the library's sources under libzqv/."""
    version = _version()
    top = "%s-%s" % (PACKAGE, version)
    entries: List[Tuple[str, Path]] = []
    for path in sorted(PYTHON_DIR.rglob("*")):
        rel = path.relative_to(PYTHON_DIR)
        if not path.is_file() or "__pycache__" in rel.parts or rel.parts[0] == "libzqv":
            continue
        if rel.parts[0] not in (PACKAGE, "build_backend", "tests") and rel.name != "pyproject.toml":
            continue
        if rel.parts[0] == PACKAGE and rel.name in (LIBRARY, "_version.py"):
            continue  # an editable install's build products
        entries.append((rel.as_posix(), path))
    entries += [("libzqv/" + p.relative_to(SOURCE_DIR).as_posix(), p)
                for p in _tree_files(SOURCE_DIR, SDIST_SOURCES)]
    entries.append(("LICENSE", SOURCE_DIR / "LICENSE"))
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)
    name = top + ".tar.gz"
    Path(sdist_directory).mkdir(parents=True, exist_ok=True)

    def add(tar: tarfile.TarFile, arcname: str, data: bytes, mode: int) -> None:
        info = tarfile.TarInfo(top + "/" + arcname)
        info.size, info.mtime, info.mode = len(data), epoch, mode
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        tar.addfile(info, io.BytesIO(data))

    # Fixed times, owners and order, so that the same sources give the same sdist.
    with open(Path(sdist_directory) / name, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=epoch) as gz, \
            tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
        add(tar, "PKG-INFO", _metadata(version).encode("utf-8"), 0o644)
        for arcname, path in entries:
            add(tar, arcname, path.read_bytes(), 0o755 if os.access(path, os.X_OK) else 0o644)
    return name


# --- PEP 660 hooks ---------------------------------------------------------------

def get_requires_for_build_editable(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def prepare_metadata_for_build_editable(metadata_directory: str,
                                        config_settings: Optional[Dict[str, Any]] = None) -> str:
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """A wheel that puts python/ on the path, with the library built into
    python/quillseal/ (and _version.py written there) beside the sources that
    it imports; after a change to the library, install again."""
    version = _version()
    dist_info = _dist_info(version)
    pkg = PYTHON_DIR / PACKAGE
    with tempfile.TemporaryDirectory(prefix="quillseal-build-") as work:
        library = _build_library(Path(work))
        tmp = pkg / (LIBRARY + ".new")
        shutil.copyfile(library, tmp)
        os.chmod(tmp, 0o755)
        os.replace(tmp, pkg / LIBRARY)  # a running interpreter keeps its mapping
    (pkg / "_version.py").write_text('"""Written by the build."""\n\nversion = "%s"\n' % version)
    files = [("__editable__.%s.pth" % PACKAGE, (str(PYTHON_DIR) + "\n").encode(), 0o644)]
    return _finish_wheel(wheel_directory, version, dist_info, files)
