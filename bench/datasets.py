"""The benchmark's inputs: gathered from the environment or generated, seeded.

Every dataset is a list of ``str`` paths, the form callers usually hold. The
generated ones are cached as newline-separated files, so that the memory
probes (one fresh interpreter per system) read exactly what the timed runs
used, without paying for generation again.
"""

from __future__ import annotations

import os
import random
from pathlib import Path

REAL_ROOTS = ("/usr", "/etc", "/var")

# Names seen in source trees, so that component lengths and sibling fan-out
# look like the listings the module is meant for.
DIR_WORDS = (
    "src lib include tests test docs doc examples tools scripts build cmake "
    "core util utils common internal api net http io fs os sys config data "
    "models views controllers services handlers parser lexer codegen runtime "
    "vendor third_party assets static templates locale plugins drivers arch "
    "kernel mm crypto compression json xml yaml proto grpc client server "
    "storage cache index query engine bench fixtures mocks platform linux "
    "windows darwin arm64 x86_64 generated resources images fonts widgets"
).split()
FILE_WORDS = (
    "main mod init index util helpers types errors config client server "
    "handler parser reader writer buffer stream table schema model view "
    "test_basic test_edge conftest setup README CHANGELOG LICENSE Makefile "
    "CMakeLists build options context session request response router "
    "encoder decoder hash map list queue tree graph node edge pool alloc"
).split()
EXTENSIONS = ("c", "h", "cc", "hpp", "py", "rs", "go", "js", "ts", "md", "json", "toml", "txt")

FILES_PER_DIRECTORY = 8
MAX_DEPTH = 9


def real_listing() -> list[str]:
    """Every path under REAL_ROOTS, as find(1) prints them (each root and
    everything below it), then sorted. Names that are not UTF-8 are left out,
    since a str cannot carry them, and so are names holding a newline, which
    the cache files use as separator."""
    found: list[bytes] = []
    for root in REAL_ROOTS:
        top = os.fsencode(root)
        if not os.path.isdir(top):
            continue
        found.append(top)
        for directory, subdirs, files in os.walk(top):
            found.extend(os.path.join(directory, name) for name in subdirs + files)
    paths = []
    for path in sorted(found):
        if b"\n" in path:
            continue
        try:
            paths.append(path.decode())
        except UnicodeDecodeError:
            pass
    return paths


def synthetic_paths(count: int, seed: int) -> list[str]:
    """count file paths of a generated source tree, in random order.

    The tree has about count / FILES_PER_DIRECTORY directories, each hung
    under a directory picked at random (so depths spread as in real trees,
    capped at MAX_DEPTH), and every file lands in a directory picked at
    random, which makes the order random too.
    """
    rng = random.Random(seed)
    projects = max(4, count // 50_000)
    directories = [f"project{i:04d}" for i in range(projects)]
    depths = [1] * projects
    wanted = max(projects, count // FILES_PER_DIRECTORY)
    while len(directories) < wanted:
        parent = rng.randrange(len(directories))
        if depths[parent] >= MAX_DEPTH:
            continue
        word = rng.choice(DIR_WORDS)
        name = word if rng.random() < 0.7 else f"{word}{rng.randrange(100)}"
        directories.append(f"{directories[parent]}/{name}")
        depths.append(depths[parent] + 1)
    choose, pick = rng.randrange, rng.choice
    total = len(directories)
    return [
        f"{directories[choose(total)]}/{pick(FILE_WORDS)}{choose(1000)}.{pick(EXTENSIONS)}"
        for _ in range(count)
    ]


def siblings(count: int, seed: int) -> list[str]:
    """count distinct names under one directory, in random order."""
    rng = random.Random(seed)
    names = [f"entries/item{i:08x}" for i in range(count)]
    rng.shuffle(names)
    return names


def chain(depth: int) -> str:
    """One path of depth one-letter components: listing it produces about
    depth squared bytes."""
    return "/".join(["n"] * depth)


def deep_path(components: int) -> str:
    return "c/" * components


GENERATORS = {"synthetic": synthetic_paths, "siblings": siblings}


def cached(cache: Path, kind: str, count: int, seed: int) -> Path:
    """The file holding dataset kind, made on first use."""
    path = cache / f"{kind}-{count}-{seed}.txt"
    real = kind == "real"
    if real:
        path = cache / "real.txt"
    # The real listing is gathered afresh each run: the environment may change.
    if real or not path.exists():
        cache.mkdir(parents=True, exist_ok=True)
        paths = real_listing() if kind == "real" else GENERATORS[kind](count, seed)
        partial = path.with_suffix(".partial")
        partial.write_bytes("\n".join(paths).encode() + b"\n")
        partial.replace(path)
    return path


def load(path: Path) -> list[str]:
    return path.read_bytes().decode().splitlines()
