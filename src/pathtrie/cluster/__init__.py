"""unique-paths --workers: the same job shared out over a Dask cluster.

A trie lives in one process and is never moved, so the paths are divided
instead. Every path goes to a shard chosen by its first few components (its
key, `keys`), so a node below that depth is held by one shard alone; the few
short prefixes that several shards share are printed once, by the client.
A key too large to cut (the names of one directory, or the top of a flat
listing, depth 0) goes whole to one shard instead.
The work runs in two rounds of tasks: the first (`first_round`) cuts the
input into pieces by shard (each task reading a byte range of a named file
itself, a bounded block at a time, or a block of a stream that the client
sends), folding the pieces that repeat their lines; the second (`shards`)
builds one trie per shard from its pieces and hands back its part of the
output as one block of bytes. The client (`job`, after `planning` the keys
from a sample while a local cluster starts, with Dask's settings checked
first by `settings`) fetches the parts as they are built (`fetching`), a
bounded amount ahead and a large one a slice at a time, and writes them in
order. Whatever fails ends in the command's one line (`failures`).

Default order, the input's (`in_order`): every line carries its place, the
client prints the short prefixes where the input first names them, and the
shards' prints, each with its line's place, are merged in among them, as
one process prints them. With --sorted the shards are ranges of keys in
byte order instead, and their parts follow each other in that order. The
trie's own order is one trie's: it needs one process.
"""
