import signal

import pytest

import _pathtrie

# A suite started in the background by a shell without job control has
# SIGINT ignored, and so would every command it starts, as it should be:
# the tests that press Ctrl-C need it at its default in the commands.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def trie() -> _pathtrie.PathTrie:
    return _pathtrie.PathTrie()
