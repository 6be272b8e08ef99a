"""Helpers shared by the test modules."""

from __future__ import annotations

import atexit
import fcntl
import functools
import os
import pathlib
import re
import shutil
import subprocess
import sys
import struct
import tempfile
import termios
import textwrap
import time


def run_child(code: str, *, timeout: float = 300, python: str | None = None,
              ok: bool = True) -> subprocess.CompletedProcess[str]:
    """Runs code in a fresh interpreter, so a crash fails one test, not the run.

    With ok, a child that did not exit cleanly fails the calling test with
    what it printed; a signal shows as a negative return code.
    """
    result = subprocess.run(
        [python or sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout,
    )
    if ok:
        assert result.returncode == 0, (
            f"child exited with {result.returncode}\n"
            f"--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
        )
    return result


def pending(pipe) -> int:
    """Bytes written into a pipe and not yet read from it."""
    return struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def wait_for_pipe(pipe, process: subprocess.Popen[bytes], seconds: float, *,
                  filled: bool = False) -> bool:
    """Waits until what was written into the pipe has been read (filled:
    until the pipe holds something), while the process runs and for at
    most seconds; says whether it came to that. A test that signals the
    process waits so, to know where the process is when the signal comes."""
    deadline = time.monotonic() + seconds
    while bool(pending(pipe)) != filled:
        if time.monotonic() >= deadline or process.poll() is not None:
            return False
        time.sleep(0.01)
    return True


def feed_until_read(process: subprocess.Popen[bytes], data: bytes, seconds: float) -> bool:
    """Writes data into the process's standard input and waits until the
    process has read it (see wait_for_pipe)."""
    process.stdin.write(data)
    process.stdin.flush()
    return wait_for_pipe(process.stdin, process, seconds)


def unique_paths_command() -> list[str]:
    """The argv that starts the command: the installed console script when
    one is on PATH (dev/run puts a launcher of the tree's package there),
    else the package run by the interpreter that runs the tests."""
    script = shutil.which("unique-paths")
    return [script] if script else [sys.executable, "-m", "pathtrie"]


@functools.cache
def mypy_cache() -> str:
    """One cache for the run's mypy calls, outside the tree and gone at exit:
    the first call analyses the standard library and Dask, the later ones
    take them from it. mypy checks each cached module against its file and
    never caches one with errors, so every error is still found."""
    path = tempfile.mkdtemp(prefix="pathtrie-mypy-")
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


def run_mypy(*args: str, stubs: str | None = None,
             python: str | None = None) -> subprocess.CompletedProcess[str]:
    """mypy on args, with the stub found in stubs or, given python, among
    that interpreter's installed packages."""
    # Given python, only what it has installed: a development build on
    # PYTHONPATH would otherwise join its search path.
    dropped = {"MYPYPATH", "PYTHONPATH"} if python else {"MYPYPATH"}
    env = {key: value for key, value in os.environ.items() if key not in dropped}
    if stubs:
        env["MYPYPATH"] = stubs
    command = [sys.executable, "-m", "mypy", "--cache-dir", mypy_cache(), "--strict",
               "--no-error-summary", "--hide-error-context", "--no-pretty"]
    if python:
        command += ["--python-executable", python]
    return subprocess.run([*command, *args], capture_output=True, text=True,
                          env=env, timeout=300)


# What a caller writes, and what a type checker must make of it.
USE = '''
from collections.abc import Iterator
import _pathtrie

trie = _pathtrie.PathTrie()
trie.insert("a/b")
trie.insert(b"c")
trie.insert(bytearray(b"d"))
paths: list[str] = trie.get_all_unique_paths()
walk: Iterator[str] = iter(trie)
reveal_type(next(walk))
for path in trie:
    reveal_type(path)
'''

MISUSE = '''
import pathlib
import _pathtrie

trie = _pathtrie.PathTrie()
trie.insert(pathlib.PurePath("a"))
trie.insert(memoryview(b"a"))
trie.insert()
trie.get_all_unique_paths().append(1)
_pathtrie.PathTrie(1)
class Both(_pathtrie.PathTrie, _pathtrie.PathTrieIterator): ...
'''


def check_typed_use(directory: pathlib.Path, *, stubs: str | None = None,
                    python: str | None = None) -> None:
    """Type-checks USE and MISUSE against the stub mypy finds."""
    (directory / "use.py").write_text(USE)
    (directory / "misuse.py").write_text(MISUSE)
    used = run_mypy(str(directory / "use.py"), stubs=stubs, python=python)
    revealed = [re.fullmatch(r'.*use\.py:(\d+): note: Revealed type is "(?:builtins\.)?(\w+)"',
                             line) for line in used.stdout.splitlines()]
    assert [match and match.groups() for match in revealed] == [("11", "str"), ("13", "str")], (
        used.stdout + used.stderr)
    misused = run_mypy(str(directory / "misuse.py"), stubs=stubs, python=python)
    flagged = [int(line.split(":")[1]) for line in misused.stdout.splitlines()
               if ": error:" in line]
    assert flagged == [6, 7, 8, 9, 10, 11], misused.stdout + misused.stderr


# The package's public names, typed inline (py.typed), as a caller uses them.
PACKAGE_USE = '''
import pathtrie
import pathtrie.cli
from pathtrie import PathTrie, PathTrieIterator

version: str = pathtrie.__version__
status: int = pathtrie.cli.main(["--version"])
reveal_type(pathtrie.__version__)
reveal_type(pathtrie.cli.main)
trie = PathTrie()
walk: PathTrieIterator = iter(trie)
reveal_type(pathtrie.PathTrie().get_all_unique_paths())
reveal_type(next(walk))
'''

PACKAGE_MISUSE = '''
import pathtrie
import pathtrie.cli

pathtrie.cli.main("--sorted")
pathtrie.cli.main(["a"], 1)
count: int = pathtrie.__version__
pathtrie.cli.mian([])
pathtrie.PathTrie().insert(1)
pathtrie.PathTrei()
walk: pathtrie.PathTrieIterator = pathtrie.PathTrie()
'''


def check_typed_package_use(directory: pathlib.Path, *, stubs: str | None = None,
                            python: str | None = None) -> None:
    """Type-checks PACKAGE_USE and PACKAGE_MISUSE against the package mypy finds."""
    (directory / "package_use.py").write_text(PACKAGE_USE)
    (directory / "package_misuse.py").write_text(PACKAGE_MISUSE)
    used = run_mypy(str(directory / "package_use.py"), stubs=stubs, python=python)
    revealed = [line.split("Revealed type is ", 1)[1] for line in used.stdout.splitlines()
                if "Revealed type is" in line]
    assert (used.returncode, revealed) == (
        0, ['"str"', '"def (argv: list[str] | None =) -> int"', '"list[str]"',
            '"str"']), used.stdout + used.stderr
    misused = run_mypy(str(directory / "package_misuse.py"), stubs=stubs, python=python)
    flagged = [int(line.split(":")[1]) for line in misused.stdout.splitlines()
               if ": error:" in line]
    assert flagged == [5, 6, 7, 8, 9, 10, 11], misused.stdout + misused.stderr
