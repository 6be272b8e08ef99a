"""Trees deep enough to exhaust a native stack walked recursively."""

from support import run_child


def test_million_component_path_inserts_clears_and_dies():
    run_child("""
        import _pathtrie
        trie = _pathtrie.PathTrie()
        trie.insert("c/" * 1_000_000)
        trie.clear()
        assert trie.get_all_unique_paths() == []
        trie.insert("/" + "d/" * 1_000_000)
        del trie
    """)


def test_deep_chain_on_a_small_native_stack():
    # A recursive walk of 5000 levels needs far more than 64 KiB of stack;
    # the whole life of the trie runs on that thread.
    run_child("""
        import threading
        import _pathtrie

        DEPTH = 5000
        outcome = []

        def work():
            trie = _pathtrie.PathTrie()
            trie.insert("/".join(["n"] * DEPTH))
            listing = trie.get_all_unique_paths()
            walked = sum(1 for _ in trie)
            trie.clear()
            trie.insert("m/" * DEPTH)
            del trie
            outcome.append((len(listing), listing[-1] == "/".join(["n"] * DEPTH), walked))

        threading.stack_size(64 * 1024)
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        assert outcome == [(DEPTH, True, DEPTH)], outcome
    """)
