"""The unique-paths command's native road: lines of bytes from input
descriptors into one trie, its prefixes out to a descriptor, with the
interpreter's lock released while it works; and the cluster mode's two
steps on joined bytes. Private to the pathtrie package."""

import os
from collections.abc import Callable, Iterable, Sequence
from typing import Literal, overload

_Job = Literal["input", "listing", "sorted", "count"]
_Order = Literal["input", "sorted", "trie"]

class ReadError(OSError):
    """An input could not be read; .input is its place among the inputs,
    .written tells whether any output was written."""
    input: int
    written: bool

class WriteError(OSError):
    """The output could not be written; .written tells whether any of it was."""
    written: bool

class OutOfMemory(MemoryError):
    """Memory ran out; .written tells whether any output was written."""
    written: bool

class Interrupted(KeyboardInterrupt):
    """A signal (Ctrl-C) stopped the run; .written tells whether any output
    was written."""
    written: bool

def write_unique_paths(
    inputs: Sequence[int | bytes],
    output: int,
    *,
    separator: bytes,
    job: _Job,
    directories: bool = False,
    max_depth: int | None = None,
    progress: Callable[[int, int | None, bool], object] | None = None,
    on_threads: Callable[[int], object] | None = None,
    on_listing: Callable[[int], object] | None = None,
    jobs: int = 1,
    threading_from: int = 1_000_000,
    chunk_size: int = 2 << 20,
    window_bytes: int = 64 << 20,
    listing_parts: int = 64,
) -> tuple[int, bool]:
    """Reads every line of the inputs, in turn and in chunks, into one
    trie (a descriptor already open from its offset to its end; a path,
    as bytes, opened at its turn and closed once read) and writes its
    prefixes to the output descriptor, each followed by the one-byte
    separator: "input" in the input's order (each prefix as the first
    line that names it is read, the shortest first, written out whenever
    a read would wait), "listing" in the trie's own order (what
    _pathtrie.PathTrie lists for the same byte paths), "sorted" in byte
    order, "count" the number of prefixes and a newline. With directories,
    only the prefixes that have another below them, or that a line ending
    in "/" names (in the input's order, each as the first line below it
    is read); with max_depth, only those of at most that many names, the
    names below still making a directory of the prefix above them. Gives
    the number of prefixes printed, and whether the run took threads.

    With jobs above 1, an input of about threading_from lines or more is
    built on that many threads, in chunks of about chunk_size bytes, with
    the same output byte for byte: regular files are read in ranges by the
    threads, streams read once, in order; a stream whose read would wait
    before window_bytes have come stays on one thread, and so does an input
    whose sample would leave half its lines to one thread (a directory of
    a million names); so does a run of more than 64 files, which opens
    each at its turn. on_threads, if given, is called with the number of
    threads as they start. Only the calling thread takes the interpreter's
    lock. On threads, the trie's order and byte order are rendered in
    pieces, each a subtree of the trie (and the lines before it), where
    the sample allows in pieces of at most about one in listing_parts a
    thread of the lines (0: one piece for each cut point's subtree);
    on_listing, if given, is called with their number once they are out.

    Every chunk read and every block written takes the interpreter's lock
    back for a moment: a signal's KeyboardInterrupt is raised there, as
    Interrupted, and progress, if given, is called with the lines read,
    the lines printed (None while reading; 0 as the listing starts) and
    whether a block is about to be written.

    Raises ReadError, WriteError, OutOfMemory or Interrupted.
    """

def cut_lines(
    block: bytes,
    *,
    separator: bytes,
    depth: int,
    shards: int,
    bounds: Sequence[bytes] = (),
    max_depth: int | None = None,
    directories: bool = False,
) -> tuple[list[bytes], bytes, bytes]:
    """Cuts a block of lines (a last one without separator counts) among
    shards by each line's key, its first depth stored components as the
    listing prints them (an absolute path's "/" counts as one): by the
    key's zlib.crc32 modulo shards, or, with bounds (in byte order), by
    where the key followed by "/" falls among them (len(bounds) + 1
    shards). Gives each shard's lines joined, each ending in the separator,
    in the block's order; the keys that have paths below them; and the keys
    of lines with nothing below them: the two last joined, each key once,
    in byte order, each ending in the separator. With max_depth, each line
    is first cut to that many names, and one that had names below the cut
    ends in "/"; with directories, the key of a line with nothing below it
    that ends in "/" is among the keys with paths below them."""

@overload
def listing_of(
    pieces: list[bytes], *, separator: bytes, job: Literal["input", "listing"], shallowest: int = 0,
    directories: bool = False,
    jobs: int = 1, threading_from: int = 1_000_000,
    on_threads: Callable[[int], object] | None = None,
) -> bytes: ...
@overload
def listing_of(
    pieces: list[bytes], *, separator: bytes, job: Literal["sorted"], shallowest: int = 0,
    also: bytes = b"", directories: bool = False,
    jobs: int = 1, threading_from: int = 1_000_000,
    on_threads: Callable[[int], object] | None = None,
) -> bytes: ...
@overload
def listing_of(
    pieces: list[bytes], *, separator: bytes, job: Literal["count"], shallowest: int = 0,
    directories: bool = False,
    jobs: int = 1, threading_from: int = 1_000_000,
    on_threads: Callable[[int], object] | None = None,
) -> int:
    """Builds one trie from the lines of the pieces (runs of lines; a last
    one without separator counts) and gives its prefixes deeper than
    shallowest components (0: all) joined, each followed by the separator,
    in the input's order, the trie's own or byte order, or their number;
    with directories, only those with another below them or named by a
    line ending in "/". A sorted listing also takes the lines of also
    (joined, each ending in the separator, in byte order) merged in among
    its own. Runs without the interpreter's lock and without looking at
    signals.

    With jobs above 1, a shard of about threading_from lines or more (the
    input's order and the count: 65,536, if that is fewer) is built on
    that many threads, with the same result byte for byte; in byte and the
    trie's order not when a sample of its lines would leave half of them
    to one thread (a directory of a million names). on_threads, if given,
    is then called with the number of threads once they are done."""

def cut_lines_in_order(
    block: bytes,
    *,
    separator: bytes,
    depth: int,
    shards: int,
    task: int,
    first_line: int = 0,
    max_depth: int | None = None,
    directories: bool = False,
) -> tuple[list[bytes], bytes, int]:
    """Cuts a block of lines as cut_lines does by the key's zlib.crc32,
    each line placed: its task in the high bits of a 64-bit place, its
    line of the task (first_line for the block's first) below. Gives each
    shard's lines as a placed piece (a record of the line count, the
    places' size and the text's as 64-bit numbers, the places, each as its
    step from the one before in seven-bit groups, the lowest first, and the
    lines, each ending in the separator; records join by concatenation;
    empty for none), the block's tops (each
    line's key, or the whole of a line with nothing below the key's depth,
    where the block first names it, with whether the line names the top
    itself or, with directories and no "/" at its end, only what is above
    it) as a record of the same kind, and the number of lines in the
    block."""

def first_tops(records: list[bytes], *, separator: bytes) -> bytes:
    """The tops of the records, in their order, each kept where it is
    first recorded."""

def upper_prints(records: list[bytes], *, separator: bytes) -> bytes:
    """From the tops of every task in input order, the prefixes at or
    above the keys' depth where one process prints them, the shallowest
    first: a chunk of printed runs (the run count and the runs' size as
    64-bit numbers; each run's place, as its step from the one before, and
    its text's size, in seven-bit groups; the text)."""

def prints_in_order(
    pieces: list[bytes], *, separator: bytes, directories: bool = False, shallowest: int = 0,
    chunk_bytes: int = 4 << 20, jobs: int = 1, threading_from: int = 1_000_000,
    on_threads: Callable[[int], object] | None = None,
) -> tuple[bytes, list[tuple[int, int, int]]]:
    """Builds one trie from placed pieces in their order and gives its
    prefixes deeper than shallowest components where one process prints
    them, each with its line's place: chunks of printed runs of about
    chunk_bytes joined, and for each chunk the place of its first run, its
    offset and its size. Runs without the interpreter's lock. With jobs
    above 1, pieces of about threading_from lines or more (65,536, if that
    is fewer) are taken on that many threads, with the same chunks byte
    for byte; on_threads, if given, is then called with the number of
    threads once they are done."""

def folded_lines(piece: bytes, *, separator: bytes, trial: int = 1 << 16) -> bytes:
    """The placed piece less its lines that add nothing to a trie of the
    lines before them in it, or the piece itself when a trial on its first
    trial bytes of lines keeps more than half of them, or folding saves
    nothing."""

def merged_runs(
    chunks: list[bytes | memoryview | None], cursors: list[int], bound: int,
) -> tuple[bytes, list[int]]:
    """The runs of the chunks (None for none) from each cursor on whose
    place is below bound, merged by place (a tie to the earlier chunk),
    and the cursors moved past them: three numbers a chunk (where its next
    run is, where its next text is, the place of its last run taken; 0, 0,
    0 at its start)."""

def unique_paths(
    paths: Iterable[str | os.PathLike[str]] | Iterable[bytes | bytearray], *, order: _Order = "input",
    dirs: bool = False, max_depth: int | None = None, jobs: int | None = None, most_jobs: int = 1,
) -> list[str] | list[bytes]:
    """pathtrie.unique_paths itself, on up to jobs threads (None: most_jobs;
    never more than most_jobs): the paths held (a str's UTF-8 form, a bytes
    object's own bytes, a bytearray's copied, a path-like's __fspath__), the
    engine run without the interpreter's lock, the list made with it. A path
    printed whole in the input order is its own object in the list; the
    caller's overloads tell which of the two lists it is."""
