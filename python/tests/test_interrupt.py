"""Ctrl-C during encrypt_file, decrypt_file and a long copy into open():
the run stops within a fraction of a second, KeyboardInterrupt is raised and
nothing stands at the destination. Each case runs in a child interpreter that
the test interrupts with SIGINT, as a terminal would."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

CHILD = r'''
import builtins, os, shutil, sys, threading, time
import quillseal

case, fifo, dst = sys.argv[1:4]
PW = "interrupt password"

def feed():
    # Endless input, 64 KiB every 5 ms: plaintext, or a .zqv stream to decrypt.
    piece = bytes(range(256)) * 256
    enc = quillseal.Encryptor(PW) if case == "decrypt_file" else None
    try:
        with builtins.open(fifo, "wb", buffering=0) as w:
            for n in range(10**9):
                w.write(enc.update(piece) if enc else piece)
                if n == 16:
                    print("ready", flush=True)
                time.sleep(0.005)
    except (BrokenPipeError, OSError):
        pass

threading.Thread(target=feed, daemon=True).start()
try:
    if case == "encrypt_file":
        quillseal.encrypt_file(fifo, dst, PW)
    elif case == "decrypt_file":
        quillseal.decrypt_file(fifo, dst, PW)
    else:
        with builtins.open(fifo, "rb") as src, quillseal.open(dst, case, password=PW) as out:
            shutil.copyfileobj(src, out)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("ended without an interrupt", flush=True)
'''


@pytest.mark.parametrize("case", ["encrypt_file", "decrypt_file", "wb", "xb"])
def test_ctrl_c_stops_the_run_and_leaves_nothing(tmp_path: Path, case: str) -> None:
    fifo, dst = tmp_path / "input", tmp_path / "output"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-c", CHILD, case, str(fifo), str(dst)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)  # well into the run
        start = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        took = time.monotonic() - start
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out) == (3, "interrupted\n"), err
    assert took < 1.0
    assert sorted(os.listdir(tmp_path)) == ["input"]
