"""Every distinct prefix of a listing of paths: the `unique-paths` command.

The trie itself is the `_pathtrie` module beside this package, whose
classes are here too (`from pathtrie import PathTrie, PathTrieIterator`):
the same objects, loaded on first use, so that a run of the command that
does not need them does not pay for loading them. The package holds the
command (`pathtrie.cli`) and the modules it is made of.
"""

__version__ = "0.1.0"

__all__ = ["PathTrie", "PathTrieIterator", "__version__"]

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
