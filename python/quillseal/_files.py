"""encrypt_file and decrypt_file: the library's file driver, by path."""

from __future__ import annotations

import ctypes
import os
from typing import Optional, Union

from . import _lib
from ._coder import Password, make_key
from ._errors import library_error

lib = _lib.lib

#: A file name: str, bytes or os.PathLike.
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _name(path: PathArg) -> bytes:
    name = os.fsencode(path)
    # The driver reads "-" as a standard stream (and closes it); here it is a
    # file of that name, as for open().
    return b"./-" if name == b"-" else name


def _run(decrypt: bool, src: PathArg, dst: PathArg, password: Password,
         threads: Optional[int]) -> None:
    if threads is None:
        threads = _lib.THREADS_AVAILABLE
    elif not isinstance(threads, int) or threads < 0:
        raise ValueError("threads must be a count of 0 or more, or None")
    src_name, dst_name = _name(src), _name(dst)
    if b"\0" in src_name or b"\0" in dst_name:
        raise ValueError("embedded null byte in a file name")
    ctx = make_key(password, not decrypt, 3)
    leftover = ctypes.create_string_buffer(4096)
    options = _lib.Options(threads=min(threads, 2**32 - 1), progress=None,
                           leftover=ctypes.addressof(leftover),
                           leftover_size=ctypes.sizeof(leftover),
                           # A failing random source is an error, never the
                           # interpreter's end.
                           system_random=1)
    try:
        rc = lib.zqv_FileCopyWith(1 if decrypt else 0, ctypes.byref(ctx), src_name, dst_name,
                                  ctypes.byref(options))
        err = ctypes.get_errno()
    finally:
        _lib.wipe_context(ctx)
    if rc == 0:
        return
    on_input = rc in (_lib.EOPENIN, _lib.EREAD, _lib.EPARTIAL)
    exc = library_error(rc, err, os.fsdecode(src if on_input else dst))
    if leftover.value:
        exc.leftover = os.fsdecode(leftover.value)
        if hasattr(exc, "add_note"):  # Python 3.11 on
            exc.add_note("a temporary file was left behind: " + exc.leftover)
    raise exc


def encrypt_file(src: PathArg, dst: PathArg, password: Password, *,
                 threads: Optional[int] = None) -> None:
    """Encrypts the file src into a new .zqv file dst, as the program does.

    dst appears whole or not at all, and is never replaced: an existing dst
    raises FileExistsError. Failures the system explains raise OSError
    subclasses (also quillseal.Error) with errno; ValueError for a password
    that strips to nothing. Encryption runs on the calling thread; threads is
    accepted for symmetry with decrypt_file. The format has no integrity check.
    """
    _run(False, src, dst, password, threads)


def decrypt_file(src: PathArg, dst: PathArg, password: Password, *,
                 threads: Optional[int] = None) -> None:
    """Decrypts the .zqv file src into a new file dst, as the program does.

    threads: how many threads decrypt a large file (None: every CPU this
    process may use, as the program; 0 or 1: the calling thread alone).
    dst appears whole or not at all and is never replaced (FileExistsError).
    An input that shrinks while it is read raises TruncatedError. The format
    has no integrity check: a wrong password gives garbage, not an error.
    """
    _run(True, src, dst, password, threads)
