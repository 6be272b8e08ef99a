"""What a process would run as the command: the package's version and a
digest of each of its parts, or why a part cannot be imported.

Sent to the workers by value (it imports nothing of the package at the
top), so it runs on one that lacks the package, to say so."""

MODULES = ("pathtrie", "_pathtrie", "pathtrie._native")


def identity() -> dict[str, tuple[bool, str]]:
    """For each module: (True, its version or digest) where it imports,
    (False, why not) where it does not."""
    import hashlib
    import importlib
    import pathlib
    found: dict[str, tuple[bool, str]] = {}
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as error:
            found[name] = (False, f"{type(error).__name__}: {error}")
            continue
        digest = hashlib.sha256()
        where = pathlib.Path(module.__file__ or "")
        files = sorted(where.parent.rglob("*.py")) if name == "pathtrie" else [where]
        for path in files:
            digest.update(path.name.encode() + b"\0")
            digest.update(path.read_bytes())
        version = getattr(module, "__version__", "")
        found[name] = (True, f"{version} {digest.hexdigest()[:16]}".strip())
    return found


def difference(here: dict[str, tuple[bool, str]], there: dict[str, tuple[bool, str]]) -> str:
    """What a worker lacks or runs otherwise, in words; empty when the same."""
    for name in MODULES:
        mine, theirs = here.get(name, (False, "")), there.get(name, (False, "no answer"))
        if not mine[0]:
            continue  # what this process lacks, it does not ask of others
        if not theirs[0]:
            return f"lacks {name} ({theirs[1]})"
        if theirs[1] != mine[1]:
            return f"runs another {name} ({theirs[1]}, here {mine[1]})"
    return ""
