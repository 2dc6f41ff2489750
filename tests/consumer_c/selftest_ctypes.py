"""Loads libzqv.so.0 through ctypes and runs its self-test and one block.

Usage: python3 selftest_ctypes.py <path to libzqv.so.0>
"""
import ctypes
import sys


class BlowfishContext(ctypes.Structure):
    _fields_ = [("P", ctypes.c_uint32 * 18), ("S", (ctypes.c_uint32 * 256) * 4)]


def main(path):
    lib = ctypes.CDLL(path)
    lib.BlowfishSelftest.restype = ctypes.c_uint16
    lib.BlowfishSelftest.argtypes = []
    rc = lib.BlowfishSelftest()
    print("BlowfishSelftest:", "passed" if rc == 0 else "FAILED (%#x)" % rc)

    # A published vector: key and plaintext all zero.
    ctx = BlowfishContext()
    key = (ctypes.c_ubyte * 8)()
    lib.Blowfish_Init(ctypes.byref(ctx), key, ctypes.c_int32(8))
    half = (ctypes.c_uint32 * 2)()
    lib.Blowfish_Encrypt(ctypes.byref(ctx), ctypes.byref(half, 0), ctypes.byref(half, 4))
    block = bytes(half)
    ok_block = block == bytes.fromhex("4EF997456198DD78")
    print("Blowfish_Encrypt:", "ok" if ok_block else "FAILED (%s)" % block.hex())
    return 0 if rc == 0 and ok_block else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
