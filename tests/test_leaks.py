"""Memory stays flat over 10^5 cycles of everything the module does.

The cycles and the tolerances live in leakcheck.py, which runs in a child so
that this run's own allocations do not blur its figures; see them with
`dev/test tests/test_leaks.py -rP`. dev/leakcheck runs the same on the debug
interpreter, where every reference is counted too.
"""

import json
import os

import pytest

from support import run_child

SANITIZED = bool(os.environ.get("PATHTRIE_SANITIZE"))
HERE = os.path.dirname(os.path.abspath(__file__))


def run_cycles(cycles: int, warm_up: int | None = None) -> dict:
    """leakcheck's figures from a child; warm_up None keeps its own."""
    warm = "" if warm_up is None else f", warm_up={warm_up}"
    result = run_child(f"""
        import json, sys
        sys.path.insert(0, {HERE!r})
        import leakcheck
        print(json.dumps(leakcheck.measure({cycles}{warm})))
    """)
    print(result.stdout, end="")
    return json.loads(result.stdout)


@pytest.mark.skipif(SANITIZED, reason="ASan's quarantine keeps freed memory resident and "
                    "Python's blocks uncounted; LeakSanitizer checks the cycles instead")
def test_memory_stays_flat_over_many_cycles():
    figures = run_cycles(100_000)
    assert figures["over"] == [], figures
    assert set(figures["deltas"]) >= {"blocks", "rss_kib"}


@pytest.mark.skipif(not SANITIZED, reason="needs LeakSanitizer: run under dev/sanitize")
def test_cycles_leave_leaksanitizer_nothing():
    # The child's exit is the check: LeakSanitizer fails it on any native
    # allocation left unfreed, however small, so there is nothing to warm up
    # and no count to outgrow the noise: enough cycles that every variant of
    # a cycle (the native road's every 16th, its depths by threes, the names
    # by 97s) runs many times over.
    run_cycles(2_000, warm_up=0)
