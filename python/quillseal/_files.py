"""encrypt_file and decrypt_file: the library's file driver, by path."""

from __future__ import annotations

import builtins
import ctypes
import os
import signal
import threading
from typing import List, Optional, Tuple, Union

from . import _lib
from ._coder import Password, make_key, thread_count
from ._errors import Error, ValueError, library_error, type_error
from ._hint import LOOKS_AT, warn_if_random

lib = _lib.lib

#: A file name: str, bytes or os.PathLike.
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _name(path: PathArg, argument: str) -> bytes:
    try:
        name = os.fsencode(path)
    except builtins.TypeError:
        raise type_error(argument, "a path (str, bytes or os.PathLike)", path) from None
    if b"\0" in name:
        raise ValueError("embedded null byte in %s" % argument)
    # The driver reads "-" as a standard stream (and closes it); here it is a
    # file of that name, as for open().
    return b"./-" if name == b"-" else name


# Every signal but those that a fault raises in the thread that caused it.
_ASYNC_SIGNALS = set(signal.valid_signals()) - {
    signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT,
    signal.SIGSYS, signal.SIGKILL, signal.SIGSTOP}


def _call(decrypt: bool, ctx: _lib.BlowfishContext, src: bytes, dst: bytes,
          options: _lib.Options, cancel: ctypes.c_int, head: ctypes.Array) -> Tuple[int, int]:
    """Runs the file call in a thread of its own while this thread waits, so
    that Ctrl-C (KeyboardInterrupt), or any exception that a signal handler
    raises here, cancels the run through the library; the exception is
    raised again once the run has stopped and left nothing.

    Takes ctx over and wipes it once the library no longer reads it: by the
    run's thread when it ran, else here. head (the options' head buffer) is
    the caller's to read and wipe after a return; after an exception it is
    wiped here or by the run's thread, whichever ends last. The objects that
    the options point at by address stay alive in the thread's closure.
    """
    result: List[int] = []
    # Held until the run has ended. Thread.join is not used: an interrupt in
    # it can leave the thread marked as stopped while it still runs.
    running = threading.Lock()
    running.acquire()
    finished: List[bool] = []
    abandoned: List[bool] = []
    guard = threading.Lock()  # who owns ctx: the caller until the thread starts
    owner = ["caller"]
    keep = (options, head, cancel)

    def work() -> None:
        with guard:
            if owner[0] != "caller":
                return  # given up before it started, and wiped
            owner[0] = "thread"
        try:
            # Signals go to the waiting thread, whose Python handlers take
            # them, never to this one, whose system calls they would interrupt.
            signal.pthread_sigmask(signal.SIG_BLOCK, _ASYNC_SIGNALS)
            rc = lib.zqv_FileCopyOptions(1 if decrypt else 0, ctypes.byref(ctx), src, dst,
                                         ctypes.byref(keep[0]))
            result[:] = [rc, ctypes.get_errno()]
        finally:
            _lib.wipe_context(ctx)
            if abandoned:
                ctypes.memset(keep[1], 0, ctypes.sizeof(keep[1]))
            finished.append(True)
            running.release()

    interrupted: Optional[BaseException] = None
    try:
        threading.Thread(target=work, name="quillseal " + ("decrypt" if decrypt else "encrypt"),
                         daemon=True).start()
        while not finished:
            try:
                running.acquire(timeout=0.05)
            except BaseException as e:  # KeyboardInterrupt, or a signal handler's exception
                cancel.value = 1
                if interrupted is None:
                    interrupted = e
    except BaseException:
        # Interrupted while the thread started, or again while an interrupt
        # was taken: the run is cancelled and ends on its own.
        cancel.value = 1
        abandoned.append(True)
        with guard:
            if owner[0] == "caller":
                owner[0] = "gone"
                _lib.wipe_context(ctx)
        if finished:
            ctypes.memset(head, 0, ctypes.sizeof(head))
        raise
    if interrupted is not None:
        ctypes.memset(head, 0, ctypes.sizeof(head))
        raise interrupted
    if not result:
        raise Error("the file call's thread ended without a result")
    return result[0], result[1]


def _run(decrypt: bool, src: PathArg, dst: PathArg, password: Password,
         threads: Optional[int]) -> None:
    threads = thread_count(threads)
    src_name, dst_name = _name(src, "src"), _name(dst, "dst")
    leftover = ctypes.create_string_buffer(4096)
    cancel = ctypes.c_int(0)
    # A decryption's first bytes, for the wrong-password hint.
    head = (ctypes.c_char * LOOKS_AT)()
    head_len = ctypes.c_size_t(0)
    options = _lib.Options(size=ctypes.sizeof(_lib.Options),
                           threads=min(threads, 2**32 - 1), progress=None,
                           leftover=ctypes.addressof(leftover),
                           leftover_size=ctypes.sizeof(leftover),
                           # A failing random source is an error, never the
                           # interpreter's end.
                           system_random=1,
                           cancel=ctypes.pointer(cancel),
                           head=ctypes.addressof(head) if decrypt else None,
                           head_size=LOOKS_AT if decrypt else 0,
                           head_len=ctypes.pointer(head_len))
    options._keep = leftover  # type: ignore[attr-defined]  # addressed by the options only
    ctx = make_key(password, not decrypt, 3)
    rc, err = _call(decrypt, ctx, src_name, dst_name, options, cancel, head)
    try:
        if rc == 0 and decrypt:
            warn_if_random(memoryview(head)[: head_len.value], 3)
    finally:
        ctypes.memset(head, 0, LOOKS_AT)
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
    raises FileExistsError (quillseal's, also a quillseal.Error). Failures
    the system explains raise such OSError subclasses with errno; ValueError
    for a password that strips to nothing. The call runs in a thread of its
    own while the calling thread waits, so that Ctrl-C stops it within a
    fraction of a second: the run is cancelled, nothing stands at dst, and
    KeyboardInterrupt is raised. With threads=None (or above 1) the library
    also writes from a thread of its own; 0 or 1 keep the run on one thread.
    The format has no integrity check.
    """
    _run(False, src, dst, password, threads)


def decrypt_file(src: PathArg, dst: PathArg, password: Password, *,
                 threads: Optional[int] = None) -> None:
    """Decrypts the .zqv file src into a new file dst, as the program does.

    threads: how many threads decrypt a large file (None: every CPU this
    process may use, as the program; 0 or 1: one thread). The call runs in a
    thread of its own while the calling thread waits, so that Ctrl-C stops
    it within a fraction of a second: the run is cancelled, nothing stands
    at dst, and KeyboardInterrupt is raised.
    dst appears whole or not at all and is never replaced (FileExistsError).
    An input that shrinks while it is read raises TruncatedError; a file cut
    before the call decrypts to a shorter plaintext without an error (the
    format codes the length only in the size). The format has no integrity
    check: a wrong password gives garbage, not an error, and a PasswordWarning
    when the first bytes of dst look random.
    """
    _run(True, src, dst, password, threads)
