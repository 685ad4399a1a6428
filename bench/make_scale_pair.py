#!/usr/bin/env python3
"""make_scale_pair.py BYTES OLD NEW FILE...

Writes to OLD the first BYTES bytes of FILE... read one after another, and
again from the first until there are enough; writes to NEW the same bytes
with EDITS scattered edits: replacements, insertions and deletions of 1 byte
to MAX_EDIT bytes. The old file is split into EDITS equal slots with one edit
in each, so edits never overlap and spread over the whole file. Positions,
kinds, lengths and inserted bytes come from a fixed seed: the same arguments
give the same bytes on every run and every machine.

Both files are written in one pass, a chunk at a time, so memory stays small
whatever BYTES is.
"""

import hashlib
import sys

EDITS = 200
MAX_EDIT = 8192
SEED = 0x5CA1E
CHUNK = 1 << 20
MASK = (1 << 64) - 1


class SplitMix64:
    """A small generator whose output is fixed by its definition, unlike the
    random module's, which may change from one Python version to another."""

    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n


class Cycle:
    """Reads the files one after another, starting over after the last."""

    def __init__(self, paths):
        self.paths = paths
        self.index = 0
        self.file = None
        self.empty_run = 0

    def read(self, n):
        parts = []
        while n > 0:
            if self.file is None:
                if self.empty_run == len(self.paths):
                    raise SystemExit("make_scale_pair.py: every source file is empty")
                self.file = open(self.paths[self.index], "rb")
                self.index = (self.index + 1) % len(self.paths)
                self.empty_run += 1
            data = self.file.read(min(n, CHUNK))
            if not data:
                self.file.close()
                self.file = None
                continue
            self.empty_run = 0
            parts.append(data)
            n -= len(data)
        return b"".join(parts)

    def close(self):
        if self.file is not None:
            self.file.close()


def plan_edits(size):
    """(position, kind, length) for each edit, in position order."""
    slot = size // EDITS
    if slot < 2 * MAX_EDIT:
        raise SystemExit(f"make_scale_pair.py: {size} bytes is too small for {EDITS} edits")
    rng = SplitMix64(SEED)
    edits = []
    for i in range(EDITS):
        position = i * slot + rng.below(slot - MAX_EDIT)
        kind = ("replace", "insert", "delete")[rng.below(3)]
        # Lengths spread evenly over orders of magnitude: a few bytes as
        # often as a few KiB.
        length = 1 + rng.below(1 << (1 + rng.below(13)))
        edits.append((position, kind, length))
    return edits


def inserted_bytes(index, length):
    return hashlib.shake_128(b"%d:%d" % (SEED, index)).digest(length)


def main(argv):
    if len(argv) < 5:
        raise SystemExit("usage: make_scale_pair.py BYTES OLD NEW FILE...")
    size = int(argv[1])
    source = Cycle(argv[4:])
    with open(argv[2], "wb") as old, open(argv[3], "wb") as new:

        def copy(n):
            while n > 0:
                data = source.read(min(n, CHUNK))
                old.write(data)
                new.write(data)
                n -= len(data)

        done = 0
        for index, (position, kind, length) in enumerate(plan_edits(size)):
            copy(position - done)
            done = position
            if kind != "insert":
                old.write(source.read(length))
                done += length
            if kind != "delete":
                new.write(inserted_bytes(index, length))
        copy(size - done)
    source.close()


if __name__ == "__main__":
    main(sys.argv)
