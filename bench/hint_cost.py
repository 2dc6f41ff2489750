#!/usr/bin/env python3
"""What the wrong-password hint adds to a whole run of the program.

  bench/hint_cost.py QUILLSEAL BASELINE [RUNS]

QUILLSEAL is the program with the hint, BASELINE the same program built
without it (e.g. from the commit before the hint, `cmake --preset program`
in an exported tree). Each decrypts a 4 KiB and a 1 MiB text file into a file
in $TMPDIR with standard error on a pseudo-terminal, where the hint is
computed: under the right password (no line) and under a wrong one (the
line is shown), RUNS times each (default 300), the two binaries taking turns.
Prints the median wall time of each and their ratio.
"""
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

if len(sys.argv) < 3:
    sys.exit(__doc__)
binaries = {"hint": sys.argv[1], "baseline": sys.argv[2]}
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 300
line = b"All work and no play makes Jack a dull boy.\n"

with tempfile.TemporaryDirectory() as tmp:
    master, slave = os.openpty()
    for size in (4096, 1 << 20):
        plain = os.path.join(tmp, f"plain{size}")
        with open(plain, "wb") as f:
            f.write((line * (size // len(line) + 1))[:size])
        subprocess.run([binaries["baseline"], "-e", "-p", "good-password", plain], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = os.path.join(tmp, "out")
        for password in ("good-password", "wrong-password"):
            times = {name: [] for name in binaries}
            shown = {name: 0 for name in binaries}
            for i in range(2 * runs):
                name = "hint" if i % 2 == 0 else "baseline"
                if os.path.exists(out):
                    os.unlink(out)
                start = time.perf_counter()
                p = subprocess.run([binaries[name], "-d", "-p", password, plain + ".zqv", out],
                                   stdout=subprocess.DEVNULL, stderr=slave)
                times[name].append(time.perf_counter() - start)
                if p.returncode != 0:
                    sys.exit(f"{binaries[name]} failed: {p.returncode}")
                seen = b""
                while select.select([master], [], [], 0)[0]:
                    seen += os.read(master, 65536)
                shown[name] += b"random data" in seen
            a, b = statistics.median(times["hint"]), statistics.median(times["baseline"])
            print(f"{size:>8} B, {password:>14}: with the hint {a * 1e3:.3f} ms (line shown "
                  f"{shown['hint']} of {runs}), without {b * 1e3:.3f} ms, ratio {a / b:.3f}")
    os.close(master)
    os.close(slave)
