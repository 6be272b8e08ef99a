"""Prints every distinct prefix of the paths it reads, one per line.

Paths come one per line from the files named, or from standard input when
none is named (or for "-"): the output of `git ls-files`, `find` or an
archive's table of contents. Lines are split at "\\n" only (at NUL with -z),
and every other byte is part of the path.

Paths need not be UTF-8: what is printed for them is the bytes they were
read as, so a name that is not UTF-8 comes out exactly as it went in.

With --workers the paths are shared out among processes of a Dask cluster,
each with a trie of its own; see the README's section on large listings.
"""

import sys

from pathtrie import __version__
from pathtrie.messages import INCOMPLETE, PROG, complain, out_of_memory

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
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

from pathtrie.errors import InputError, WriteError  # noqa: E402
from pathtrie.output import Output, standard_output  # noqa: E402
from pathtrie.progress import Progress  # noqa: E402

EPILOG = ("Paths that are not UTF-8 are printed as exactly the bytes they were read as. "
          "Exit status: 0 on success; 2 when an input cannot be read, the output cannot "
          "be written, the cluster fails or the arguments are wrong.")


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    import argparse
    parser = argparse.ArgumentParser(prog=PROG, description=(__doc__ or "").split("\n\n")[0],
                                     epilog=EPILOG)
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help='files of paths, one per line; none or "-" reads standard input')
    parser.add_argument("--lazy", action="store_true",
                        help='stream the prefixes through the iterator, which resolves ".." '
                             "(a path can then be printed more than once)")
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
                              "cluster; the prefixes of each share come out together")
    cluster.add_argument("--scheduler", metavar="ADDRESS",
                         help="run on the Dask cluster whose scheduler is at ADDRESS, with all "
                              "its workers, instead of starting one; named files must be "
                              "readable at the same path on its workers")
    args = parser.parse_args(argv)
    if args.lazy and (args.workers or args.scheduler):
        parser.error("argument --lazy: not allowed with --workers or --scheduler")
    if args.lazy and (args.order or args.dirs or args.max_depth is not None):
        parser.error("argument --lazy: not allowed with --order, --sorted, --dirs or --max-depth")
    if args.lazy and args.jobs is not None and args.jobs > 1:
        parser.error("argument --lazy: not allowed with --jobs above 1 (it runs on one thread)")
    return args


def decimal_count(text: str) -> int:
    """A positive decimal integer, spelt with digits only (no sign, space
    or underscore, which int() would take)."""
    if not (text.isascii() and text.isdigit()) or int(text) < 1:
        raise ValueError(text)
    return int(text)


decimal_count.__name__ = "positive decimal integer"  # what argparse names in its refusal


def positive(text: str) -> int:
    number = int(text)
    if number < 1:
        raise ValueError(text)
    return number


def non_negative(text: str) -> int:
    number = int(text)
    if number < 0:
        raise ValueError(text)
    return deepest(number)


def deepest(depth: int) -> int:
    """A depth past any a path can have is no limit, and the native road
    takes no more than a machine word."""
    return min(depth, sys.maxsize)


ORDERS = ("input", "sorted", "trie")
SWITCHES = {"--lazy": "lazy", "--count": "count", "-z": "null", "--null": "null", "-d": "dirs",
            "--dirs": "dirs"}
VALUES = {"--workers": "workers", "--scheduler": "scheduler", "--order": "order",
          "--max-depth": "max_depth", "-j": "jobs", "--jobs": "jobs"}


def plain_arguments(argv: list[str]) -> argparse.Namespace | None:
    """The arguments when they are spelt out so plainly that argparse would
    read them the same way, None otherwise: building the parser costs more
    than the work on a small listing."""
    given: dict[str, object] = dict.fromkeys(SWITCHES.values(), False)
    given.update(dict.fromkeys(VALUES.values()))
    words = iter(enumerate(argv))
    files: list[str] = []
    for index, word in words:
        if word in SWITCHES:
            given[SWITCHES[word]] = True
        elif word == "--sorted":
            given["order"] = "sorted"
        elif word in VALUES:
            value = next(words, (0, "-"))[1]
            if value.startswith("-"):
                return None
            if word in ("--workers", "--max-depth", "-j", "--jobs"):
                if not (value.isascii() and value.isdigit()) or int(value) < (word != "--max-depth"):
                    return None
                given[VALUES[word]] = deepest(int(value)) if word == "--max-depth" else int(value)
            elif word == "--order" and value not in ORDERS:
                return None
            else:
                given[VALUES[word]] = value
        else:
            files = argv[index:]
            break
    # An option after a file, or a file that looks like an option, is for
    # argparse to take or refuse.
    if any(name.startswith("-") and name != "-" for name in files):
        return None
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
    args = plain_arguments(words) or parse_arguments(words)
    separator = b"\0" if args.null else b"\n"
    progress = Progress(sys.stderr)
    out: Output | None = None
    try:
        out = standard_output()
        if args.workers or args.scheduler is not None:
            from pathtrie.cluster.failures import ClusterError
            from pathtrie.cluster.job import run_on_cluster
            try:
                run_on_cluster(args, out, separator)
            except ClusterError as error:
                complain(error.args[0])
                return 2
        elif args.lazy:
            lazy_road(args, out, separator, progress)
        else:
            native_road(args, out, separator, progress)
    except InputError as error:
        progress.done()
        complain(error.args[0])
        return 2
    except WriteError as error:
        progress.done()
        complain(b"write error: " + error.args[0])
        return 2
    except MemoryError as error:
        # The native road says whether it wrote; on the Python road the output does.
        written = getattr(error, "written", False) or (out is not None and out.written)
        try:
            progress.done()
        except MemoryError:
            pass
        out_of_memory(bool(written))
        return 2
    except KeyboardInterrupt:
        progress.done()
        if out is not None and out.written:
            complain(b"interrupted" + INCOMPLETE)
        return 130
    return 0


def print_version() -> int:
    """--version alone, as argparse prints it, without building the parser
    (argparse and what it loads cost twice the rest of the start-up)."""
    # Where argparse would write it: standard error when there is no output.
    stream = sys.stdout or sys.stderr
    try:
        stream.write(f"{PROG} {__version__}\n")
    except (AttributeError, OSError):
        pass
    return 0


def lazy_road(args: argparse.Namespace, out: Output, separator: bytes,
              progress: Progress) -> None:
    try:
        from pathtrie.one_process import one_process
    except ImportError as error:
        cannot_import("_pathtrie", error)
    one_process(args, out, separator, progress)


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
