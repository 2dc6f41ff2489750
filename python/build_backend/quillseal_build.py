"""The package's own build backend (PEP 517), standard library only.

It builds libzqv.so.0 from the project's sources one folder up (CMake, target
zqv_shared, in a temporary build folder) and puts it into the wheel beside the
Python modules, so that the package loads the library it was built with.
The wheel is tagged for this platform, since it holds native code.

Settings (the environment): CMAKE (the cmake command, default "cmake"),
CMAKE_GENERATOR (default Ninja where ninja is found), and CC / CXX as CMake
reads them.
"""

from __future__ import annotations

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

PYTHON_DIR = Path(__file__).resolve().parent.parent
SOURCE_DIR = PYTHON_DIR.parent
PACKAGE = "quillseal"
LIBRARY = "libzqv.so.0"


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


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    version = _version()
    dist_info = "%s-%s.dist-info" % (PACKAGE, version)
    with tempfile.TemporaryDirectory(prefix="quillseal-build-") as work:
        library = _build_library(Path(work))
        files = _package_files(version)
        files.append((PACKAGE + "/" + LIBRARY, library.read_bytes(), 0o755))
        files += [(dist_info + "/" + name, data, 0o644)
                  for name, data in _dist_info_files(version).items()]
        name = _wheel_name(version)
        Path(wheel_directory).mkdir(parents=True, exist_ok=True)
        _write_wheel(Path(wheel_directory) / name, files, dist_info)
    return name
