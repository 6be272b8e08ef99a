"""The native road on threads (-j): byte for byte what one thread prints,
for every order, --count, -z, --dirs and --max-depth, on inputs of
awkward shapes cut into small chunks; the stream that would wait, which stays on one thread; the
command's -j; and a threaded run's signals and failures, as robust as one
thread's."""

from __future__ import annotations

import fcntl
import os
import pathlib
import random
import re
import resource
import signal
import subprocess
import threading
import time

import pytest

from pathtrie import _native
from pathtrie.cpus import cgroup_quota, usable_cpus
from support import run_child, unique_paths_command

COMMAND = unique_paths_command()
SANITIZED = bool(os.environ.get("PATHTRIE_SANITIZE") or os.environ.get("PATHTRIE_TSAN"))
JOBS = ["input", "listing", "sorted", "count"]
# Which prefixes: all, directories only, to a depth, both.
SELECTIONS = [{}, {"directories": True}, {"max_depth": 3}, {"directories": True, "max_depth": 2}]
SELECTION_IDS = ["all", "dirs", "depth 3", "dirs depth 2"]


def run_road(data: bytes, tmp_path: pathlib.Path, job: str, separator: bytes = b"\n",
             **tuning: object) -> tuple[bytes, int, bool]:
    """The road on data from a regular file, its output, count and road."""
    source = tmp_path / "input"
    source.write_bytes(data)
    output = tmp_path / "output"
    with open(source, "rb") as read, open(output, "wb") as written:
        count, threaded = _native.write_unique_paths([read.fileno()], written.fileno(),
                                                     separator=separator, job=job, **tuning)
    return output.read_bytes(), count, threaded


def shaped(shape: str, seed: int = 7) -> list[bytes]:
    chooser = random.Random(seed)
    names = [b"a", b"b", b"-", b"a-b", b"a.b", b"x y", b".", b"", b"..", "é".encode(),
             b"\xff\xfe", b"\\", b"n" * 30] + [b"n%d" % i for i in range(40)]
    if shape == "random":
        return [(b"/" if chooser.random() < 0.3 else b"")
                + b"/".join(chooser.choices(names, k=chooser.randint(1, 7)))
                + (b"/" if chooser.random() < 0.05 else b"")
                for _ in range(30_000)]
    if shape == "sorted":
        return sorted(shaped("random", seed))
    if shape == "siblings":  # one directory far above a share: it stays whole
        return [b"d/%d" % chooser.randrange(40_000) for _ in range(30_000)] + [b"e/f", b"d"]
    if shape == "distinct siblings":  # each name once: told by a first look, before any plan
        names = list(range(30_000))
        chooser.shuffle(names)
        return [b"d/%d" % name for name in names] + [b"e/f", b"d"]
    if shape == "deep":  # one long chain, then a fan at its foot
        chain = b"/".join(b"c%d" % i for i in range(60))
        return [chain] + [chain + b"/%d/%d" % (i % 97, i) for i in range(20_000)]
    if shape == "doubled slashes":
        return [b"//" + path.replace(b"/", b"//./") for path in shaped("random", seed)[:10_000]]
    if shape == "wide":  # a directory of many directories seen about once: one cut point, listed in pieces
        lines = ([b"r/c%d/d/f%d" % (i * 3 // 4, i) for i in range(12_000)]
                 + [b"s/%d/%d" % (i % 60, i) for i in range(18_000)])
        chooser.shuffle(lines)
        return lines
    if shape == "named directories":  # lines ending in "/", most with nothing below them
        lines = [b"", b"/", b".", b"./", b"..", b"../", b"//", b"/./", b"\xff/"]
        for i in range(20_000):
            top = b"t%d" % (i % 7)
            lines.append(chooser.choice([top + b"/u%d/" % i, top + b"/u%d/v/" % (i % 300), top + b"/",
                                         b"/" + top + b"/%d/" % (i % 500), top + b"/u%d/./" % i]))
        return lines
    raise ValueError(shape)


SHAPES = ["random", "sorted", "siblings", "distinct siblings", "deep", "doubled slashes",
          "named directories", "wide"]


@pytest.mark.parametrize("selection", SELECTIONS, ids=SELECTION_IDS)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("job", JOBS)
def test_threads_print_what_one_thread_prints(tmp_path, shape, job, selection):
    data = b"\n".join(shaped(shape))
    alone, count, threaded = run_road(data, tmp_path, job, **selection)
    assert not threaded
    # One directory holding most of the lines would leave the others
    # waiting for its thread: the road stays on one. So does a chain cut to
    # a depth.
    spreads = "siblings" not in shape and not (shape == "deep" and "max_depth" in selection)
    for jobs, chunk_size in [(2, 1 << 20), (3, 4096), (8, 61)]:
        together = run_road(data, tmp_path, job, jobs=jobs, threading_from=1, chunk_size=chunk_size,
                            **selection)
        assert together == (alone, count, spreads), (jobs, chunk_size)


@pytest.mark.parametrize("selection", [{}, {"directories": True}], ids=["all", "dirs"])
@pytest.mark.parametrize("job", ["listing", "sorted"])
def test_a_cut_point_too_large_for_one_piece_is_listed_in_pieces_below_it(tmp_path, job, selection):
    """The build keeps r whole on one thread (its names below are mostly
    seen once); the listing renders a piece for each directory below it,
    unless asked not to, with the same bytes either way."""
    data = b"\n".join(shaped("wide"))
    alone, count, _ = run_road(data, tmp_path, job, **selection)
    pieces: dict[int, list[int]] = {}
    for parts in [0, 64]:
        pieces[parts] = []
        together = run_road(data, tmp_path, job, jobs=8, threading_from=1, listing_parts=parts,
                            on_listing=pieces[parts].append, **selection)
        assert together == (alone, count, True), parts
    # One piece a cut point (61 of them, and the last lines), against one
    # for each of r's 9,000 directories.
    assert pieces[0][0] <= 62 < 9_000 <= pieces[64][0]


@pytest.mark.parametrize("selection", [{}, {"directories": True, "max_depth": 4}], ids=["all", "dirs depth 4"])
@pytest.mark.parametrize("job", JOBS)
def test_nul_separated_names_may_hold_newlines(tmp_path, job, selection):
    paths = [path.replace(b"n1", b"n\n1") for path in shaped("random")]
    data = b"\0".join(paths) + b"\0"
    alone = run_road(data, tmp_path, job, separator=b"\0", **selection)
    assert run_road(data, tmp_path, job, separator=b"\0", jobs=4, threading_from=1,
                    chunk_size=999, **selection) == (*alone[:2], True)


@pytest.mark.parametrize("data", [b"", b"\n\n\n", b"/", b"a", b"a\n", b"./.\n//\n", b"x/" * 5000],
                         ids=["empty", "empty lines", "root", "one name", "one line",
                              "no names", "one deep path"])
def test_inputs_with_next_to_nothing_in_them(tmp_path, data):
    for job in JOBS:
        for selection in SELECTIONS:
            alone = run_road(data, tmp_path, job, **selection)
            threaded = run_road(data, tmp_path, job, jobs=3, threading_from=1, chunk_size=7, **selection)
            assert threaded[:2] == alone[:2], (job, selection)


def test_small_inputs_start_no_threads(tmp_path):
    data = b"\n".join(shaped("random"))
    assert run_road(data, tmp_path, "count", jobs=4)[2] is False
    started: list[int] = []
    run_road(data, tmp_path, "count", jobs=4, threading_from=1, on_threads=started.append)
    assert started == [4]


def test_every_input_in_turn_files_and_streams_alike(tmp_path):
    # A file, a pipe that has it all by the time it is read, a file read
    # from its descriptor's offset, and a file whose last line has no
    # separator: the lines in that order, each input's last line whole.
    paths = shaped("random")
    first = tmp_path / "first"
    first.write_bytes(b"\n".join(paths[:10_000]))
    offset = tmp_path / "offset"
    offset.write_bytes(b"skipped/line\n" + b"\n".join(paths[20_000:]) + b"\n")
    piped = b"\n".join(paths[10_000:20_000]) + b"\n"

    def run(**tuning: object) -> tuple[bytes, bool]:
        source, feed = os.pipe()
        fcntl.fcntl(feed, fcntl.F_SETPIPE_SZ, 1 << 20)  # all of it in the pipe before the road reads
        os.write(feed, piped)
        os.close(feed)
        with open(first, "rb") as one, open(offset, "rb") as three:
            three.seek(len(b"skipped/line\n"))
            output = tmp_path / "output"
            with open(output, "wb") as out:
                _, threaded = _native.write_unique_paths(
                    [one.fileno(), source, three.fileno()], out.fileno(), separator=b"\n",
                    job="listing", **tuning)
            assert three.tell() == offset.stat().st_size
        os.close(source)
        return output.read_bytes(), threaded

    alone, _ = run()
    assert run(jobs=4, threading_from=1, chunk_size=1000, window_bytes=1 << 30) == (alone, True)


@pytest.mark.parametrize("job", ["count", "input"])
def test_a_stream_that_would_wait_stays_on_one_thread(tmp_path, job):
    source, feed = os.pipe()
    result, sink = os.pipe()
    paths = b"\n".join(shaped("random")) + b"\n"
    os.write(feed, paths[:1000])
    road = threading.Thread(target=lambda: outcome.append(_native.write_unique_paths(
        [source], sink, separator=b"\n", job=job, jobs=4, threading_from=1)))
    outcome: list[tuple[int, bool]] = []
    written: list[bytes] = []
    reader = threading.Thread(target=lambda: written.append(read_all(result)))
    road.start()
    reader.start()
    time.sleep(0.2)
    os.write(feed, paths[1000:])
    os.close(feed)
    road.join(timeout=60)
    os.close(sink)
    reader.join(timeout=60)
    os.close(result)
    os.close(source)
    alone, expected, _ = run_road(paths, tmp_path, job)
    assert (written, outcome) == ([alone], [(expected, False)])


def read_all(fd: int) -> bytes:
    parts = []
    while part := os.read(fd, 1 << 16):
        parts.append(part)
    return b"".join(parts)


@pytest.mark.parametrize("job", ["listing", "sorted"])
def test_a_listing_cut_short_by_signals_into_a_slow_pipe_is_whole(tmp_path, job):
    # The listing's batches go out several to a write; a signal every
    # millisecond cuts the writes into a pipe that is read slowly, and each
    # goes on where the last one stopped, in whatever batch that was.
    source = tmp_path / "paths"
    # Long lines, so that the batches ready come to writes of their own.
    source.write_bytes(b"\n".join(b"l" * 300 + b"/" + path for path in shaped("random") + shaped("wide")))
    launched = run_child(f"""
        import os, signal, threading, time
        from pathtrie import _native
        result, sink = os.pipe()
        parts = []
        def read():
            signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGALRM}})  # the writing thread's to take
            while part := os.read(result, 1 << 14):
                parts.append(part)
                time.sleep(0.0002)
        reader = threading.Thread(target=read)
        reader.start()
        signal.signal(signal.SIGALRM, lambda *_: None)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        with open({str(source)!r}, "rb") as paths:
            _native.write_unique_paths([paths.fileno()], sink, separator=b"\\n", job={job!r}, jobs=4,
                                       threading_from=1)
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        os.close(sink)
        reader.join()
        with open({str(tmp_path / "output")!r}, "wb") as out:
            out.write(b"".join(parts))
    """, timeout=120)
    assert launched.stderr == ""
    piped = (tmp_path / "output").read_bytes()
    assert piped == run_road(source.read_bytes(), tmp_path, job)[0]


def test_a_threaded_stream_that_waits_writes_what_it_has_found(tmp_path):
    # The window fills before any wait, so the road threads; then the
    # stream waits, and what its lines printed is out before it goes on.
    source, feed = os.pipe()
    result, sink = os.pipe()
    os.set_blocking(result, False)
    paths = shaped("random")
    first = b"\n".join(paths[:20_000]) + b"\n"
    rest = b"\n".join(paths[20_000:]) + b"\n"
    outcome: list[tuple[int, bool]] = []
    road = threading.Thread(target=lambda: outcome.append(_native.write_unique_paths(
        [source], sink, separator=b"\n", job="input", jobs=4, threading_from=1, chunk_size=4096,
        window_bytes=1 << 16)))
    fcntl.fcntl(feed, fcntl.F_SETPIPE_SZ, 1 << 20)  # all of it in the pipe before the road reads
    os.write(feed, first)
    road.start()
    expected_first = run_road(first, tmp_path, "input")[0]
    seen = b""
    deadline = time.monotonic() + 60
    while len(seen) < len(expected_first) and time.monotonic() < deadline:
        try:
            seen += os.read(result, 1 << 16)
        except BlockingIOError:
            time.sleep(0.01)
    os.set_blocking(result, True)
    later: list[bytes] = []
    reader = threading.Thread(target=lambda: later.append(read_all(result)))
    reader.start()
    os.write(feed, rest)
    os.close(feed)
    road.join(timeout=60)
    os.close(sink)
    reader.join(timeout=60)
    whole = seen + later[0]
    os.close(result)
    os.close(source)
    alone, count, _ = run_road(first + rest, tmp_path, "input")
    assert (seen, whole, outcome) == (expected_first, alone, [(count, True)])


def test_progress_counts_the_lines_of_every_thread(tmp_path):
    paths = shaped("random")
    heard: list[tuple[int, int | None]] = []
    run_road(b"\n".join(paths), tmp_path, "listing", jobs=4, threading_from=1, chunk_size=4096,
             progress=lambda read, printed, writing: heard.append((read, printed)))
    assert max(read for read, _ in heard) == len(paths)
    assert max(printed or 0 for _, printed in heard) == len(run_road(
        b"\n".join(paths), tmp_path, "listing")[0].splitlines())


def test_no_thread_outlives_the_call(tmp_path):
    def threads() -> int:
        return len(os.listdir("/proc/self/task"))
    before = threads()
    run_road(b"\n".join(shaped("random")), tmp_path, "sorted", jobs=6, threading_from=1,
             chunk_size=512)
    assert threads() == before


def test_a_failure_in_the_progress_callback_stops_every_thread(tmp_path):
    def fail(read: int, printed: int | None, writing: bool) -> None:
        if printed:
            raise KeyError("stop")
    before = len(os.listdir("/proc/self/task"))
    with pytest.raises(KeyError):
        run_road(b"\n".join(shaped("random")), tmp_path, "listing", jobs=4, threading_from=1,
                 chunk_size=256, progress=fail)
    assert len(os.listdir("/proc/self/task")) == before


@pytest.mark.parametrize("words", [["0"], ["-1"], ["+2"], ["2.0"], ["x"], [" 3"], ["٣"], ["1_0"]])
def test_jobs_must_be_a_positive_decimal_integer(words):
    result = subprocess.run([*COMMAND, "-j", *words], input=b"a\n", capture_output=True, timeout=60)
    assert result.returncode == 2
    assert b"argument -j/--jobs: invalid positive decimal integer value" in result.stderr


@pytest.mark.parametrize("words, status", [
    (["--lazy", "-j", "1"], 0), (["--lazy", "--jobs", "2"], 2), (["-j", "100000"], 0),
    (["--jobs=3", "--sorted"], 0), (["-j", "2", "--dirs", "--max-depth", "1"], 0)])
def test_jobs_with_other_options(words, status):
    result = subprocess.run([*COMMAND, *words], input=b"a/b\n", capture_output=True, timeout=60)
    assert result.returncode == status, result.stderr
    if "--dirs" in words:
        assert result.stdout == b"a\n"
    elif status == 0:
        assert sorted(result.stdout.splitlines()) == [b"a", b"a/b"]
    else:
        assert b"not allowed with --jobs above 1" in result.stderr


@pytest.mark.parametrize("text, cpus", [("max 100000\n", None), ("150000 100000\n", 2),
                                        ("100000 100000\n", 1), ("garbage\n", None)])
def test_a_cgroup_quota_caps_the_cpus(tmp_path, text, cpus):
    limits = tmp_path / "cpu.max"
    limits.write_text(text)
    assert cgroup_quota(str(limits)) == cpus
    assert cgroup_quota(str(tmp_path / "absent")) is None
    assert 1 <= usable_cpus() <= len(os.sched_getaffinity(0))


@pytest.fixture(scope="module")
def large_input(tmp_path_factory) -> pathlib.Path:
    """A listing of about 1.2M lines: the size the command threads from;
    with empty directories, named by a trailing "/", among the others."""
    path = tmp_path_factory.mktemp("large") / "paths"
    with open(path, "wb") as out:
        for block in range(12):
            out.write(b"".join(b"r%d/d%d/s%d/f%d\n" % (block, i % 501, i % 37, i)
                               for i in range(100_000)))
            out.write(b"".join(b"r%d/e%d/\nr%d/d%d/s%d/e/\n" % (block, i, block, i, i % 41) for i in range(50)))
    return path


def roads(tmp_path: pathlib.Path) -> tuple[dict[str, str], pathlib.Path]:
    log = tmp_path / "roads"
    return {**os.environ, "PATHTRIE_ROAD_LOG": str(log)}, log


THREADED = "native\nthreads 4\n"
# The trie's order and byte order list in pieces (as many as the depth
# leaves cut points with anything below them, and the last lines).
IN_PIECES = THREADED + r"listing in \d+ pieces\n"


@pytest.mark.parametrize("flags, road", [
    ([], THREADED), (["--order", "trie"], IN_PIECES),
    (["--sorted"], IN_PIECES), (["--count"], THREADED),
    (["--dirs"], THREADED), (["--dirs", "--count"], THREADED),
    (["--max-depth", "3", "--sorted"], IN_PIECES),
    (["--max-depth", "3", "--dirs"], THREADED),
    (["--dirs", "--sorted"], IN_PIECES), (["--dirs", "--order", "trie"], IN_PIECES),
    (["--dirs", "--max-depth", "2", "--sorted"], IN_PIECES),
    (["--dirs", "--max-depth", "3", "--order", "trie"], IN_PIECES)])
def test_the_command_threads_a_large_input_and_prints_what_one_thread_prints(
        tmp_path, large_input, flags, road):
    env, log = roads(tmp_path)
    threaded = subprocess.run([*COMMAND, *flags, "-j", "4", str(large_input)],
                              capture_output=True, env=env, timeout=300)
    assert (threaded.returncode, threaded.stderr) == (0, b"")
    assert re.fullmatch(road, log.read_text())
    log.unlink()
    alone = subprocess.run([*COMMAND, *flags, "-j", "1", str(large_input)],
                           capture_output=True, env=env, timeout=300)
    assert log.read_text() == "native\n"
    assert threaded.stdout == alone.stdout


@pytest.mark.parametrize("order", ["trie", "input"])
def test_a_closed_pipe_is_quiet_on_threads(large_input, order):
    with subprocess.Popen([*COMMAND, "-j", "4", "--order", order, str(large_input)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as tool:
        assert tool.stdout.read(10)
        tool.stdout.close()
        assert tool.wait(timeout=60) == -signal.SIGPIPE
        assert tool.stderr.read() == b""


# ThreadSanitizer's runtime hands a signal to the program at points of its
# own choosing; beside CI's other steps a Ctrl-C was seen to reach the
# command only after its run had ended, twice in two runs (idle, it came in
# time). The release and AddressSanitizer runs hold this test.
@pytest.mark.skipif(bool(os.environ.get("PATHTRIE_TSAN")),
                    reason="ThreadSanitizer's runtime may hold a signal past the run's end")
def test_ctrl_c_stops_every_thread(tmp_path, large_input):
    env, log = roads(tmp_path)
    # Input enough for seconds of work, so that the run is still going when
    # the signal comes, however slowly a loaded machine lets the test see
    # that the threads started.
    with subprocess.Popen([*COMMAND, "-j", "4", "--sorted", *[str(large_input)] * 16],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env) as tool:
        deadline = time.monotonic() + 60
        while not (log.exists() and "threads" in log.read_text()):
            assert time.monotonic() < deadline and tool.poll() is None
            time.sleep(0.01)
        tool.send_signal(signal.SIGINT)
        assert tool.wait(timeout=10) == 130
        assert tool.stderr.read() in (b"", b"unique-paths: interrupted; the output is incomplete\n")


@pytest.mark.parametrize("order", ["trie", "input"])
def test_a_write_that_fails_on_threads_says_the_output_is_incomplete(tmp_path, large_input, order):
    limit = 1 << 20

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    output = tmp_path / "out"
    with open(output, "wb") as out:
        result = subprocess.run([*COMMAND, "-j", "4", "--order", order, str(large_input)], stdout=out,
                                stderr=subprocess.PIPE, preexec_fn=limit_file_size, timeout=120)
    assert (result.returncode, result.stderr) == (
        2, b"unique-paths: write error: File too large; the output is incomplete\n")
    assert output.stat().st_size == limit


@pytest.mark.skipif(SANITIZED, reason="a sanitizer reserves more address space than any limit allows")
@pytest.mark.parametrize("headroom_mb", [150, 200, 250])
@pytest.mark.parametrize("jobs", [4, 8])
def test_running_out_of_memory_in_a_builder_reaches_the_caller(tmp_path, headroom_mb, jobs):
    # 200 MB of names, distinct, against a little more address space than
    # the process has once it has started: a builder's insert fails, and the
    # calling thread raises it after every thread has ended. Where memory
    # runs out differs with the headroom and the threads; in some places the
    # throw was a thread's first, whose exception state could not be made.
    source = tmp_path / "long"
    with open(source, "wb") as out:
        for i in range(100_000):
            out.write(b"%d/%s%d\n" % (i % 100, b"n" * 2000, i))
    launched = run_child(f"""
        import os, resource
        from pathtrie import _native
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + ({headroom_mb} << 20),) * 2)
        with open({str(source)!r}, "rb") as paths:
            try:
                _native.write_unique_paths([paths.fileno()], 1, separator=b"\\n", job="count",
                                           jobs={jobs}, threading_from=1, chunk_size=1 << 20)
            except _native.OutOfMemory as error:
                print("out of memory", error.written, len(os.listdir("/proc/self/task")))
    """, timeout=120)
    assert launched.stdout == "out of memory False 1\n"
