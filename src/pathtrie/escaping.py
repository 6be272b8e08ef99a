"""How paths that are not UTF-8 go through the trie, which hands back str."""

ASCII_WINDOW = 1 << 16    # bytes of a block checked for other than ASCII at a time


# The trie stores bytes but hands back str decoded as strict UTF-8, so a
# path that is not UTF-8 goes in escaped: each undecodable byte as \xNN and
# each backslash doubled. The escape never makes or removes a "/", ".", ".."
# or empty component, nor a separator, so the stored prefixes are the same,
# and printing undoes it, on one prefix or on many joined. Paths that are
# UTF-8 without a backslash, nearly all of them, go in unchanged.
def escape(path: bytes) -> bytes:
    text = path.replace(b"\\", b"\\\\").decode("utf-8", "backslashreplace")
    return text.encode("utf-8")


def unescape(text: bytes) -> bytes:
    if b"\\" not in text:
        return text
    import re
    return re.sub(rb"\\(?:\\|x([0-9a-f]{2}))",
                  lambda m: bytes([int(m[1], 16)]) if m[1] else b"\\", text)


def needs_escape(block: bytes, separator: bytes) -> bool:
    """Whether the lines of a block must go in escaped: it holds a backslash,
    or bytes that are not UTF-8. Only the stretches that hold other than
    ASCII are decoded, each widened to whole lines so that no character is
    cut: a listing is nearly all ASCII, and decoding a whole block makes a
    str of its size, whose fresh memory costs more than the check."""
    if b"\\" in block:
        return True
    if block.isascii():
        return False
    start = 0
    while start < len(block):
        end = start + ASCII_WINDOW
        if block[start:end].isascii():
            start = end
            continue
        first = block.rfind(separator, 0, start) + 1
        last = block.find(separator, end)
        if last < 0:
            last = len(block)
        try:
            block[first:last].decode("utf-8")
        except UnicodeDecodeError:
            return True
        start = last + 1  # past the lines just decoded, which are not decoded again
    return False
