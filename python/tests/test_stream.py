"""quillseal.open: reading and writing over paths, file objects and pipes."""

from __future__ import annotations

import io
import os
import threading
from pathlib import Path
from typing import Callable

import pytest

import quillseal
from conftest import data

PW = "stream password"
MIB = 1 << 20


def read_all(f: io.BufferedIOBase) -> bytes:
    return f.read()


def read_small(f: io.BufferedIOBase) -> bytes:
    parts = []
    while True:
        part = f.read(1000)
        if not part:
            return b"".join(parts)
        parts.append(part)


def read_into(f: io.BufferedIOBase) -> bytes:
    out = bytearray()
    buf = bytearray(70000)
    while True:
        n = f.readinto(buf)
        if not n:
            return bytes(out)
        out += buf[:n]


def read_lines(f: io.BufferedIOBase) -> bytes:
    return b"".join(f)


READERS = [read_all, read_small, read_into, read_lines]


@pytest.mark.parametrize("n", [0, 1, 9, 64481, 2 * MIB + 3])
@pytest.mark.parametrize("reader", READERS, ids=lambda r: r.__name__)
def test_path_round_trip(tmp_path: Path, n: int, reader: Callable) -> None:
    plain = data(n)
    target = tmp_path / "f.zqv"
    with quillseal.open(target, "wb", password=PW) as f:
        for i in range(0, n, 300000):
            assert f.write(plain[i : i + 300000]) == len(plain[i : i + 300000])
    assert quillseal.decrypt(target.read_bytes(), PW) == plain
    with quillseal.open(str(target), password=PW) as f:
        assert reader(f) == plain
        assert f.read() == b""


def test_write_in_small_pieces_and_read_one_byte_at_a_time(tmp_path: Path) -> None:
    plain = data(300)
    target = tmp_path / "small.zqv"
    with quillseal.open(target, "xb", password=PW) as f:
        for i in range(len(plain)):
            f.write(plain[i : i + 1])
    with quillseal.open(target, "rb", password=PW) as f:
        assert b"".join(iter(lambda: f.read(1), b"")) == plain


def test_file_objects_are_used_in_place_and_left_open() -> None:
    plain = data(5000)
    buf = io.BytesIO(b"HEADER")
    buf.seek(0, io.SEEK_END)
    with quillseal.open(buf, "wb", password=PW) as f:
        f.write(plain)
    assert not buf.closed
    zqv = buf.getvalue()[6:]
    assert quillseal.decrypt(zqv, PW) == plain
    # A seekable file object: the size counts from its position.
    buf.seek(6)
    with quillseal.open(buf, password=PW) as f:
        assert f.read() == plain
    assert not buf.closed


def test_a_pipe_without_a_size(tmp_path: Path) -> None:
    plain = data(3 * MIB + 5)
    zqv = quillseal.encrypt(plain, PW)
    r, w = os.pipe()

    def feed() -> None:
        with os.fdopen(w, "wb") as out:
            for i in range(0, len(zqv), 65536):
                out.write(zqv[i : i + 65536])

    feeder = threading.Thread(target=feed)
    feeder.start()
    with os.fdopen(r, "rb") as pipe, quillseal.open(pipe, password=PW) as f:
        assert f.read() == plain
    feeder.join()


def test_writing_into_a_pipe() -> None:
    plain = data(200000)
    r, w = os.pipe()
    got = []
    def read() -> None:
        with os.fdopen(r, "rb") as pipe:
            got.append(pipe.read())

    reader = threading.Thread(target=read)
    reader.start()
    with os.fdopen(w, "wb") as pipe, quillseal.open(pipe, "wb", password=PW) as f:
        f.write(plain)
    reader.join()
    assert quillseal.decrypt(got[0], PW) == plain


def test_a_file_cut_while_it_is_read_raises_truncated(tmp_path: Path) -> None:
    target = tmp_path / "cut.zqv"
    target.write_bytes(quillseal.encrypt(data(3 * MIB), PW))
    with quillseal.open(target, password=PW) as f:
        first = f.read(MIB)
        os.truncate(target, 2 * MIB)
        with pytest.raises(quillseal.TruncatedError) as info:
            f.read()
    assert first == data(3 * MIB)[:MIB]
    assert info.value.filename == str(target)
    assert str(info.value) == "unexpected short read: %s" % target


def test_a_cut_stream_is_read_as_its_size_says() -> None:
    # Without a size, the end of the stream tells the length, as in a file.
    zqv = quillseal.encrypt(data(13), PW)[:24]
    r, w = os.pipe()
    os.write(w, zqv)
    os.close(w)
    with os.fdopen(r, "rb") as pipe, quillseal.open(pipe, password=PW) as f:
        assert f.read()[:13] == data(13)


def test_xb_refuses_an_existing_file(tmp_path: Path) -> None:
    target = tmp_path / "there.zqv"
    target.write_bytes(b"keep me")
    with pytest.raises(FileExistsError):
        quillseal.open(target, "xb", password=PW)
    assert target.read_bytes() == b"keep me"
    with quillseal.open(target, "wb", password=PW) as f:  # "wb" replaces, as open() does
        f.write(b"new")
    assert quillseal.decrypt(target.read_bytes(), PW) == b"new"


def test_an_empty_key_makes_no_file(tmp_path: Path) -> None:
    target = tmp_path / "never.zqv"
    for mode in ("wb", "xb"):
        with pytest.raises(ValueError, match="Nothing is left of the password"):
            quillseal.open(target, mode, password=" äö ")
    assert not target.exists()


def test_wrong_modes_and_files_are_refused(tmp_path: Path) -> None:
    with pytest.raises(ValueError):
        quillseal.open(tmp_path / "x", "r", password=PW)
    with pytest.raises(ValueError):
        quillseal.open(io.BytesIO(), "xb", password=PW)
    text = tmp_path / "t.zqv"
    text.write_bytes(quillseal.encrypt(b"hello", PW))
    with open(text, "r") as t, pytest.raises(TypeError):
        quillseal.open(t, password=PW)
    with pytest.raises(FileNotFoundError):
        quillseal.open(tmp_path / "missing.zqv", password=PW)


def test_closed_streams_refuse_io_and_wipe(tmp_path: Path) -> None:
    target = tmp_path / "c.zqv"
    f = quillseal.open(target, "wb", password=PW)
    f.write(b"abc")
    f.close()
    f.close()
    with pytest.raises(ValueError):
        f.write(b"more")
    assert not any(bytes(f._coder._ctx))
    r = quillseal.open(target, password=PW)
    assert r.read(2) == b"ab"
    r.close()
    with pytest.raises(ValueError):
        r.read()
    assert not any(bytes(r._coder._ctx))
