"""The pellorin module"""
from os import PathLike
from typing import Literal, Tuple, Union

# (covered ratio, ((block index, offset in target), ...),
#  (FileSize, BlockSize, LastBlockSize))
WsyncResult = Tuple[float, Tuple[Tuple[int, int], ...], Tuple[int, int, int]]

# A path as open() takes it, except bytes: a str, or an os.PathLike giving a str.
StrPath = Union[str, "PathLike[str]"]

# threads: up to this many threads in all, the calling thread included, or 0
# for every core the process may use; the result is the same for every count.  order: "increasing" finds blocks in increasing block order
# only; "any" finds every block the target holds.
def wsync(signature_path: StrPath, target_path: StrPath, /, *, threads: int = 1,
          order: Literal["increasing", "any"] = "increasing") -> WsyncResult:
    """calculate slide same block"""
    ...
