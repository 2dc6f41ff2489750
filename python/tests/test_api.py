"""The package's entry points: one exception family, Key, looks_random and
the wrong-password warning, Decryptor(size=0), and buffers wiped at close."""

from __future__ import annotations

import errno
import io
import os
import pickle
import warnings
from pathlib import Path
from typing import Callable, List

import pytest

import quillseal
from conftest import data

PW = "api password"
TEXT = ("Ein Text, der kein Zufall ist. Plain words in lines.\n" * 400).encode()


# -- one exception family -------------------------------------------------------

def _entry_points(tmp: Path) -> List[tuple]:
    missing, there, folder = tmp / "missing", tmp / "there", tmp / "folder"
    there.write_bytes(quillseal.encrypt(b"x", PW))
    folder.mkdir()
    return [
        ("open rb missing", lambda: quillseal.open(missing, password=PW),
         FileNotFoundError, errno.ENOENT),
        ("open rb folder", lambda: quillseal.open(folder, password=PW),
         IsADirectoryError, errno.EISDIR),
        ("open wb no folder", lambda: quillseal.open(missing / "x", "wb", password=PW),
         FileNotFoundError, errno.ENOENT),
        ("open wb folder", lambda: quillseal.open(folder, "wb", password=PW),
         IsADirectoryError, errno.EISDIR),
        ("open xb existing", lambda: quillseal.open(there, "xb", password=PW),
         FileExistsError, errno.EEXIST),
        ("decrypt_file missing", lambda: quillseal.decrypt_file(missing, tmp / "o", PW),
         FileNotFoundError, errno.ENOENT),
        ("encrypt_file existing", lambda: quillseal.encrypt_file(there, there, PW),
         FileExistsError, errno.EEXIST),
        ("encrypt_file no folder", lambda: quillseal.encrypt_file(there, missing / "x", PW),
         FileNotFoundError, errno.ENOENT),
    ]


@pytest.mark.parametrize("index", range(8))
def test_system_errors_are_quillseal_errors_and_the_builtins(tmp_path: Path, index: int) -> None:
    label, call, builtin, err = _entry_points(tmp_path)[index]
    with pytest.raises(quillseal.Error) as info:
        call()
    exc = info.value
    assert isinstance(exc, builtin), label
    assert type(exc) is getattr(quillseal, builtin.__name__), label
    assert exc.errno == err, label
    assert exc.filename is not None, label


@pytest.mark.parametrize("call,message", [
    (lambda: quillseal.encrypt("text", PW), "data must be a bytes-like object, not str"),
    (lambda: quillseal.decrypt(12, PW), "data must be a bytes-like object, not int"),
    (lambda: quillseal.looks_random("text"), "data must be a bytes-like object, not str"),
    (lambda: quillseal.Encryptor(PW).update(["x"]), "data must be a bytes-like object, not list"),
    (lambda: quillseal.encrypt(b"x", 12345678),
     "password must be str, bytes or a quillseal.Key, not int"),
    (lambda: quillseal.Decryptor(PW, size="9"), "size must be an int or None, not str"),
    (lambda: quillseal.encrypt_file(1.5, "out", PW),
     "src must be a path (str, bytes or os.PathLike), not float"),
    (lambda: quillseal.decrypt_file("in", None, PW),
     "dst must be a path (str, bytes or os.PathLike), not NoneType"),
    (lambda: quillseal.encrypt_file("in", "out", PW, threads="2"),
     "threads must be an int or None, not str"),
    (lambda: quillseal.open(io.BytesIO(), "wb", password=PW).write("x"),
     "data must be a bytes-like object, not str"),
    (lambda: quillseal.open(object(), password=PW),
     "file must be a path or a binary file, not object"),
])
def test_wrong_types_name_the_argument(call: Callable, message: str) -> None:
    with pytest.raises(quillseal.TypeError) as info:
        call()
    assert str(info.value) == message
    assert isinstance(info.value, TypeError) and isinstance(info.value, quillseal.Error)


def test_value_errors_and_truncation_are_quillseal_errors() -> None:
    for call in (lambda: quillseal.open("x", "r", password=PW),
                 lambda: quillseal.encrypt(b"x", "  "),
                 lambda: quillseal.Decryptor(PW, size=-1)):
        with pytest.raises(quillseal.ValueError) as info:
            call()
        assert isinstance(info.value, ValueError)
    assert issubclass(quillseal.TruncatedError, quillseal.Error)
    for name in ("FileNotFoundError", "FileExistsError", "PermissionError", "IsADirectoryError",
                 "Error", "TruncatedError", "Key", "looks_random"):
        assert name in quillseal.__all__ and name in quillseal.__doc__


def test_decryptor_of_size_zero_gives_nothing_whatever_it_is_fed() -> None:
    zqv = quillseal.encrypt(TEXT, PW)
    with quillseal.Decryptor(PW, size=0) as d:
        assert d.update(zqv) == b""
        assert d.finalize() == b""


# -- Key ---------------------------------------------------------------------------

def test_a_key_is_taken_wherever_a_password_is(tmp_path: Path) -> None:
    key = quillseal.Key(PW)
    zqv = quillseal.encrypt(TEXT, key)
    assert quillseal.decrypt(zqv, PW) == TEXT
    assert quillseal.decrypt(quillseal.encrypt(TEXT, PW), key) == TEXT
    with quillseal.Encryptor(key) as e:
        piecewise = e.update(TEXT) + e.finalize()
    with quillseal.Decryptor(key, len(piecewise)) as d:
        assert d.update(piecewise) + d.finalize() == TEXT
    with quillseal.open(tmp_path / "s.zqv", "xb", password=key) as f:
        f.write(TEXT)
    with quillseal.open(tmp_path / "s.zqv", password=key) as f:
        assert f.read() == TEXT
    quillseal.decrypt_file(tmp_path / "s.zqv", tmp_path / "plain", key)
    quillseal.encrypt_file(tmp_path / "plain", tmp_path / "again.zqv", key)
    assert quillseal.decrypt((tmp_path / "again.zqv").read_bytes(), PW) == TEXT
    assert quillseal.decrypt(quillseal.encrypt(b"x", quillseal.Key(key)), PW) == b"x"


def test_a_wiped_key_is_refused_and_holds_nothing() -> None:
    key = quillseal.Key(bytearray(PW.encode()))
    ctx = key._ctx
    assert any(bytes(ctx))
    with key:
        pass
    assert not any(bytes(ctx)) and "wiped" in repr(key)
    with pytest.raises(quillseal.ValueError, match="wiped"):
        quillseal.encrypt(b"x", key)
    with pytest.raises(TypeError):
        pickle.dumps(quillseal.Key(PW))


def test_a_keys_length_warning_comes_once_and_an_empty_one_cannot_encrypt() -> None:
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        short = quillseal.Key("short")
        quillseal.decrypt(quillseal.encrypt(b"x", short), short)
    assert [w.category for w in seen] == [quillseal.PasswordWarning]
    assert seen[0].filename == __file__
    with pytest.warns(quillseal.PasswordWarning):
        empty = quillseal.Key(" ")
    with pytest.raises(quillseal.ValueError, match="^Nothing is left of the password"):
        quillseal.encrypt(b"x", empty)
    assert quillseal.decrypt(b"", empty) == b""


# -- looks_random and the warning -------------------------------------------------

@pytest.mark.parametrize("given,expected", [
    (data(16, 7), True),
    (data(15, 7), False),
    (bytearray(data(5000, 8)), True),
    (memoryview(data(100, 9)), True),
    (b"", False),
    (TEXT, False),
    ("Text in UTF-16, not random at all.".encode("utf-16"), False),
    (b"\x89PNG\r\n\x1a\n" + data(100, 10), False),
])
def test_looks_random(given, expected: bool) -> None:
    assert quillseal.looks_random(given) is expected


def _hint_warnings(call: Callable) -> List[warnings.WarningMessage]:
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        call()
    # The program's words (its line on a terminal, without "Warning: ").
    return [w for w in seen if str(w.message) == "The output looks like random data, so the "
            "password may be wrong: keep the .zqv file."]


def _read_small(path: Path, password) -> Callable:
    def read() -> None:
        with quillseal.open(path, password=password) as f:
            while f.read(100):  # the line a warning points at
                pass
    return read


def _read_pipe(zqv: bytes, password) -> Callable:
    def read() -> None:
        r, w = os.pipe()
        with os.fdopen(w, "wb") as pipe:
            pipe.write(zqv[:60000])  # fits the pipe
        with os.fdopen(r, "rb") as pipe, quillseal.open(pipe, password=password) as f:
            while f.read1(10):
                pass
    return read


@pytest.mark.parametrize("way", ["decrypt", "decrypt_file", "open", "open_pipe"])
@pytest.mark.parametrize("password,count", [(PW, 0), ("not the password", 1)])
def test_a_wrong_password_warns_once_per_run(tmp_path: Path, way: str, password: str,
                                            count: int) -> None:
    zqv = quillseal.encrypt(TEXT, PW)
    src = tmp_path / "t.zqv"
    src.write_bytes(zqv)
    calls = {
        "decrypt": lambda: quillseal.decrypt(zqv, password),
        "decrypt_file": lambda: quillseal.decrypt_file(src, tmp_path / "out", password),
        "open": _read_small(src, password),
        "open_pipe": _read_pipe(zqv[:50000], password),
    }
    seen = _hint_warnings(calls[way])
    assert len(seen) == count
    if count:
        assert seen[0].category is quillseal.PasswordWarning
        if way != "open_pipe":
            assert seen[0].filename == __file__  # points at the caller's line
        if way == "open":
            with open(__file__) as source:
                line = source.read().split("\n")[seen[0].lineno - 1]
            assert line.endswith("# the line a warning points at")


def test_the_warning_can_be_made_an_error(tmp_path: Path) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("error", quillseal.PasswordWarning)
        with pytest.raises(quillseal.PasswordWarning):
            quillseal.decrypt(quillseal.encrypt(TEXT, PW), "not the password")


# -- wiping --------------------------------------------------------------------------

def test_streams_wipe_their_buffers_at_close(tmp_path: Path) -> None:
    target = tmp_path / "w.zqv"
    with quillseal.open(target, "wb", password=PW) as w:
        w.write(TEXT)
        out = w._out
        assert any(out)
    assert not any(out)
    with quillseal.open(target, password=PW) as r:
        r.read(10)
        buffers = [r._out, r._in]
        assert all(any(b) for b in buffers)
    assert not any(any(b) for b in buffers)
    w = quillseal.open(tmp_path / "d.zqv", "wb", password=PW)
    w.write(TEXT)
    out = w._out
    w.discard()
    assert not any(out) and not os.path.exists(tmp_path / "d.zqv")


@pytest.mark.parametrize("code,cls,on", [
    (-7, quillseal.TruncatedError, "src"),   # ZQV_EPARTIAL: the input shrank
    (-6, quillseal.OSError, "src"),          # ZQV_EREAD with EIO
    (-8, quillseal.OSError, "dst"),          # ZQV_EWRITE with EIO
])
def test_a_file_calls_error_names_the_file_it_concerns(tmp_path: Path, monkeypatch,
                                                       code: int, cls, on: str) -> None:
    # The library's result as it comes back from the run's thread.
    monkeypatch.setattr(quillseal._files, "_call", lambda *args: (code, errno.EIO))
    src, dst = tmp_path / "in.zqv", tmp_path / "out"
    with pytest.raises(cls) as info:
        quillseal.decrypt_file(src, dst, PW)
    assert info.value.code == code
    assert info.value.filename == str(src if on == "src" else dst)
    if cls is quillseal.TruncatedError:
        assert str(info.value) == "unexpected short read: %s" % src
