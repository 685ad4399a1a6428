"""Brings FOLDER to the signed release at SOURCE, telling how far it is."""
import sys

import drevix


def show(fetched, planned, done, total):
    print(f"\r{fetched} of {planned} bytes, {done} of {total} paths", end="", file=sys.stderr)


source, folder, key, state = sys.argv[1:]
try:
    result = drevix.update(source, folder, key=key, state=state, progress=show)
except drevix.Error as error:
    sys.exit(f"\nupdate_folder: {error} ({error.name})")
print(file=sys.stderr)
print(f"{folder}: {result.outcome}")
