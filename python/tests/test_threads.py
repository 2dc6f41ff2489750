"""One stream shared by several threads: each write, read, readinto and
readline is whole, so every block comes back exactly once."""

from __future__ import annotations

import struct
import threading
from collections import Counter
from pathlib import Path
from typing import Callable, List

import pytest

import quillseal

PW = "threads password"
THREADS = 4
BLOCK = 4096


def block(writer: int, i: int) -> bytes:
    """4 KiB that name their writer and number, and show any tearing."""
    head = struct.pack(">II", writer, i)
    return head * (BLOCK // len(head))


def test_threads_writing_into_one_writer(tmp_path: Path) -> None:
    per_thread = 3000
    target = tmp_path / "shared.zqv"
    with quillseal.open(target, "wb", password=PW) as f:
        def write(w: int) -> None:
            for i in range(per_thread):
                f.write(block(w, i))

        workers = [threading.Thread(target=write, args=(w,)) for w in range(THREADS)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
    plain = quillseal.decrypt(target.read_bytes(), PW)
    assert len(plain) == THREADS * per_thread * BLOCK
    got = Counter(plain[i : i + BLOCK] for i in range(0, len(plain), BLOCK))
    assert got == Counter(block(w, i) for w in range(THREADS) for i in range(per_thread))


def by_read(f) -> bytes:
    return f.read(BLOCK)


def by_readinto(f) -> bytes:
    buf = bytearray(BLOCK)
    return bytes(buf[: f.readinto(buf)])


def by_readline(f) -> bytes:
    return f.readline()


@pytest.mark.parametrize("take", [by_read, by_readinto, by_readline], ids=lambda t: t.__name__)
def test_threads_reading_from_one_reader(tmp_path: Path, take: Callable) -> None:
    # Lines of BLOCK bytes, each its number and a newline: a read of BLOCK
    # bytes and a readline both take whole lines, unless they are torn.
    count = 8000
    line = lambda i: b"%0*d\n" % (BLOCK - 1, i)  # noqa: E731
    target = tmp_path / "lines.zqv"
    target.write_bytes(quillseal.encrypt(b"".join(line(i) for i in range(count)), PW))
    seen: List[List[bytes]] = [[] for _ in range(THREADS)]
    with quillseal.open(target, "rb", password=PW) as f:
        def read(k: int) -> None:
            while True:
                part = take(f)
                if not part:
                    return
                seen[k].append(part)

        workers = [threading.Thread(target=read, args=(k,)) for k in range(THREADS)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
    got = Counter(part for parts in seen for part in parts)
    assert got == Counter(line(i) for i in range(count))
