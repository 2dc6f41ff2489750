"""Shared fixtures: the program to compare with, and fixed random bytes."""

from __future__ import annotations

import hashlib
import os
import subprocess
from pathlib import Path
from typing import Callable, Iterator, List, Union

import pytest

import quillseal

ROOT = Path(__file__).resolve().parents[2]


def pytest_report_header(config: pytest.Config) -> str:
    return "quillseal under test: " + os.path.dirname(quillseal.__file__)


@pytest.fixture(scope="session")
def program() -> Path:
    """The program, build/quillseal, or the one QUILLSEAL_PROGRAM names.

    Tests that need it are skipped when it is missing, unless
    QUILLSEAL_PROGRAM is set (as in CI), when they fail.
    """
    given = os.environ.get("QUILLSEAL_PROGRAM")
    path = Path(given) if given else ROOT / "build" / "quillseal"
    if not os.access(path, os.X_OK):
        if given:
            pytest.fail("QUILLSEAL_PROGRAM=%s is not an executable program" % given)
        pytest.skip("no program at %s (build it: cmake --workflow --preset default)" % path)
    return path


Arg = Union[str, bytes, "os.PathLike[str]"]


@pytest.fixture
def run_program(program: Path) -> Callable[..., subprocess.CompletedProcess]:
    """Runs the program with arguments; returns the finished process (bytes)."""

    def run(*args: Arg, check: bool = True) -> subprocess.CompletedProcess:
        argv: List[Arg] = [program, *args]
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if check and done.returncode != 0:
            raise AssertionError("program failed (%d): %r" % (done.returncode, done.stderr))
        return done

    return run


@pytest.fixture
def fixed_random(monkeypatch: pytest.MonkeyPatch) -> Iterator[List[bytes]]:
    """os.urandom as quillseal sees it, replaced by a counter; yields the draws."""
    draws: List[bytes] = []

    def urandom(n: int) -> bytes:
        start = sum(len(d) for d in draws)
        draw = bytes((start + i) * 37 % 251 for i in range(n))
        draws.append(draw)
        return draw

    monkeypatch.setattr(quillseal._coder, "urandom", urandom)
    yield draws


def data(n: int, seed: int = 1) -> bytes:
    """n fixed bytes without a pattern."""
    return hashlib.shake_256(b"%d" % seed).digest(n)
