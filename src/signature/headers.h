// The six header lines of a block signature, in the one order both sides
// use: the writer puts the sections in this order, and the reader compares
// a header piece with these texts in this order, the first equal one
// winning.  A header is its whole line, LF included (FORMAT.md).
#pragma once

#include <cstdint>

enum class SignatureSection : uint8_t {
    none, block_size, last_block_size, block_num, file_size, weak_hash, strong_hash
};

struct SignatureHeader {
    const char* text;  // the line as it stands in the file, LF included
    SignatureSection section;
};

inline constexpr SignatureHeader kSignatureHeaders[] = {
    {"# BlockSize\n", SignatureSection::block_size},
    {"# LastBlockSize\n", SignatureSection::last_block_size},
    {"# BlockNum\n", SignatureSection::block_num},
    {"# FileSize\n", SignatureSection::file_size},
    {"# WeakHash\n", SignatureSection::weak_hash},
    {"# StrongHash\n", SignatureSection::strong_hash},
};
