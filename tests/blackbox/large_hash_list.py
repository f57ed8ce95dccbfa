"""Writes hash lists as large as the reader's cap admits, quickly: the test of the start-up
with the largest list and bench/run use it."""

import os

# The reader's cap on the hash list file (kMaxHashListBytes).
MAX_LIST_BYTES = 512 << 20
ENTRY = '{{"sha256":"{}"}},'
ENTRY_BYTES = len(ENTRY.format("0" * 64))


def largest_count(extra=()):
    """How many entries of random digests fit the cap beside the digests `extra`."""
    return (MAX_LIST_BYTES - 2) // ENTRY_BYTES - len(extra)


def write_list(path, count, extra=(), seed=None):
    """Writes a list of `count` random SHA-256 digests followed by the digests `extra`;
    returns the file's size. With `seed`, the digests are the same from run to run."""
    rng = __import__("random").Random(seed) if seed is not None else None
    chunk = 100_000
    with open(path, "w") as out:
        out.write("[")
        written = 0
        while written < count:
            n = min(chunk, count - written)
            raw = rng.randbytes(32 * n) if rng else os.urandom(32 * n)
            text = raw.hex()
            out.write("".join(ENTRY.format(text[i * 64:(i + 1) * 64]) for i in range(n)))
            written += n
        for digest in extra:
            out.write(ENTRY.format(digest))
        out.write('{"name":"end"}]')
    return os.path.getsize(path)
