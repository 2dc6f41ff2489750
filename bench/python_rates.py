#!/usr/bin/env python3
"""The Python package's speed against the library and the program it wraps.

1. Decryptor.update over 1 MiB pieces against the library's own rate: a
   ctypes loop that calls zqv_coder_update directly, on the same pieces into
   one reused buffer, on one thread. Both decrypt the same sized input in the
   same process, alternating.
2. decrypt(bytes) of the same input against Decryptor.update: with
   threads=1 (one core) and with threads=None (every CPU), alternating.
3. 100-byte encrypt() and decrypt() calls with a reused quillseal.Key
   against the same calls with the password, which pay the key schedule
   each time (as every call did before Key), alternating.
4. decrypt_file and encrypt_file (the call, timed in this process) against
   the program (build/quillseal -d / -e, the whole process) on the same file,
   into a new file in the same folder, alternating.

Usage: python3 bench/python_rates.py [--program build/quillseal] [--dir /dev/shm]
           [--file-mib 256] [--update-mib 128] [--runs 15]
Run it with the Python that has quillseal installed (pip install ./python).
Prints the medians and their ratios; the machine's CPU count first.
"""

from __future__ import annotations

import argparse
import ctypes
import hashlib
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
import warnings
from pathlib import Path

import quillseal
from quillseal import _lib

PW = "bench pass phrase"
MIB = 1 << 20


def fill(path: Path, size: int) -> None:
    """size bytes without a pattern, written in 1 MiB pieces."""
    with open(path, "wb") as f:
        for i in range(0, size, MIB):
            f.write(hashlib.shake_256(b"%d" % i).digest(min(MIB, size - i)))


def median_rate(times: list, nbytes: int) -> float:
    return nbytes / statistics.median(times) / 1e6


def update_rates(update_mib: int, runs: int) -> None:
    plain = b"".join(hashlib.shake_256(b"%d" % i).digest(MIB) for i in range(update_mib))
    zqv = quillseal.encrypt(plain, PW)
    pieces = [zqv[i : i + MIB] for i in range(0, len(zqv), MIB)]
    del plain

    lib = _lib.lib
    ctx = quillseal._coder.make_key(PW, False, 1)
    coder = _lib.new_coder()
    out = ctypes.create_string_buffer(_lib.room(MIB))
    out_len = ctypes.c_size_t()

    def library() -> float:
        start = time.perf_counter()
        lib.zqv_decrypt_init(coder, ctypes.byref(ctx), len(zqv))
        for p in pieces:
            lib.zqv_coder_update(coder, p, len(p), out, ctypes.byref(out_len))
        lib.zqv_coder_final(coder, None, 0, out, ctypes.byref(out_len))
        return time.perf_counter() - start

    def package() -> float:
        start = time.perf_counter()
        with quillseal.Decryptor(PW, len(zqv)) as d:
            for p in pieces:
                d.update(p)
            d.finalize()
        return time.perf_counter() - start

    def one_shot(threads) -> float:
        start = time.perf_counter()
        quillseal.decrypt(zqv, PW, threads=threads)
        return time.perf_counter() - start

    lib_times, py_times, one_times, all_times = [], [], [], []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quillseal.PasswordWarning)  # random test data
        library(), package(), one_shot(1), one_shot(None)  # warm-up: pages, caches, rounds
        for _ in range(runs):
            lib_times.append(library())
            py_times.append(package())
            one_times.append(one_shot(1))
            all_times.append(one_shot(None))
    lib_rate, py_rate = median_rate(lib_times, len(zqv)), median_rate(py_times, len(zqv))
    print("Decryptor.update, %d MiB in 1 MiB pieces, median of %d:" % (update_mib, runs))
    print("  library (ctypes loop over zqv_coder_update): %8.1f MB/s" % lib_rate)
    print("  Decryptor.update:                            %8.1f MB/s  = %.3f x the library"
          % (py_rate, py_rate / lib_rate))
    for label, times in (("decrypt(bytes), threads=1:", one_times),
                         ("decrypt(bytes), threads=None:", all_times)):
        rate = median_rate(times, len(zqv))
        print("  %-44s %8.1f MB/s  = %.3f x Decryptor.update" % (label, rate, rate / py_rate))
    _lib.wipe_context(ctx)


def small_calls(runs: int) -> None:
    plain = bytes(range(100))
    zqv = quillseal.encrypt(plain, PW)
    key = quillseal.Key(PW)
    number = 2000
    print("100-byte calls, best of %d x %d calls, alternating:" % (runs, number))
    for name, call in (("encrypt", quillseal.encrypt), ("decrypt", quillseal.decrypt)):
        data = plain if name == "encrypt" else zqv
        with_pw, with_key = [], []
        for _ in range(runs):
            with_pw.append(timeit.timeit(lambda: call(data, PW), number=number) / number)
            with_key.append(timeit.timeit(lambda: call(data, key), number=number) / number)
        print("  %s: password %.2f us a call, Key %.2f us a call = %.2f x the rate"
              % (name, min(with_pw) * 1e6, min(with_key) * 1e6, min(with_pw) / min(with_key)))
    key.wipe()


def file_rates(program: Path, folder: Path, file_mib: int, runs: int) -> None:
    with tempfile.TemporaryDirectory(dir=folder, prefix="qs-pybench-") as tmp:
        work = Path(tmp)
        plain, zqv, out = work / "plain", work / "plain.zqv", work / "out"
        fill(plain, file_mib * MIB)
        quillseal.encrypt_file(plain, zqv, PW)

        # Each run gives (wall seconds, CPU seconds of all its threads).
        def by_program(direction: str, src: Path) -> tuple:
            out.unlink(missing_ok=True)
            cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run([program, direction, "-p", PW, src, out], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wall = time.perf_counter() - start
            now = resource.getrusage(resource.RUSAGE_CHILDREN)
            return wall, now.ru_utime + now.ru_stime - cpu.ru_utime - cpu.ru_stime

        def by_package(call, src: Path) -> tuple:
            out.unlink(missing_ok=True)
            cpu = resource.getrusage(resource.RUSAGE_SELF)
            start = time.perf_counter()
            call(src, out, PW)
            wall = time.perf_counter() - start
            now = resource.getrusage(resource.RUSAGE_SELF)
            return wall, now.ru_utime + now.ru_stime - cpu.ru_utime - cpu.ru_stime

        warnings.simplefilter("ignore", quillseal.PasswordWarning)  # random test data
        for name, direction, call, src in (
            ("decrypt", "-d", quillseal.decrypt_file, zqv),
            ("encrypt", "-e", quillseal.encrypt_file, plain),
        ):
            prog, pkg = [], []
            by_program(direction, src), by_package(call, src)  # warm-up
            for _ in range(runs):
                prog.append(by_program(direction, src))
                pkg.append(by_package(call, src))
            print("%s_file, %d MiB in %s, %d alternating runs:" % (name, file_mib, folder, runs))
            fig = {}
            for who, runs_of in (("program (quillseal %s, whole process)" % direction, prog),
                                 ("%s_file (the call)" % name, pkg)):
                wall = statistics.median(w for w, _ in runs_of)
                fastest = min(w for w, _ in runs_of)
                cpu = statistics.median(c for _, c in runs_of)
                fig[who] = (wall, fastest, cpu)
                print("  %-38s median %.4f s (%.0f MB/s), fastest %.4f s, CPU %.3f s"
                      % (who, wall, file_mib * MIB / wall / 1e6, fastest, cpu))
            (pw, pf, pc), (qw, qf, qc) = fig.values()
            print("  %s_file / program: median %.3f, fastest %.3f, CPU %.3f"
                  % (name, qw / pw, qf / pf, qc / pc))
        out.unlink(missing_ok=True)


def main() -> int:
    root = Path(__file__).resolve().parent.parent
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", type=Path, default=root / "build" / "quillseal")
    ap.add_argument("--dir", type=Path, default=Path("/dev/shm") if os.path.isdir("/dev/shm")
                    else Path(tempfile.gettempdir()))
    ap.add_argument("--file-mib", type=int, default=256)
    ap.add_argument("--update-mib", type=int, default=128)
    ap.add_argument("--runs", type=int, default=15)
    args = ap.parse_args()
    if not os.access(args.program, os.X_OK):
        print("no program at %s: build it (cmake --workflow --preset default)" % args.program,
              file=sys.stderr)
        return 1
    print("CPUs: %d online (nproc), %d for this process (zqv_cpus_available)"
          % (os.cpu_count() or 0, _lib.lib.zqv_cpus_available()))
    print("quillseal: %s, Python %s" % (os.path.dirname(quillseal.__file__), sys.version.split()[0]))
    update_rates(args.update_mib, args.runs)
    small_calls(max(3, args.runs // 3))
    file_rates(args.program, args.dir, args.file_mib, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
