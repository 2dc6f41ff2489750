"""Addresses of the caller's buffers for the library, without copying them."""

from __future__ import annotations

import builtins
import ctypes
from typing import Any, Optional, Tuple, Union

from ._errors import type_error

# What the coder takes as input: anything that exposes a contiguous buffer.
Buffer = Union[bytes, bytearray, memoryview, Any]


class _PyBuffer(ctypes.Structure):
    # CPython's Py_buffer, for read-only buffers other than bytes (a
    # memoryview of bytes, a read-only mmap), which ctypes cannot address.
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_get_buffer: Any
_bytes_new: Any
try:
    _get_buffer = ctypes.pythonapi.PyObject_GetBuffer
    _get_buffer.argtypes = (ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int)
    _get_buffer.restype = ctypes.c_int
    _release_buffer = ctypes.pythonapi.PyBuffer_Release
    _release_buffer.argtypes = (ctypes.POINTER(_PyBuffer),)
    _release_buffer.restype = None
except (AttributeError, OSError):  # not CPython: such buffers are copied
    _get_buffer = None

_PyBUF_SIMPLE = 0


def view_of(data: Buffer, name: str = "data") -> memoryview:
    """A memoryview of data; TypeError naming the argument when it has no buffer."""
    if isinstance(data, str):
        raise type_error(name, "a bytes-like object", data)
    try:
        return memoryview(data)
    except builtins.TypeError:
        raise type_error(name, "a bytes-like object", data) from None


def nbytes(data: Buffer, name: str = "data") -> int:
    return len(data) if type(data) is bytes else view_of(data, name).nbytes


def readable(data: Buffer, name: str = "data") -> Tuple[Any, int, Optional[_PyBuffer]]:
    """(pointer argument, length, view to release) for a buffer that is only read.

    The pointer argument is valid while data lives; a returned view must be
    given to release() once the library call has returned. TypeError, naming
    the argument, for an object without a buffer.
    """
    if type(data) is bytes:
        return data, len(data), None
    view = view_of(data, name)
    n = view.nbytes
    if n == 0:
        return None, 0, None
    if not view.c_contiguous:
        return view.tobytes(), n, None
    if not view.readonly:
        return (ctypes.c_char * n).from_buffer(view), n, None
    if _get_buffer is None:
        return view.tobytes(), n, None
    pb = _PyBuffer()
    _get_buffer(view, ctypes.byref(pb), _PyBUF_SIMPLE)
    return pb.buf, n, pb


def release(pb: Optional[_PyBuffer]) -> None:
    if pb is not None:
        _release_buffer(ctypes.byref(pb))


# New bytes objects that the library writes into, so that an output needs no
# copy: made with room to spare, then cut to the length written. CPython's C
# API allows this for a bytes object that no other code has seen yet. The
# object is held by its raw address until it is handed out: a ctypes
# py_object would keep its own reference, which the cut may leave dangling.
try:
    _api = ctypes.pythonapi
    _bytes_new = _api.PyBytes_FromStringAndSize
    _bytes_new.argtypes = (ctypes.c_void_p, ctypes.c_ssize_t)
    _bytes_new.restype = ctypes.c_void_p
    _bytes_data = _api.PyBytes_AsString
    _bytes_data.argtypes = (ctypes.c_void_p,)
    _bytes_data.restype = ctypes.c_void_p
    _bytes_resize = _api._PyBytes_Resize
    _bytes_resize.argtypes = (ctypes.POINTER(ctypes.c_void_p), ctypes.c_ssize_t)
    _bytes_resize.restype = ctypes.c_int
    _decref = _api.Py_DecRef
    _decref.argtypes = (ctypes.c_void_p,)
    _decref.restype = None
except (AttributeError, OSError):
    _bytes_new = None


# A large new output is asked to be backed by huge pages where the system
# leaves that to the program (transparent huge pages in "madvise" mode): a
# fresh 64 MiB output then takes 32 page faults instead of 16384.
_HUGE = 2 << 20
_MADV_HUGEPAGE = 14
try:
    _madvise = ctypes.CDLL(None, use_errno=True).madvise
    _madvise.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
    _madvise.restype = ctypes.c_int
except (AttributeError, OSError):
    _madvise = None


def prefer_huge_pages(addr: int, size: int) -> None:
    """Advises huge pages for the whole 2 MiB pages within [addr, addr + size)."""
    start = (addr + _HUGE - 1) & ~(_HUGE - 1)
    end = (addr + size) & ~(_HUGE - 1)
    if _madvise is not None and end - start >= 2 * _HUGE:
        _madvise(start, end - start, _MADV_HUGEPAGE)  # a hint: a refusal changes nothing


class NewBytes:
    """A bytes object of `size` bytes under construction, at address `addr`.

    done(k) cuts it to its first k bytes and hands it out. Where the C API is
    not at hand, a bytearray stands in and done() copies.
    """

    __slots__ = ("_raw", "_buf", "addr", "_size")

    def __init__(self, size: int) -> None:
        self._raw: Optional[int] = None
        self._size = size
        if _bytes_new is not None:
            raw = _bytes_new(None, size)
            self._raw = raw
            self.addr: int = _bytes_data(raw)
        else:
            self._buf = bytearray(size)
            self.addr = ctypes.addressof(ctypes.c_char.from_buffer(self._buf))

    def done(self, k: int) -> bytes:
        if _bytes_new is None:
            return bytes(memoryview(self._buf)[:k])
        cell = ctypes.c_void_p(self._raw)
        self._raw = None  # the cut owns it now, also when it fails
        _bytes_resize(ctypes.byref(cell), k)
        out: bytes = ctypes.cast(cell, ctypes.py_object).value
        _decref(cell)
        return out

    def __del__(self) -> None:
        # Never handed out (a failure, a Ctrl-C): what it held may be plaintext.
        if self._raw is not None:
            ctypes.memset(self.addr, 0, self._size)
            _decref(self._raw)
            self._raw = None
        elif _bytes_new is None and self._buf is not None:
            self._buf[:] = bytes(len(self._buf))
