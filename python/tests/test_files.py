"""encrypt_file and decrypt_file over the library's file driver."""

from __future__ import annotations

import errno
import os
import sys
import threading
from pathlib import Path

import pytest

import quillseal
from conftest import data

PW = "file password"
MIB = 1 << 20


@pytest.mark.parametrize("n", [0, 1, 64481, 9 * MIB + 5])
@pytest.mark.parametrize("threads", [None, 0, 3])
def test_round_trip(tmp_path: Path, n: int, threads) -> None:
    plain = data(n)
    src, zqv, back = tmp_path / "plain", tmp_path / "plain.zqv", tmp_path / "back"
    src.write_bytes(plain)
    quillseal.encrypt_file(src, zqv, PW, threads=threads)
    assert zqv.stat().st_size == (8 if n == 0 else 8 + 2 * ((n + 7) // 8 * 8) - n)
    quillseal.decrypt_file(str(zqv), os.fsencode(back), PW, threads=threads)
    assert back.read_bytes() == plain
    assert quillseal.decrypt(zqv.read_bytes(), PW) == plain


def test_an_existing_output_is_never_replaced(tmp_path: Path) -> None:
    src, dst = tmp_path / "in", tmp_path / "out"
    src.write_bytes(quillseal.encrypt(b"data", PW))
    dst.write_bytes(b"precious")
    for run in (quillseal.encrypt_file, quillseal.decrypt_file):
        with pytest.raises(FileExistsError) as info:
            run(src, dst, PW)
        assert isinstance(info.value, quillseal.Error)
        assert info.value.errno == errno.EEXIST and info.value.code == -4
        assert info.value.filename == str(dst)
    assert dst.read_bytes() == b"precious"


def test_a_missing_input_is_an_oserror_with_errno(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError) as info:
        quillseal.decrypt_file(tmp_path / "none.zqv", tmp_path / "out", PW)
    assert info.value.errno == errno.ENOENT and info.value.code == -3
    assert info.value.filename == str(tmp_path / "none.zqv")
    assert info.value.text == "cannot open the input"
    assert not (tmp_path / "out").exists()


def test_an_output_that_cannot_be_made(tmp_path: Path) -> None:
    src = tmp_path / "in"
    src.write_bytes(b"x")
    with pytest.raises(FileNotFoundError) as info:
        quillseal.encrypt_file(src, tmp_path / "no" / "such" / "dir", PW)
    assert info.value.code == -4 and isinstance(info.value, quillseal.Error)


def test_a_dash_is_a_file_name_not_standard_output(tmp_path: Path, monkeypatch, capfd) -> None:
    monkeypatch.chdir(tmp_path)
    Path("plain").write_bytes(b"dash data")
    quillseal.encrypt_file("plain", "-", PW)
    quillseal.decrypt_file("-", "back", PW)
    assert Path("back").read_bytes() == b"dash data"
    print("standard output still works")
    sys.stdout.flush()
    assert capfd.readouterr().out == "standard output still works\n"


@pytest.mark.parametrize("size", [0, 7, 12, 15])
def test_a_file_below_16_bytes_decrypts_to_nothing(tmp_path: Path, size: int) -> None:
    (tmp_path / "odd.zqv").write_bytes(data(size))
    quillseal.decrypt_file(tmp_path / "odd.zqv", tmp_path / "out", PW)
    assert (tmp_path / "out").read_bytes() == b""


def test_an_empty_key_is_refused_before_anything_is_made(tmp_path: Path) -> None:
    (tmp_path / "in").write_bytes(b"x")
    with pytest.raises(ValueError, match="Nothing is left of the password"):
        quillseal.encrypt_file(tmp_path / "in", tmp_path / "out", "\t\n")
    assert not (tmp_path / "out").exists()
    with pytest.raises(ValueError):
        quillseal.decrypt_file(tmp_path / "in", tmp_path / "out", PW, threads=-1)


def test_decrypting_from_a_fifo(tmp_path: Path) -> None:
    plain = data(3 * MIB + 1)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    zqv = quillseal.encrypt(plain, PW)

    def write() -> None:
        with open(fifo, "wb") as w:
            w.write(zqv)

    writer = threading.Thread(target=write)
    writer.start()
    quillseal.decrypt_file(fifo, tmp_path / "out", PW)  # lets the writer run meanwhile
    writer.join()
    assert (tmp_path / "out").read_bytes() == plain


SHIM = r"""
#include <errno.h>
#include <stddef.h>
int getentropy(void *buf, size_t len) { (void)buf; (void)len; errno = EIO; return -1; }
"""


def test_a_failing_random_source_raises_and_the_interpreter_lives(tmp_path: Path) -> None:
    import shutil
    import subprocess
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build a failing random source")
    (tmp_path / "shim.c").write_text(SHIM)
    shim = tmp_path / "shim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(shim), str(tmp_path / "shim.c")], check=True)
    (tmp_path / "in").write_bytes(b"x" * 100)
    script = (
        "import sys, quillseal\n"
        "try:\n"
        "    quillseal.encrypt_file(sys.argv[1], sys.argv[2], 'file password')\n"
        "except quillseal.Error as e:\n"
        "    print('raised', e.code, isinstance(e, OSError))\n"
    )
    env = dict(os.environ, LD_PRELOAD=str(shim))
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path / "in"), str(tmp_path / "out")],
                         env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "raised -10 True"
    assert not (tmp_path / "out").exists()