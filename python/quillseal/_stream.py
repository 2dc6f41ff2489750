"""quillseal.open: binary file objects that decrypt as they are read or encrypt
as they are written."""

from __future__ import annotations

import builtins
import ctypes
import io
import os
import threading
from types import TracebackType
from typing import IO, Any, List, Optional, Type, Union

from . import _lib
from ._coder import Decryptor, Encryptor, Password, _Coder
from ._errors import Error, TruncatedError, TypeError, ValueError, from_os_error, library_error
from ._buffers import view_of
from ._hint import RandomCheck

lib = _lib.lib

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
    except (AttributeError, builtins.OSError, builtins.ValueError):
        return None
    return max(int(end) - int(pos), 0)


def _wipe(buf: bytearray) -> None:
    if buf:
        ctypes.memset(ctypes.addressof(ctypes.c_char.from_buffer(buf)), 0, len(buf))


class _Stream(io.BufferedIOBase):
    """What the reader and the writer share: the file, its ownership, the
    coder, one output buffer, and the lock that makes each call whole."""

    mode = "rb"

    def __init__(self, raw: Any, owned: bool, coder: _Coder, name: Any) -> None:
        super().__init__()
        self._lock = threading.RLock()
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

    def _end_run(self) -> None:
        """Wipes the coder and the stream's buffers, closes an owned file."""
        self._coder.wipe()
        try:
            io.BufferedIOBase.close(self)
        finally:
            try:
                if self._owned and self._raw is not None:
                    self._raw.close()
            finally:
                self._out_view.release()
                _wipe(self._out)
                self._wipe_more()

    def _wipe_more(self) -> None:
        pass


class _Reader(_Stream):
    """Decrypts a .zqv file as it is read."""

    def __init__(self, raw: Any, owned: bool, coder: _Coder, name: Any) -> None:
        super().__init__(raw, owned, coder, name)
        self._in = bytearray(CHUNK)
        self._in_view = memoryview(self._in)
        self._pos = 0  # unread output: self._out[_pos:_end]
        self._end = 0
        self._done = False
        self._hint = RandomCheck()

    def readable(self) -> bool:
        return True

    def _read_raw(self) -> int:
        try:
            readinto = getattr(self._raw, "readinto", None)
            if readinto is not None:
                n = readinto(self._in_view)
                if n is None:
                    raise BlockingIOError(0, "the underlying file has no data yet")
                return int(n)
            data = self._raw.read(CHUNK)
        except builtins.OSError as e:
            if self._owned:  # our own file: the family's error
                raise from_os_error(e) from e
            raise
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
                try:
                    self._end = self._coder._final_into(self._out_addr, len(self._out))
                except TruncatedError as e:
                    if self._name is None:
                        raise
                    name = self._name
                    name = os.fsdecode(name) if isinstance(name, (str, bytes, os.PathLike)) \
                        else str(name)
                    raise library_error(e.code, 0, name) from None
                self._hint.feed(self._out_view[: self._end], True, 3)
            else:
                self._end = self._coder._update_into(self._in_view[:n], self._out_addr,
                                                     len(self._out))
                self._hint.feed(self._out_view[: self._end], False, 3)
        return True

    def _take(self, n: int) -> memoryview:
        start = self._pos
        self._pos = min(self._end, start + n)
        return self._out_view[start : self._pos]

    def read1(self, size: Optional[int] = -1) -> bytes:
        with self._lock:
            self._checkClosed()
            if not self._fill():
                return b""
            return bytes(self._take(self._end if size is None or size < 0 else size))

    def read(self, size: Optional[int] = -1) -> bytes:
        with self._lock:
            self._checkClosed()
            parts: List[bytes] = []
            if size is None or size < 0:
                while self._fill():
                    parts.append(bytes(self._take(self._end)))
                return b"".join(parts)
            want = size
            while want > 0 and self._fill():
                part = self._take(want)
                want -= len(part)
                parts.append(bytes(part))
            return b"".join(parts)

    def readinto(self, b: Any) -> int:
        with self._lock:
            self._checkClosed()
            view = view_of(b, "buffer").cast("B")
            done = 0
            while done < len(view) and self._fill():
                part = self._take(len(view) - done)
                view[done : done + len(part)] = part
                done += len(part)
            return done

    def readinto1(self, b: Any) -> int:
        with self._lock:
            self._checkClosed()
            view = view_of(b, "buffer").cast("B")
            if not view or not self._fill():
                return 0
            part = self._take(len(view))
            view[: len(part)] = part
            return len(part)

    def readline(self, size: Optional[int] = -1) -> bytes:
        with self._lock:
            self._checkClosed()
            limit = -1 if size is None else size
            parts: List[bytes] = []
            got = 0
            while (limit < 0 or got < limit) and self._fill():
                avail = self._out_view[self._pos : self._end]
                if limit >= 0:
                    avail = avail[: limit - got]
                at = self._out.find(b"\n", self._pos, self._pos + len(avail))
                part = self._take(len(avail) if at < 0 else at - self._pos + 1)
                parts.append(bytes(part))
                got += len(part)
                if at >= 0:
                    break
            return b"".join(parts)

    def peek(self, size: int = 0) -> bytes:
        with self._lock:
            self._checkClosed()
            if not self._fill():
                return b""
            return bytes(self._out_view[self._pos : self._end])

    def close(self) -> None:
        with self._lock:
            if not self.closed:
                self._end_run()

    def _wipe_more(self) -> None:
        self._in_view.release()
        _wipe(self._in)
        self._hint.wipe()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class _Writer(_Stream):
    """Encrypts into a .zqv file as it is written.

    Over a path the bytes go to the library's named output (``output``), which
    gets its name only at a successful close(); over a file object they go to
    that file. Any failure while writing, an exception in a ``with`` block or
    a writer that is collected unclosed ends the run without its last block.
    """

    mode = "wb"

    def __init__(self, raw: Any, coder: _Coder, name: Any, output: Optional[int]) -> None:
        super().__init__(raw, False, coder, name)
        self._output = output  # a zqv_output*, or None over a file object
        self._broken: Optional[BaseException] = None

    def writable(self) -> bool:
        return True

    def _put(self, k: int) -> None:
        if self._output is not None:
            rc = lib.zqv_output_write(self._output, self._out_addr, k)
            if rc != 0:
                raise library_error(rc, ctypes.get_errno(), os.fsdecode(self._name))
            return
        view = self._out_view[:k]
        while view:
            n = self._raw.write(view)
            if n is None:
                raise BlockingIOError(0, "the underlying file takes no data now")
            view = view[n:]

    def _check_usable(self) -> None:
        self._checkClosed()
        if self._broken is not None:
            raise Error("an earlier write failed, so this run is discarded: %r"
                        % (self._broken,)) from self._broken

    def write(self, b: Any) -> int:
        with self._lock:
            self._check_usable()
            view = view_of(b, "data")
            if type(b) is not bytes:
                view = view.cast("B")
            try:
                for start in range(0, len(view), CHUNK):
                    self._put(self._coder._update_into(view[start : start + CHUNK],
                                                       self._out_addr, len(self._out)))
            except BaseException as e:
                # Part of the input may be coded and not written: nothing of
                # this run can be completed any more.
                self._broken = e
                raise
            return len(view)

    def flush(self) -> None:
        with self._lock:
            self._checkClosed()
            if self._raw is not None and self._broken is None:
                self._raw.flush()

    def close(self) -> None:
        """Writes the last block and the trailer, then gives a path its name.

        After a failed write the run is discarded instead, and close() raises
        quillseal.Error: nothing new stands at the name.
        """
        with self._lock:
            if self.closed:
                return
            if self._broken is not None:
                broken = self._broken
                self.discard()
                raise Error("an earlier write failed, so nothing was written: %r"
                            % (broken,)) from broken
            try:
                self._put(self._coder._final_into(self._out_addr, len(self._out)))
                if self._output is not None:
                    output, self._output = self._output, None
                    leftover = ctypes.create_string_buffer(4096)
                    rc = lib.zqv_output_commit(output, leftover, ctypes.sizeof(leftover))
                    if rc != 0:
                        exc = library_error(rc, ctypes.get_errno(), os.fsdecode(self._name))
                        if leftover.value:
                            exc.leftover = os.fsdecode(leftover.value)
                        raise exc
                else:
                    self._raw.flush()
            except BaseException:
                self.discard()
                raise
            self._end_run()

    def discard(self) -> None:
        """Ends the run without its last block: over a path nothing new stands
        at the name (an old file there stays as it was); a file object given
        to open() keeps what was written so far, without an ending."""
        with self._lock:
            if self.closed:
                return
            output, self._output = self._output, None
            if output is not None:
                lib.zqv_output_discard(output)
            self._end_run()

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if exc_type is None:
            self.close()
        else:
            self.discard()

    def __del__(self) -> None:
        # Collected without close(): the run is discarded, never completed.
        try:
            self.discard()
        except Exception:
            pass


def open(file: FileArg, mode: str = "rb", *, password: Password) -> io.BufferedIOBase:
    """Opens a .zqv file for reading ("rb") or writing ("wb", "xb"), over a
    path or an open binary file.

    Reading decrypts as it goes. When the size is known (a path to a regular
    file, or a seekable file object) a file that shrinks while it is read
    raises TruncatedError at its end; a file cut before it is opened cannot
    be told from a shorter one (the format codes the length only in the
    size) and decrypts to a shorter plaintext without an error. From a pipe
    the last bytes are held back until its end. A decryption whose first
    bytes look like random data warns once (PasswordWarning).

    Writing encrypts as it goes. Over a path the output is whole or nothing,
    as the program's: the data goes to an unnamed file in the destination's
    directory and the name appears only at a successful close(), synced.
    "xb" refuses an existing name at open; "wb" replaces an existing file
    only at that moment, in one rename (until then the old file stands
    untouched). An exception in the ``with`` block, a failed write, discard()
    or a writer collected without close() ends the run: nothing new stands
    at the name and no last block is written; over a file object, too, no
    last block and trailer are written then. A file object that was passed
    in is left open.

    Each read, readinto, readline and write call is whole with respect to
    the others, so threads may share a stream as they share Python's
    buffered files. A long copy answers Ctrl-C between its 1 MiB pieces.

    The format has no integrity check: a wrong password gives garbage, not
    an error. Encrypting raises ValueError for a password that strips to
    nothing. Errors are quillseal.Error, and the built-in OSError subclass
    where the system gave a reason (quillseal.FileNotFoundError, ...).
    """
    if not isinstance(mode, str):
        raise TypeError("mode must be str, not %s" % type(mode).__name__)
    if mode not in ("rb", "wb", "xb"):
        raise ValueError("mode must be 'rb', 'wb' or 'xb', not %r" % (mode,))
    path = file if isinstance(file, (str, bytes, os.PathLike)) else None
    if isinstance(file, io.TextIOBase):
        raise TypeError("file must be a path or a binary file, not a text file")
    if path is None and not hasattr(file, "read" if mode == "rb" else "write"):
        raise TypeError("file must be a path or a binary file, not %s" % type(file).__name__)
    if path is None and mode == "xb":
        raise ValueError("mode 'xb' needs a path, not an open file")
    name = path if path is not None else getattr(file, "name", None)
    coder: _Coder
    raw: Any = file
    if mode == "rb":
        if path is not None:
            try:
                raw = builtins.open(path, "rb", buffering=0)
            except builtins.OSError as e:
                raise from_os_error(e) from None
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
    output: Optional[int] = None
    try:
        if path is not None:
            fs_name = os.fsencode(path)
            if b"\0" in fs_name:
                raise ValueError("embedded null byte in a file name")
            handle = ctypes.c_void_p()
            rc = lib.zqv_output_open(ctypes.byref(handle), fs_name,
                                     _lib.OUTPUT_REPLACE if mode == "wb" else 0)
            if rc != 0:
                raise library_error(rc, ctypes.get_errno(), os.fsdecode(path))
            output = handle.value
            raw = None
        writer = _Writer(raw, coder, name, output)
    except BaseException:
        if output is not None:
            lib.zqv_output_discard(output)
        coder.wipe()
        raise
    writer.mode = mode
    return writer
