"""The benchmark's inputs: gathered from the environment or generated, seeded.

Every dataset is a list of ``str`` paths, the form callers usually hold. The
generated ones are cached as newline-separated files, so that the memory
probes (one fresh interpreter per system) read exactly what the timed runs
used, without paying for generation again.
"""

from __future__ import annotations

import glob
import gzip
import os
import random
import re
import shutil
import urllib.request
from pathlib import Path

REAL_ROOTS = ("/usr", "/etc", "/var", "/opt")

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


def real_listing() -> tuple[list[str], list[str]]:
    """Every path under REAL_ROOTS as find(1) prints them (each root and
    everything below it), and the regular files alone (find -type f), both
    sorted. Names that are not UTF-8 are left out, since a str cannot carry
    them, and so are names holding a newline, which the cache files use as
    separator."""
    found: list[bytes] = []
    files: list[bytes] = []
    pending = [os.fsencode(root) for root in REAL_ROOTS if os.path.isdir(root)]
    found.extend(pending)
    while pending:
        try:
            entries = list(os.scandir(pending.pop()))
        except OSError:
            continue
        for entry in entries:
            found.append(entry.path)
            if entry.is_dir(follow_symlinks=False):
                pending.append(entry.path)
            elif entry.is_file(follow_symlinks=False):
                files.append(entry.path)

    def usable(paths: list[bytes]) -> list[str]:
        kept = []
        for path in sorted(paths):
            if b"\n" in path:
                continue
            try:
                kept.append(path.decode())
            except UnicodeDecodeError:
                pass
        return kept

    return usable(found), usable(files)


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


SYLLABLES = ("ba be bi bo bu ca ce ci co cu da de di do du fa fe fi fo fu ga ge gi go gu "
             "ka ke ki ko ku la le li lo lu ma me mi mo mu na ne ni no nu pa pe pi po pu "
             "ra re ri ro ru sa se si so su ta te ti to tu va ve vi vo vu za ze zi zo zu").split()
VOCABULARY_SIZE = 3000
DIRECTORY_SHARE = 0.36      # directories per file path: about a quarter of all nodes
TOP_DIRECTORIES_PER_MILLION = 64  # so the first level's names are never near running out
DEEPEST_DIRECTORY = 11      # so that a file sits at depth 12 at most
DEEPER = 0.62               # each level's directories against the level above
ABSOLUTE_SHARE = 0.7


def directory_heavy(count: int, seed: int) -> list[str]:
    """count file paths of a tree where about a quarter of the nodes are
    directories, in random order.

    Directories have 3 to 4 children on average; the levels thin out
    geometrically (depth 2 to 12, most paths shallow); 70% of the paths are
    absolute; directory names come from a vocabulary of a few thousand
    words reused across levels, file names are unique.
    """
    rng = random.Random(seed)
    vocabulary: dict[str, None] = {}
    while len(vocabulary) < VOCABULARY_SIZE:
        vocabulary["".join(rng.choices(SYLLABLES, k=rng.choice((2, 3, 3, 4))))] = None
    words = list(vocabulary)
    top = max(TOP_DIRECTORIES_PER_MILLION, count * TOP_DIRECTORIES_PER_MILLION // 1_000_000)
    wanted = max(top, int(count * DIRECTORY_SHARE))
    # Each level's share of the directories, shallow ones most.
    weights = [DEEPER ** level for level in range(DEEPEST_DIRECTORY - 1)]
    per_level = [top] + [max(1, round((wanted - top) * w / sum(weights)))
                                     for w in weights]
    levels: list[list[str]] = []
    has_subdirectory: set[str] = set()
    taken: set[str] = set()
    for level, size in enumerate(per_level):
        made = []
        while len(made) < size:
            if level == 0:
                parent = "/" if rng.random() < ABSOLUTE_SHARE else ""
            else:
                parent = rng.choice(levels[level - 1]) + "/"
            path = parent + rng.choice(words)
            if path in taken:
                continue
            taken.add(path)
            made.append(path)
            if level > 0:
                has_subdirectory.add(parent[:-1])
        levels.append(made)
    directories = [d for level in levels for d in level]
    # Every directory without one below it holds a file, so that it is there.
    homes = [d for d in directories if d not in has_subdirectory]
    homes += [rng.choice(directories) for _ in range(count - len(homes))]
    rng.shuffle(homes)
    extensions = ("c", "h", "py", "rs", "txt", "json", "md", "so", "png", "conf")
    return [f"{home}/{rng.choice(words)}-{index:x}.{rng.choice(extensions)}"
            for index, home in enumerate(homes[:count])]


NAME_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
COLLIDING_DIRECTORY = "crafted"


def colliding_names(count: int, seed: int) -> list[str]:
    """count distinct 16-byte ASCII names that all share one value of
    libstdc++'s std::hash<std::string_view>, under one directory.

    That hash (_Hash_bytes, seed 0xc70f6907) mixes each 8-byte block as
    D(x) = m * shift_mix(x * m) and folds it in as h = (h ^ D(x)) * m, with
    m odd and shift_mix(v) = v ^ (v >> 47) its own inverse: every step can
    be undone. So for any second block b2, the first block b1 that lands on
    a chosen state after both is found by running the steps backwards; it is
    kept when its eight bytes are printable and hold no "/" (about one in
    3,300). The seed is unused: the names are the same every time."""
    import numpy as np

    mask = 2**64 - 1
    mul = 0xC6A4A7935BD1E995
    m, m_inverse, s47 = np.uint64(mul), np.uint64(pow(mul, -1, 2**64)), np.uint64(47)

    def mix(x):
        x = x * m
        return (x ^ (x >> s47)) * m

    def unmix(y):
        y = y * m_inverse
        return (y ^ (y >> s47)) * m_inverse

    first = b"crafted-names-00"
    start = np.uint64((0xC70F6907 ^ (len(first) * mul)) & mask)
    blocks = np.frombuffer(first, "<u8")
    target = (((start ^ mix(blocks[:1])) * m) ^ mix(blocks[1:2]))[0]
    # Second blocks are counted through in the name alphabet: the low three
    # characters vary across one array, the high five per array.
    low_chars = 3
    counter = np.arange(64 ** low_chars, dtype=np.uint64)
    low = np.zeros(counter.size, np.uint64)
    alphabet = np.frombuffer(NAME_ALPHABET, np.uint8).astype(np.uint64)
    for j in range(low_chars):
        digit = ((counter >> np.uint64(6 * j)) & np.uint64(63)).astype(np.intp)
        low |= alphabet[digit] << np.uint64(8 * j)
    names = [first]
    high = 0
    while len(names) < count:
        word = 0
        for j in range(8 - low_chars):
            word |= NAME_ALPHABET[(high >> (6 * j)) & 63] << (8 * (j + low_chars))
        high += 1
        second = low | np.uint64(word)
        first_blocks = unmix(start ^ ((target ^ mix(second)) * m_inverse))
        for j in range(8):
            byte = (first_blocks >> np.uint64(8 * j)) & np.uint64(0xFF)
            keep = np.flatnonzero(((byte - np.uint64(0x21)) < np.uint64(0x5E)) & (byte != np.uint64(0x2F)))
            first_blocks, second = first_blocks[keep], second[keep]
        for x, y in zip(first_blocks.tolist(), second.tolist()):
            names.append(x.to_bytes(8, "little") + y.to_bytes(8, "little"))
    return [f"{COLLIDING_DIRECTORY}/{name.decode()}" for name in names[:count]]


def random_names(count: int, seed: int) -> list[str]:
    """count distinct random 16-byte names from the same alphabet, under the
    same directory: what the colliding names cost without the collisions."""
    rng = random.Random(seed)
    alphabet = NAME_ALPHABET.decode()
    names: dict[str, None] = {}
    while len(names) < count:
        names["".join(rng.choices(alphabet, k=16))] = None
    return [f"{COLLIDING_DIRECTORY}/{name}" for name in names]


GENERATORS = {"synthetic": synthetic_paths, "siblings": siblings, "directory-heavy": directory_heavy,
              "colliding": colliding_names, "random-names": random_names}
REAL_KINDS = ("real", "real-files", "real-files-shuffled")


def gather_real(cache: Path, seed: int) -> dict[str, Path]:
    """The real listings' files, gathered afresh each run since the
    environment may change: with directories, files only, and those files
    in an order shuffled with seed."""
    listing, files = real_listing()
    shuffled = list(files)
    random.Random(seed).shuffle(shuffled)
    made = {}
    for kind, paths in zip(REAL_KINDS, (listing, files, shuffled)):
        made[kind] = write(cache / f"{kind}.txt", paths)
    return made


def leaves(paths: list[str]) -> list[str] | None:
    """The paths no other path lies under: a listing's files (and its empty
    directories, which no listing tells apart), or None when the listing
    holds no directories of its own paths and so cannot tell them."""
    parents = {path[:path.rfind("/")] or "/" for path in paths if path.rfind("/") >= 0}
    found = [path for path in paths if path not in parents]
    return None if len(found) == len(paths) else found


def from_listing(listing: Path, cache: Path, seed: int) -> dict[str, Path]:
    """A listing made outside the environment (such as find's), in the
    forms the real listing takes: sorted, its files only where they can be
    told from its directories, and shuffled (the files, or the whole
    listing when there are none to tell). Blank lines, and names that are
    not UTF-8, are left out. The listing itself is only read."""
    made = {"listing": cache / "given-listing.txt", "listing-files": cache / "given-listing-files.txt",
            "listing-shuffled": cache / f"given-listing-shuffled-{seed}.txt"}
    if any(path.resolve() == listing.resolve() for path in made.values()):
        raise SystemExit(f"{listing} is where the benchmark keeps its own copies: give it from elsewhere")
    kept = []
    for line in listing.read_bytes().split(b"\n"):
        try:
            if line:
                kept.append(line.decode())
        except UnicodeDecodeError:
            pass
    kept.sort()
    files = leaves(kept)
    shuffled = list(kept if files is None else files)
    random.Random(seed).shuffle(shuffled)
    write(made["listing"], kept)
    write(made["listing-shuffled"], shuffled)
    if files is None:
        del made["listing-files"]
    else:
        write(made["listing-files"], files)
    return made


# What apt-file reads for sid main on amd64: the architecture's own packages
# and those of every architecture ("all"), which the first no longer holds.
CONTENTS_INDEXES = ("dists/sid/main/Contents-amd64.gz", "dists/sid/main/Contents-all.gz")


def debian_archive() -> str | None:
    """The Debian archive the environment was made from, as dev/env.sh picks
    it: PATHTRIE_DEBIAN_MIRROR, else the first one apt's sources name here
    (inside the environment's root, the one it was made from)."""
    chosen = os.environ.get("PATHTRIE_DEBIAN_MIRROR")
    if chosen:
        return chosen.rstrip("/")
    sources = [(name, r"^URIs:\s*(\S+)") for name in sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))]
    sources.append(("/etc/apt/sources.list", r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)"))
    for name, pattern in sources:
        try:
            text = Path(name).read_text()
        except OSError:
            continue
        for found in re.finditer(pattern, text, re.MULTILINE):
            if "-security" not in found.group(1):
                return found.group(1).rstrip("/")
    return None


def contents_paths(lines) -> list[str]:
    """The paths of a Contents index: each line's last whitespace-separated
    field names the packages, and what stands before it is the path, which
    may hold spaces itself. An old index opens with free text down to a
    "FILE LOCATION" line, which goes too."""
    paths = []
    for line in lines:
        if line.startswith(b"FILE") and line.split() == [b"FILE", b"LOCATION"]:
            paths.clear()
            continue
        fields = line.rsplit(None, 1)
        if len(fields) != 2:
            continue
        try:
            paths.append(fields[0].decode())
        except UnicodeDecodeError:
            pass
    return paths


def contents_listing(cache: Path, seed: int) -> tuple[dict[str, Path], str | None]:
    """Every distinct path of the archive's Contents indexes for sid main,
    sorted and shuffled, fetched once into cache; with the reason, when they
    cannot be had (no archive named, no network), instead of the files."""
    made = {"contents": cache / "contents.txt", "contents-shuffled": cache / f"contents-shuffled-{seed}.txt"}
    if not made["contents"].exists():
        archive = debian_archive()
        if archive is None:
            return {}, "no Debian archive named (PATHTRIE_DEBIAN_MIRROR, or apt's sources)"
        cache.mkdir(parents=True, exist_ok=True)
        fetched = cache / "contents.gz.partial"
        found: set[str] = set()
        for index_path in CONTENTS_INDEXES:
            try:
                with urllib.request.urlopen(f"{archive}/{index_path}", timeout=60) as answer, \
                        open(fetched, "wb") as out:
                    shutil.copyfileobj(answer, out)
                with gzip.open(fetched) as index:
                    found.update(contents_paths(index))
            except (OSError, EOFError) as failure:
                return {}, f"{index_path} could not be had from the archive: {failure}"
            finally:
                fetched.unlink(missing_ok=True)
        paths = sorted(found)
        del found
        write(made["contents"], paths)
    else:
        paths = None
    if not made["contents-shuffled"].exists():
        paths = paths if paths is not None else load(made["contents"])
        random.Random(seed).shuffle(paths)
        write(made["contents-shuffled"], paths)
    return made, None


def write(path: Path, paths: list[str]) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial")
    partial.write_bytes("\n".join(paths).encode() + b"\n")
    partial.replace(path)
    return path


def cached(cache: Path, kind: str, count: int, seed: int) -> Path:
    """The file holding generated dataset kind, made on first use."""
    path = cache / f"{kind}-{count}-{seed}.txt"
    if not path.exists():
        write(path, GENERATORS[kind](count, seed))
    return path


def load(path: Path) -> list[str]:
    # Only "\n" separates: str.splitlines would also cut at "\r" and others.
    return path.read_bytes().decode().split("\n")[:-1]


def lines(path: Path, form: type = str):
    """The paths of a dataset file one at a time, as they would arrive from
    a pipe, so that nothing holds the whole input while a structure is built."""
    with open(path, "rb") as file:
        if form is bytes:
            for line in file:
                yield line[:-1]
        else:
            for line in file:
                yield line[:-1].decode()
