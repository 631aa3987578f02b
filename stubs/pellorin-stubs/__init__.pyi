"""The pellorin module"""
from os import PathLike
from typing import Tuple, Union

# (covered ratio, ((block index, offset in target), ...),
#  (FileSize, BlockSize, LastBlockSize))
WsyncResult = Tuple[float, Tuple[Tuple[int, int], ...], Tuple[int, int, int]]

# A path as open() takes it, except bytes: a str, or an os.PathLike giving a str.
StrPath = Union[str, "PathLike[str]"]

def wsync(signature_path: StrPath, target_path: StrPath, /) -> WsyncResult:
    """calculate slide same block"""
    ...
