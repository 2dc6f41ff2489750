"""Files made by the program open in Python, and the other way round."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import quillseal
from conftest import data

# Blanks and non-ASCII characters do not count, for the program and here.
PASSWORDS = ["pass phrase with blanks", "pässwörd mit Ümläuten", "日本語 and ascii 123"]
MIB = 1 << 20


@pytest.mark.parametrize("password", PASSWORDS)
@pytest.mark.parametrize("n", [0, 13, 64481, 3 * MIB + 1])
def test_program_to_python(tmp_path: Path, run_program, password: str, n: int) -> None:
    plain = data(n)
    (tmp_path / "p").write_bytes(plain)
    run_program("-e", "-p", password, tmp_path / "p", tmp_path / "p.zqv")
    zqv = tmp_path / "p.zqv"
    assert quillseal.decrypt(zqv.read_bytes(), password) == plain
    with quillseal.open(zqv, password=password.encode()) as f:
        assert f.read() == plain
    quillseal.decrypt_file(zqv, tmp_path / "back", password)
    assert (tmp_path / "back").read_bytes() == plain


@pytest.mark.parametrize("password", PASSWORDS)
@pytest.mark.parametrize("n", [0, 13, 64481, 3 * MIB + 1])
def test_python_to_program(tmp_path: Path, run_program, password: str, n: int) -> None:
    plain = data(n)
    (tmp_path / "bytes.zqv").write_bytes(quillseal.encrypt(plain, password))
    with quillseal.open(tmp_path / "stream.zqv", "xb", password=password) as f:
        f.write(plain)
    (tmp_path / "plain").write_bytes(plain)
    quillseal.encrypt_file(tmp_path / "plain", tmp_path / "file.zqv", password)
    for made in ("bytes", "stream", "file"):
        done = run_program("-d", "-p", password, tmp_path / (made + ".zqv"), "-")
        assert done.stdout == plain, made


@pytest.mark.parametrize("size", [0, 7, 12, 15, 16, 23, 24, 27, 64480 + 7])
def test_odd_and_cut_sizes_read_as_the_program_reads_them(tmp_path: Path, run_program,
                                                           size: int) -> None:
    """Sizes that no writer makes (below 16 but 8), and files cut on disk."""
    zqv = quillseal.encrypt(data(64480), "odd sizes!")[:size]
    if len(zqv) < size:
        zqv += data(size - len(zqv), seed=2)
    path = tmp_path / "odd.zqv"
    path.write_bytes(zqv)
    expected = run_program("-d", "-p", "odd sizes!", path, "-").stdout
    assert quillseal.decrypt(zqv, "odd sizes!") == expected
    with quillseal.open(path, password="odd sizes!") as f:
        assert f.read() == expected
    quillseal.decrypt_file(path, tmp_path / "out", "odd sizes!")
    assert (tmp_path / "out").read_bytes() == expected


def test_a_short_password_warns_in_both(tmp_path: Path, run_program) -> None:
    (tmp_path / "p").write_bytes(b"x")
    done = run_program("-e", "-p", "short", tmp_path / "p", tmp_path / "p.zqv")
    assert b"Warning: Invalid password lenght" in done.stderr
    with pytest.warns(quillseal.PasswordWarning, match="Invalid password lenght"):
        assert quillseal.decrypt((tmp_path / "p.zqv").read_bytes(), "short") == b"x"


def test_an_empty_key_is_refused_by_both(tmp_path: Path, run_program) -> None:
    (tmp_path / "p").write_bytes(b"x")
    done = run_program("-e", "-p", "äöü", tmp_path / "p", tmp_path / "p.zqv", check=False)
    assert done.returncode == 1
    message = str(pytest.raises(ValueError, quillseal.encrypt, b"x", "äöü").value)
    assert ("Error: " + message).encode() in done.stderr
    assert not os.path.exists(tmp_path / "p.zqv")
