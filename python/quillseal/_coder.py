"""The password rule, and the in-memory coder: Encryptor, Decryptor, encrypt, decrypt."""

from __future__ import annotations

import builtins
import ctypes
import operator
import threading
import warnings
from os import urandom
from types import TracebackType
from typing import Any, Optional, Tuple, Type, Union

from . import _lib
from ._buffers import Buffer, NewBytes, nbytes, prefer_huge_pages, readable, release
from ._hint import warn_if_random
from ._errors import PasswordWarning, TypeError, ValueError, from_os_error, library_error, type_error

lib = _lib.lib

EMPTY_KEY_MESSAGE = (
    "Nothing is left of the password once blanks, control characters and "
    "non-ASCII characters are removed."
)
LENGTH_WARNING = (
    "Invalid password lenght (8 to 56 characters are expected once blanks, control "
    "characters and non-ASCII characters are removed)"
)

def _random(n: int) -> bytes:
    try:
        return urandom(n)
    except builtins.OSError as e:
        raise from_os_error(e) from e


def _schedule(password: "Password") -> Tuple[_lib.BlowfishContext, int]:
    """The key schedule of a password by the program's rule, and what the
    library says of its key text (ZQV_KEY_GOOD, _LENGTH or _EMPTY)."""
    if isinstance(password, str):
        password = password.encode("utf-8", "surrogateescape")
    elif not isinstance(password, (bytes, bytearray, memoryview)):
        raise type_error("password", "str, bytes or a quillseal.Key", password)
    ctx = _lib.BlowfishContext()
    ptr, n, pb = readable(password, "password")
    try:
        rc = lib.zqv_key_from_password(ctypes.byref(ctx), ctypes.cast(ptr, ctypes.c_char_p), n)
    finally:
        release(pb)
    if rc < 0:
        _lib.wipe_context(ctx)
        raise library_error(rc)
    return ctx, rc


class Key:
    """A password's key schedule, made once for many calls.

    ``Key(password)`` strips the password as the program does and builds
    the key schedule, which costs about as much as coding a few KiB; every
    call that takes a password also takes a Key, which saves that cost for
    many small calls. The schedule is all one needs to decrypt what the
    password encrypted: ``wipe()`` (or the end of a ``with`` block) zeroes
    it, after which the Key is refused. A warning about the password's
    length comes once, here.
    """

    __slots__ = ("_ctx", "_rc", "__weakref__")

    def __init__(self, password: "Password") -> None:
        if isinstance(password, Key):
            self._ctx = password._context()
            self._rc = password._rc
        else:
            self._ctx, self._rc = _schedule(password)
            if self._rc != _lib.KEY_GOOD:
                warnings.warn(LENGTH_WARNING, PasswordWarning, stacklevel=2)

    def _context(self) -> _lib.BlowfishContext:
        """A copy of the schedule, which the caller wipes."""
        if self._ctx is None:
            raise ValueError("this quillseal.Key has been wiped")
        ctx = _lib.BlowfishContext()
        ctypes.pointer(ctx)[0] = self._ctx
        return ctx

    def wipe(self) -> None:
        """Zeroes the key schedule; the Key is unusable from then on."""
        ctx, self._ctx = self._ctx, None
        if ctx is not None:
            _lib.wipe_context(ctx)

    def __enter__(self) -> "Key":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.wipe()

    def __del__(self) -> None:
        self.wipe()

    def __repr__(self) -> str:
        return "<quillseal.Key%s>" % ("" if self._ctx is not None else " (wiped)")

    def __reduce__(self) -> Any:
        raise TypeError("a quillseal.Key is not pickled: it is the secret itself")


#: A password: text (taken as UTF-8), bytes, or a Key made from one.
Password = Union[str, bytes, bytearray, memoryview, Key]


def thread_count(threads: Optional[int]) -> int:
    """The library's thread count for a `threads` argument: None for every
    CPU, 0 or 1 for the calling thread alone, n for at most n."""
    if threads is None:
        return _lib.THREADS_AVAILABLE
    if not isinstance(threads, int) or isinstance(threads, bool):
        raise type_error("threads", "an int or None", threads)
    if threads < 0:
        raise ValueError("threads must be a count of 0 or more, or None")
    return threads


def make_key(password: Password, encrypting: bool, stacklevel: int) -> _lib.BlowfishContext:
    """The key schedule for a password or a Key, by the program's rule; the
    caller owns it and wipes it.

    Blanks, control bytes and bytes 0x80 and up are dropped, and the text ends
    at a zero byte. Raises ValueError when encrypting under a key text that
    is empty; warns (PasswordWarning) when its length is not 8 to 56.
    """
    if isinstance(password, Key):
        ctx, rc = password._context(), password._rc
    else:
        ctx, rc = _schedule(password)
    if rc == _lib.KEY_EMPTY and encrypting:
        _lib.wipe_context(ctx)
        raise ValueError(EMPTY_KEY_MESSAGE)
    if rc != _lib.KEY_GOOD and not isinstance(password, Key):
        warnings.warn(LENGTH_WARNING, PasswordWarning, stacklevel=stacklevel + 1)
    return ctx


class _Coder:
    """One run of the library's coder, with its key schedule and output buffer."""

    _decrypting = False

    def __init__(self, password: Password, size: int, stacklevel: int) -> None:
        self._live = False
        self._lock = threading.Lock()
        self._out_len = ctypes.c_size_t()
        self._ctx = make_key(password, not self._decrypting, stacklevel + 1)
        self._coder = _lib.new_coder()
        try:
            if self._decrypting:
                rc = lib.zqv_decrypt_init(self._coder, ctypes.byref(self._ctx), size)
            else:
                rc = lib.zqv_encrypt_init(self._coder, ctypes.byref(self._ctx), _random(8))
        except BaseException:
            _lib.wipe_context(self._ctx)
            raise
        if rc != 0:
            _lib.wipe_context(self._ctx)
            raise library_error(rc)
        self._live = True

    # -- the raw steps, into memory that the caller provides -------------------
    # Each takes the lock, so that no two calls ever run on one coder at once.

    def _check(self) -> None:
        if not self._live:
            raise ValueError("this %s has ended (finalized or wiped)" % type(self).__name__)

    def _update_into(self, data: Buffer, out: int, room: int) -> int:
        """Codes data into the address out, which has room bytes."""
        with self._lock:
            self._check()
            ptr, n, pb = readable(data)
            try:
                # The buffer is held from here on, so its length is fixed.
                if _lib.room(n) > room:
                    raise ValueError("the input grew while it was handed in")
                rc = lib.zqv_coder_update(self._coder, ptr, n, out, ctypes.byref(self._out_len))
            finally:
                release(pb)
            if rc != 0:
                raise library_error(rc)
            return self._out_len.value

    def _final_into(self, out: int, room: int) -> int:
        """Ends the run into the address out, which has room bytes; wipes."""
        with self._lock:
            self._check()
            if room < _lib.room(0):
                raise ValueError("too little room for the end of a run")
            need = lib.zqv_coder_final_random(self._coder)
            random = _random(need) if need else None
            rc = lib.zqv_coder_final(self._coder, random, need, out, ctypes.byref(self._out_len))
            self._wipe()
            if rc != 0:
                raise library_error(rc)
            return self._out_len.value

    def _wipe(self) -> None:
        if self._live:
            self._live = False
            lib.zqv_coder_wipe(self._coder)
            _lib.wipe_context(self._ctx)

    # -- the public steps ------------------------------------------------------

    def update(self, data: Buffer) -> bytes:
        """Takes the next piece of input; returns the output it completes.

        data is any bytes-like object; it is read in place, not copied.
        """
        self._check()
        room = _lib.room(nbytes(data))
        out = NewBytes(room)
        return out.done(self._update_into(data, out.addr, room))

    def finalize(self) -> bytes:
        """Ends the run and returns the last output; the key state is wiped."""
        self._check()
        out = NewBytes(_lib.room(0))
        return out.done(self._final_into(out.addr, _lib.room(0)))

    def wipe(self) -> None:
        """Abandons the run and wipes the key state (finalize() wipes it too)."""
        with self._lock:
            self._wipe()

    def __enter__(self) -> Any:
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.wipe()

    def __del__(self) -> None:
        if getattr(self, "_live", False):
            self._wipe()


class Encryptor(_Coder):
    """Encrypts into the .zqv format, piece by piece.

    ``update(data)`` returns the ciphertext that is complete so far (the head
    block comes with the first output), ``finalize()`` the last block and the
    trailer. Concatenated, the outputs are one .zqv file. The initialisation
    vector and the fill come from os.urandom.

    Used as a context manager, the key state is wiped at the end of the block.
    Raises ValueError for a password that strips to nothing, OSError when the
    random source fails. The format has no integrity check: a wrong password
    used to decrypt gives garbage, not an error.
    """

    def __init__(self, password: Password) -> None:
        super().__init__(password, 0, 2)

    def __enter__(self) -> "Encryptor":
        return self


class Decryptor(_Coder):
    """Decrypts the .zqv format, piece by piece.

    Give ``size``, the whole input's size in bytes, when it is known: the
    plaintext then comes as soon as its blocks arrive, and ``finalize()``
    raises TruncatedError if fewer bytes came. Without it (a pipe), the
    last 22 to 29 bytes are held back until ``finalize()`` tells the length.
    A file cut before its size was taken cannot be told from a shorter one:
    the format codes the length only in the size.

    The format has no integrity check: a wrong password gives garbage of the
    right length, never an error.
    """

    _decrypting = True

    def __init__(self, password: Password, size: Optional[int] = None) -> None:
        if size is None:
            size = _lib.SIZE_UNKNOWN
        else:
            try:
                size = operator.index(size)
            except builtins.TypeError:
                raise type_error("size", "an int or None", size) from None
            if not 0 <= size < _lib.SIZE_UNKNOWN:
                raise ValueError("size must be a byte count, not %d" % size)
        super().__init__(password, size, 2)

    def __enter__(self) -> "Decryptor":
        return self


# Encryption runs at about 200 MB/s on one core: in pieces of this many
# bytes, a Ctrl-C raises KeyboardInterrupt within a piece, not at the end.
ENCRYPT_PIECE = 8 << 20


def _address(ptr: Any) -> int:
    """The address behind a pointer argument of readable()."""
    if isinstance(ptr, int):
        return ptr
    if isinstance(ptr, bytes):
        return ctypes.cast(ctypes.c_char_p(ptr), ctypes.c_void_p).value or 0
    return ctypes.addressof(ptr)


def encrypt(data: Buffer, password: Password) -> bytes:
    """Encrypts data into one .zqv file's bytes, under password.

    The key is the password stripped of blanks, control characters and
    non-ASCII characters, as the program strips it; ValueError when nothing is
    left. The format has no integrity check.
    """
    ctx = make_key(password, True, 2)
    coder = _lib.new_coder()
    out_len = ctypes.c_size_t()
    k = 0
    try:
        ptr, n, pb = readable(data)
        try:
            room = _lib.room(n) + _lib.room(0)
            out = NewBytes(room)
            rc = lib.zqv_encrypt_init(coder, ctypes.byref(ctx), _random(8))
            if rc == 0 and n <= ENCRYPT_PIECE:
                rc = lib.zqv_coder_update(coder, ptr, n, out.addr, ctypes.byref(out_len))
                k = out_len.value
            elif rc == 0:
                base = _address(ptr)
                for at in range(0, n, ENCRYPT_PIECE):
                    step = min(ENCRYPT_PIECE, n - at)
                    rc = lib.zqv_coder_update(coder, base + at, step, out.addr + k, ctypes.byref(out_len))
                    k += out_len.value
                    if rc != 0:
                        break
        finally:
            release(pb)
        if rc == 0:
            need = lib.zqv_coder_final_random(coder)
            rc = lib.zqv_coder_final(coder, _random(need) if need else None, need, out.addr + k,
                                     ctypes.byref(out_len))
            k += out_len.value
    finally:
        lib.zqv_coder_wipe(coder)
        _lib.wipe_context(ctx)
    if rc != 0:
        raise library_error(rc)
    return out.done(k)


def decrypt(data: Buffer, password: Password, *, threads: Optional[int] = None) -> bytes:
    """Decrypts the bytes of a whole .zqv file under password.

    The plaintext's length follows from len(data). It is decoded straight
    into the bytes returned, on several threads for a large input (threads:
    None for every CPU this process may use, 0 or 1 for the calling thread
    alone, n for at most n). The format has no integrity check: a wrong
    password gives garbage, not an error, and a PasswordWarning when the
    first bytes of the result look random.
    """
    threads = thread_count(threads)
    ctx = make_key(password, False, 2)
    try:
        ptr, n, pb = readable(data)
        try:
            size = lib.zqv_plain_size(n)
            out = NewBytes(size)
            prefer_huge_pages(out.addr, size)
            out_len = ctypes.c_size_t(size)
            rc = lib.zqv_decrypt_buffer(ctypes.byref(ctx), ptr, n, out.addr,
                                        ctypes.byref(out_len), min(threads, 2**32 - 1))
        finally:
            release(pb)
    finally:
        _lib.wipe_context(ctx)
    if rc != 0:
        raise library_error(rc)
    plain = out.done(out_len.value)
    warn_if_random(plain, 2)
    return plain
