// A block signature: the described file as a row of blocks, each with its
// weak sum and its MD4 digest, and the reader of its text format.  The
// grammar the reader accepts, rule by rule, is written down in FORMAT.md;
// the reader's own comments say where each rule is applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "checksum/md4.h"
#include "fileio/read_file.h"
#include "signature/headers.h"

// The reader keeps only what the scan compares: the scan asks whether the
// 32-digit lowercase hex text of a window's digest equals the stored text,
// which can hold only when the stored text is itself exactly 32 lowercase
// hex digits.  Such a text is kept as the 16 bytes it spells; any other
// text (an uppercase digit, a short line, a bare LF) can never be equal and
// is kept as one bit saying so.  A line of text may be a single byte, so a
// block costs at least two bytes of text; it takes 4 bytes of weak sum and
// about 1.5 bits when its digest is not comparable, and 20 bytes when it is
// (its digest alone took 32 bytes of text).  While the text is read the
// weak sums are packed into no more bytes than their text (SignatureParser),
// so that at no moment do the arrays take 4 bytes for each byte read, nor
// for each byte of a text that claims blocks it never lists.
struct BlockSignature {
    uint16_t block_size = 0;       // low 16 bits of the BlockSize value
    uint16_t last_block_size = 0;  // low 16 bits of the LastBlockSize value
    int32_t block_num = 0;
    int64_t file_size = 0;
    std::vector<uint32_t> weak_hashes;  // block_num entries
    // The strong values, block_num of them when whole (strong_count so far):
    // bit k % 64 of word k / 64 says whether block k's digest is comparable,
    // and comparable_digests holds the digests of those blocks only, in
    // block order.  comparable_before[w] counts the comparable blocks in the
    // words before word w, so a digest's place is that count plus the bits
    // below it in its own word.  Read them through digest_comparable and
    // block_digest; add_strong_value appends one.
    uint32_t strong_count = 0;
    std::vector<uint64_t> comparable_bits;
    std::vector<uint32_t> comparable_before;
    std::vector<BlockDigest> comparable_digests;
    // Whether any of the six header lines appeared: a file without one is
    // most likely not a block signature at all, though it reads as an empty one.
    bool any_header = false;
};

inline unsigned bits_set(uint64_t word) {
// The builtin is one instruction only where the target has POPCNT; the
// x86-64 baseline the core is built for has not, and there GCC calls
// libgcc's table-driven count (2.4% of a no-match scan), slower than this.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__POPCNT__)
    return unsigned(__builtin_popcountll(word));
#else
    word = word - ((word >> 1) & 0x5555555555555555u);
    word = (word & 0x3333333333333333u) + ((word >> 2) & 0x3333333333333333u);
    word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return unsigned((word * 0x0101010101010101u) >> 56);
#endif
}

// Whether block k (below strong_count) has a digest any window can equal.
inline bool digest_comparable(const BlockSignature& signature, size_t k) {
    return (signature.comparable_bits[k >> 6] >> (k & 63)) & 1;
}

// The digest of block k, which must be comparable.
inline size_t digest_place(const BlockSignature& signature, size_t k) {
    const uint64_t below = (uint64_t(1) << (k & 63)) - 1;
    return signature.comparable_before[k >> 6] + bits_set(signature.comparable_bits[k >> 6] & below);
}
inline const BlockDigest& block_digest(const BlockSignature& signature, size_t k) {
    return signature.comparable_digests[digest_place(signature, k)];
}
inline BlockDigest& block_digest(BlockSignature& signature, size_t k) {
    return signature.comparable_digests[digest_place(signature, k)];
}

// Appends the strong value of block strong_count: its digest, or nullptr
// for a text that can never be equal to a window's.
void add_strong_value(BlockSignature& signature, const BlockDigest* digest);

// Appends a block whole: its weak sum and its strong value, as above.
void add_block(BlockSignature& signature, uint32_t weak, const BlockDigest* digest);

// A signature whose text breaks the format: its line (1-based) and the rule.
struct SignatureProblem {
    uint64_t line = 0;
    std::string message;
};

// The text is cut into pieces of at most kLineBufferSize - 1 = 69
// characters: a piece ends after an LF, at the end of the input, or when it
// holds 69 characters, and every piece is handled as a line of its own.
// Stored files rely on this: a line of 80 characters is two values.
constexpr size_t kLineBufferSize = 70;

// A signature may also come gzip-compressed, as it travels: an input whose
// first two bytes are gzip's magic (1F 8B) is inflated as it arrives and
// the text it holds is read by the same rules.  Members follow one another
// as gzip(1) reads them; zero bytes after the last member are padding; a
// damaged, cut short or trailed stream is malformed.  The inflater's state
// is zlib's (its window of 32 KiB) and one output buffer, whatever the
// stream holds.
struct GzipInflater;
struct GzipInflaterRelease {
    void operator()(GzipInflater* inflater) const;
};

// The reader as a record that is handed the file's bytes as they arrive, in
// chunks of any size, so that the text is never held whole: memory is the
// block arrays, the packed weak sums and this record.  Whatever the chunk boundaries, the result
// is the one the whole text gives at once: a CR whose LF starts the next
// chunk still reads as one LF, a piece may span any number of chunks, and
// in a gzip stream a chunk may end anywhere, inside its header and trailer too.
//
// Feed it with signature_parser_feed, then call signature_parser_finish once
// at the end of the input.  Both return false once the text has broken the
// format; `problem` then says where and `signature` holds no blocks, and
// nothing more needs to be read.  Memory running out throws std::bad_alloc.
struct SignatureParser {
    BlockSignature signature;  // what the text has given so far
    SignatureProblem problem;  // when failed
    bool failed = false;

    // The input's likely size, when known (a regular file's size at opening):
    // it caps the room reserved for the blocks a BlockNum value claims, since
    // a block takes at least two bytes of text.  Unknown: nothing is reserved
    // and the arrays grow as values arrive.  For a gzip stream it is the
    // compressed size, and the cap is taken from the compressed bytes left.
    uint64_t expected_size = UINT64_MAX;

    // Which form the input has: known from its first two bytes.
    bool form_known = false;
    bool gzip_magic_started = false;  // the first byte was 1F, the second not yet seen
    std::unique_ptr<GzipInflater, GzipInflaterRelease> gzip;  // set for a gzip stream

    // The state of the text carried from one chunk to the next.
    uint64_t consumed = 0;     // text bytes fed so far
    uint64_t line = 1;         // the line on which the piece being gathered starts
    SignatureSection section = SignatureSection::none;
    bool have_block_num = false;
    // The weak sums read so far, packed as their text can hold them (see
    // reader.cpp); signature.weak_hashes is made from them at the end.
    std::vector<uint8_t> packed_weak;
    uint32_t weak_count = 0;
    bool any_header_line = false;  // a piece starting with '#', known or not
    // The first header line that is none of the six, as it stood (LF
    // dropped), and its line: a count that fails names it, since a
    // misspelt header is the likely cause.
    std::string unknown_header;
    uint64_t unknown_header_line = 0;
    uint8_t bom_matched = 0;   // bytes of a leading EF BB BF seen so far
    bool bom_settled = false;  // the first bytes are known to be, or not to be, one
    bool pending_cr = false;   // a CR whose next byte has not arrived yet
    size_t length = 0;         // characters gathered in `piece`
    char piece[kLineBufferSize];
};

bool signature_parser_feed(SignatureParser& parser, const uint8_t* bytes, size_t count);
bool signature_parser_finish(SignatureParser& parser);

// Parses a signature held in memory, text or gzip, through the same record.  Returns false, with `problem` filled, for a malformed signature;
// `out` then holds no blocks.
bool parse_block_signature(const uint8_t* text, size_t size, BlockSignature& out,
                           SignatureProblem& problem);

enum class SignatureReadStatus { ok, file_error, malformed };

struct SignatureReadResult {
    SignatureReadStatus status = SignatureReadStatus::ok;
    // When status is file_error: `interrupted` when the control said stop,
    // `out_of_memory` when the blocks read took all the memory there was.
    FileReadResult file;
    SignatureProblem problem;  // when status is malformed
    // When memory ran out: the blocks of which a value had been read, the
    // larger of the weak sums and the strong values read.
    uint64_t blocks_read = 0;
};

// Reads an open signature file chunk by chunk until a read returns nothing
// (its size at opening is only a hint), asking `control` after every chunk.
// A malformed text or a damaged gzip stream stops the reading where it
// breaks.  On any failure `out` holds no blocks.  Memory running out, in
// the block arrays or in the inflater, ends the reading with file_error
// and out_of_memory, everything read released; it never throws.
SignatureReadResult read_block_signature(InputFile& file, BlockSignature& out,
                                         const RunControl* control = nullptr);

// The same for a file named by its path, opened through open_input.
SignatureReadResult read_block_signature(const std::filesystem::path& path, BlockSignature& out,
                                         const RunControl* control = nullptr);
