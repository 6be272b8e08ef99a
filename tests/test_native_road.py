"""The command's native road (pathtrie._native): bytes from the inputs'
descriptors to the output's, held to the module on UTF-8 paths and to the
C++ reference trie on bytes that are not UTF-8; its inputs, its failures
and its signals; the cluster's two steps on joined bytes."""

from __future__ import annotations

import bisect
import os
import pathlib
import random
import resource
import select
import signal
import subprocess
import sys
import threading
import time
import zlib

import pytest

import _pathtrie
from pathtrie import _native
from model import first_mentions
from support import run_child, unique_paths_command, wait_for_pipe
from test_order import reference_program, reference_walks  # noqa: F401  (a fixture)

COMMAND = unique_paths_command()

SANITIZED = bool(os.environ.get("PATHTRIE_SANITIZE"))


@pytest.fixture
def command(tmp_path):
    """Runs the command and checks that it took the road expected of it."""
    log = tmp_path / "roads"

    def run(*args, stdin=b"", ok=True, road="native", **options):
        env = {**os.environ, "PATHTRIE_ROAD_LOG": str(log)}
        log.unlink(missing_ok=True)
        if isinstance(stdin, bytes):
            options["input"] = stdin
        else:
            options["stdin"] = stdin
        options.setdefault("stdout", subprocess.PIPE)
        result = subprocess.run([*COMMAND, *map(str, args)], stderr=subprocess.PIPE,
                                env=env, timeout=120, **options)
        if ok:
            assert (result.returncode, result.stderr) == (0, b""), result
        assert log.read_text() == f"{road}\n"
        return result
    return run


def lines(output: bytes, separator: bytes = b"\n") -> list[bytes]:
    assert output == b"" or output.endswith(separator)
    return output.split(separator)[:-1]


def module_listing(paths: list[bytes]) -> list[bytes]:
    trie = _pathtrie.PathTrie()
    for path in paths:
        trie.insert(path)
    return [text.encode() for text in trie.get_all_unique_paths()]


def random_paths(names: list[str | bytes], count: int, seed: int) -> list[bytes]:
    chooser = random.Random(seed)
    encoded = [name.encode() if isinstance(name, str) else name for name in names]
    paths = []
    for _ in range(count):
        parts = chooser.choices(encoded, k=chooser.randint(1, 6))
        paths.append((b"/" if chooser.random() < 0.3 else b"") + b"/".join(parts))
    return paths


# Names with backslashes, which the old road escaped and so listed in
# another order than the module, beside others of the splitting rules.
UTF8_NAMES = ["a", "b\\c", "\\", "\\\\x41", "\\xff", "é", "名前", "..", ".", "", "d e", "x" * 20]


@pytest.mark.parametrize("flags, expected", [
    (("--order", "trie"), lambda listing: listing),
    (("--sorted",), sorted),
    (("--count",), lambda listing: [b"%d" % len(listing)]),
])
@pytest.mark.parametrize("separator", [b"\n", b"\0"])
def test_the_road_lists_what_the_module_lists(command, flags, expected, separator):
    paths = random_paths(UTF8_NAMES, 3_000, seed=1)
    if separator == b"\0":
        paths = [path + b"\nnewline" for path in paths[:100]] + paths[100:]
    zflag = ("-z",) if separator == b"\0" else ()
    out = command(*zflag, *flags, stdin=separator.join(paths)).stdout
    printed = out.split(b"\n")[:-1] if flags == ("--count",) else lines(out, separator)
    assert printed == expected(module_listing(paths))


# Bytes the module cannot hand back as str, and the texts their old
# escapes would have looked like.
RAW_NAMES = [b"\xff", b"\xfe\x80", b"caf\xe9", b"\xed\xa0\x80", b"\xe2\x82", b"\\xff", b"\\",
             b"ok", b"\x00", b"\r", b"..", b""]


@pytest.mark.parametrize("flags", [("--order", "trie"), ("--sorted",), ("--count",)])
def test_bytes_that_are_not_utf8_come_out_as_the_reference_lists_them(command, reference_program,
                                                                       flags):
    paths = random_paths(RAW_NAMES, 2_000, seed=2)
    (listing, _), = reference_walks(reference_program, [("insert", path) for path in paths]
                                    + [("check",)])
    out = command(*flags, stdin=b"\n".join(paths)).stdout
    if flags == ("--count",):
        assert out == b"%d\n" % len(listing)
    else:
        assert lines(out) == (sorted(listing) if flags == ("--sorted",) else listing)


# Every order and selection against the model, on names that are not
# UTF-8, with backslashes, and the splitting rules' cases ("//", ".", a
# leading and a trailing "/"): the lines of the input's order, the same in
# byte order, and the reference's own listing cut down to them.
AWKWARD_PATHS = [b"/", b"//", b"./", b".", b"a//b/", b"./a/./b", b"//x//y", b"x/.", b"x/./",
                 b"/./x/y/z", b"back\\slash/x/", b"..", b"a/../b", b"\xff/\xfe/", b"/.", b"a/..",
                 b"./a", b"/x"]


def selection_paths() -> list[bytes]:
    paths = random_paths(RAW_NAMES + [b"a", b"b\\c", b"."], 1_500, seed=4)
    chooser = random.Random(5)
    # A path ending in "/" names a directory: now one with nothing below it
    # yet, now one already listed as a leaf, now one with paths below.
    named = [path + b"/" for path in chooser.sample(paths, 200)]
    mixed = paths + named + AWKWARD_PATHS
    chooser.shuffle(mixed)
    return mixed


@pytest.mark.parametrize("selection, dirs, max_depth", [
    ((), False, None),
    (("--dirs",), True, None),
    (("-d", "--max-depth", "2"), True, 2),
    (("--max-depth", "0"), False, 0),
    (("--max-depth", "1"), False, 1),
    (("--max-depth", "0", "--dirs"), True, 0),
    (("--dirs", "--max-depth", "1"), True, 1),
    (("--max-depth", "3"), False, 3),
])
def test_every_order_prints_the_lines_of_the_model(command, reference_program, selection, dirs,
                                                   max_depth):
    paths = selection_paths()
    expected = first_mentions(paths, dirs=dirs, max_depth=max_depth)
    (listing, _), = reference_walks(reference_program, [("insert", path) for path in paths]
                                    + [("check",)])
    chosen = set(expected)
    data = b"\n".join(paths) + b"\n"
    assert lines(command(*selection, stdin=data).stdout) == expected
    assert lines(command("--order", "input", *selection, stdin=data).stdout) == expected
    assert lines(command("--sorted", *selection, stdin=data).stdout) == sorted(expected)
    assert lines(command("--order", "trie", *selection, stdin=data).stdout) == [
        path for path in listing if path in chosen]
    assert command("--count", "--order", "trie", *selection, stdin=data).stdout == (
        b"%d\n" % len(expected))
    # With -z a newline is a byte of a name like any other.
    newlines = [path.replace(b"\0", b"\n") for path in paths]
    assert lines(command("-z", *selection, stdin=b"\0".join(newlines)).stdout, b"\0") == (
        first_mentions(newlines, dirs=dirs, max_depth=max_depth))


@pytest.mark.parametrize("paths, flags, expected", [
    # Each prefix when first named, the shortest first.
    ([b"b/c/d", b"a", b"b/e", b"b/c"], (), [b"b", b"b/c", b"b/c/d", b"a", b"b/e"]),
    # A directory when the first path below it arrives.
    ([b"a", b"b/c", b"a/d"], ("--dirs",), [b"b", b"a"]),
    # Named by a trailing "/": printed without it, and once.
    ([b"a/", b"a", b"a/b", b"c", b"c/", b"c//"], ("--dirs",), [b"a", b"c"]),
    ([b"/", b"x"], ("--dirs",), [b"/"]),
    # A line of one name, or of none but "/" and ".", has no directory below.
    ([b"/.", b"x", b"./y", b"y/..", b"/a/."], ("--dirs",), [b"y", b"/"]),
    ([b"/.", b"x", b"./y", b"y/..", b"/a/."], ("--dirs", "--sorted"), [b"/", b"y"]),
    ([b"//usr/./bin/", b"/usr/bin/sh"], (), [b"/", b"/usr", b"/usr/bin", b"/usr/bin/sh"]),
    # Below still means below in the input, past the depth printed.
    ([b"a/b"], ("--max-depth", "1", "--dirs"), [b"a"]),
    ([b"a/b", b"/c/d"], ("--max-depth", "0"), [b"/"]),
    ([b"/"], ("--max-depth", "0", "--dirs"), [b"/"]),
    ([b"a/b/c/"], ("--max-depth", "2", "--dirs"), [b"a", b"a/b"]),
])
def test_input_order_and_selections_on_small_listings(command, paths, flags, expected):
    assert lines(command(*flags, stdin=b"\n".join(paths)).stdout) == expected


def test_input_order_streams_each_prefix_as_its_line_arrives(tmp_path):
    tool, _ = on_the_road(tmp_path)
    with tool:
        for line, printed in [(b"a/b\n", b"a\na/b\n"), (b"a/c\n", b"a/c\n"), (b"a/b\n", b""),
                              (b"d\n", b"d\n")]:
            tool.stdin.write(line)
            tool.stdin.flush()
            # Nothing more is written until the input ends: read exactly
            # what this line must bring, the input still open.
            got = b""
            while len(got) < len(printed):
                ready, _, _ = select.select([tool.stdout], [], [], 60)
                assert ready, f"{printed!r} did not come while the input stayed open"
                got += os.read(tool.stdout.fileno(), 4096)
            assert got == printed
        tool.stdin.close()
        assert tool.stdout.read() == b""
        assert tool.wait(timeout=60) == 0


LISTING = b"src/a.py\nsrc/b/c\n/etc/x\n"


def feed_fifo(path: pathlib.Path, data: bytes) -> threading.Thread:
    def write():
        with open(path, "wb") as fifo:
            fifo.write(data)
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


def test_inputs_of_every_kind_go_into_one_trie(command, tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    unterminated = tmp_path / "unterminated"
    unterminated.write_bytes(b"u/v\nw/x")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = feed_fifo(fifo, b"f/g\n" * 100_000 + b"h")
    procfs = pathlib.Path("/proc/filesystems")
    out = command("--sorted", empty, unterminated, fifo, "-", procfs, stdin=LISTING).stdout
    writer.join(timeout=60)
    paths = [b"u/v", b"w/x", b"f/g", b"h", *LISTING.split(b"\n"),
             *procfs.read_bytes().split(b"\n")]
    assert lines(out) == sorted(module_listing(paths))


def test_a_regular_file_on_stdin_is_read_from_its_offset_and_left_at_its_end(command, tmp_path):
    listing = tmp_path / "listing"
    listing.write_bytes(b"skipped/line\n" + LISTING)
    with open(listing, "rb") as stdin:
        stdin.seek(len(b"skipped/line\n"))
        out = command("--sorted", stdin=stdin).stdout
        assert os.lseek(stdin.fileno(), 0, os.SEEK_CUR) == listing.stat().st_size
    assert lines(out) == sorted(module_listing(LISTING.split(b"\n")))


@pytest.mark.parametrize("flags", [(), ("--dirs",), ("--order", "trie"), ("--sorted",)])
@pytest.mark.parametrize("shared", ["one-description", "named-and-appended"])
def test_an_output_that_is_also_an_input_gets_what_the_input_held(command, tmp_path, flags, shared):
    # `unique-paths 0<>f 1>&0` and `unique-paths f >>f`: output written
    # while the file is still being read would land on lines not yet read,
    # or be read back as input. Several blocks of input, so that output
    # could go out between reads.
    listing = tmp_path / "listing"
    held = b"".join(b"top%d/sub%d/leaf%d\n" % (i % 7, i % 20_000, i) for i in range(150_000))
    listing.write_bytes(held)
    alone = command(*flags, stdin=held).stdout
    if shared == "one-description":
        with open(listing, "r+b") as both:
            command(*flags, stdin=both, stdout=both)
    else:
        with open(listing, "ab") as appended:
            command(*flags, listing, stdout=appended)
    assert listing.read_bytes() == held + alone


def test_lazy_stays_on_the_module_iterator(command):
    assert lines(command("--lazy", stdin=b"a/b/..\n", road="python").stdout) == [b"a", b"a/b", b"a"]


@pytest.mark.parametrize("flags, road", [
    ((), "native"),
    (("--lazy",), "python"),
])
def test_a_write_that_fails_part_way_says_the_output_is_incomplete(command, tmp_path, flags,
                                                                   road):
    limit = 1 << 20

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    output = tmp_path / "out"
    paths = b"\n".join(b"directory/%07d" % i for i in range(200_000))
    with open(output, "wb") as out:
        result = command(*flags, stdin=paths, ok=False, stdout=out, preexec_fn=limit_file_size,
                         road=road)
    assert result.returncode == 2
    assert result.stderr == b"unique-paths: write error: File too large; the output is incomplete\n"
    assert output.stat().st_size == limit


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than any limit allows")
def test_running_out_of_memory_ends_in_one_line(command):
    limit = 1 << 30

    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    line = b"x" * (1 << 20)
    with subprocess.Popen([*COMMAND, "--count"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=limit_address_space) as tool:
        def feed():
            try:
                for _ in range(limit // len(line) + 1):  # one line longer than the limit
                    tool.stdin.write(line)
                tool.stdin.close()
            except BrokenPipeError:
                pass
        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        out, err = tool.stdout.read(), tool.stderr.read()
        assert (tool.wait(timeout=120), out, err) == (2, b"", b"unique-paths: out of memory\n")


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's shadow memory is most of the resident set")
def test_reading_holds_no_buffer_of_the_whole_input():
    # 256 MiB of one path: the trie stays tiny, so what stays resident is
    # the interpreter and the road's fixed-size buffers. A small launcher
    # runs it, since a process's peak counts what its parent held when it
    # was forked.
    launched = run_child(f"""
        import os, subprocess, sys
        block = b"a/b/c\\n" * (1 << 20)
        with subprocess.Popen([*{COMMAND!r}, "--count"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE) as tool:
            for _ in range(256 * (1 << 20) // len(block)):
                tool.stdin.write(block)
            tool.stdin.close()
            assert tool.stdout.read() == b"3\\n"
            _, status, usage = os.wait4(tool.pid, 0)
            tool.returncode = os.waitstatus_to_exitcode(status)
        assert tool.returncode == 0
        print(usage.ru_maxrss)
    """, timeout=120)
    assert int(launched.stdout) < 100 * 1024  # KiB


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's shadow memory is most of the resident set")
@pytest.mark.parametrize("order", ["input", "sorted"])
def test_directories_alone_store_no_file(tmp_path, order):
    # Half a million files in a hundred directories: every prefix takes a
    # trie of them all, the directories alone one of a hundred nodes.
    listing = tmp_path / "files.txt"
    listing.write_bytes(b"".join(b"top/d%d/file-%07d.txt\n" % (n % 100, n) for n in range(1 << 19)))

    def peak(*flags: str) -> int:
        launched = run_child(f"""
            import os, subprocess
            with subprocess.Popen([*{COMMAND!r}, "-j", "1", *{flags!r}, {str(listing)!r}],
                                  stdout=subprocess.DEVNULL) as tool:
                _, status, usage = os.wait4(tool.pid, 0)
                tool.returncode = os.waitstatus_to_exitcode(status)
            assert tool.returncode == 0
            print(usage.ru_maxrss)
        """, timeout=120)
        return int(launched.stdout)

    every, directories = peak("--order", order), peak("--order", order, "--dirs")
    print(f"peak {every} KiB for every prefix, {directories} KiB for the directories")
    assert directories < every - 20 * 1024


def on_the_road(tmp_path: pathlib.Path, *flags: str) -> tuple[subprocess.Popen, pathlib.Path]:
    """The command started, and the file where it notes its road."""
    log = tmp_path / "roads"
    tool = subprocess.Popen([*COMMAND, *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env={**os.environ, "PATHTRIE_ROAD_LOG": str(log)})
    return tool, log


def interrupted(tool: subprocess.Popen, log: pathlib.Path) -> int:
    """Sends Ctrl-C's signal once the command is on its road, and gives its
    exit status."""
    deadline = time.monotonic() + 60
    while not (log.exists() and log.read_text() == "native\n"):
        assert time.monotonic() < deadline and tool.poll() is None
        time.sleep(0.05)
    time.sleep(0.3)  # past the note, into the road's work
    tool.send_signal(signal.SIGINT)
    return tool.wait(timeout=10)


def test_ctrl_c_stops_a_read_that_waits_for_input(tmp_path):
    tool, log = on_the_road(tmp_path)
    with tool:
        tool.stdin.write(b"a/b\n")
        tool.stdin.flush()  # and kept open: the road waits in read()
        assert interrupted(tool, log) == 130
        # What the line brought went out before the road waited.
        assert tool.stdout.read() == b"a\na/b\n"


def test_ctrl_c_stops_a_road_busy_inserting(tmp_path):
    block = b"".join(b"%x/%d/%d\n" % (i, i * 7919 % 1000, i) for i in range(200_000))
    tool, log = on_the_road(tmp_path, "--sorted")
    with tool:
        def feed():
            try:
                for round in range(1_000):
                    tool.stdin.write(b"%d/" % round + block.replace(b"\n", b"\n%d/" % round))
            except (BrokenPipeError, ValueError):
                pass
        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        assert interrupted(tool, log) == 130
        writer.join(timeout=60)
        try:
            tool.stdin.close()
        except BrokenPipeError:
            pass


# In the input's order the output starts while the input still comes, so
# the input is fed from a thread, as a pipe's writer would.
@pytest.mark.parametrize("flags", [(), ("--order", "trie")], ids=["input", "trie"])
def test_ctrl_c_after_the_first_block_says_the_output_is_incomplete(tmp_path, flags):
    tool, log = on_the_road(tmp_path, *flags)
    with tool:
        def feed():
            try:
                tool.stdin.write(b"".join(b"directory/%07d\n" % i for i in range(200_000)))
                tool.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        # The output fills the pipe, which is not read, and waits to write more.
        assert wait_for_pipe(tool.stdout, tool, 60, filled=True)
        assert interrupted(tool, log) == 130
        writer.join(timeout=60)
        assert tool.stderr.read() == b"unique-paths: interrupted; the output is incomplete\n"


def test_the_road_lets_other_threads_run_while_it_waits():
    # Were the lock held through the read, the main thread could never
    # write what the read waits for.
    run_child("""
        import os, threading, time
        from pathtrie import _native
        source, feed = os.pipe()
        result, sink = os.pipe()
        road = threading.Thread(target=_native.write_unique_paths, args=([source], sink),
                                kwargs={"separator": b"\\n", "job": "count"})
        road.start()
        time.sleep(0.2)
        os.write(feed, b"a/b\\n")
        os.close(feed)
        road.join()
        assert os.read(result, 100) == b"2\\n"
    """, timeout=60)


def test_the_road_reports_which_input_failed():
    directory = os.open("/", os.O_RDONLY)
    source, feed = os.pipe()
    os.close(feed)
    try:
        with pytest.raises(_native.ReadError) as failure:
            _native.write_unique_paths([source, directory], 1, separator=b"\n", job="count")
    finally:
        os.close(directory)
        os.close(source)
    assert (failure.value.input, failure.value.errno) == (1, 21)  # EISDIR


def test_the_road_takes_paths_to_open_at_their_turn(tmp_path):
    named = tmp_path / "named"
    named.write_bytes(b"c/d\n")
    source, feed = os.pipe()
    result, sink = os.pipe()
    os.write(feed, b"a/b\n")
    os.close(feed)
    try:
        assert _native.write_unique_paths([source, os.fsencode(named)], sink, separator=b"\n",
                                          job="count") == (4, False)
        assert os.read(result, 100) == b"4\n"
        with pytest.raises(_native.ReadError) as failure:
            _native.write_unique_paths([os.fsencode(named), os.fsencode(tmp_path / "gone")],
                                       sink, separator=b"\n", job="count")
    finally:
        for fd in (source, result, sink):
            os.close(fd)
    error = failure.value
    assert (error.input, error.errno, error.written) == (1, 2, False)  # ENOENT


@pytest.mark.parametrize("inputs, arguments, error, message", [
    ([], {"separator": b"\n\n", "job": "count"}, ValueError, "one byte"),
    ([], {"separator": b"\n", "job": "lazy"}, ValueError, "job must be"),
    ([b"a\0b"], {"separator": b"\n", "job": "count"}, ValueError, "NUL"),
    (["a"], {"separator": b"\n", "job": "count"}, TypeError, "descriptor .* or a path"),
    ([1 << 40], {"separator": b"\n", "job": "count"}, ValueError, "fit an int"),
])
def test_the_road_refuses_wrong_arguments(inputs, arguments, error, message):
    with pytest.raises(error, match=message):
        _native.write_unique_paths(inputs, 1, **arguments)


# The cluster's first step: an oracle of the key, from the stored names.
def key_model(line: bytes, depth: int) -> tuple[bytes, bool]:
    names = [name for name in line.split(b"/") if name not in (b"", b".")]
    if depth == 0:  # the top, above "/" too
        return b"", line.startswith(b"/") or bool(names)
    if line.startswith(b"/"):
        return b"/" + b"/".join(names[:depth - 1]), len(names) > depth - 1
    return b"/".join(names[:depth]), len(names) > depth


def below(key: bytes) -> bytes:
    return key if key == b"/" else key + b"/"


@pytest.mark.parametrize("depth", [0, 1, 2, 3])
@pytest.mark.parametrize("bounds", [None, [b"a/", b"b\\c/", b"\xc3\xa9"]])
def test_lines_are_cut_by_the_key_of_their_first_names(depth, bounds):
    # Some lines repeated at once, which the cut drops, and some later.
    unique = random_paths(UTF8_NAMES, 2_000, seed=depth)
    paths = [path for index, path in enumerate(unique) for path in [path] * (1 + index % 3)]
    paths += unique[:100]
    shards = 3
    if bounds is None:
        parts, keys, short = _native.cut_lines(b"\n".join(paths), separator=b"\n", depth=depth,
                                               shards=shards)
    else:
        parts, keys, short = _native.cut_lines(b"\n".join(paths), separator=b"\n", depth=depth,
                                               shards=0, bounds=bounds)
    expected_parts = [[] for _ in range(shards if bounds is None else len(bounds) + 1)]
    expected_keys, expected_short = set(), set()
    for before, path in zip([None, *paths], paths):
        if path == before:
            continue
        key, more = key_model(path, depth)
        if not more:
            if key:
                expected_short.add(key)
            continue
        expected_keys.add(key)
        shard = zlib.crc32(key) % shards if bounds is None else bisect.bisect_right(bounds, below(key))
        expected_parts[shard].append(path)
    assert [lines(part) for part in parts] == expected_parts
    assert lines(keys) == sorted(expected_keys)
    assert lines(short) == sorted(expected_short)


def depth_of(path: bytes) -> int:
    return 1 if path == b"/" else path.count(b"/") + 1


@pytest.mark.parametrize("shallowest", [0, 1, 2])
def test_pieces_are_listed_as_the_module_lists_their_lines(shallowest):
    paths = random_paths(UTF8_NAMES, 2_000, seed=3)
    pieces = [b"\n".join(paths[:700]) + b"\n", b"\n".join(paths[700:])]
    listing = [path for path in module_listing(paths) if depth_of(path) > shallowest]
    options = {"separator": b"\n", "shallowest": shallowest}
    assert lines(_native.listing_of(pieces, job="listing", **options)) == listing
    assert lines(_native.listing_of(pieces, job="sorted", **options)) == sorted(listing)
    assert _native.listing_of(pieces, job="count", **options) == len(listing)


@pytest.mark.parametrize("paths, also", [
    # Short prefixes before, among and after the shard's own lines, bytes
    # unsigned: "\xff" sorts last, "-" before "/".
    ([b"a/b/c", b"a-b/x/y", b"\xff/z/w", b"m\\n/o/p"], [b"", b"a", b"a-b", b"m\\n", b"\xff", b"\xff\xfe"]),
    # A shard of its range's short prefixes alone.
    ([], [b"/", b"/r", b"/r/s"]),
    ([b"/r/s/t"], []),
])
def test_a_sorted_listing_takes_short_prefixes_in_their_places(paths, also):
    pieces = [b"".join(path + b"\0" for path in paths)]
    extra = sorted(line for line in also if line)
    merged = _native.listing_of(pieces, separator=b"\0", job="sorted", shallowest=2,
                                also=b"".join(line + b"\0" for line in extra))
    # Plain names only: every prefix is a cut at a "/".
    stored = {path[:cut] or b"/" for path in paths
              for cut in [*(i for i, byte in enumerate(path) if byte == ord("/")), len(path)]}
    deep = [path for path in stored if depth_of(path) > 2]
    assert merged.split(b"\0")[:-1] == sorted(deep + extra)


def test_only_a_sorted_listing_takes_lines_to_merge_in():
    with pytest.raises(ValueError, match="sorted"):
        _native.listing_of([b"a/b\n"], separator=b"\n", job="listing", also=b"a\n")


def test_stubtest_finds_no_drift_from_the_built_native_module():
    source = pathlib.Path(__file__).parent.parent / "src"
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "pathtrie._native"],
                            capture_output=True, text=True, timeout=300,
                            env={**os.environ, "MYPYPATH": f"{source}:{source / 'bindings'}"})
    assert result.returncode == 0, result.stdout + result.stderr
