"""Prints every distinct prefix of the paths it reads, one per line.

Paths come one per line from the files named, or from standard input when
none is named (or for "-"): the output of `git ls-files`, `find` or an
archive's table of contents. Lines are split at "\\n" only (at NUL with -z),
and every other byte is part of the path.

Paths need not be UTF-8: what is printed for them is the bytes they were
read as, so a name that is not UTF-8 comes out exactly as it went in.

With --workers the paths are shared out among processes of a Dask cluster,
each with a trie of its own; see docs/cluster.md.
"""

import os
import sys

from pathtrie import __version__
from pathtrie.messages import INCOMPLETE, PROG, complain, out_of_memory

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable
    from typing import NoReturn

    from pathtrie.output import Output


def cannot_import(module: str, error: ImportError) -> NoReturn:
    """Ends the run when an extension module does not load: built for
    another interpreter, or not built at all."""
    sys.exit(f"{PROG}: cannot import {module} under Python {sys.version.split()[0]}: {error}\n"
             f"{PROG}: run it through the project's environment (dev/run unique-paths ...) "
             "or install the package into a CPython 3.14")


# Only what the native road needs is imported here: every run pays for it,
# and the trie module, the lazy road and the cluster's come when asked for.
try:
    from pathtrie.native_road import native_road
except ImportError as error:
    cannot_import("pathtrie._native", error)

from pathtrie.errors import CommandError, WriteError  # noqa: E402
from pathtrie.messages import holds_control_bytes, shell_quoted  # noqa: E402
from pathtrie.output import Output, flush_text_output, standard_output  # noqa: E402
from pathtrie.progress import Progress  # noqa: E402

# Laid out as written (the parser would refill its lines): what a prefix
# is, two examples and every exit status.
EPILOG = f"""\
A path is split at "/": empty names (of "//" or a trailing "/") and "." are
dropped, and a leading "/" is a prefix of its own, "/"; ".." is a name like
any other unless --resolve-dotdot is given. Paths that are not UTF-8 are
printed as exactly the bytes they were read as.

examples:
  $ printf '%s\\n' src/main.c src/lib/util.c | {PROG} --sorted
  src
  src/lib
  src/lib/util.c
  src/main.c
  $ printf '%s\\n' /usr//lib/ ./a/../f | {PROG} --sorted
  /
  /usr
  /usr/lib
  a
  a/..
  a/../f

exit status:
  0    success
  2    an input cannot be read, the output cannot be written, memory ran out,
       the cluster failed, or the arguments are wrong
  130  interrupted (Ctrl-C)
  141  the output's reader went away (SIGPIPE, as in "{PROG} | head")
  143  terminated (SIGTERM)
"""


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    """The arguments read by argparse, options anywhere among the files as
    GNU tools take them, up to a "--" after which every word is a file."""
    import argparse
    parser = argparse.ArgumentParser(prog=PROG, description=(__doc__ or "").split("\n\n")[0],
                                     epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help='files of paths, one per line; none or "-" reads standard input')
    # The road keeps its old name, after the module's lazy iterator, as a
    # second spelling; the option's own says what it changes.
    parser.add_argument("--resolve-dotdot", "--lazy", dest="lazy", action="store_true",
                        help='resolve each ".." against the prefix before it, as the module\'s '
                             "iterator does (a/../f prints a, then / and /f); nothing else is "
                             "resolved, and a prefix can come out more than once")
    parser.add_argument("--order", choices=ORDERS,
                        help="input: each prefix when the input first names it, the shortest "
                             "first (the default); sorted: in byte order; trie: the trie's "
                             "own order")
    parser.add_argument("--sorted", dest="order", action="store_const", const="sorted",
                        help="the same as --order sorted")
    parser.add_argument("-d", "--dirs", action="store_true",
                        help='only the prefixes with another below them, or named by a line '
                             'ending in "/"; in input order, each when the first path below '
                             "it arrives")
    parser.add_argument("--max-depth", type=non_negative, metavar="N",
                        help='only the prefixes of at most N names ("/" alone has none, '
                             '"/usr" and "usr" one)')
    parser.add_argument("--count", action="store_true",
                        help="print only the number of prefixes that would be printed")
    parser.add_argument("-z", "--null", action="store_true",
                        help="paths in and out are separated by NUL instead of newline")
    parser.add_argument("-j", "--jobs", type=decimal_count, metavar="N",
                        help="build on N threads (default: every CPU this process may use; "
                             "more than that counts as all of them); the output is the same "
                             "for every N")
    cluster = parser.add_argument_group('many processes (needs pip install "pathtrie[cluster]")')
    cluster.add_argument("--workers", type=positive, metavar="N",
                         help="share the paths out among N worker processes of a local Dask "
                              "cluster, for the same output as one process (but --order trie, "
                              "which needs one)")
    cluster.add_argument("--scheduler", metavar="ADDRESS",
                         help="run on the Dask cluster whose scheduler is at ADDRESS, with all "
                              "its workers, instead of starting one; named files must be "
                              "readable at the same path on its workers")
    args, unknown = parser.parse_known_intermixed_args(argv)
    if unknown:
        # As parse_intermixed_args words it, but each word on one line.
        parser.error("unrecognized arguments: " + " ".join(map(shown_word, unknown)))
    if args.lazy and (args.workers or args.scheduler):
        parser.error("argument --resolve-dotdot/--lazy: not allowed with --workers or --scheduler")
    if args.lazy and (args.order or args.dirs or args.max_depth is not None):
        parser.error("argument --resolve-dotdot/--lazy: not allowed with --order, --sorted, "
                     "--dirs or --max-depth")
    if args.lazy and args.jobs is not None and args.jobs > 1:
        parser.error("argument --resolve-dotdot/--lazy: not allowed with --jobs above 1 "
                     "(it runs on one thread)")
    return args


def shown_word(word: str) -> str:
    """A word of the command line as a message shows it: itself, or quoted
    as the shell would when it holds a newline or another control byte."""
    encoded = os.fsencode(word)
    return os.fsdecode(shell_quoted(encoded)) if holds_control_bytes(encoded) else word


def decimal_count(text: str) -> int:
    """A thread count, read as positive reads a count of workers."""
    return positive(text)


decimal_count.__name__ = "positive decimal integer"  # what argparse names in its refusal


def positive(text: str) -> int:
    """A count in plain decimal digits: int() would take "1_0", "+1", " 1"
    and the digits of other scripts too."""
    if not (text.isascii() and text.isdigit()) or int(text) < 1:
        raise ValueError(text)
    return int(text)


def non_negative(text: str) -> int:
    """A depth in plain decimal digits, as positive reads a count."""
    if not (text.isascii() and text.isdigit()):
        raise ValueError(text)
    return deepest(int(text))


def deepest(depth: int) -> int:
    """A depth past any a path can have is no limit, and the native road
    takes no more than a machine word."""
    return min(depth, sys.maxsize)


def order_named(text: str) -> str:
    """An order as argparse's choices take it."""
    if text not in ORDERS:
        raise ValueError(text)
    return text


ORDERS = ("input", "sorted", "trie")
# What the quick reading below takes: each switch's name in the Namespace,
# and each option's with a value, with what argparse converts it by. A word
# it does not know (an abbreviation, --name=value, -h) is argparse's.
# --sorted is the one switch that sets another option's value.
SWITCHES = {"--resolve-dotdot": "lazy", "--lazy": "lazy", "--count": "count", "-z": "null",
            "--null": "null", "-d": "dirs", "--dirs": "dirs"}
VALUES: dict[str, tuple[str, Callable[[str], object]]] = {
    "--workers": ("workers", positive), "--scheduler": ("scheduler", str),
    "--order": ("order", order_named), "--max-depth": ("max_depth", non_negative),
    "-j": ("jobs", decimal_count), "--jobs": ("jobs", decimal_count)}


def plain_arguments(argv: list[str]) -> argparse.Namespace | None:
    """The arguments when they are spelt out so plainly that argparse would
    read them the same way, None otherwise: building the parser costs more
    than the work on a small listing."""
    given: dict[str, object] = dict.fromkeys(SWITCHES.values(), False)
    given.update((name, None) for name, _ in VALUES.values())
    files: list[str] = []
    words = iter(argv)
    for word in words:
        if word == "--":
            files.extend(words)
        elif word in SWITCHES:
            given[SWITCHES[word]] = True
        elif word == "--sorted":
            given["order"] = "sorted"
        elif word in VALUES:
            name, convert = VALUES[word]
            value = next(words, "-")
            if value.startswith("-"):
                return None
            try:
                given[name] = convert(value)
            except ValueError:
                return None
        elif word.startswith("-") and word != "-":
            return None
        else:
            files.append(word)
    if given["lazy"] and (given["dirs"] or given["jobs"] not in (None, 1) or any(
            given[name] is not None for name in ("order", "max_depth", "workers", "scheduler"))):
        return None
    return Arguments(files=files, **given)  # type: ignore[return-value]


class Arguments:
    """The arguments read without argparse, named as its Namespace names
    them (the types module, for SimpleNamespace, is not loaded by then)."""

    def __init__(self, **given: object) -> None:
        self.__dict__.update(given)


def unique_paths(argv: list[str] | None = None) -> int:
    words = sys.argv[1:] if argv is None else argv
    if words == ["--version"]:
        return print_version()
    try:
        args = plain_arguments(words) or parse_arguments(words)
    except SystemExit as done:  # --help, --version, or the arguments refused
        return printed(done.code if isinstance(done.code, int) else 2)
    if (args.workers or args.scheduler is not None) and args.order == "trie" and not args.count:
        # Each shard's trie has an order of its own; only one trie has the order.
        complain(b"--order trie needs one process: leave out --workers and --scheduler")
        return 2
    separator = b"\0" if args.null else b"\n"
    progress = Progress(sys.stderr)
    out: Output | None = None
    try:
        out = standard_output()
        if args.workers or args.scheduler is not None:
            from pathtrie.cluster.failures import ClusterError
            from pathtrie.cluster.job import run_on_cluster
            # A connection to the cluster that closes while it is written
            # must be Dask's error to handle, not the end of the client;
            # the output's reader going away still ends it so.
            ignore_sigpipe()
            try:
                run_on_cluster(args, out, separator)
            except ClusterError as error:
                complain(error.args[0])
                return 2
        elif args.lazy:
            lazy_road(args, out, separator, progress)
        else:
            native_road(args, out, separator, progress)
    except WriteError as error:
        progress.done()
        complain(b"write error: " + error.args[0] + incomplete(error, out))
        return 2
    except CommandError as error:
        progress.done()
        complain(error.args[0] + incomplete(error, out))
        return 2
    except MemoryError as error:
        try:
            progress.done()
        except MemoryError:
            pass
        out_of_memory(went_out(error, out))
        return 2
    except KeyboardInterrupt as stop:
        progress.done()
        if went_out(stop, out):
            complain(b"interrupted" + INCOMPLETE)
        return 130
    return 0


def went_out(error: BaseException, out: Output | None) -> bool:
    """Whether output went out before the error: the native road says so
    on its errors; on the Python roads the output counts what it wrote."""
    return bool(getattr(error, "written", False)) or (out is not None and out.written > 0)


def incomplete(error: BaseException, out: Output | None) -> bytes:
    """What every road adds to its line when output went out before it."""
    return INCOMPLETE if went_out(error, out) else b""


def print_version() -> int:
    """--version alone, as argparse prints it, without building the parser
    (argparse and what it loads cost twice the rest of the start-up)."""
    # Where argparse would write it: standard error when there is no output.
    stream = sys.stdout or sys.stderr
    try:
        stream.write(f"{PROG} {__version__}\n")
    except (AttributeError, OSError):
        pass
    return printed(0)


def printed(status: int) -> int:
    """The status of a run that only printed through sys.stdout (the help,
    the version), once that is written out, or 2 when it cannot be."""
    try:
        flush_text_output()
    except WriteError as error:
        complain(b"write error: " + error.args[0])
        return 2
    return status


def lazy_road(args: argparse.Namespace, out: Output, separator: bytes,
              progress: Progress) -> None:
    try:
        from pathtrie.one_process import one_process
    except ImportError as error:
        cannot_import("_pathtrie", error)
    one_process(args, out, separator, progress)


def ignore_sigpipe() -> None:
    if TYPE_CHECKING:
        import signal as _signal
    else:
        import _signal
    _signal.signal(_signal.SIGPIPE, _signal.SIG_IGN)


def main(argv: list[str] | None = None) -> int:
    """The command as a process runs it (the console script, python -m
    pathtrie): its exit status is what this returns."""
    # Dies quietly of SIGPIPE when the reader goes away (`... | head`), as
    # other filters do, instead of a traceback.
    # The signal module itself would import enum: a tenth of the start-up.
    if TYPE_CHECKING:
        import signal as _signal
    else:
        import _signal
    _signal.signal(_signal.SIGPIPE, _signal.SIG_DFL)
    try:
        return unique_paths(argv)
    except KeyboardInterrupt:
        return 130
