"""Matches the sample target against the sample signature and prints the result.

described.txt was cut into blocks of 256 bytes to make described.sig;
target.txt is an edited copy of it (a line inserted, 40 bytes deleted, a
few bytes overwritten), so most blocks are found, some at shifted offsets.
"""
import os

import pellorin

here = os.path.dirname(os.path.abspath(__file__))
ratio, matches, (file_size, block_size, last_block_size) = pellorin.wsync(
    os.path.join(here, "described.sig"), os.path.join(here, "target.txt"))
print("covered ratio:", ratio)
print("blocks found (block, offset in target):", matches)
print("FileSize, BlockSize, LastBlockSize:", (file_size, block_size, last_block_size))
