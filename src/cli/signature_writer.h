// Writes the block signature of a file: the sections in the order
// BlockSize, LastBlockSize, BlockNum, FileSize, WeakHash, StrongHash, LF line
// ends, strong hashes as 32 lowercase hex digits.
#pragma once

#include <cstdint>
#include <cstdio>

#include "fileio/read_file.h"

enum class SignatureWriteStatus { ok, read_error, write_error, too_many_blocks };

struct SignatureWriteResult {
    SignatureWriteStatus status = SignatureWriteStatus::ok;
    int error_number = 0;
};

// Streams `input` in blocks of `block_size` bytes (1 to 65535).  The weak
// sums come before all the digests in the file, so both are spooled to a
// temporary file, 20 bytes a block, and written out once the input has
// ended; memory stays the same for any input size.
SignatureWriteResult write_block_signature(InputFile& input, uint16_t block_size, std::FILE* out);
