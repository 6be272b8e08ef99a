"""The type stub shipped beside the module must describe the module."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

import _pathtrie
from support import check_typed_package_use, check_typed_use

STUB = pathlib.Path(__file__).parent.parent / "src" / "bindings" / "_pathtrie.pyi"


def stub_classes() -> dict[str, dict[str, ast.FunctionDef]]:
    tree = ast.parse(STUB.read_text())
    return {
        node.name: {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
        for node in tree.body
        if isinstance(node, ast.ClassDef)
    }


def rendered_signature(method) -> tuple[list[str], str]:
    """Parameter names and result type as the module renders them."""
    first = method.__doc__.splitlines()[0]
    params, result = re.fullmatch(r"\w+\((.*)\) -> (.+)", first).groups()
    names = [p.split(":")[0].strip() for p in params.split(",")]
    return names, result.replace("_pathtrie.", "")


def test_stub_names_the_module_classes():
    public = {name for name in vars(_pathtrie) if not name.startswith("_")}
    assert set(stub_classes()) == public


@pytest.mark.parametrize("cls", ["PathTrie", "PathTrieIterator"])
def test_stub_methods_match_the_module(cls):
    stubbed = stub_classes()[cls]
    real = getattr(_pathtrie, cls)
    registered = {name for name in vars(real)
                  if callable(getattr(real, name)) and name != "_pybind11_conduit_v1_"
                  and getattr(real, name).__doc__ and "(self" in getattr(real, name).__doc__}
    assert set(stubbed) - {"__init__"} == registered - {"__init__"}
    for name, function in stubbed.items():
        if name == "__init__" and cls == "PathTrieIterator":
            continue
        names, result = rendered_signature(getattr(real, name))
        assert [a.arg for a in function.args.args] == names, name
        assert ast.unparse(function.returns) == result, name


def test_stub_types_what_callers_write(tmp_path):
    check_typed_use(tmp_path, stubs=str(STUB.parent))


def test_stubtest_finds_no_drift_from_the_built_module(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_pathtrie",
         "--allowlist", str(pathlib.Path(__file__).parent / "stubtest-allowlist.txt")],
        env={**os.environ, "MYPYPATH": str(STUB.parent)},
        capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_package_public_names_are_typed_from_the_tree(tmp_path):
    # The package from its sources, the module from its stub: what the wheel installs.
    check_typed_package_use(tmp_path, stubs=f"{STUB.parent.parent}:{STUB.parent}")
