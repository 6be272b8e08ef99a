"""Helpers shared by the test modules."""

from __future__ import annotations

import subprocess
import sys
import textwrap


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
