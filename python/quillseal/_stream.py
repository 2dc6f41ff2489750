"""quillseal.open: binary file objects that decrypt as they are read or encrypt
as they are written."""

from __future__ import annotations

import builtins
import ctypes
import io
import os
from typing import IO, Any, Optional, Union

from . import _lib
from ._coder import Decryptor, Encryptor, Password, _Coder

#: A path, or an open binary file.
FileArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes]]

# Bytes read from, or written to, the underlying file in one call.
CHUNK = 1 << 20


def _size_of(f: Any) -> Optional[int]:
    """Bytes from f's position to its end when f is seekable; None for a stream."""
    try:
        if not f.seekable():
            return None
        pos = f.tell()
        end = f.seek(0, io.SEEK_END)
        f.seek(pos)
    except (AttributeError, OSError, ValueError):
        return None
    return max(int(end) - int(pos), 0)


class _Stream(io.BufferedIOBase):
    """What the reader and the writer share: the file, its ownership, the coder."""

    mode = "rb"

    def __init__(self, raw: Any, owned: bool, coder: _Coder, name: Any) -> None:
        super().__init__()
        self._raw = raw
        self._owned = owned
        self._coder = coder
        self._name = name
        # One output buffer of room(CHUNK) bytes for the whole run.
        self._out = bytearray(_lib.room(CHUNK))
        self._out_view = memoryview(self._out)
        self._out_addr = ctypes.addressof(ctypes.c_char.from_buffer(self._out))

    @property
    def name(self) -> Any:
        return self._name

    def fileno(self) -> int:
        raise io.UnsupportedOperation("a quillseal stream has no descriptor of its own")

    def _close_raw(self) -> None:
        self._coder.wipe()
        try:
            super().close()  # flushes first
        finally:
            try:
                if self._owned:
                    self._raw.close()
            finally:
                self._out_view.release()


class _Reader(_Stream):
    """Decrypts a .zqv file as it is read."""

    def __init__(self, raw: Any, owned: bool, coder: _Coder, name: Any) -> None:
        super().__init__(raw, owned, coder, name)
        self._in = bytearray(CHUNK)
        self._in_view = memoryview(self._in)
        self._pos = 0  # unread output: self._out[_pos:_end]
        self._end = 0
        self._done = False

    def readable(self) -> bool:
        return True

    def _read_raw(self) -> int:
        readinto = getattr(self._raw, "readinto", None)
        if readinto is not None:
            n = readinto(self._in_view)
            if n is None:
                raise BlockingIOError(0, "the underlying file has no data yet")
            return int(n)
        data = self._raw.read(CHUNK)
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("the file must be opened in binary mode")
        self._in_view[: len(data)] = data
        return len(data)

    def _fill(self) -> bool:
        """Makes output available; False at the end of the plaintext."""
        while self._pos == self._end:
            if self._done:
                return False
            n = self._read_raw()
            self._pos = 0
            if n == 0:
                self._done = True
                self._end = self._coder._final_into(self._out_addr, len(self._out))
            else:
                self._end = self._coder._update_into(self._in_view[:n], self._out_addr,
                                                     len(self._out))
        return True

    def _take(self, n: int) -> memoryview:
        start = self._pos
        self._pos = min(self._end, start + n)
        return self._out_view[start : self._pos]

    def read1(self, size: int = -1) -> bytes:
        self._checkClosed()
        if not self._fill():
            return b""
        return bytes(self._take(self._end if size is None or size < 0 else size))

    def read(self, size: Optional[int] = -1) -> bytes:
        self._checkClosed()
        if size is None or size < 0:
            parts = []
            while self._fill():
                parts.append(bytes(self._take(self._end)))
            return b"".join(parts)
        parts = []
        want = size
        while want > 0 and self._fill():
            part = self._take(want)
            want -= len(part)
            parts.append(bytes(part))
        return b"".join(parts)

    def readinto(self, b: Any) -> int:
        self._checkClosed()
        view = memoryview(b).cast("B")
        done = 0
        while done < len(view) and self._fill():
            part = self._take(len(view) - done)
            view[done : done + len(part)] = part
            done += len(part)
        return done

    def readinto1(self, b: Any) -> int:
        self._checkClosed()
        view = memoryview(b).cast("B")
        if not view or not self._fill():
            return 0
        part = self._take(len(view))
        view[: len(part)] = part
        return len(part)

    def peek(self, size: int = 0) -> bytes:
        self._checkClosed()
        if not self._fill():
            return b""
        return bytes(self._out_view[self._pos : self._end])

    def close(self) -> None:
        if not self.closed:
            self._close_raw()


class _Writer(_Stream):
    """Encrypts into a .zqv file as it is written."""

    mode = "wb"

    def writable(self) -> bool:
        return True

    def _put(self, k: int) -> None:
        view = self._out_view[:k]
        while view:
            n = self._raw.write(view)
            if n is None:
                raise BlockingIOError(0, "the underlying file takes no data now")
            view = view[n:]

    def write(self, b: Any) -> int:
        self._checkClosed()
        view = memoryview(b).cast("B") if type(b) is not bytes else memoryview(b)
        for start in range(0, len(view), CHUNK):
            self._put(self._coder._update_into(view[start : start + CHUNK], self._out_addr,
                                              len(self._out)))
        return len(view)

    def flush(self) -> None:
        self._checkClosed()
        self._raw.flush()

    def close(self) -> None:
        """Writes the last block and the trailer, then closes (an owned file)."""
        if self.closed:
            return
        try:
            self._put(self._coder._final_into(self._out_addr, len(self._out)))
            self._raw.flush()
        finally:
            self._close_raw()


def open(file: FileArg, mode: str = "rb", *, password: Password) -> io.BufferedIOBase:
    """Opens a .zqv file for reading ("rb") or writing ("wb"; "xb" refuses an
    existing file), over a path or an open binary file.

    Reading decrypts as it goes. When the size is known (a path to a regular
    file, or a seekable file object) a file cut short raises TruncatedError
    by the time it is read to its end; from a pipe the last bytes are held
    back until its end. Writing encrypts as it goes; close() writes the last
    block and the trailer. A file object that was passed in is left open.

    The format has no integrity check: a wrong password gives garbage, not an
    error. Encrypting raises ValueError for a password that strips to nothing.
    """
    if mode not in ("rb", "wb", "xb"):
        raise ValueError("mode must be 'rb', 'wb' or 'xb', not %r" % (mode,))
    path = file if isinstance(file, (str, bytes, os.PathLike)) else None
    if isinstance(file, io.TextIOBase):
        raise TypeError("quillseal.open needs a binary file, not a text file")
    if path is None and mode == "xb":
        raise ValueError("mode 'xb' needs a path, not an open file")
    name = path if path is not None else getattr(file, "name", None)
    coder: _Coder
    raw: Any = file
    if mode == "rb":
        if path is not None:
            raw = builtins.open(path, "rb", buffering=0)
        try:
            size = _size_of(raw)
            coder = Decryptor.__new__(Decryptor)
            _Coder.__init__(coder, password, _lib.SIZE_UNKNOWN if size is None else size, 2)
            return _Reader(raw, path is not None, coder, name)
        except BaseException:
            if path is not None:
                raw.close()
            raise
    # The key comes first, so that a refused password leaves no file behind.
    coder = Encryptor.__new__(Encryptor)
    _Coder.__init__(coder, password, 0, 2)
    try:
        if path is not None:
            raw = builtins.open(path, mode)
        writer = _Writer(raw, path is not None, coder, name)
    except BaseException:
        coder.wipe()
        raise
    writer.mode = mode
    return writer
