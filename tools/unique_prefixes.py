"""Prints every distinct prefix of a listing of paths.

    python tools/unique_prefixes.py DIR        walk DIR as find(1) would
    python tools/unique_prefixes.py - < LIST   read newline-separated paths
    --summary                                  counts, timings, a sample
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import _pathtrie


def walk(top: bytes):
    """Yields top and every path below it, as bytes: names need not be UTF-8."""
    yield top
    for directory, subdirs, files in os.walk(top):
        subdirs.sort()
        for name in sorted(subdirs + files):
            yield os.path.join(directory, name)


def read_lines(stream) -> list[bytes]:
    return [line for line in stream.read().split(b"\n") if line]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", help="a directory to walk, or - for stdin")
    parser.add_argument("--summary", action="store_true",
                        help="print counts, timings and a sample instead of every prefix")
    args = parser.parse_args(argv)

    started = time.perf_counter()
    if args.source == "-":
        paths = read_lines(sys.stdin.buffer)
    else:
        paths = list(walk(os.fsencode(args.source)))
    gathered = time.perf_counter()

    trie = _pathtrie.PathTrie()
    for path in paths:
        trie.insert(path)
    inserted = time.perf_counter()
    try:
        prefixes = trie.get_all_unique_paths()
    except UnicodeDecodeError as error:
        print(f"a stored path is not UTF-8 ({error}); listing lazily and skipping it",
              file=sys.stderr)
        prefixes = list(decodable(trie))
    listed = time.perf_counter()

    if not args.summary:
        sys.stdout.writelines(prefix + "\n" for prefix in prefixes)
        return 0
    print(f"paths read:       {len(paths):>10,}  in {gathered - started:8.3f} s")
    print(f"inserted:         {len(paths):>10,}  in {inserted - gathered:8.3f} s")
    print(f"unique prefixes:  {len(prefixes):>10,}  in {listed - inserted:8.3f} s")
    print("first prefixes, in the trie's own order:")
    for prefix in prefixes[:10]:
        print("   ", prefix)
    return 0


def decodable(trie: _pathtrie.PathTrie):
    iterator = iter(trie)
    while True:
        try:
            yield next(iterator)
        except UnicodeDecodeError:
            continue
        except StopIteration:
            return


if __name__ == "__main__":
    sys.exit(main())
