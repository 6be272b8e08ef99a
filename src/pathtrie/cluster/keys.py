"""Which shard a path goes to: its key, the first few components."""

def head(line: bytes, depth: int) -> tuple[bytes, bool]:
    """The line's first depth components as the listing prints them (an
    absolute path's "/" counts as one), and whether it has more: only then
    does it have nodes below the key."""
    absolute = line[:1] == b"/"
    wanted = depth - absolute
    names = line.split(b"/", wanted + absolute)[absolute:]
    first, rest = names[:wanted], names[wanted] if len(names) > wanted else b""
    if b"" in first or b"." in first:
        # Empty and "." components are not stored: count only real names.
        names = [name for name in line.split(b"/") if name and name != b"."]
        first, more = names[:wanted], len(names) > wanted
    elif rest[:1] in (b"", b"/", b"."):
        more = any(name and name != b"." for name in rest.split(b"/"))
    else:
        more = True
    key = b"/".join(first)
    return (b"/" + key if absolute else key), more


def below(key: bytes) -> bytes:
    """What every path below the key starts with."""
    return key if key == b"/" else key + b"/"


class Router:
    """Which shard a key's paths go to, as the first round's native cut
    works it out: by the key's zlib.crc32, or by ranges of keys in byte
    order when the parts must follow each other sorted. The cut also takes
    each line to max_depth names first, and with directories tells which
    short keys name a directory."""

    def __init__(self, depth: int, shards: int, bounds: list[bytes] | None,
                 max_depth: int | None = None, directories: bool = False) -> None:
        self.depth = depth
        self.bounds = bounds
        self.shards = shards if bounds is None else len(bounds) + 1
        self.max_depth = max_depth
        self.directories = directories
