"""The interpreter surface: import, version refusal, classes and their methods."""

import importlib
import inspect
import json
import os
import pathlib
import pydoc
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import _pathtrie
from support import run_child

PROJECT = pathlib.Path(__file__).parent.parent

DOC = "High-performance unique path generator using a trie."


def test_module_holds_its_doc_and_classes_only():
    assert _pathtrie.__doc__ == DOC
    public = {name for name in vars(_pathtrie) if not name.startswith("__")}
    assert public == {"PathTrie", "PathTrieIterator"}
    for name in public:
        assert isinstance(getattr(_pathtrie, name), type)
        assert getattr(_pathtrie, name).__module__ == "_pathtrie"


@pytest.mark.parametrize(
    ("cls", "method", "signature", "doc"),
    [
        ("PathTrie", "clear", "clear(self: _pathtrie.PathTrie) -> None", "Clears the entire trie."),
        ("PathTrie", "insert", "insert(self: _pathtrie.PathTrie, path: str) -> None",
         "Inserts a single path into a trie."),
        ("PathTrie", "get_all_unique_paths",
         "get_all_unique_paths(self: _pathtrie.PathTrie) -> list[str]",
         "Returns all unique paths as a list of strings."),
        ("PathTrie", "__init__", "__init__(self: _pathtrie.PathTrie) -> None", None),
        ("PathTrie", "__iter__", "__iter__(self: _pathtrie.PathTrie) -> _pathtrie.PathTrieIterator",
         "Returns all unique paths as a generator of strings."),
        ("PathTrieIterator", "__iter__",
         "__iter__(self: _pathtrie.PathTrieIterator) -> _pathtrie.PathTrieIterator",
         "Returns self as an iterator."),
        ("PathTrieIterator", "__next__", "__next__(self: _pathtrie.PathTrieIterator) -> str",
         "Returns the next unique path string."),
    ],
)
def test_method_signatures_and_docs(cls, method, signature, doc):
    function = getattr(getattr(_pathtrie, cls), method)
    text = function.__doc__
    assert text.splitlines()[0] == signature
    if doc is not None:
        assert text.rstrip().endswith(doc)
    assert function.__name__ == method
    assert function.__text_signature__ is None


# help() as a user reads it: each method under its name, its signature
# line, then its doc string; nothing else defined in the class itself.
HELP = {
    "PathTrie": """\
 |  __init__(...)
 |      __init__(self: _pathtrie.PathTrie) -> None
 |
 |  __iter__(...)
 |      __iter__(self: _pathtrie.PathTrie) -> _pathtrie.PathTrieIterator
 |
 |      Returns all unique paths as a generator of strings.
 |
 |  clear(...)
 |      clear(self: _pathtrie.PathTrie) -> None
 |
 |      Clears the entire trie.
 |
 |  get_all_unique_paths(...)
 |      get_all_unique_paths(self: _pathtrie.PathTrie) -> list[str]
 |
 |      Returns all unique paths as a list of strings.
 |
 |  insert(...)
 |      insert(self: _pathtrie.PathTrie, path: str) -> None
 |
 |      Inserts a single path into a trie.
""",
    "PathTrieIterator": """\
 |  __init__(self, /, *args, **kwargs)
 |      Initialize self.  See help(type(self)) for accurate signature.
 |
 |  __iter__(...)
 |      __iter__(self: _pathtrie.PathTrieIterator) -> _pathtrie.PathTrieIterator
 |
 |      Returns self as an iterator.
 |
 |  __next__(...)
 |      __next__(self: _pathtrie.PathTrieIterator) -> str
 |
 |      Returns the next unique path string.
""",
}


@pytest.mark.parametrize("cls", HELP)
def test_help_renders_each_method_with_its_signature_and_doc(cls):
    text = pydoc.render_doc(getattr(_pathtrie, cls), renderer=pydoc.plaintext)
    defined = text.split(" |  Methods defined here:\n |\n", 1)[1].split(" |  " + "-" * 70)[0]
    assert defined == HELP[cls] + " |\n"


def test_help_on_a_bound_insert_names_its_class():
    text = pydoc.render_doc(_pathtrie.PathTrie().insert, renderer=pydoc.plaintext)
    assert text.splitlines()[2:] == [
        "insert(...) method of _pathtrie.PathTrie instance",
        "    insert(self: _pathtrie.PathTrie, path: str) -> None",
        "",
        "    Inserts a single path into a trie.",
    ]


METHODS = ["clear", "insert", "get_all_unique_paths"]


def outcome(call, *args):
    """What a call gives, or the kind and message of what it raises."""
    try:
        return call(*args)
    except Exception as error:
        return type(error), str(error)


def raised(call, *args):
    """The kind of what a call raises (a message that names the type of the
    object may differ), or None."""
    try:
        call(*args)
    except Exception as error:
        return type(error)
    return None


# What a caller can read of a method, taken from the class (the attribute
# the class stores) or from an instance. insert's own method must show
# what the library's function shows for the other two, but for its name
# and addresses; only the type of the attribute the class stores may differ.
ASPECTS = {
    "__name__": lambda f: f.__name__,
    "__qualname__": lambda f: f.__qualname__,
    "__module__": lambda f: f.__module__,
    "__text_signature__": lambda f: f.__text_signature__,
    "__self__": lambda f: type(f.__self__),
    "__func__": lambda f: type(f.__func__),
    "__objclass__": lambda f: outcome(getattr, f, "__objclass__"),
    "repr": repr,
    "inspect.signature": lambda f: outcome(inspect.signature, f),
    "inspect kinds": lambda f: (inspect.isroutine(f), inspect.ismethoddescriptor(f), inspect.isbuiltin(f),
                                inspect.ismethod(f), callable(f)),
}
# A bound method holds the stored attribute itself as its function for
# insert, where the library's holds the function inside it: that function's
# type, and its repr in inspect.signature's message, may differ. The stored
# attribute is hashed as its function, so that bound methods hash as the
# library's do (an instance method itself is not hashable).
BOUND_ASPECTS = {
    **{name: aspect for name, aspect in ASPECTS.items() if name not in ("__func__", "inspect.signature")},
    "hash": lambda f: raised(hash, f),
    "type": type,
    "inspect.signature": lambda f: raised(inspect.signature, f),
}


def alike(value, name: str) -> str:
    """The value as text, with addresses and the method's own name made alike."""
    return re.sub(rf"\b{name}\b", "NAME", re.sub(r"0x[0-9a-f]+", "0x?", str(value)))


@pytest.mark.parametrize(("taken", "aspect"),
                         [*(("class", name) for name in ASPECTS), *(("instance", name) for name in BOUND_ASPECTS)])
def test_insert_shows_what_the_librarys_methods_show(taken, aspect):
    look = ASPECTS[aspect] if taken == "class" else BOUND_ASPECTS[aspect]
    owner = _pathtrie.PathTrie if taken == "class" else _pathtrie.PathTrie()
    seen = {name: alike(look(getattr(owner, name)), name) for name in METHODS}
    assert seen["insert"] == seen["clear"] == seen["get_all_unique_paths"]


def test_insert_keeps_its_doc_and_module_on_either_road():
    stored = _pathtrie.PathTrie.insert
    bound = _pathtrie.PathTrie().insert
    assert stored.__doc__ == bound.__doc__ == stored.__func__.__doc__
    assert stored.__doc__.splitlines()[0] == "insert(self: _pathtrie.PathTrie, path: str) -> None"
    assert stored.__module__ == bound.__module__ == "_pathtrie"
    assert stored.__qualname__ == bound.__qualname__ == _pathtrie.PathTrie.clear.__qualname__[:-len("clear")] + "insert"


@pytest.mark.parametrize(
    ("cls", "methods"),
    [
        (_pathtrie.PathTrieIterator, ["_pybind11_conduit_v1_", "__iter__", "__next__"]),
        (_pathtrie.PathTrie, ["_pybind11_conduit_v1_", "__iter__", "clear", "insert",
                              "get_all_unique_paths"]),
    ],
)
def test_methods_are_registered_in_order(cls, methods):
    # __init__ is left out: the type's own slot puts it first in any case.
    assert [name for name in vars(cls) if name in methods] == methods


def test_insert_takes_path_by_keyword(trie):
    trie.insert(path="a/b")
    assert trie.get_all_unique_paths() == ["a", "a/b"]


def test_instances_take_no_new_attributes(trie):
    with pytest.raises(AttributeError):
        trie.label = "x"


def test_reimport_and_reload_give_the_same_module():
    classes = (_pathtrie.PathTrie, _pathtrie.PathTrieIterator)
    del sys.modules["_pathtrie"]
    again = importlib.import_module("_pathtrie")
    assert again is _pathtrie
    assert (again.PathTrie, again.PathTrieIterator) == classes
    assert importlib.reload(again) is _pathtrie
    assert again.PathTrie is classes[0]


def test_second_copy_under_another_name_is_refused():
    result = run_child(f"""
        import importlib.util
        import _pathtrie
        found = importlib.util.spec_from_file_location("copy._pathtrie", {_pathtrie.__file__!r})
        try:
            found.loader.exec_module(importlib.util.module_from_spec(found))
        except ImportError as error:
            print(error)
    """)
    assert result.stdout.strip() == 'generic_type: type "PathTrieIterator" is already registered!'


@pytest.fixture(scope="module")
def registry_peer(tmp_path_factory) -> pathlib.Path:
    """The folder of a second pybind11 module on the core headers, built as
    any extension is (pybind11's flags, the system's shared libstdc++),
    whatever runtime the installed _pathtrie carries inside it."""
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if compiler is None:
        pytest.skip("no C++ compiler to build the second module with")
    folder = tmp_path_factory.mktemp("peer")
    includes = subprocess.run([sys.executable, "-m", "pybind11", "--includes"], capture_output=True,
                              text=True, check=True).stdout.split()
    # The sanitizer run preloads its runtime: the compiler is not instrumented.
    env = {key: value for key, value in os.environ.items()
           if key not in {"LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}}
    built = subprocess.run(
        [compiler, "-std=c++20", "-O1", "-Wall", "-Wextra", "-shared", "-fPIC", "-fvisibility=hidden",
         *includes, f"-I{PROJECT / 'src' / 'core'}", str(PROJECT / "tests" / "native" / "registry_peer.cpp"),
         "-o", str(folder / f"registry_peer{sysconfig.get_config_var('EXT_SUFFIX')}")],
        capture_output=True, text=True, env=env, timeout=300)
    assert built.returncode == 0, built.stderr
    return folder


# Whichever module comes first makes the registry, and with it the error
# translation every later module's errors go through: with libstdc++ inside
# _pathtrie, each order has one runtime's exceptions caught by the other's.
@pytest.mark.parametrize("first", ["_pathtrie", "registry_peer"])
def test_registry_is_shared_with_another_module(registry_peer, first):
    result = run_child(f"""
        import json, sys
        sys.path.insert(0, {str(registry_peer)!r})
        import {first}
        import _pathtrie, registry_peer
        seen = {{}}
        seen["classes"] = [registry_peer.trie_class() is _pathtrie.PathTrie,
                           registry_peer.iterator_class() is _pathtrie.PathTrieIterator]
        trie = _pathtrie.PathTrie()
        for path in ["b/c", "a", "b/d/e", "/x"]:
            trie.insert(path)
        seen["read"] = [registry_peer.paths(trie) == trie.get_all_unique_paths(), registry_peer.size(trie)]
        class Labelled(_pathtrie.PathTrie):
            pass
        labelled = Labelled()
        labelled.insert("q/r")
        seen["subclass"] = registry_peer.paths(labelled)
        walk = iter(trie)
        first_step = registry_peer.next_path(walk)
        seen["walk"] = [first_step, *walk] == trie.get_all_unique_paths()
        seen["end"] = registry_peer.next_path(walk)

        def error(call):
            try:
                call()
            except Exception as caught:
                return [type(caught).__name__, str(caught)]

        seen["not_a_trie"] = error(lambda: registry_peer.paths("a/b"))[0]
        seen["again"] = error(registry_peer.register_trie_again)
        changed = iter(trie)
        next(changed)
        trie.insert("c")
        seen["changed_peer"] = error(lambda: registry_peer.next_path(changed))
        changed = iter(trie)
        next(changed)
        trie.insert("d")
        seen["changed_own"] = error(lambda: next(changed))
        seen["own_type_error"] = error(lambda: trie.insert(5))[0]
        print(json.dumps(seen))
    """)
    assert json.loads(result.stdout) == {
        "classes": [True, True],
        "read": [True, 7],
        "subclass": ["q", "q/r"],
        "walk": True,
        "end": None,
        "not_a_trie": "TypeError",
        "again": ["RuntimeError", 'generic_type: type "PathTrie" is already registered!'],
        "changed_peer": ["RuntimeError", "PathTrie changed during iteration"],
        "changed_own": ["RuntimeError", "PathTrie changed during iteration"],
        "own_type_error": "TypeError",
    }


def test_subclass_must_call_base_init():
    class Skips(_pathtrie.PathTrie):
        def __init__(self):
            pass

    with pytest.raises(TypeError) as info:
        Skips()
    assert str(info.value) == "_pathtrie.PathTrie.__init__() must be called when overriding __init__"


def test_sub_interpreters_are_refused():
    result = run_child("""
        from concurrent import interpreters
        interp = interpreters.create()
        try:
            interp.exec("import _pathtrie")
        except interpreters.ExecutionFailed as failure:
            print(failure.excinfo.type.__name__, failure.excinfo.msg)
    """)
    assert result.stdout.startswith("ImportError")
    assert "does not support loading in subinterpreters" in result.stdout


@pytest.mark.skipif(shutil.which("python3.13") is None, reason="needs python3.13")
def test_other_interpreter_versions_are_refused():
    result = run_child(f"""
        import importlib.util, sys
        found = importlib.util.spec_from_file_location("_pathtrie", {_pathtrie.__file__!r})
        try:
            importlib.util.module_from_spec(found)
        except ImportError as error:
            print(error)
        print(sys.version)
    """, python=shutil.which("python3.13"))
    message, version = result.stdout.strip().split("\n", 1)
    assert version.startswith("3.13")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.14, "
        f"but the interpreter version is incompatible: {version}."
    )
