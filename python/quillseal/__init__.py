"""quillseal: the .zqv encrypted file format (Blowfish in CBC mode under a
password) for Python, over the project's own library, libzqv.

- ``encrypt(data, password)`` / ``decrypt(data, password)``: bytes to bytes;
- ``Encryptor(password)`` / ``Decryptor(password, size=None)``: piece by piece;
- ``open(file, mode="rb", password=...)``: a binary file object that decrypts
  as it is read ("rb") or encrypts as it is written ("wb", "xb");
- ``encrypt_file(src, dst, password)`` / ``decrypt_file(...)``: file to file,
  as fast as the program, decrypting on every CPU.

Passwords are str (UTF-8) or bytes, stripped as the program strips them:
blanks, control characters and non-ASCII characters do not count.

The format has no integrity check: a wrong password gives garbage, not an
error, and nothing tells a damaged file from a good one.
"""

from ._coder import Decryptor, Encryptor, Password, decrypt, encrypt
from ._errors import Error, PasswordWarning, TruncatedError
from ._files import decrypt_file, encrypt_file
from ._stream import open

__all__ = [
    "Decryptor",
    "Encryptor",
    "Error",
    "Password",
    "PasswordWarning",
    "TruncatedError",
    "decrypt",
    "decrypt_file",
    "encrypt",
    "encrypt_file",
    "open",
]

try:
    from ._version import version as __version__  # type: ignore[import]
except ImportError:  # the source tree, not an installed package
    __version__ = "0+unknown"
