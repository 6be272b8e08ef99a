"""The command's time and peak memory on N threads against one, whole
processes, best of 3, on a listing and the flags given:

    dev/run python bench/threads.py LISTING [FLAGS ...]

JOBS (default "1 2 4 8 all") names the thread counts; each row prints its
time and peak beside -j 1's as ratios, and the machine's load."""

import os
import subprocess
import sys
import time


def best_of_three(command: list[str]) -> tuple[float, int]:
    best: tuple[float, int] | None = None
    for _ in range(3):
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{command} failed")
        elapsed = time.perf_counter() - start
        if best is None or elapsed < best[0]:
            best = (elapsed, usage.ru_maxrss)
    assert best is not None
    return best


def main() -> None:
    listing, flags = sys.argv[1], sys.argv[2:]
    cpus = len(os.sched_getaffinity(0))
    counts = [cpus if word == "all" else int(word)
              for word in os.environ.get("JOBS", "1 2 4 8 all").split()]
    alone: tuple[float, int] | None = None
    for jobs in counts:
        seconds, peak = best_of_three(["unique-paths", "-j", str(jobs), *flags, listing])
        alone = alone or (seconds, peak)
        print(f"{os.path.basename(listing)} {' '.join(flags)} -j {jobs}: {seconds:.2f} s "
              f"({alone[0] / seconds:.2f}x -j 1's speed), peak {peak / 1024:.0f} MiB "
              f"({peak / alone[1]:.2f}x -j 1's), load {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
