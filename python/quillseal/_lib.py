"""libzqv through ctypes: the library, its structures, constants and prototypes."""

from __future__ import annotations

import ctypes
import os
from typing import Optional
from ctypes import POINTER, c_char_p, c_int, c_size_t, c_uint, c_uint32, c_uint64, c_void_p

# Result codes, from zqv.h.
OK = 0
ENOCTX = -1
ENOMEM = -2
EOPENIN = -3
EOPENOUT = -4
EREAD = -6
EPARTIAL = -7
EWRITE = -8
EINVAL = -9
ERANDOM = -10
ECANCELED = -11

#: zqv_options.threads: every CPU the process may use, counted when needed.
THREADS_AVAILABLE = 0xFFFFFFFF

KEY_GOOD = 0
KEY_LENGTH = 1
KEY_EMPTY = 2

SIZE_UNKNOWN = 2**64 - 1
OUTPUT_REPLACE = 1


class BlowfishContext(ctypes.Structure):
    """The key schedule: plain words, owned here."""

    _fields_ = [("P", c_uint32 * 18), ("S", (c_uint32 * 256) * 4)]


class Progress(ctypes.Structure):
    _fields_ = [("done", c_uint64), ("total", c_uint64)]


class Options(ctypes.Structure):
    """zqv_options; the library checks its size field, which says how much of
    the structure this caller knows."""

    _fields_ = [
        ("size", c_size_t),
        ("threads", c_uint),
        ("progress", POINTER(Progress)),
        ("leftover", c_void_p),
        ("leftover_size", c_size_t),
        ("system_random", c_int),
        ("cancel", POINTER(c_int)),
        ("head", c_void_p),
        ("head_size", c_size_t),
        ("head_len", POINTER(c_size_t)),
    ]


_NAME = "libzqv.so.0"


def _load() -> ctypes.CDLL:
    # The copy built into the package comes first; an installed library is
    # the fallback (a package built without it, or a distribution's build).
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), _NAME)
    tried = []
    for candidate in (here, _NAME):
        if candidate == here and not os.path.exists(here):
            continue
        try:
            return ctypes.CDLL(candidate, use_errno=True)
        except OSError as e:
            tried.append(str(e))
    raise ImportError("quillseal: cannot load " + _NAME + ": " + "; ".join(tried or ["not found"]))


lib = _load()


def _proto(name: str, restype: object, *argtypes: object) -> None:
    try:
        fn = getattr(lib, name)
    except AttributeError:
        raise ImportError(
            "quillseal: the loaded " + _NAME + " lacks " + name + " (too old a library?)"
        ) from None
    fn.restype = restype
    fn.argtypes = argtypes


_ctx_p = POINTER(BlowfishContext)
_size_p = POINTER(c_size_t)

_proto("zqv_strerror", c_char_p, c_int)
_proto("zqv_key_from_password", c_int, _ctx_p, c_char_p, c_size_t)
_proto("zqv_coder_size", c_size_t)
_proto("zqv_encrypt_init", c_int, c_void_p, _ctx_p, c_char_p)
_proto("zqv_decrypt_init", c_int, c_void_p, _ctx_p, c_uint64)
_proto("zqv_coder_update", c_int, c_void_p, c_void_p, c_size_t, c_void_p, _size_p)
_proto("zqv_coder_final_random", c_size_t, c_void_p)
_proto("zqv_coder_final", c_int, c_void_p, c_char_p, c_size_t, c_void_p, _size_p)
_proto("zqv_coder_wipe", None, c_void_p)
_proto("zqv_cpus_available", c_uint)
_proto("zqv_FileCopyOptions", c_int, c_int, _ctx_p, c_char_p, c_char_p, POINTER(Options))
_proto("zqv_options_size", c_size_t)
_proto("zqv_coder_room", c_size_t, c_size_t)
_proto("zqv_looks_random", c_int, c_void_p, c_size_t)
_proto("zqv_plain_size", c_uint64, c_uint64)
_proto("zqv_decrypt_buffer", c_int, _ctx_p, c_void_p, c_size_t, c_void_p, _size_p, c_uint)
_out_p = POINTER(c_void_p)
_proto("zqv_output_open", c_int, _out_p, c_char_p, c_int)
_proto("zqv_output_write", c_int, c_void_p, c_void_p, c_size_t)
_proto("zqv_output_commit", c_int, c_void_p, c_char_p, c_size_t)
_proto("zqv_output_discard", None, c_void_p)

CODER_SIZE: int = lib.zqv_coder_size()
#: What ZQV_CODER_ROOM adds to an input's length.
CODER_SLACK: int = lib.zqv_coder_room(0)

if lib.zqv_options_size() < ctypes.sizeof(Options):
    raise ImportError("quillseal: the loaded %s knows a shorter zqv_options (%d bytes, not %d):"
                      " too old a library" % (_NAME, lib.zqv_options_size(),
                                              ctypes.sizeof(Options)))


def room(n: int) -> int:
    """Output room that a coder step over n input bytes needs (ZQV_CODER_ROOM)."""
    return n + CODER_SLACK


def strerror(code: int) -> str:
    """The library's text for a result code."""
    text: Optional[bytes] = lib.zqv_strerror(code)
    return text.decode("ascii", "replace") if text else "unknown result %d" % code


def new_coder() -> ctypes.Array:  # type: ignore[type-arg]
    """Storage for one zqv_coder, aligned as its 64-bit words need."""
    return (c_uint64 * ((CODER_SIZE + 7) // 8))()


def wipe_context(ctx: BlowfishContext) -> None:
    ctypes.memset(ctypes.addressof(ctx), 0, ctypes.sizeof(ctx))
