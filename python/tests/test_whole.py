"""quillseal.open's writers are whole or nothing, as the program is: the
name appears (or an old file is replaced) only at a successful close()."""

from __future__ import annotations

import errno
import gc
import io
import os
import subprocess
import threading
import time
from pathlib import Path

import pytest

import quillseal
from conftest import data

PW = "whole password"
MIB = 1 << 20
OLD = b"the old file, which must stay whole"


@pytest.fixture(params=["new", "existing"])
def target(request: pytest.FixtureRequest, tmp_path: Path) -> Path:
    """The output's name: free, or holding an old file (mode 0640)."""
    path = tmp_path / "x.zqv"
    if request.param == "existing":
        path.write_bytes(OLD)
        path.chmod(0o640)
    return path


def as_before(path: Path, existed: bool) -> None:
    """The name holds what it held before the run, and nothing else is left."""
    if existed:
        assert path.read_bytes() == OLD
    else:
        assert not os.path.lexists(path)
    assert sorted(os.listdir(path.parent)) == (["x.zqv"] if existed else [])


def test_the_name_changes_only_at_a_successful_close(target: Path) -> None:
    existed = target.exists()
    plain = data(3 * MIB + 5)
    with quillseal.open(target, "wb", password=PW) as f:
        f.write(plain[:MIB])
        f.write(plain[MIB:])
        if existed:
            assert target.read_bytes() == OLD
        else:
            assert not target.exists()
    assert quillseal.decrypt(target.read_bytes(), PW) == plain
    assert os.listdir(target.parent) == ["x.zqv"]
    if existed:
        assert target.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("how", ["exception", "discard", "collected", "failed write"])
def test_a_run_that_does_not_end_well_leaves_the_name_as_it_was(target: Path, how: str) -> None:
    existed = target.exists()
    if how == "exception":
        with pytest.raises(RuntimeError):
            with quillseal.open(target, "wb", password=PW) as f:
                f.write(b"A" * 100000)
                raise RuntimeError
    elif how == "discard":
        f = quillseal.open(target, "wb", password=PW)
        f.write(b"A" * 100000)
        f.discard()
        assert f.closed
    elif how == "collected":
        f = quillseal.open(target, "wb", password=PW)
        f.write(b"A" * 100000)
        del f
        gc.collect()
    else:
        f = quillseal.open(target, "wb", password=PW)
        f.write(b"A" * 100000)
        with pytest.raises(quillseal.TypeError):
            f.write(object())  # fails before coding anything: the run goes on
        f.write(b"B")
        f._coder._live = False  # the coder fails mid-write
        with pytest.raises(quillseal.ValueError):
            f.write(b"C")
        with pytest.raises(quillseal.Error, match="earlier write failed"):
            f.write(b"D")
        with pytest.raises(quillseal.Error, match="nothing was written"):
            f.close()
    as_before(target, existed)


def test_xb_refuses_a_name_that_appears_during_the_run(tmp_path: Path) -> None:
    target = tmp_path / "x.zqv"
    f = quillseal.open(target, "xb", password=PW)
    f.write(b"data")
    target.write_bytes(OLD)
    with pytest.raises(quillseal.FileExistsError) as info:
        f.close()
    assert isinstance(info.value, FileExistsError) and info.value.errno == errno.EEXIST
    assert f.closed
    assert target.read_bytes() == OLD and os.listdir(tmp_path) == ["x.zqv"]


def test_over_a_file_object_a_failed_run_writes_no_last_block(fixed_random) -> None:
    plain = b"A" * 100000
    sink = io.BytesIO()
    with pytest.raises(RuntimeError):
        with quillseal.open(sink, "wb", password=PW) as f:
            f.write(plain)
            raise RuntimeError
    assert not sink.closed
    fixed_random.clear()
    with quillseal.Encryptor(PW) as e:
        assert sink.getvalue() == e.update(plain)  # the body so far, no ending

    class Failing(io.RawIOBase):
        def writable(self) -> bool:
            return True

        def write(self, b) -> int:
            raise OSError(errno.EIO, "the disk is gone")

    f = quillseal.open(Failing(), "wb", password=PW)
    with pytest.raises(OSError, match="the disk is gone"):
        f.write(plain)
    with pytest.raises(quillseal.Error, match="nothing was written"):
        f.close()


@pytest.fixture
def full_fs(tmp_path: Path):
    """A 2 MiB tmpfs, mounted for the test (root only)."""
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mnt)],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.decode(errors="replace").strip())
    try:
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], check=True)


@pytest.mark.parametrize("existed", [False, True])
def test_a_full_file_system_leaves_the_name_as_it_was(full_fs: Path, existed: bool) -> None:
    target = full_fs / "x.zqv"
    if existed:
        target.write_bytes(OLD)
    with pytest.raises(quillseal.OSError) as info:
        with quillseal.open(target, "wb", password=PW) as f:
            for _ in range(4):
                f.write(data(MIB))
    assert info.value.errno == errno.ENOSPC
    assert isinstance(info.value, quillseal.Error)
    as_before(target, existed)


def test_wb_replaces_in_one_step_for_a_reader_of_the_name(tmp_path: Path) -> None:
    # A reader that opens the name again and again during the run and its
    # close sees the old file or the whole new one, never anything between.
    target = tmp_path / "x.zqv"
    target.write_bytes(OLD)
    seen = set()
    stop = threading.Event()

    def watch() -> None:
        while not stop.is_set():
            seen.add(target.read_bytes())

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with quillseal.open(target, "wb", password=PW) as f:
            for i in range(8):
                f.write(data(256 * 1024, i))
        time.sleep(0.05)
    finally:
        stop.set()
        watcher.join()
    new = target.read_bytes()
    assert quillseal.decrypt(new, PW) == b"".join(data(256 * 1024, i) for i in range(8))
    assert seen <= {OLD, new} and OLD in seen and new in seen
