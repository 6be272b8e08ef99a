import pytest

import _pathtrie


@pytest.fixture
def trie() -> _pathtrie.PathTrie:
    return _pathtrie.PathTrie()
