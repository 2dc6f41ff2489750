"""encrypt, decrypt, Encryptor and Decryptor: the format's bytes, pieces, cuts."""

from __future__ import annotations

import array
import mmap
import shutil
import subprocess
import warnings
from typing import List, Optional

import pytest

import quillseal
from conftest import data

PW = "correct horse"
MIB = 1 << 20
LENGTHS = [0, 1, 7, 8, 9, 64479, 64480, 64481, MIB + 7]


def zqv_size(n: int) -> int:
    """The file size that codes a plaintext of n bytes."""
    body = (n + 7) // 8 * 8
    return 8 + 2 * body - n


def pieces_for(n: int) -> List[Optional[int]]:
    """Piece sizes to try for a length (None: whole); 1-byte pieces only where short."""
    sizes: List[Optional[int]] = [None, 64 << 10]
    if n <= 64481:
        sizes += [7, 8, 13]
    if n <= 9:
        sizes.append(1)
    return sizes


CASES = [(n, p) for n in LENGTHS for p in pieces_for(n)]


def split(buf: bytes, piece: Optional[int]) -> List[bytes]:
    if piece is None:
        return [buf]
    return [buf[i : i + piece] for i in range(0, len(buf), piece)] or [b""]


def encrypt_in(pieces: List[bytes], password: str = PW) -> bytes:
    with quillseal.Encryptor(password) as e:
        return b"".join(e.update(p) for p in pieces) + e.finalize()


def decrypt_in(pieces: List[bytes], size: Optional[int], password: str = PW) -> bytes:
    with quillseal.Decryptor(password, size) as d:
        return b"".join(d.update(p) for p in pieces) + d.finalize()


@pytest.mark.parametrize("n", LENGTHS)
def test_whole_round_trip_and_file_size(n: int) -> None:
    plain = data(n)
    zqv = quillseal.encrypt(plain, PW)
    assert len(zqv) == zqv_size(n)
    assert quillseal.decrypt(zqv, PW) == plain


@pytest.mark.parametrize("threads", [0, 1, 3, None])
def test_one_shot_decryption_on_threads_gives_the_same_bytes(threads) -> None:
    plain = data(9 * MIB + 5)
    zqv = quillseal.encrypt(plain, PW)
    assert quillseal.decrypt(zqv, PW, threads=threads) == plain
    cut = zqv[: len(zqv) - 3]  # a size that the format reads as a shorter plaintext
    assert quillseal.decrypt(cut, PW, threads=threads) == quillseal.decrypt(cut, PW, threads=0)


@pytest.mark.parametrize("n,piece", CASES)
def test_pieces_give_the_bytes_of_one_call(n: int, piece: Optional[int], fixed_random) -> None:
    plain = data(n)
    whole = quillseal.encrypt(plain, PW)
    fixed_random.clear()  # the same random bytes again
    assert encrypt_in(split(plain, piece)) == whole
    zqv_pieces = split(whole, piece)
    assert decrypt_in(zqv_pieces, len(whole)) == plain
    assert decrypt_in(zqv_pieces, None) == plain


@pytest.mark.parametrize("extra", [0, 7])
def test_a_long_encryption_in_pieces_gives_the_bytes_of_one_update(extra: int, fixed_random) -> None:
    from quillseal import _coder

    plain = data(2 * _coder.ENCRYPT_PIECE + extra)
    whole = quillseal.encrypt(plain, PW)
    fixed_random.clear()
    assert encrypt_in([plain]) == whole
    assert quillseal.decrypt(whole, PW) == plain


def test_ctrl_c_between_pieces_of_a_long_encryption_stops_it_and_wipes(monkeypatch) -> None:
    from quillseal import _coder, _lib

    real_update, real_wipe = _lib.lib.zqv_coder_update, _lib.lib.zqv_coder_wipe
    calls = []

    def update(*args):
        calls.append("update")
        if calls.count("update") == 2:
            raise KeyboardInterrupt  # as Python raises it once a piece's call returns
        return real_update(*args)

    def wipe(coder):
        calls.append("wipe")
        return real_wipe(coder)

    monkeypatch.setattr(_lib.lib, "zqv_coder_update", update)
    monkeypatch.setattr(_lib.lib, "zqv_coder_wipe", wipe)
    with pytest.raises(KeyboardInterrupt):
        quillseal.encrypt(data(3 * _coder.ENCRYPT_PIECE), PW)
    assert calls == ["update", "update", "wipe"]


def test_sized_decryption_gives_plaintext_as_blocks_arrive() -> None:
    plain = data(100)
    zqv = quillseal.encrypt(plain, PW)
    for given in (24, 32, 40, 47):
        with quillseal.Decryptor(PW, len(zqv)) as sized, quillseal.Decryptor(PW) as stream:
            now = sized.update(zqv[:given])
            assert now == plain[: (given - 8) // 8 * 8]
            # A stream's end is unknown, so its last blocks wait for finalize().
            held = stream.update(zqv[:given])
            assert held == plain[: len(held)] and len(held) < max(len(now), 1)


def test_two_encryptions_differ_and_both_decrypt() -> None:
    a, b = quillseal.encrypt(b"same text", PW), quillseal.encrypt(b"same text", PW)
    assert a[:8] != b[:8] and a[8:16] != b[8:16]
    assert quillseal.decrypt(a, PW) == quillseal.decrypt(b, PW) == b"same text"


OPENSSL_KEY = "independent-key1"  # 16 bytes: openssl -K takes it as it is


@pytest.mark.parametrize("n", [0, 13, 64481])
def test_layout_matches_openssl_blowfish(n: int, fixed_random) -> None:
    """Head block = ECB(IV), body = CBC from the IV over plaintext and fill, then
    the trailer: checked against OpenSSL's Blowfish, an independent reference."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl not installed")
    plain = data(n)
    zqv = quillseal.encrypt(plain, OPENSSL_KEY)
    iv = fixed_random[0]
    # The fill overlays the last block from its last whole 4-byte group on,
    # one random word a group; the trailer takes the first bytes of the next.
    fill_count, kept = (-n) % 8, n % 4
    words = (kept + fill_count + 3) // 4 if fill_count else 0
    rnd = fixed_random[1] if fill_count else b""
    fill = rnd[kept : kept + fill_count]
    trailer = rnd[4 * words : 4 * words + fill_count]
    key = OPENSSL_KEY.encode().hex()

    def openssl(mode: str, clear: bytes, *extra: str) -> bytes:
        cmd = ["openssl", "enc", "-provider", "legacy", "-provider", "default",
               "-bf-" + mode, "-K", key, "-nopad", *extra]
        done = subprocess.run(cmd, input=clear, capture_output=True)
        if done.returncode != 0:
            pytest.skip("openssl has no Blowfish here: %r" % done.stderr[:200])
        return done.stdout

    expected = openssl("ecb", iv)
    if n:
        expected += openssl("cbc", plain + fill, "-iv", iv.hex()) + trailer
    assert zqv == expected


def test_wrong_password_gives_garbage_of_the_right_length() -> None:
    plain = data(1000)
    zqv = quillseal.encrypt(plain, PW)
    other = quillseal.decrypt(zqv, "another password")
    assert len(other) == 1000 and other != plain
    with quillseal.Decryptor("another password") as d:
        assert len(d.update(zqv) + d.finalize()) == 1000


@pytest.mark.parametrize("size", range(16))
def test_inputs_below_16_bytes_hold_the_empty_plaintext(size: int) -> None:
    junk = data(size)
    assert quillseal.decrypt(junk, PW) == b""
    assert decrypt_in([junk], None) == b""


# A 13-byte plaintext is a 27-byte file; cut, it reads as the format says.
@pytest.mark.parametrize("cut_to,length", [(27, 13), (24, 16), (23, 1), (20, 4), (16, 8)])
def test_a_file_cut_on_disk_reads_by_its_new_size(cut_to: int, length: int) -> None:
    plain = data(13)
    zqv = quillseal.encrypt(plain, PW)[:cut_to]
    out = quillseal.decrypt(zqv, PW)
    assert len(out) == length
    assert out[:13] == plain[:length]


@pytest.mark.parametrize("given", [0, 8, 9, 1000, 64487])
def test_sized_input_that_ends_early_raises_truncated(given: int) -> None:
    zqv = quillseal.encrypt(data(64480), PW)
    d = quillseal.Decryptor(PW, len(zqv))
    got = d.update(zqv[:given])
    with pytest.raises(quillseal.TruncatedError) as info:
        d.finalize()
    assert info.value.code == -7
    assert info.value.text == "unexpected short read"
    assert got == data(64480)[: len(got)]


def test_bytes_like_inputs_are_read_in_place() -> None:
    plain = data(4000)
    expected = plain
    zqv = quillseal.encrypt(plain, PW)
    with mmap.mmap(-1, len(zqv)) as m:
        m[:] = zqv
        inputs = [bytearray(zqv), memoryview(zqv), memoryview(b"xx" + zqv)[2:],
                  array.array("B", zqv), m]
        for given in inputs:
            assert quillseal.decrypt(given, PW) == expected
    assert quillseal.decrypt(quillseal.encrypt(memoryview(plain)[100:], PW), PW) == plain[100:]
    with pytest.raises(TypeError):
        quillseal.encrypt("text", PW)  # type: ignore[arg-type]


def test_a_run_ends_at_finalize_and_the_key_state_is_wiped() -> None:
    e = quillseal.Encryptor(PW)
    e.update(b"abc")
    e.finalize()
    with pytest.raises(ValueError):
        e.update(b"more")
    with pytest.raises(ValueError):
        e.finalize()
    with quillseal.Decryptor(PW) as d:
        d.update(b"x" * 40)
        ctx, coder = d._ctx, d._coder
        assert any(bytes(ctx)) and any(bytes(coder))
    assert not any(bytes(ctx)) and not any(bytes(coder))
    with pytest.raises(ValueError):
        d.update(b"x")


def test_a_failing_random_source_raises(monkeypatch: pytest.MonkeyPatch) -> None:
    def broken(n: int) -> bytes:
        raise OSError(5, "Input/output error")

    with quillseal.Encryptor(PW) as e:
        head = e.update(b"odd length")  # needs fill and trailer at the end
        monkeypatch.setattr(quillseal._coder, "urandom", broken)
        with pytest.raises(OSError):
            e.finalize()
        monkeypatch.undo()
        zqv = head + e.finalize()  # the run was left as it was
    assert quillseal.decrypt(zqv, PW) == b"odd length"
    monkeypatch.setattr(quillseal._coder, "urandom", broken)
    with pytest.raises(OSError):
        quillseal.encrypt(b"x", PW)


class TestPasswords:
    def test_str_is_utf8_and_stripped_as_the_program_strips(self) -> None:
        zqv = quillseal.encrypt(b"secret", "pass wörd\t1")
        # Blanks, control characters and every byte of a non-ASCII character
        # do not count; the text ends at a zero byte.
        for same in ["passwrd1", b"pass w\xc3\xb6rd\t1", b"p a s s w r d 1\n", b"passwrd1\0xyz",
                     bytearray(b"passwrd1"), memoryview(b"passwrd1")]:
            assert quillseal.decrypt(zqv, same) == b"secret"

    def test_empty_key_text_refused_for_encryption(self) -> None:
        for empty in ["", "  \t\n", "äöü", b"\x80\xff ", b"\0password"]:
            with pytest.raises(ValueError, match="^Nothing is left of the password once blanks"):
                quillseal.encrypt(b"x", empty)
            with pytest.raises(ValueError):
                quillseal.Encryptor(empty)

    def test_empty_key_text_decrypts_with_a_warning(self) -> None:
        with pytest.warns(quillseal.PasswordWarning, match="Invalid password lenght"):
            assert quillseal.decrypt(b"", " ") == b""

    @pytest.mark.parametrize("length,warns", [(1, True), (7, True), (8, False), (56, False),
                                              (57, True)])
    def test_length_outside_8_to_56_warns(self, length: int, warns: bool) -> None:
        pw = "k" * length + " é"  # what is stripped does not count
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            quillseal.decrypt(quillseal.encrypt(b"x", pw), pw)
            quillseal.Encryptor(pw).wipe()
        texts = [str(w.message) for w in seen]
        assert all("Invalid password lenght" in t for t in texts)
        assert len(texts) == (3 if warns else 0)
        if warns:
            assert all(w.filename == __file__ for w in seen)  # points at the caller

    def test_other_types_refused(self) -> None:
        with pytest.raises(TypeError):
            quillseal.encrypt(b"x", 12345678)  # type: ignore[arg-type]
