"""Every distinct prefix of a listing of paths: the `unique-paths` command,
and `unique_paths`, its main job from Python in one call.

The trie itself is the `_pathtrie` module beside this package, whose
classes are here too (`from pathtrie import PathTrie, PathTrieIterator`):
the same objects, loaded on first use, so that a run of the command that
does not need them does not pay for loading them. The package holds the
command (`pathtrie.cli`) and the modules it is made of.
"""

from __future__ import annotations

__version__ = "0.1.0"

__all__ = ["PathTrie", "PathTrieIterator", "__version__", "unique_paths"]

TYPE_CHECKING = False
if TYPE_CHECKING:
    from _pathtrie import PathTrie as PathTrie
    from _pathtrie import PathTrieIterator as PathTrieIterator
else:
    # Hidden from type checkers, which take a module's __getattr__ as a
    # promise of any name at all.
    def __getattr__(name: str) -> object:
        if name in ("PathTrie", "PathTrieIterator"):
            import _pathtrie
            value = getattr(_pathtrie, name)
            globals()[name] = value  # found directly from now on
            return value
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

    def __dir__() -> list[str]:
        return sorted({*globals(), *__all__})


if TYPE_CHECKING:
    import os
    from collections.abc import Iterable
    from typing import Literal, overload

    _Order = Literal["input", "sorted", "trie"]
else:
    # typing costs every run of the command its import; only the last
    # definition below is called.
    def overload(function):
        return function


@overload
def unique_paths(paths: Iterable[str | os.PathLike[str]], *, order: _Order = "input",
                 dirs: bool = False, max_depth: int | None = None,
                 jobs: int | None = None) -> list[str]: ...
@overload
def unique_paths(paths: Iterable[bytes | bytearray], *, order: _Order = "input",
                 dirs: bool = False, max_depth: int | None = None,
                 jobs: int | None = None) -> list[bytes]: ...
def unique_paths(paths: Iterable[str | os.PathLike[str]] | Iterable[bytes | bytearray], *,
                 order: _Order = "input", dirs: bool = False, max_depth: int | None = None,
                 jobs: int | None = None) -> list[str] | list[bytes]:
    """Every distinct prefix of the paths, once each: a list of str for str
    and path-like paths, of bytes for bytes and bytearray ones (a name that
    is not UTF-8 comes back as it went in).

    A path splits at "/"; empty names and "." are dropped, ".." is a name
    like any other, and an absolute path's prefixes start with "/". order
    "input" gives each prefix where the paths first name it, shortest first;
    "sorted" in byte order; "trie" as _pathtrie.PathTrie.get_all_unique_paths
    lists them. dirs keeps only prefixes with a path below them (a path
    ending in "/" names a directory); max_depth only those of at most that
    many names ("/" has none). jobs is how many threads may build (None:
    every CPU the process may use). The work runs without the interpreter's
    lock, and nothing is kept from one call to the next.

    Raises TypeError for a path of neither kind or of the other kind than the
    first, UnicodeEncodeError for a str with no UTF-8 form (a lone
    surrogate), UnicodeDecodeError for a path-like's bytes that are not
    UTF-8, ValueError for an unknown order or a count out of range, and
    MemoryError.
    """
    # Loaded on the first call: importing the package stays cheap. A count
    # past the CPUs the process may use is capped to them.
    from pathtrie import _native
    from pathtrie.cpus import usable_cpus
    return _native.unique_paths(paths, order=order, dirs=dirs, max_depth=max_depth, jobs=jobs,
                                most_jobs=usable_cpus())
