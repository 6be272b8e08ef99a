"""unique-paths: the main job from a shell."""

from __future__ import annotations

import errno
import os
import pathlib
import pty
import random
import re
import resource
import select
import shlex
import signal
import subprocess
import sys
import threading
import time

import pytest

import _pathtrie
import pathtrie
from model import ModelTrie, first_mentions
from support import feed_until_read, run_child, run_mypy, unique_paths_command

TOOL = unique_paths_command()
PACKAGE = pathlib.Path(__file__).parent.parent / "src" / "pathtrie"

SANITIZED = bool(os.environ.get("PATHTRIE_SANITIZE"))

LISTING = b"src/pkg/mod.py\nsrc/pkg/__init__.py\n/usr/lib/x\nsrc/../README\n./a//b/\n"

# The two roads through one process: the native one, and the one through
# the module's iterator.
ROADS = pytest.mark.parametrize("road", [(), ("--resolve-dotdot",)], ids=["native", "lazy"])


def run(*args: str | os.PathLike[str], stdin: bytes = b"", ok: bool = True,
        ) -> subprocess.CompletedProcess[bytes]:
    result = subprocess.run([*TOOL, *map(str, args)], input=stdin,
                            capture_output=True, timeout=120)
    if ok:
        assert (result.returncode, result.stderr) == (0, b""), result
    return result


def lines(output: bytes, separator: bytes = b"\n") -> list[bytes]:
    assert output == b"" or output.endswith(separator)
    return output.split(separator)[:-1]


def trie_of(data: bytes) -> _pathtrie.PathTrie:
    trie = _pathtrie.PathTrie()
    for line in data.split(b"\n"):
        trie.insert(line)
    return trie


def model_prefixes(paths: list[bytes]) -> set[bytes]:
    model = ModelTrie()
    for path in paths:
        model.insert(path)
    return set(model.listing())


def input_order(trie: _pathtrie.PathTrie) -> list[str]:
    return [path.decode() for path in first_mentions(LISTING.split(b"\n"))]


@pytest.mark.parametrize("flags, expected", [
    ((), input_order),
    (("--order", "input"), input_order),
    (("--order", "trie"), lambda trie: trie.get_all_unique_paths()),
    (("--resolve-dotdot",), lambda trie: list(trie)),
    (("--lazy",), lambda trie: list(trie)),  # its old name
    (("--sorted",), lambda trie: sorted(trie.get_all_unique_paths())),
    (("--order", "sorted"), lambda trie: sorted(trie.get_all_unique_paths())),
    # The last order asked for counts, as argparse takes it.
    (("--sorted", "--order", "trie"), lambda trie: trie.get_all_unique_paths()),
    # Abbreviations and spellings the quick reading of arguments leaves to argparse.
    (("--sor", "--"), lambda trie: sorted(trie.get_all_unique_paths())),
    (("--order=trie",), lambda trie: trie.get_all_unique_paths()),
    (("--ord", "sorted", "--max-d=9", "-d"), lambda trie: sorted(
        path.decode() for path in first_mentions(LISTING.split(b"\n"), dirs=True))),
])
def test_prints_what_the_module_gives_in_the_order_asked(flags, expected):
    out = run(*flags, stdin=LISTING).stdout
    assert lines(out) == [path.encode() for path in expected(trie_of(LISTING))]


@pytest.mark.parametrize("flags, count", [
    (("--count",), 12),
    (("--count", "--sorted"), 12),
    (("--count", "--order", "trie"), 12),
    (("--count", "--dirs"), 8),
    (("--count", "--max-depth", "1"), 4),
    # Deeper than any path: no limit, on either reading of the arguments.
    (("--count", "--max-depth", "9" * 30), 12),
    (("--count", "--max-depth=" + "9" * 30), 12),
    # One line per step of the iterator, repeats included.
    (("--count", "--lazy"), 12),
    (("--count", "-"), 12),
])
def test_count(flags, count):
    assert run(*flags, stdin=LISTING).stdout == f"{count}\n".encode()


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than any limit allows")
def test_count_of_a_long_chain_needs_no_string_per_prefix_at_once():
    # Its listing would hold n * n bytes (2.5 GB); the count needs the chain.
    components = 50_000
    limit = 1 << 30

    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    result = subprocess.run([*TOOL, "--count"], input=b"c/" * components,
                            capture_output=True, timeout=120, preexec_fn=limit_address_space)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"%d\n" % components, b"")


def test_reads_files_and_standard_input_in_turn(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    first.write_bytes(b"a/b\nc")            # no newline at the end
    second.write_bytes(b"d/e\n\n\n")
    out = run("--sorted", first, "-", second, stdin=b"f\n").stdout
    assert lines(out) == [b"a", b"a/b", b"c", b"d", b"d/e", b"f"]


def test_empty_input_prints_nothing():
    assert run(stdin=b"").stdout == b""
    assert run("--count", stdin=b"\n\n").stdout == b"0\n"


# Paths that are not UTF-8, and the texts their escapes would look like.
AWKWARD = [
    b"\xff\xfe/name",
    b"\\xff\\xfe/name",          # the literal text of the escape above
    b"dir\\/back\\\\slash",
    b"latin1/caf\xe9/x",
    b"utf8/caf\xc3\xa9/x",
    b"cut/\xe2\x82/end",         # a truncated three-byte character
    b"\xed\xa0\x80/surrogate",   # an encoded surrogate, invalid in UTF-8
    b"/abs/\x80\\x80/..",
]


@pytest.mark.parametrize("flags", [("--sorted",), ()])
def test_paths_that_are_not_utf8_come_out_as_they_went_in(flags):
    out = run(*flags, stdin=b"\n".join(AWKWARD)).stdout
    printed = lines(out)
    assert len(printed) == len(set(printed))
    assert set(printed) == model_prefixes(AWKWARD)
    if flags:
        assert printed == sorted(printed)


# Only the stretches of a block that hold other than ASCII are decoded: a
# name that is not UTF-8 far into a block, or cut by a stretch's edge, is
# still found.
@pytest.mark.parametrize("at", [100_000, (1 << 16) - 1])
def test_a_name_that_is_not_utf8_is_found_anywhere_in_a_block(at):
    filler = b"p/" + b"q" * (at - 3) + b"\n"  # the name's first byte lands at offset at
    data = filler + b"\xe2\x82/end\n"
    assert set(lines(run(stdin=data).stdout)) == model_prefixes(data.split(b"\n")[:-1])


def test_resolve_dotdot_works_on_the_bytes_read():
    out = run("--resolve-dotdot", stdin=b"\xff/a/..\n").stdout
    assert lines(out) == [b"\xff", b"\xff/a", b"\xff"]


def test_nul_separated_paths_may_hold_newlines():
    out = run("-z", "--sorted", stdin=b"a\nb/c\0d\0").stdout
    assert lines(out, b"\0") == [b"a\nb", b"a\nb/c", b"d"]


def test_blocks_split_inside_a_character_and_a_line(tmp_path):
    # Several read blocks of multi-byte names, cut wherever the block ends.
    paths = [f"d{i % 97}/é{i}/ü{'x' * (i % 50)}".encode() for i in range(60_000)]
    listing = tmp_path / "listing"
    listing.write_bytes(b"\n".join(paths))
    assert listing.stat().st_size > 2 * 1024 * 1024
    assert set(lines(run(listing).stdout)) == model_prefixes(paths)


def test_a_line_longer_than_many_blocks(tmp_path):
    listing = tmp_path / "listing"
    long_name = b"x" * (5 * 1024 * 1024 + 3)
    listing.write_bytes(b"a/" + long_name + b"\nb")
    assert lines(run("--sorted", listing).stdout) == [b"a", b"a/" + long_name, b"b"]


def test_the_package_type_checks_against_the_stub():
    result = run_mypy(str(PACKAGE), stubs=str(PACKAGE.parent / "bindings"))
    assert result.returncode == 0, result.stdout + result.stderr


@ROADS
def test_unreadable_inputs_are_told_in_one_line_and_nothing_is_printed(tmp_path, road):
    good = tmp_path / "good"
    good.write_bytes(b"a/b\n")
    result = run(*road, good, tmp_path / "missing", tmp_path, tmp_path / "gone", ok=False)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr == (f"unique-paths: cannot read '{tmp_path / 'missing'}': "
                             "No such file or directory (and 2 more)\n").encode()


def limit_descriptors(limit: int):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return apply


@ROADS
def test_more_files_than_descriptors_are_read_in_turn(tmp_path, road):
    names = []
    for number in range(40):
        names.append(tmp_path / f"f{number:02}.lst")
        names[-1].write_bytes(b"d%d/x\n" % number)
    result = subprocess.run([*TOOL, "--count", *road, *names], capture_output=True,
                            timeout=120, preexec_fn=limit_descriptors(20))
    assert (result.returncode, result.stdout, result.stderr) == (0, b"80\n", b"")


# Streams are opened at the start, as a FIFO's writer may need its reader
# there: more of them than descriptors is told once, before any output.
@ROADS
def test_streams_beyond_the_descriptors_are_told_in_one_line(road):
    result = subprocess.run([*TOOL, *road, *["/dev/null"] * 40], capture_output=True,
                            timeout=120, preexec_fn=limit_descriptors(20))
    assert (result.returncode, result.stdout) == (2, b"")
    assert re.fullmatch(rb"unique-paths: cannot read '/dev/null': Too many open files "
                        rb"\(and \d+ more\)\n", result.stderr), result.stderr


def writer_of(fifo: pathlib.Path, tool: subprocess.Popen) -> int:
    """The FIFO's writing end, once the command has come to open it."""
    deadline = time.monotonic() + 60
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:  # no reader yet
                raise
            assert tool.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return fd


@ROADS
def test_a_file_is_opened_when_its_turn_comes(tmp_path, road):
    first, middle, last = tmp_path / "first", tmp_path / "middle", tmp_path / "last"
    os.mkfifo(first)
    middle.write_bytes(b"m/n\n")
    os.mkfifo(last)
    with subprocess.Popen([*TOOL, *road, first, middle, last], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as tool:
        feed = writer_of(first, tool)
        os.close(writer_of(last, tool))  # its reader is opened after middle is checked
        # Time for a road that opened middle early to have done so, while it
        # waits for first's lines.
        time.sleep(0.3)
        middle.unlink()
        os.write(feed, b"a/b\n")
        os.close(feed)
        out, err = tool.communicate(timeout=60)
    assert tool.returncode == 2
    # What first's paths printed, a road that prints as it reads says it left incomplete.
    incomplete = "; the output is incomplete" if out else ""
    assert err == (f"unique-paths: cannot read '{middle}': No such file or directory"
                   f"{incomplete}\n").encode()


# Names as a shell would read them back, each on one line.
@pytest.mark.parametrize("name, shown", [
    (b"no\nsuch", b"'no'$'\\n''such'"),
    (b"\ttab\r", b"$'\\t''tab'$'\\r'"),
    (b"it's", b"'it'\\''s'"),
    (b"esc\x1b[31m\x7f", b"'esc'$'\\033''[31m'$'\\177'"),
])
@ROADS
def test_a_name_in_a_message_is_quoted_as_the_shell_would(tmp_path, road, name, shown):
    result = subprocess.run([*map(os.fsencode, TOOL), *road, name], cwd=tmp_path,
                            capture_output=True, timeout=120)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr == b"unique-paths: cannot read %s: No such file or directory\n" % shown
    back = subprocess.run(["bash", "-c", b"printf %s " + shown], capture_output=True, timeout=60)
    assert back.stdout == name


def test_an_unknown_word_is_refused_on_one_line():
    result = run("--no\nsuch", ok=False)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.splitlines()[-1] == (
        b"unique-paths: error: unrecognized arguments: '--no'$'\\n''such'")


def test_an_input_name_that_is_not_utf8_is_printed_as_its_bytes(tmp_path):
    missing = os.path.join(os.fsencode(tmp_path), b"\xfe-missing")
    result = subprocess.run([*map(os.fsencode, TOOL), missing],
                            capture_output=True, timeout=120)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr == b"unique-paths: cannot read '%s': No such file or directory\n" % missing


@pytest.mark.parametrize("redirect, message", [
    pytest.param("<&-", b"unique-paths: cannot read standard input: Bad file descriptor\n",
                 id="no-stdin"),
    pytest.param(">&-", b"unique-paths: write error: Bad file descriptor\n", id="no-stdout"),
    pytest.param(">/dev/full", b"unique-paths: write error: No space left on device\n",
                 id="full"),
])
@pytest.mark.parametrize("flags", [(), ("--count",)])
def test_a_missing_or_full_standard_stream_ends_in_one_line(redirect, message, flags):
    script = f'exec "$0" "$@" {redirect}'
    result = subprocess.run(["bash", "-c", script, *TOOL, *flags],
                            input=b"a/b\n", capture_output=True, timeout=120)
    assert (result.returncode, result.stderr) == (2, message), result
    assert result.stdout == b""


@pytest.mark.parametrize("args", [
    ("--lazy", "--sorted"),
    ("--resolve-dotdot", "--sorted"),
    ("--order", "sorted", "--lazy"),
    ("--lazy", "--order", "input"),
    ("--lazy", "--dirs"),
    ("-d", "--resolve-dotdot"),
    ("--lazy", "--max-depth", "3"),
    ("--lazy", "--max-depth", "0"),
    ("--order", "random"),
    ("--order",),
    ("--max-depth", "-1"),
    ("--max-depth", "x"),
    ("--max-depth", "1_0"),
    ("--no-such-flag",),
    ("--workers", "0"),
    # Plain decimal digits only, where int() would take these too.
    ("--workers", "1_0"),
    ("--workers", "+1"),
    ("--workers", "-1"),
    ("--workers",),
    ("--lazy", "--workers", "2"),
    ("a", "--resolve-dotdot", "--workers", "2"),
    ("--scheduler", "tcp://127.0.0.1:1", "--lazy"),
])
def test_wrong_arguments_exit_2(args):
    result = run(*args, ok=False)
    assert result.returncode == 2 and result.stdout == b""
    assert b"usage: unique-paths" in result.stderr


@pytest.mark.parametrize("args", [
    ("--order", "trie", "--workers", "2"),
    ("--scheduler", "tcp://127.0.0.1:1", "--order", "trie", "-z"),
])
def test_trie_order_on_a_cluster_is_refused_in_one_line(args):
    # Refused before any cluster is started or reached.
    result = run(*args, ok=False)
    assert (result.returncode, result.stdout, result.stderr) == (2, b"", (
        b"unique-paths: --order trie needs one process: leave out --workers and --scheduler\n"))


@pytest.mark.parametrize("args, expected", [
    (("a", "--sorted", "b"), b"a\na/x\nb\nb/y\n"),
    (("a", "--count", "-", "-z"), b"3\n"),
    # After "--" every word is a file, "--" too.
    (("--sorted", "a", "--", "--count", "--"), b"--\n--/w\na\na/x\nc\nc/z\n"),
])
def test_options_may_come_between_files_until_a_double_dash(tmp_path, args, expected):
    for name, path in [("a", b"a/x\n"), ("b", b"b/y\n"), ("--count", b"c/z\n"), ("--", b"--/w\n")]:
        (tmp_path / name).write_bytes(path)
    result = subprocess.run([*TOOL, *args], input=b"s\0", cwd=tmp_path, capture_output=True,
                            timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, b"")


def help_section(title: str) -> str:
    return run("--help").stdout.decode().split(f"\n{title}:\n", 1)[1].split("\n\n", 1)[0]


def test_the_help_examples_print_what_they_show():
    examples = re.findall(r"^  \$ (.*)\n((?:  (?!\$ ).*\n)*)", help_section("examples") + "\n",
                          re.MULTILINE)
    assert len(examples) == 2
    for command, shown in examples:
        command = command.replace("| unique-paths", "| " + shlex.join(TOOL))
        result = subprocess.run(["bash", "-c", command], capture_output=True, text=True,
                                timeout=120)
        assert (result.returncode, result.stderr) == (0, "")
        assert result.stdout == "".join(line[2:] + "\n" for line in shown.splitlines())


def test_the_help_gives_every_exit_status():
    statuses = re.findall(r"^  (\d+) ", help_section("exit status"), re.MULTILINE)
    assert statuses == ["0", "2", "130", "141", "143"]


@ROADS
def test_sigterm_ends_it_as_the_signal_does(road):
    # The shell shows this as 143, as the help says.
    with subprocess.Popen([*TOOL, *road], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as tool:
        feed_until_read(tool, b"a/b\n", 60)
        tool.send_signal(signal.SIGTERM)
        assert tool.wait(timeout=60) == -signal.SIGTERM
        assert tool.stderr.read() == b""
        tool.stdin.close()


# Words the quick reading may meet, beside every option it knows.
WORDS = ["--", "-", "a", "b", "--sor", "--lazy=1", "-1", "0", "3", "1_0", "", "tcp://h:1",
         "--sorted", "input", "sorted", "trie", "random"]


def test_the_quick_reading_of_arguments_is_what_argparse_reads(capsys):
    from pathtrie import cli
    for taken in (["a", "--sorted", "b"], ["--", "--sorted", "-"], ["-", "--workers", "3", "a"]):
        assert cli.plain_arguments(taken) is not None, taken
    chooser = random.Random(5)
    words = [*cli.SWITCHES, *cli.VALUES, *WORDS]
    for _ in range(5_000):
        argv = chooser.choices(words, k=chooser.randint(0, 6))
        quick = cli.plain_arguments(argv)
        if quick is None:
            continue
        try:
            parsed = cli.parse_arguments(argv)
        except SystemExit:
            pytest.fail(f"argparse refuses {argv}, which the quick reading takes")
        assert vars(quick) == vars(parsed), argv


# The console script and `python -m pathtrie` both start main(), which
# must behave as a process: the exit status is what it returns.
ENTRY_POINTS = pytest.mark.parametrize("command", [
    pytest.param(TOOL, id="command"),
    pytest.param([sys.executable, "-m", "pathtrie"], id="python-m"),
])


@ENTRY_POINTS
def test_version_is_the_packages(command):
    result = subprocess.run([*command, "--version"], capture_output=True, timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, f"unique-paths {pathtrie.__version__}\n".encode(), b"")


@pytest.mark.parametrize("flags", [("--version",), ("--vers",), ("--help",)])
def test_version_and_help_into_a_full_device_end_in_one_line(flags):
    result = subprocess.run(["bash", "-c", 'exec "$0" "$@" >/dev/full', *TOOL, *flags],
                            capture_output=True, timeout=120)
    assert (result.returncode, result.stderr) == (
        2, b"unique-paths: write error: No space left on device\n")


@ROADS
def test_a_road_log_that_cannot_be_written_ends_in_one_line(tmp_path, road):
    log = tmp_path / "missing" / "roads"
    result = subprocess.run([*TOOL, *road], input=b"a/b\n", capture_output=True, timeout=120,
                            env={**os.environ, "PATHTRIE_ROAD_LOG": str(log)})
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr == (f"unique-paths: cannot write PATHTRIE_ROAD_LOG '{log}': "
                             "No such file or directory\n").encode()


# What main() has loaded once it is done, on the standard error.
LOADED = """
import sys
from pathtrie.cli import main
status = main(sys.argv[1:])
sys.stderr.write(" ".join(sys.modules))
sys.exit(status)
"""
PARSER = {"argparse", "re", "types"}
LAZY_ROAD = {"_pathtrie", "pathtrie.one_process", "pathtrie.filling", "pathtrie.escaping",
             "pathtrie.listing"}
CLUSTER_ROAD = {"pathtrie.cluster", "dask", "distributed"}


# Every run pays for what it imports: a plain run loads only its own road.
@pytest.mark.parametrize("args, needed, unused", [
    pytest.param((), "pathtrie._native", PARSER | LAZY_ROAD | CLUSTER_ROAD, id="plain"),
    pytest.param(("--sorted", "--count", "-z"), "pathtrie._native",
                 PARSER | LAZY_ROAD | CLUSTER_ROAD, id="native-flags"),
    pytest.param(("--order", "trie", "-d", "--max-depth", "2", "--dirs", "--order", "input"),
                 "pathtrie._native", PARSER | LAZY_ROAD | CLUSTER_ROAD, id="selection-flags"),
    pytest.param(("--version",), "pathtrie", PARSER | LAZY_ROAD | CLUSTER_ROAD, id="version"),
    pytest.param(("-", "--sorted", "-z"), "pathtrie._native", PARSER | LAZY_ROAD | CLUSTER_ROAD,
                 id="options-after-a-file"),
    pytest.param(("--resolve-dotdot",), "_pathtrie", PARSER | CLUSTER_ROAD, id="lazy"),
    pytest.param(("--lazy",), "_pathtrie", PARSER | CLUSTER_ROAD, id="lazy-by-its-old-name"),
    # Spelt so that only argparse reads it.
    pytest.param(("--sor",), "argparse", LAZY_ROAD | CLUSTER_ROAD, id="abbreviated"),
])
def test_a_run_imports_only_what_its_road_needs(args, needed, unused):
    result = subprocess.run([sys.executable, "-c", LOADED, *args], input=b"a/b\n",
                            capture_output=True, timeout=120)
    assert result.returncode == 0, result
    loaded = set(result.stderr.decode().split())
    assert needed in loaded
    assert loaded & unused == set()


def test_the_package_gives_the_module_classes_on_first_use():
    run_child("""
        import sys
        import pathtrie
        assert "_pathtrie" not in sys.modules
        assert {"PathTrie", "PathTrieIterator"} <= set(dir(pathtrie))
        from pathtrie import PathTrie, PathTrieIterator
        import _pathtrie
        assert PathTrie is _pathtrie.PathTrie and PathTrieIterator is _pathtrie.PathTrieIterator
        trie = PathTrie()
        trie.insert("a/b")
        assert type(iter(trie)) is PathTrieIterator and list(trie) == ["a", "a/b"]
        try:
            pathtrie.PathTrei
        except AttributeError as error:
            assert "'PathTrei'" in str(error)
        else:
            raise AssertionError("an unknown name was found")
    """, timeout=120)


# In the input's order the prefixes of what was read are out before the
# signal, so the run says they are not all; in byte order nothing is.
@ENTRY_POINTS
@pytest.mark.parametrize("flags, out, err", [
    ((), b"a\na/b\n", b"unique-paths: interrupted; the output is incomplete\n"),
    (("--sorted",), b"", b""),
])
def test_ctrl_c_ends_it_with_status_130(command, flags, out, err):
    with subprocess.Popen([*command, *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as tool:
        # Once the line has left the pipe (and what it makes is out), the
        # command is reading its input.
        feed_until_read(tool, b"a/b\n", 60)
        printed = tool.stdout.read(len(out)) if out else b""
        tool.send_signal(signal.SIGINT)
        assert tool.wait(timeout=60) == 130
        assert (printed + tool.stdout.read(), tool.stderr.read()) == (out, err)
        tool.stdin.close()


@ENTRY_POINTS
@pytest.mark.parametrize("flags", [(), ("--sorted",), ("-z",)])
def test_a_reader_that_goes_away_ends_it_quietly(command, flags):
    with subprocess.Popen([*command, *flags], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as tool:
        # Fed from a thread: in the input's order the output starts before
        # the input ends, and a pipe left unread would stop it.
        def feed():
            try:
                tool.stdin.write(b"\n".join(b"dir/%d" % i for i in range(300_000)))
                tool.stdin.close()
            except BrokenPipeError:
                pass
        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        tool.stdout.read(10)
        tool.stdout.close()
        assert tool.wait(timeout=60) == -signal.SIGPIPE
        assert tool.stderr.read() == b""
        writer.join(timeout=60)


# A terminal ends its input at a Ctrl-D on a line of its own, but can be
# read again after it: a second read would wait for more.
@ROADS
def test_one_ctrl_d_ends_the_input_on_a_terminal(road):
    controller, terminal = pty.openpty()
    try:
        with subprocess.Popen([*TOOL, *road], stdin=terminal, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as tool:
            os.close(terminal)
            os.write(controller, b"a/b\n\x04")
            try:
                out, err = tool.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                tool.kill()
                out, err = tool.communicate()
    finally:
        os.close(controller)
    assert (tool.returncode, out, err) == (0, b"a\na/b\n", b"")


def test_progress_line_on_a_terminal_for_slow_input():
    controller, terminal = pty.openpty()
    with subprocess.Popen([*TOOL, "--count"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=terminal) as tool:
        os.close(terminal)
        tool.stdin.write(b"a/b\n" * 1000)
        tool.stdin.flush()
        time.sleep(2.5)                  # longer than the tool waits before showing progress
        tool.stdin.write(b"c/d\n" * (1 << 19))  # more than one read block
        tool.stdin.close()
        assert tool.stdout.read() == b"4\n"
        assert tool.wait(timeout=60) == 0
    shown = b""
    while select.select([controller], [], [], 1)[0]:
        try:
            chunk = os.read(controller, 4096)
        except OSError:              # the terminal's other end has closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    assert b"unique-paths: " in shown and b"paths read" in shown
    assert shown.endswith(b"\r\x1b[K"), shown  # and cleared at the end
