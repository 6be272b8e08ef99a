"""The package built the standard way, installed where nothing else is."""

from __future__ import annotations

import os
import pathlib
import platform
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

import pathtrie
from support import check_typed_package_use, check_typed_use, run_mypy

PROJECT = pathlib.Path(__file__).parent.parent
STUB = PROJECT / "src" / "bindings" / "_pathtrie.pyi"
PACKAGE = PROJECT / "src" / "pathtrie"

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("PATHTRIE_SANITIZE")),
    reason="builds and installs the release module; the sanitizer run covers the same code")

# Never part of a clean tree: what builds, runs and checkouts leave behind.
LITTER = shutil.ignore_patterns(".git", "build", "dist", "wheelhouse", "__pycache__",
                                ".hypothesis", ".pytest_cache", ".mypy_cache", "*.so")


def run(*command: str | os.PathLike[str], cwd: pathlib.Path,
        ) -> subprocess.CompletedProcess[str]:
    # Nothing of the development build may leak into what is checked.
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    result = subprocess.run(list(map(str, command)), cwd=cwd, env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


@pytest.fixture(scope="module")
def dist(tmp_path_factory) -> pathlib.Path:
    """An sdist, and a wheel built from that sdist, of a clean copy of the tree.

    The build runs without isolation: the environment already holds the
    build requirements, and a test must not depend on the package index.
    """
    work = tmp_path_factory.mktemp("package")
    tree = work / "tree"
    shutil.copytree(PROJECT, tree, ignore=LITTER)
    run(sys.executable, "-m", "build", "--no-isolation", "--outdir", work / "dist", tree,
        cwd=work)
    return work / "dist"


def only(directory: pathlib.Path, pattern: str) -> pathlib.Path:
    found = list(directory.glob(pattern))
    assert len(found) == 1, (pattern, sorted(p.name for p in directory.iterdir()))
    return found[0]


def test_wheel_holds_the_module_its_stub_and_the_package(dist):
    wheel = zipfile.ZipFile(only(dist, "pathtrie-*-cp314-cp314-*.whl"))
    installed = {name for name in wheel.namelist() if ".dist-info/" not in name}
    stubs = ["_pathtrie.pyi", "_pathtrie-stubs/__init__.pyi"]
    package = {name for name in installed if name.startswith("pathtrie/")}
    [module] = installed - set(stubs) - package
    assert module.startswith("_pathtrie.cpython-314-") and module.endswith(".so")
    [native] = {name for name in package if name.startswith("pathtrie/_native.")} - {
        "pathtrie/_native.pyi"}
    assert native.startswith("pathtrie/_native.cpython-314-") and native.endswith(".so")
    package.remove(native)
    for stub in stubs:
        assert wheel.read(stub) == STUB.read_bytes()
    sources = {path.relative_to(PACKAGE.parent).as_posix(): path.read_bytes()
               for path in PACKAGE.rglob("*") if path.is_file() and "__pycache__" not in path.parts}
    assert {name: wheel.read(name) for name in package} == sources
    assert {"pathtrie/__init__.py", "pathtrie/__main__.py", "pathtrie/cli.py",
            "pathtrie/py.typed"} <= package
    entry_points = next(name for name in wheel.namelist() if name.endswith("/entry_points.txt"))
    assert "unique-paths = pathtrie.cli:main" in wheel.read(entry_points).decode().splitlines()
    metadata = next(name for name in wheel.namelist() if name.endswith(".dist-info/METADATA"))
    headers = wheel.read(metadata).decode().split("\n\n", 1)[0].splitlines()
    assert {f"Version: {pathtrie.__version__}", "Provides-Extra: cluster",
            'Requires-Dist: dask[distributed]>=2025.1; extra == "cluster"',
            "License-Expression: MIT", "License-File: LICENSE",
            "Author: the pathtrie developers",
            "Classifier: Environment :: Console", "Classifier: Operating System :: POSIX :: Linux",
            "Classifier: Typing :: Typed", "Classifier: Development Status :: 4 - Beta",
            } <= set(headers)
    licence = next(name for name in wheel.namelist() if name.endswith(".dist-info/licenses/LICENSE"))
    assert wheel.read(licence) == (PROJECT / "LICENSE").read_bytes()


def test_sdist_builds_from_sources_alone(dist):
    sdist = only(dist, "pathtrie-*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    assert {"pyproject.toml", "CMakeLists.txt", "README.md", "src/core/path_trie.hpp",
            "src/core/path_trie_iterator.hpp", "src/bindings/module.cpp",
            "src/bindings/_pathtrie.pyi", "src/pathtrie/__init__.py",
            "src/pathtrie/cli.py"} <= names
    assert not {name for name in names if name.startswith("build/") or name.endswith(".so")}


def sdist_files(tree: pathlib.Path, out: pathlib.Path) -> set[str]:
    run(sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", out, tree,
        cwd=tree.parent)
    with tarfile.open(only(out, "pathtrie-*.tar.gz")) as archive:
        return {member.name.split("/", 1)[1] for member in archive.getmembers()
                if member.isfile()}


def test_sdist_after_a_wheel_build_holds_the_same_sources(tmp_path):
    tree = tmp_path / "tree"
    shutil.copytree(PROJECT, tree, ignore=LITTER)
    clean = sdist_files(tree, tmp_path / "clean")
    # What `python -m build`, `pip wheel -w dist`, dev/wheel and a test run
    # leave in a tree.
    leftovers = ["dist/pathtrie-0.1.0-cp314-cp314-linux_x86_64.whl",
                 "dist/pathtrie-0.1.0.tar.gz",
                 "wheelhouse/pathtrie-0.1.0-cp314-cp314-manylinux_2_28_x86_64.whl",
                 "build/cp314-cp314-linux_x86_64/CMakeCache.txt",
                 "tests/__pycache__/test_package.cpython-314.pyc",
                 ".pytest_cache/v/cache/lastfailed"]
    for leftover in leftovers:
        (tree / leftover).parent.mkdir(parents=True, exist_ok=True)
        (tree / leftover).write_bytes(b"PK")
    assert sdist_files(tree, tmp_path / "after") == clean


def git(*args: str, cwd: pathlib.Path) -> str:
    return run("git", "-c", "user.name=test", "-c", "user.email=test@invalid", *args,
               cwd=cwd).stdout


def git_checkout() -> bool:
    if shutil.which("git") is None:
        return False
    top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=PROJECT,
                         capture_output=True, text=True)
    return top.returncode == 0 and pathlib.Path(top.stdout.strip()) == PROJECT.resolve()


# Tracked names that a gitignore pattern would read as a glob, a negation, a
# comment or trimmed space, each beside an untracked name such a misreading
# would let in.
AWKWARD = {"notes/a[1].txt": "notes/a1.txt", "notes/star*": "notes/starred",
           "notes/#hash": "notes/hash", "notes/!bang": "notes/bang",
           "notes/trailing ": "notes/trailing", "notes/back\\slash": "notes/backslash"}


@pytest.mark.skipif(not git_checkout(), reason="needs git and a git checkout of the project")
def test_sdist_holds_exactly_the_tracked_files(tmp_path):
    tree = tmp_path / "tree"
    git("clone", "--quiet", PROJECT, tree, cwd=tmp_path)
    for tracked in AWKWARD:
        (tree / tracked).parent.mkdir(exist_ok=True)
        (tree / tracked).write_text("tracked\n")
    git("add", "--", *AWKWARD, cwd=tree)
    git("commit", "--quiet", "-m", "names that look like patterns", cwd=tree)
    # Untracked and ignored by nothing, beside tracked files at every depth;
    # then what builds and test runs leave behind.
    strays = ["stray-notes.txt", "src/pathtrie/stray.py", "tests/stray_test.py",
              "src/core/stray.hpp", *AWKWARD.values(),
              "build/cp314-cp314-linux_x86_64/CMakeCache.txt", "dist/pathtrie-0.1.0.tar.gz",
              "tests/__pycache__/test_package.cpython-314.pyc"]
    for stray in strays:
        (tree / stray).parent.mkdir(parents=True, exist_ok=True)
        (tree / stray).write_text("x\n")
    tracked = set(git("ls-files", "-z", cwd=tree).split("\0")) - {""}
    assert set(AWKWARD) | {"pyproject.toml", "LICENSE"} <= tracked
    packed = sdist_files(tree, tmp_path / "out")
    # PKG-INFO is the one file an sdist must add: its metadata.
    assert packed - {"PKG-INFO"} == tracked
    assert "PKG-INFO" in packed


def test_cibuildwheel_builds_cpython_3_14_manylinux_only():
    # Reads and checks the configuration without starting a container.
    env = {key: value for key, value in os.environ.items() if not key.startswith("CIBW_")}
    result = subprocess.run(
        [sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", "linux"],
        cwd=PROJECT, env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split() == [f"cp314-manylinux_{platform.machine()}"]


@pytest.fixture(scope="module")
def venv(dist, tmp_path_factory) -> pathlib.Path:
    """A fresh virtual environment with the wheel installed and nothing else."""
    home = tmp_path_factory.mktemp("venv")
    run(sys.executable, "-m", "venv", home / "venv", cwd=home)
    python = home / "venv" / "bin" / "python"
    run(python, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet",
        only(dist, "*.whl"), cwd=home)
    return python


def test_installed_module_works_in_a_fresh_virtual_environment(venv, tmp_path):
    code = (
        "import _pathtrie, sys, sysconfig, pathlib\n"
        "assert pathlib.Path(_pathtrie.__file__).parent == "
        "pathlib.Path(sysconfig.get_path('platlib')), _pathtrie.__file__\n"
        "t = _pathtrie.PathTrie()\n"
        "t.insert('/usr/lib/..'); t.insert(b'src/a.py')\n"
        "print(sorted(t.get_all_unique_paths()), sorted(t))\n"
    )
    out = run(venv, "-c", code, cwd=tmp_path).stdout
    assert out.strip() == ("['/', '/usr', '/usr/lib', '/usr/lib/..', 'src', 'src/a.py'] "
                           "['/', '/usr', '/usr', '/usr/lib', 'src', 'src/a.py']")


def test_installed_command_runs_from_the_virtual_environment(venv, tmp_path):
    # Started by its path alone: the console script finds its interpreter.
    script = venv.parent / "unique-paths"
    version = run(script, "--version", cwd=tmp_path).stdout
    assert version == f"unique-paths {pathtrie.__version__}\n"
    result = subprocess.run([script, "--sorted"], input="src/a.py\n/usr/lib/..\n", cwd=tmp_path,
                            env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                            timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, "/\n/usr\n/usr/lib\n/usr/lib/..\nsrc\nsrc/a.py\n", "")
    metadata = run(venv, "-c", "import importlib.metadata as m, pathtrie; "
                   "print(m.version('pathtrie'), pathtrie.__version__)", cwd=tmp_path).stdout
    assert metadata.split() == [pathtrie.__version__] * 2
    # Installed without its extra: the Dask road says how to get it.
    no_dask = subprocess.run([script, "--workers", "2"], input="a\n", cwd=tmp_path,
                             env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                             timeout=120)
    assert (no_dask.returncode, no_dask.stdout) == (2, "")
    assert no_dask.stderr.startswith(
        'unique-paths: --workers needs dask[distributed] (pip install "pathtrie[cluster]"): ')


def test_installed_stub_is_what_type_checkers_find(venv, tmp_path):
    check_typed_use(tmp_path, python=str(venv))
    assert run_mypy("-c", "import _pathtrie", python=str(venv)).returncode == 0
    check_typed_package_use(tmp_path, python=str(venv))
