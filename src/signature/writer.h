// Writes the block signature of a file: the sections in the order of
// kSignatureHeaders (BlockSize, LastBlockSize, BlockNum, FileSize, WeakHash,
// StrongHash), LF line ends, weak sums in decimal, strong hashes as 32
// lowercase hex digits: the form FORMAT.md describes, which the reader
// reads back unchanged; or that text gzip-compressed, as the reader also reads.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/run_control.h"
#include "fileio/read_file.h"

enum class SignatureWriteStatus {
    ok,
    read_error,       // reading the input
    write_error,      // writing the output
    spool_error,      // the temporary file that holds the sums until the input ends
    too_many_blocks,  // more than kMaxSignatureBlocks
};

enum class SignatureEncoding { text, gzip };

struct SignatureWriteResult {
    SignatureWriteStatus status = SignatureWriteStatus::ok;
    int error_number = 0;
};

// A signature holds at most this many blocks: BlockNum is a 32-bit signed count.
constexpr uint64_t kMaxSignatureBlocks = INT32_MAX;

// Whether `size` bytes make few enough blocks of `block_size` bytes: the
// last, short block counts too, so the count is size / block_size rounded up.
inline bool block_count_fits(uint64_t size, uint16_t block_size) {
    return size / block_size + (size % block_size != 0 ? 1 : 0) <= kMaxSignatureBlocks;
}

// Streams `input` in blocks of `block_size` bytes (1 to 65535).  The weak
// sums come before all the digests in the file, so both are spooled to a
// temporary file, 20 bytes a block, and written out once the input has
// ended; memory stays the same for any input size.
//
// Too many blocks is found out as early as it can be: for a regular file
// from its size before a byte is read, for a stream at the first read that
// holds a block past the limit.  `control` (may be null) hears the bytes
// read so far and the input's size where it is known.
//
// gzip: one gzip member with no name and no time, so that the same input
// gives the same bytes on every platform.
SignatureWriteResult write_block_signature(InputFile& input, uint16_t block_size, std::FILE* out,
                                           const RunControl* control = nullptr,
                                           SignatureEncoding encoding = SignatureEncoding::text);
