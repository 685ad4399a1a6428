# Type hints of the module drevix (bindings/python/drevix_module.c).
import os
from typing import Callable, NamedTuple, Optional, Union

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

__version__: str

class Error(Exception):
    """A libdrevix failure; str(error) is the message naming the file concerned."""
    code: int  # one of the ERR_ constants
    name: str  # its short name: "no entry", "cancelled", ...

class CancelToken:
    """A flag that stops an update from another thread."""
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    def reset(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...

class UpdateResult(NamedTuple):
    outcome: str  # "updated", "installed", "up-to-date" or "planned"
    warnings: list[str]

def apply(old: _Path, new: _Path, patch: _Path) -> bool:
    """True when applied, False when old had the new content already; Error(ERR_NO_ENTRY) without an entry."""

def make_entry(old: _Path, new: _Path, patch: _Path) -> None: ...
def verify(patch: _Path) -> list[str]: ...
def check_release(release: _Path, key: _Path, folder: Optional[_Path] = None) -> list[str]: ...
def update(
    source: _Path,
    folder: _Path,
    *,
    key: _Path,
    state: _Path,
    progress: Optional[Callable[[int, int, int, int], object]] = None,
    dry_run: bool = False,
    adopt: bool = False,
    cancel: Optional[CancelToken] = None,
    timeout: Optional[int] = None,
    min_rate: Optional[int] = None,
    cacert: Optional[_Path] = None,
    lock_wait: Optional[float] = None,
) -> UpdateResult: ...

OK: int
ERR_NO_MEMORY: int
ERR_NO_MEMORY_FOR_OLD: int
ERR_OLD_UNREADABLE: int
ERR_NEW_UNREADABLE: int
ERR_PATCH_UNREADABLE: int
ERR_PATCH_DAMAGED: int
ERR_ENTRY_MISMATCH: int
ERR_CANNOT_WRITE: int
ERR_REFUSED: int
ERR_CHANGED: int
ERR_INVALID_ARGUMENT: int
ERR_INTERNAL: int
ERR_RELEASE_DAMAGED: int
ERR_NOT_AUTHENTIC: int
ERR_UNREACHABLE: int
ERR_NOT_IN_SOURCE: int
ERR_TOO_LARGE: int
ERR_TRUNCATED: int
ERR_FOLDER_REFUSED: int
ERR_STATE_DAMAGED: int
ERR_BUSY: int
ERR_NO_SPACE: int
ERR_EXPIRED: int
ERR_ROLLED_BACK: int
ERR_FOLDER_NOT_OURS: int
ERR_OTHER_PRODUCT: int
ERR_NO_ENTRY: int
ERR_CANCELLED: int
