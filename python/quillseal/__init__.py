"""quillseal: the .zqv encrypted file format (Blowfish in CBC mode under a
password) for Python, over the project's own library, libzqv.

- ``encrypt(data, password)`` / ``decrypt(data, password)``: bytes to bytes;
- ``Encryptor(password)`` / ``Decryptor(password, size=None)``: piece by piece;
- ``open(file, mode="rb", password=...)``: a binary file object that decrypts
  as it is read ("rb") or encrypts as it is written ("wb", "xb"), whole or
  nothing over a path;
- ``encrypt_file(src, dst, password)`` / ``decrypt_file(...)``: file to file,
  as fast as the program, decrypting on every CPU; Ctrl-C cancels them;
- ``Key(password)``: a key schedule made once, taken wherever a password is;
- ``looks_random(data)``: whether bytes look like a wrong password's output.

Passwords are str (UTF-8), bytes, bytearray or a Key, stripped as the
program strips them: blanks, control characters and non-ASCII characters do
not count. Python cannot wipe a str or bytes object, so a str password
leaves copies in memory until they are reused; a bytearray password that the
caller zeroes after use (and a Key made from it, wiped with Key.wipe()) leaves
none: quillseal keeps no copy of it.

The format has no integrity check: a wrong password gives garbage, not an
error (a PasswordWarning says when the output looks random), and nothing
tells a damaged file from a good one. A file cut short before it is read
decrypts to a shorter plaintext without an error; only a file that shrinks
while it is read raises TruncatedError.

Errors: every error raised is a quillseal.Error. Where the system gave a
reason it is also the matching built-in: quillseal.FileNotFoundError,
FileExistsError, PermissionError, IsADirectoryError, NotADirectoryError,
BlockingIOError, InterruptedError, or quillseal.OSError for the others (each
a subclass of both quillseal.Error and the built-in of that name). Bad
arguments raise quillseal.TypeError or quillseal.ValueError, subclasses of
the built-ins. TruncatedError is a quillseal.Error. Ctrl-C raises the
built-in KeyboardInterrupt, after the run it stopped has left nothing.
"""

from ._coder import Decryptor, Encryptor, Key, Password, decrypt, encrypt
from ._errors import (BlockingIOError, Error, FileExistsError, FileNotFoundError,
                      InterruptedError, IsADirectoryError, NotADirectoryError, OSError,
                      PasswordWarning, PermissionError, TruncatedError, TypeError, ValueError)
from ._files import decrypt_file, encrypt_file
from ._hint import looks_random
from ._stream import open

__all__ = [
    "BlockingIOError",
    "Decryptor",
    "Encryptor",
    "Error",
    "FileExistsError",
    "FileNotFoundError",
    "InterruptedError",
    "IsADirectoryError",
    "Key",
    "NotADirectoryError",
    "OSError",
    "Password",
    "PasswordWarning",
    "PermissionError",
    "TruncatedError",
    "TypeError",
    "ValueError",
    "decrypt",
    "decrypt_file",
    "encrypt",
    "encrypt_file",
    "looks_random",
    "open",
]

try:
    from ._version import version as __version__  # type: ignore[import]
except ImportError:  # the source tree, not an installed package
    __version__ = "0+unknown"
