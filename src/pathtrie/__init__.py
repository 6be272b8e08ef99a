"""Every distinct prefix of a listing of paths: the `unique-paths` command.

The trie itself is the `_pathtrie` module beside this package; the package
holds the command (`pathtrie.cli`) and the modules it is made of.
"""

__version__ = "0.1.0"
