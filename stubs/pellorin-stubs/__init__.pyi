"""The pellorin module"""
from typing import Tuple

# (covered ratio, ((block index, offset in target), ...),
#  (FileSize, BlockSize, LastBlockSize))
WsyncResult = Tuple[float, Tuple[Tuple[int, int], ...], Tuple[int, int, int]]

def wsync(signature_path: str, target_path: str, /) -> WsyncResult:
    """calculate slide same block"""
    ...
