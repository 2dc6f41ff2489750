"""The exceptions that quillseal raises."""

from __future__ import annotations

import os
from typing import Dict, Optional, Type

from . import _lib


class Error(Exception):
    """A failure reported by libzqv.

    ``code`` is the library's result code (a negative ``ZQV_E...`` value) and
    ``text`` the library's short text for it (``zqv_strerror``).
    """

    code: int = 0
    text: str = ""
    #: The name of a hidden temporary file that a failed file run left behind.
    leftover: Optional[str] = None


class TruncatedError(Error):
    """The input ended before the plaintext that its size announced was complete.

    Raised when decrypting an input of known size that turned out shorter,
    such as a file cut while it was read. The plaintext already returned is
    correct as far as it goes.
    """


class PasswordWarning(UserWarning):
    """The password strips to a key text of 1 to 7 or more than 56 characters
    (or to nothing, when decrypting): the program warns about such a key."""


# Classes that are both an Error and the OSError subclass that matches the
# system's reason, so that callers may catch either.
_os_errors: Dict[Type[OSError], Type[Error]] = {}


def _os_error_class(err: int) -> Type[Error]:
    base = type(OSError(err, ""))
    cls = _os_errors.get(base)
    if cls is None:
        cls = type(base.__name__, (Error, base), {"__module__": "quillseal"})
        _os_errors[base] = cls
    return cls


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
        exc = _os_error_class(err)(err, "%s (%s)" % (os.strerror(err), text), filename)
    else:
        cls = TruncatedError if code == _lib.EPARTIAL else Error
        exc = cls(text if filename is None else "%s: %s" % (text, filename))
    exc.code = code
    exc.text = text
    return exc
