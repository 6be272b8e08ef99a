"""How many CPUs this process may use: those its affinity allows, fewer
when a cgroup's CPU quota gives it less time than that."""

import os

CPU_MAX = "/sys/fs/cgroup/cpu.max"


def usable_cpus() -> int:
    """At least 1; the affinity's CPUs, capped by the cgroup v2 quota."""
    try:
        count = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        count = os.cpu_count() or 1
    quota = cgroup_quota()
    if quota is not None:
        count = min(count, quota)
    return max(count, 1)


def cgroup_quota(path: str = CPU_MAX) -> int | None:
    """The CPUs' worth of time the quota in cpu.max allows ("max" or no
    file: no quota), rounded up: a quota of 1.5 CPUs keeps two busy."""
    try:
        with open(path) as limits:
            words = limits.read().split()
    except OSError:
        return None
    if len(words) != 2 or words[0] == "max":
        return None
    try:
        quota, period = int(words[0]), int(words[1])
    except ValueError:
        return None
    if quota <= 0 or period <= 0:
        return None
    return -(-quota // period)
