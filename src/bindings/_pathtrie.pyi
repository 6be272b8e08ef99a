"""High-performance unique path generator using a trie."""

from collections.abc import Iterator

from typing_extensions import disjoint_base

@disjoint_base
class PathTrieIterator(Iterator[str]):
    """Made only by iterating a PathTrie; keeps that trie alive."""

    def __iter__(self) -> PathTrieIterator:
        """Returns self as an iterator."""

    def __next__(self) -> str:
        """Returns the next unique path string."""

@disjoint_base
class PathTrie:
    def __init__(self) -> None: ...
    def __iter__(self) -> PathTrieIterator:
        """Returns all unique paths as a generator of strings."""

    def clear(self) -> None:
        """Clears the entire trie."""

    def insert(self, path: str | bytes | bytearray) -> None:
        """Inserts a single path into a trie."""

    def get_all_unique_paths(self) -> list[str]:
        """Returns all unique paths as a list of strings."""
