"""looks_random: the library's hint that a decryption's output is a wrong
password's (uniform random bytes), and the warning it gives."""

from __future__ import annotations

import ctypes
import warnings
from typing import Optional

from . import _lib
from ._buffers import Buffer, readable, release, view_of
from ._errors import PasswordWarning

lib = _lib.lib

# zqv_looks_random reads no further than this.
LOOKS_AT = 4096

# The program's line, without its "Warning: " (the warnings module names it).
WRONG_PASSWORD_WARNING = (
    "The output looks like random data, so the password may be wrong: keep the .zqv file."
)


def looks_random(data: Buffer) -> bool:
    """True when data's first bytes look like the output of a wrong password:
    uniform random bytes, with no text, known file header or skewed byte
    statistics in them. Always False below 16 bytes (too short to tell).

    A hint for a message, never a check: the format cannot tell a wrong
    password, and real data that is random-looking (compressed without a
    known header, encrypted) gives True too.
    """
    if type(data) is not bytes:
        data = view_of(data, "data").cast("B")[:LOOKS_AT]
    ptr, n, pb = readable(data, "data")
    try:
        return lib.zqv_looks_random(ptr, min(n, LOOKS_AT)) == 1
    finally:
        release(pb)


def warn_if_random(data: Buffer, stacklevel: int) -> None:
    if looks_random(data):
        warnings.warn(WRONG_PASSWORD_WARNING, PasswordWarning, stacklevel=stacklevel + 1)


class RandomCheck:
    """The hint for output that comes in pieces: looks at the run's first
    LOOKS_AT bytes once, and warns at most once. The bytes it keeps meanwhile
    are in one buffer, wiped when it is done."""

    __slots__ = ("_head", "_len", "_done")

    def __init__(self) -> None:
        self._head: Optional[bytearray] = None
        self._len = 0
        self._done = False

    def feed(self, piece: memoryview, last: bool, stacklevel: int) -> None:
        """piece: the next output; last: the run has ended."""
        if self._done:
            return
        if self._head is None and len(piece) >= LOOKS_AT:
            self._done = True
            warn_if_random(piece[:LOOKS_AT], stacklevel + 1)
            return
        if self._head is None:
            self._head = bytearray(LOOKS_AT)
        take = min(len(piece), LOOKS_AT - self._len)
        self._head[self._len : self._len + take] = piece[:take]
        self._len += take
        if last or self._len >= LOOKS_AT:
            self._done = True
            try:
                warn_if_random(memoryview(self._head)[: self._len], stacklevel + 1)
            finally:
                self.wipe()

    def wipe(self) -> None:
        head, self._head = self._head, None
        if head is not None:
            ctypes.memset((ctypes.c_char * len(head)).from_buffer(head), 0, len(head))
