// A block signature: the described file as a row of blocks, each with its
// weak sum and its MD4 digest, and the reader of its text format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "checksum/md4.h"
#include "fileio/read_file.h"

// The reader keeps only what the scan compares: the scan asks whether the
// 32-digit lowercase hex text of a window's digest equals the stored text,
// which can hold only when the stored text is itself exactly 32 lowercase
// hex digits.  Such a text is kept as the 16 bytes it spells; any other
// text (an uppercase digit, a short line, a bare LF) can never be equal and
// is kept as "not comparable".
struct BlockSignature {
    uint16_t block_size = 0;       // low 16 bits of the BlockSize value
    uint16_t last_block_size = 0;  // low 16 bits of the LastBlockSize value
    int32_t block_num = 0;
    int64_t file_size = 0;
    std::vector<uint32_t> weak_hashes;         // block_num entries
    std::vector<BlockDigest> strong_digests;   // block_num entries
    std::vector<uint8_t> strong_comparable;    // 1 where the digest is meaningful
    // Whether any of the six header lines appeared: a file without one is
    // most likely not a block signature at all, though it reads as an empty one.
    bool any_header = false;
};

// A signature whose text breaks the format: its line (1-based) and the rule.
struct SignatureProblem {
    uint64_t line = 0;
    std::string message;
};

constexpr size_t LINE_BUFFER_SIZE = 70;  // pieces of at most 69 characters

// Parses signature text.  CR LF reads as LF.  Returns false, with `problem`
// filled, for a malformed signature; `out` then holds no blocks.
bool parse_block_signature(const uint8_t* text, size_t size, BlockSignature& out,
                           SignatureProblem& problem);

enum class SignatureReadStatus { ok, file_error, malformed };

struct SignatureReadResult {
    SignatureReadStatus status = SignatureReadStatus::ok;
    FileReadResult file;       // when status is file_error
    SignatureProblem problem;  // when status is malformed
};

SignatureReadResult read_block_signature(const std::filesystem::path& path,
                                         BlockSignature& out);
