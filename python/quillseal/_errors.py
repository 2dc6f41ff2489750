"""The exceptions that quillseal raises: one family under quillseal.Error."""

from __future__ import annotations

import builtins
import os
from typing import Dict, Optional, Type

from . import _lib


class Error(Exception):
    """Every error that a quillseal call raises.

    ``code`` is the library's result code (a negative ``ZQV_E...`` value, 0
    when the error is not the library's) and ``text`` the library's short
    text for it (``zqv_strerror``). Where the system gave a reason, the
    exception is also the matching built-in OSError subclass, with errno and
    filename: ``quillseal.FileNotFoundError`` is both a ``quillseal.Error``
    and a ``FileNotFoundError``.
    """

    code: int = 0
    text: str = ""
    #: The name of a hidden temporary file that a failed file run left behind.
    leftover: Optional[str] = None


class TruncatedError(Error):
    """The input ended before the plaintext that its size announced was complete.

    Raised when decrypting an input of known size that turned out shorter:
    a file that shrinks while it is read, or a Decryptor given a larger size
    than it was fed. The plaintext already returned is correct as far as it
    goes. A file cut before it is opened is not detected: the format codes
    the plaintext's length only in the file's size, so it decrypts to a
    shorter plaintext without an error.
    """


class PasswordWarning(UserWarning):
    """The password may be wrong or weak (the warnings module; a filter can
    make it an error). Issued when the password strips to a key text of 1 to
    7 or more than 56 characters (or to nothing, when decrypting), as the
    program warns, and once per decryption whose first bytes look like
    random data, the output of a wrong password (see looks_random)."""


for _cls in (Error, TruncatedError, PasswordWarning):
    _cls.__module__ = "quillseal"


def _family(base: Type[Exception]) -> Type[Error]:
    cls = type(base.__name__, (Error, base), {
        "__module__": "quillseal",
        "__doc__": "quillseal.Error and the built-in %s." % base.__name__,
    })
    return cls


# quillseal's own classes of the built-in errors, each both a quillseal.Error
# and the built-in: the ones a caller is likely to catch are named here.
FileNotFoundError = _family(builtins.FileNotFoundError)
FileExistsError = _family(builtins.FileExistsError)
PermissionError = _family(builtins.PermissionError)
IsADirectoryError = _family(builtins.IsADirectoryError)
NotADirectoryError = _family(builtins.NotADirectoryError)
BlockingIOError = _family(builtins.BlockingIOError)
InterruptedError = _family(builtins.InterruptedError)
OSError = _family(builtins.OSError)
ValueError = _family(builtins.ValueError)
TypeError = _family(builtins.TypeError)

PUBLIC = (FileNotFoundError, FileExistsError, PermissionError, IsADirectoryError,
          NotADirectoryError, BlockingIOError, InterruptedError, OSError, ValueError, TypeError)

_os_errors: Dict[Type[builtins.OSError], Type[Error]] = {
    builtins.FileNotFoundError: FileNotFoundError,
    builtins.FileExistsError: FileExistsError,
    builtins.PermissionError: PermissionError,
    builtins.IsADirectoryError: IsADirectoryError,
    builtins.NotADirectoryError: NotADirectoryError,
    builtins.BlockingIOError: BlockingIOError,
    builtins.InterruptedError: InterruptedError,
    builtins.OSError: OSError,
}


def _os_error_class(err: int) -> Type[Error]:
    base = type(builtins.OSError(err, ""))
    cls = _os_errors.get(base)
    if cls is None:  # the rarer ones (ConnectionError, ...), made when first needed
        cls = _os_errors[base] = _family(base)
    return cls


def os_error(err: int, message: str, filename: Optional[str] = None) -> Error:
    """quillseal's OSError for errno err (its built-in subclass too)."""
    return _os_error_class(err)(err, message, filename)


def from_os_error(e: builtins.OSError) -> Error:
    """The family's twin of an OSError that the system raised (its errno,
    text and file names), or e itself when it already is one."""
    if isinstance(e, Error):
        return e
    if e.errno is None:
        return OSError(*e.args)
    exc = os_error(e.errno, e.strerror or os.strerror(e.errno), e.filename)
    if e.filename2 is not None:
        exc.filename2 = e.filename2  # type: ignore[attr-defined]
    return exc


# The results after which errno holds the system's reason.
_SYSTEM_RESULTS = (_lib.ENOMEM, _lib.EOPENIN, _lib.EOPENOUT, _lib.EREAD, _lib.EWRITE, _lib.ERANDOM)


def library_error(code: int, err: int = 0, filename: Optional[str] = None) -> Error:
    """The exception for a result code, with errno err (0: none) and the file it concerns.

    A result that the system explains becomes an OSError subclass as well
    (FileExistsError for an existing output, FileNotFoundError, ...).
    """
    text = _lib.strerror(code)
    exc: Error
    if code in _SYSTEM_RESULTS and err != 0:
        exc = os_error(err, "%s (%s)" % (os.strerror(err), text), filename)
    elif code == _lib.EINVAL:
        exc = ValueError(text if filename is None else "%s: %s" % (text, filename))
    else:
        cls = TruncatedError if code == _lib.EPARTIAL else Error
        exc = cls(text if filename is None else "%s: %s" % (text, filename))
        if filename is not None:
            exc.filename = filename  # type: ignore[attr-defined]
    exc.code = code
    exc.text = text
    return exc


def type_error(name: str, expected: str, value: object) -> TypeError:
    """TypeError("data must be a bytes-like object, not str")."""
    return TypeError("%s must be %s, not %s" % (name, expected, builtins.type(value).__name__))


__all__ = ["Error", "TruncatedError", "PasswordWarning"] + [c.__name__ for c in PUBLIC]
