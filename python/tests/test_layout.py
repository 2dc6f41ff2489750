"""What the package copies from zqv.h (result codes, flags, structure
layouts) is what zqv.h says; sizes come from the library itself."""

from __future__ import annotations

import ctypes
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from quillseal import _lib

from conftest import ROOT

HEADER = ROOT / "src" / "zqv" / "zqv.h"


@pytest.fixture(scope="module")
def header() -> str:
    if not HEADER.is_file():
        pytest.skip("no zqv.h at %s (the package alone, without its sources)" % HEADER)
    return HEADER.read_text()


def test_every_copied_code_is_the_headers(header: str) -> None:
    enums = {m[0]: int(m[1]) for m in re.findall(r"\bZQV_(\w+) = (-?\d+)", header)}
    copied = {name: getattr(_lib, name) for name in enums if hasattr(_lib, name)}
    assert copied == {name: enums[name] for name in copied}
    # Every result code and key verdict of the header is known here.
    assert set(copied) == set(enums)
    defines = dict(re.findall(r"#define ZQV_(\w+) (\S+)", header))
    assert (defines["THREADS_AVAILABLE"], _lib.THREADS_AVAILABLE) == ("(~0u)", 2**32 - 1)
    assert (defines["SIZE_UNKNOWN"], _lib.SIZE_UNKNOWN) == ("UINT64_MAX", 2**64 - 1)
    assert int(defines["OUTPUT_REPLACE"]) == _lib.OUTPUT_REPLACE


def test_sizes_come_from_the_library() -> None:
    lib = _lib.lib
    assert _lib.CODER_SIZE == lib.zqv_coder_size()
    assert ctypes.sizeof(_lib.new_coder()) >= _lib.CODER_SIZE
    for n in (0, 1, 7, 1 << 20):
        assert _lib.room(n) == lib.zqv_coder_room(n)
    assert ctypes.sizeof(_lib.Options) <= lib.zqv_options_size()
    assert _lib.strerror(_lib.ECANCELED) == "cancelled"


LAYOUT_C = r"""
#include <stddef.h>
#include <stdio.h>
#include "zqv.h"
#define F(t, f) printf("%s.%s %zu %zu\n", #t, #f, offsetof(t, f), sizeof(((t*)0)->f));
int main(void) {
    F(zqv_options, size) F(zqv_options, threads) F(zqv_options, progress)
    F(zqv_options, leftover) F(zqv_options, leftover_size) F(zqv_options, system_random)
    F(zqv_options, cancel) F(zqv_options, head) F(zqv_options, head_size)
    F(zqv_options, head_len) F(zqv_progress, done) F(zqv_progress, total)
    F(BlowfishContext, P) F(BlowfishContext, S)
    printf("zqv_options %zu\nzqv_progress %zu\nBlowfishContext %zu\n", sizeof(zqv_options),
           sizeof(zqv_progress), sizeof(BlowfishContext));
    return 0;
}
"""


def test_structures_are_laid_out_as_zqv_h_says(header: str, tmp_path: Path) -> None:
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    versions = sorted(ROOT.glob("build*/include/zqv_version.h"))
    if cc is None or not versions:
        pytest.skip("needs a C compiler and a configured build (build/include/zqv_version.h)")
    (tmp_path / "layout.c").write_text(LAYOUT_C)
    subprocess.run([cc, "-I", str(HEADER.parent), "-I", str(versions[0].parent), "-o",
                    str(tmp_path / "layout"), str(tmp_path / "layout.c")], check=True)
    told = subprocess.run([str(tmp_path / "layout")], capture_output=True, text=True,
                          check=True).stdout.split("\n")
    mine = []
    for struct, cls in (("zqv_options", _lib.Options), ("zqv_progress", _lib.Progress),
                        ("BlowfishContext", _lib.BlowfishContext)):
        for name, _ in cls._fields_:
            field = getattr(cls, name)
            mine.append("%s.%s %d %d" % (struct, name, field.offset, field.size))
    mine += ["zqv_options %d" % ctypes.sizeof(_lib.Options),
             "zqv_progress %d" % ctypes.sizeof(_lib.Progress),
             "BlowfishContext %d" % ctypes.sizeof(_lib.BlowfishContext)]
    assert sorted(mine) == sorted(line for line in told if line)
