"""The pellorin module"""
from os import PathLike
from typing import Callable, Iterable, List, Literal, Optional, Tuple, TypedDict, Union

# (covered ratio, ((block index, offset in target), ...),
#  (FileSize, BlockSize, LastBlockSize))
WsyncResult = Tuple[float, Tuple[Tuple[int, int], ...], Tuple[int, int, int]]

# The version, the same as `pellorin --version` gives (CMake's project version).
__version__: str

# A path as open() takes it, except bytes: a str, or an os.PathLike giving a str.
StrPath = Union[str, "PathLike[str]"]

# threads: up to this many threads in all, the calling thread included, or 0
# for every core the process may use; the result is the same for every count.  order: "increasing" finds blocks in increasing block order
# only; "any" finds every block the target holds.
def wsync(signature_path: StrPath, target_path: StrPath, /, *, threads: int = 1,
          order: Literal["increasing", "any"] = "increasing") -> WsyncResult:
    """calculate slide same block"""
    ...

# The byte ranges of the described file that no block found covers, from a
# wsync result: half-open (start, end) pairs, merged, in increasing order, the
# ranges `pellorin match --missing` prints.  The block count is the one the
# result's sizes give (FileSize = (BlockNum - 1) * BlockSize + LastBlockSize,
# LastBlockSize from 1 to BlockSize); other sizes, or a block past the count,
# raise ValueError; an argument not shaped like a result raises TypeError.
def missing_ranges(result: WsyncResult, /) -> Tuple[Tuple[int, int], ...]: ...

# The summary of an update: blocks and bytes copied from seeds, blocks
# fetched, bytes of the ranges fetched (payload) and received (wire),
# requests made, seconds taken.
PatchSummary = TypedDict("PatchSummary", {
    "file_size": int, "blocks": int, "blocks_reused": int, "bytes_reused": int,
    "blocks_fetched": int, "bytes_fetched": int, "bytes_received": int,
    "requests": int, "seconds": float,
})

# source: the described file as a path, or a callable that gets a list of
# (start, end) half-open ranges and returns an iterable of bytes objects
# holding exactly those ranges' bytes, in order.  output_path is an explicit
# argument: an existing file there is replaced (once the rebuilt file is
# complete and verified), with no -f to ask for, unlike the command's -o.
def patch(signature_path: StrPath, seed_paths: Iterable[StrPath], output_path: StrPath, *,
          source: Union[StrPath, Callable[[List[Tuple[int, int]]], Iterable[bytes]]],
          sha256: Optional[str] = None, threads: int = 1) -> PatchSummary:
    """Rebuild the described file from seeds and a source, every block checked."""
    ...
