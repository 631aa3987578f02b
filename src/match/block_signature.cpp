#include "match/block_signature.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

enum class Section { none, block_size, last_block_size, block_num, file_size, weak_hash, strong_hash };

// Compared whole, LF included, in this order; the first equal one wins.
struct Header {
    const char* text;
    Section section;
};
const Header kHeaders[] = {
    {"# BlockSize\n", Section::block_size},
    {"# LastBlockSize\n", Section::last_block_size},
    {"# BlockNum\n", Section::block_num},
    {"# FileSize\n", Section::file_size},
    {"# WeakHash\n", Section::weak_hash},
    {"# StrongHash\n", Section::strong_hash},
};

inline bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal conversion as atoll: leading white space, an optional sign, digits
// up to the first other character, 0 without digits.  Out of range it
// saturates at the 64-bit limits, as strtoll does.
int64_t convert_long_long(const char* text) {
    while (is_c_space(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Accumulate the magnitude as unsigned so the most negative value fits.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t magnitude = 0;
    bool saturated = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const unsigned digit = unsigned(*text - '0');
        if (saturated || magnitude > (limit - digit) / 10) {
            saturated = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (saturated) magnitude = limit;
    return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

// Decimal conversion as atoi.  Saturates at the 32-bit limits, as the C
// library does where long is 32 bits wide (Windows x64).
int32_t convert_int(const char* text) {
    const int64_t value = convert_long_long(text);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // uppercase spells no digest a window can have
}

// A strong-hash piece is cut after its 32nd character; a shorter one is
// kept whole, its LF included.  Only a text of exactly 32 lowercase hex
// digits can equal a window's digest text.
void store_strong_hash(const char* piece, size_t length, BlockSignature& out) {
    BlockDigest digest{};
    bool comparable = length >= 32;
    for (int i = 0; comparable && i < 16; ++i) {
        const int high = hex_value(piece[2 * i]);
        const int low = hex_value(piece[2 * i + 1]);
        if (high < 0 || low < 0) comparable = false;
        else digest.bytes[i] = uint8_t(high << 4 | low);
    }
    out.strong_digests.push_back(comparable ? digest : BlockDigest{});
    out.strong_comparable.push_back(comparable ? 1 : 0);
}

// Hands out the file as the pieces a 70-byte fgets buffer would take from a
// text-mode stream: CR LF becomes LF first, then each piece ends after an
// LF, at the end of the input or after 69 characters.
struct PieceReader {
    const uint8_t* at;
    const uint8_t* end;
    uint64_t line = 1;  // line on which the next piece starts

    // Fills `piece` with a NUL-terminated piece; false at end of input.
    bool next(char (&piece)[LINE_BUFFER_SIZE], size_t& length) {
        if (at == end) return false;
        length = 0;
        while (at != end && length < LINE_BUFFER_SIZE - 1) {
            uint8_t c = *at++;
            if (c == '\r' && at != end && *at == '\n') c = *at++;
            piece[length++] = char(c);
            if (c == '\n') {
                ++line;
                break;
            }
        }
        piece[length] = '\0';
        // The piece is a C string: an embedded NUL ends what is compared.
        length = std::strlen(piece);
        return true;
    }
};

}  // namespace

bool parse_block_signature(const uint8_t* text, size_t size, BlockSignature& out,
                           SignatureProblem& problem) {
    out = BlockSignature{};
    Section section = Section::none;
    bool have_block_num = false;
    PieceReader reader{text, text + size};
    char piece[LINE_BUFFER_SIZE];
    size_t length = 0;

    auto fail = [&](uint64_t line, const char* message) {
        problem.line = line;
        problem.message = message;
        out = BlockSignature{};
        return false;
    };

    for (;;) {
        const uint64_t line = reader.line;
        if (!reader.next(piece, length)) break;

        if (piece[0] == '#') {
            section = Section::none;
            for (const Header& header : kHeaders) {
                if (std::strcmp(piece, header.text) == 0) {
                    section = header.section;
                    out.any_header = true;
                    break;
                }
            }
            continue;
        }

        switch (section) {
        case Section::none:
            break;
        case Section::block_size:
            out.block_size = uint16_t(uint32_t(convert_int(piece)));
            break;
        case Section::last_block_size:
            out.last_block_size = uint16_t(uint32_t(convert_int(piece)));
            break;
        case Section::file_size:
            out.file_size = convert_long_long(piece);
            break;
        case Section::block_num: {
            if (have_block_num) return fail(line, "a second BlockNum value");
            const int32_t count = convert_int(piece);
            if (count < 0) return fail(line, "BlockNum is negative");
            have_block_num = true;
            out.block_num = count;
            // A block takes two value lines of at least one byte each, so the
            // rest of the input bounds how many can follow; a count that the
            // file merely claims never sizes an allocation, and past the first
            // million blocks the arrays grow as values arrive.
            const size_t remaining = size_t(reader.end - reader.at) / 2;
            const size_t expected = std::min({size_t(count), remaining, size_t(1) << 20});
            out.weak_hashes.reserve(expected);
            out.strong_digests.reserve(expected);
            out.strong_comparable.reserve(expected);
            break;
        }
        case Section::weak_hash:
            if (!have_block_num) return fail(line, "a WeakHash value before the BlockNum value");
            if (out.weak_hashes.size() == size_t(out.block_num))
                return fail(line, "more WeakHash values than BlockNum");
            out.weak_hashes.push_back(uint32_t(uint64_t(convert_long_long(piece))));
            break;
        case Section::strong_hash:
            if (!have_block_num) return fail(line, "a StrongHash value before the BlockNum value");
            if (out.strong_digests.size() == size_t(out.block_num))
                return fail(line, "more StrongHash values than BlockNum");
            store_strong_hash(piece, length, out);
            break;
        }
    }

    if (out.weak_hashes.size() < size_t(out.block_num))
        return fail(reader.line, "fewer WeakHash values than BlockNum");
    if (out.strong_digests.size() < size_t(out.block_num))
        return fail(reader.line, "fewer StrongHash values than BlockNum");
    return true;
}

SignatureReadResult read_block_signature(const std::filesystem::path& path,
                                         BlockSignature& out) {
    SignatureReadResult result;
    FileBuffer file;
    result.file = read_whole_file(path, file);
    if (result.file.status != FileReadStatus::ok) {
        result.status = SignatureReadStatus::file_error;
        return result;
    }
    if (!parse_block_signature(file.bytes.get(), size_t(file.size), out, result.problem))
        result.status = SignatureReadStatus::malformed;
    return result;
}
