"""Peak resident memory of the cluster mode's client and of its largest
worker, beside one process, on a listing given or made.

    dev/run python bench/cluster_memory.py [--kind duplicated|flat] [--mb 1024]
                                           [--workers 2] [--stdin] [LISTING]

duplicated: one path, repeated (what the input holds is tiny, its size is
not); flat: names without "/", all distinct (the top of the listing is one
key too large to cut). Each process's peak (VmHWM) is sampled from /proc
while the command runs, the command's own (the client's) and each local
worker's; the line gives each against one process's peak, with the time
of both and the load.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def listing(kind: str, megabytes: int) -> Path:
    path = ROOT / "build" / f"cluster-memory-{kind}-{megabytes}MB.txt"
    if not path.exists():
        size = megabytes << 20
        with path.open("wb") as out:
            if kind == "duplicated":
                line = b"/srv/project/src/module/file.c\n"
                block = line * ((1 << 24) // len(line))
                while out.tell() < size:
                    out.write(block)
            else:
                index = 0
                while out.tell() < size:
                    out.write(b"".join(b"name-%012d\n" % i for i in range(index, index + 100_000)))
                    index += 100_000
    return path


def descendants(pid: int) -> set[int]:
    found, todo = set(), [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as children:
                    for child in map(int, children.read().split()):
                        if child not in found:
                            found.add(child)
                            todo.append(child)
            except OSError:
                pass
    return found


def peak_kib(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def peaks(args: list[str], data: Path, stdin: bool) -> tuple[float, int, int]:
    """Seconds, the command's own peak and its largest descendant's, in MiB."""
    started = time.perf_counter()
    with data.open("rb") as source, open(os.devnull, "wb") as sink:
        process = subprocess.Popen(["unique-paths", *args, *([] if stdin else [str(data)])],
                                   stdin=source if stdin else subprocess.DEVNULL, stdout=sink)
        seen: dict[int, int] = {}
        while process.poll() is None:
            for pid in {process.pid} | descendants(process.pid):
                peak = peak_kib(pid)
                if peak is not None:
                    seen[pid] = max(seen.get(pid, 0), peak)
            time.sleep(0.02)
    seconds = time.perf_counter() - started
    assert process.returncode == 0, process.returncode
    own = seen.get(process.pid, 0)
    others = max((peak for pid, peak in seen.items() if pid != process.pid), default=0)
    return seconds, own >> 10, others >> 10


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("listing", nargs="?")
    parser.add_argument("--kind", choices=["duplicated", "flat"], default="duplicated")
    parser.add_argument("--mb", type=int, default=1024)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--stdin", action="store_true")
    parser.add_argument("--sorted", action="store_true")
    options = parser.parse_args()
    data = Path(options.listing) if options.listing else listing(options.kind, options.mb)
    flags = ["--sorted"] if options.sorted else []
    alone, alone_mib, _ = peaks(flags, data, options.stdin)
    shared, client_mib, worker_mib = peaks([*flags, "--workers", str(options.workers)], data,
                                           options.stdin)
    load = os.getloadavg()[0]
    print(f"{data.name} ({data.stat().st_size >> 20} MiB{', stdin' if options.stdin else ''}"
          f"{', sorted' if options.sorted else ''}), load {load:.1f}: one process {alone:.2f} s "
          f"{alone_mib} MiB; --workers {options.workers} {shared:.2f} s ({shared / alone:.1f}x), "
          f"client {client_mib} MiB ({client_mib / max(1, alone_mib):.1f}x), "
          f"largest worker {worker_mib} MiB ({worker_mib / max(1, alone_mib):.1f}x)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
