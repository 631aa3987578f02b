#include "signature/reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include <zlib.h>

// zlib's stream, inflating one gzip member after another.
struct GzipInflater {
    z_stream stream{};
    bool initialised = false;
    bool member_ended = false;  // the last member read is whole; what follows must be another
    bool padding = false;       // zero bytes after the last member
    uint64_t compressed = 0;    // input bytes inflate has taken, all members together
    // Inflated text, handed to the text reader one buffer at a time.
    uint8_t out[16384];
};

void GzipInflaterRelease::operator()(GzipInflater* inflater) const {
    if (inflater->initialised) inflateEnd(&inflater->stream);
    delete inflater;
}

void add_strong_value(BlockSignature& signature, const BlockDigest* digest) {
    const uint32_t k = signature.strong_count;
    if (k % 64 == 0) {
        signature.comparable_before.push_back(uint32_t(signature.comparable_digests.size()));
        signature.comparable_bits.push_back(0);
    }
    if (digest != nullptr) {
        signature.comparable_digests.push_back(*digest);
        signature.comparable_bits.back() |= uint64_t(1) << (k % 64);
    }
    signature.strong_count = k + 1;
}

void add_block(BlockSignature& signature, uint32_t weak, const BlockDigest* digest) {
    signature.weak_hashes.push_back(weak);
    add_strong_value(signature, digest);
}

namespace {

using Section = SignatureSection;

// White space that a value may start with: space, tab, LF, VT, FF, CR.
inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A value's number: leading white space skipped, an optional sign, then
// decimal digits up to the first other character; no digits at all is 0.
// A number beyond the signed 64-bit range saturates at its limit, so
// "99999999999999999999" is INT64_MAX and never wraps to a small value.
int64_t convert_64(const char* text) {
    while (is_space(*text)) ++text;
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

// The same number saturated at the signed 32-bit limits: the rule for
// BlockSize, LastBlockSize and BlockNum, so that a size past 32 bits keeps
// the low 16 bits of INT32_MAX (65535), not those of the number written.
int32_t convert_32(const char* text) {
    const int64_t value = convert_64(text);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

// Each byte's value as a lowercase hex digit, or kNotHex: one load a
// character and no branch (the digits and letters of a digest come in no
// order a branch predictor could learn, and its misses cost the reader
// more than the rest of a line).  Uppercase spells no digest a window can
// have.
constexpr uint16_t kNotHex = 0x100;
struct HexDigits {
    uint16_t value[256];
    constexpr HexDigits() : value() {
        for (int c = 0; c < 256; ++c)
            value[c] = c >= '0' && c <= '9' ? uint16_t(c - '0') : c >= 'a' && c <= 'f' ? uint16_t(c - 'a' + 10) : kNotHex;
    }
};
constexpr HexDigits kHexDigits{};

// A strong-hash piece is cut after its 32nd character; a shorter one is
// kept whole, its LF included.  Only a text of exactly 32 lowercase hex
// digits can equal a window's digest text.
void store_strong_hash(const char* piece, size_t length, BlockSignature& out) {
    BlockDigest digest{};
    bool comparable = length >= 32;
    if (comparable) {
        uint32_t seen = 0;  // kNotHex once any character is not a digit
        for (int i = 0; i < 16; ++i) {
            const uint32_t high = kHexDigits.value[uint8_t(piece[2 * i])];
            const uint32_t low = kHexDigits.value[uint8_t(piece[2 * i + 1])];
            seen |= high | low;
            digest.bytes[i] = uint8_t(high << 4 | low);
        }
        comparable = (seen & kNotHex) == 0;
    }
    add_strong_value(out, comparable ? &digest : nullptr);
}

// The input bytes still to come, when the input's size is known and the
// text is the input itself; 0 when unknown.
uint64_t text_left(const SignatureParser& parser) {
    if (parser.gzip || parser.expected_size == UINT64_MAX || parser.expected_size < parser.consumed) return 0;
    return parser.expected_size - parser.consumed;
}

// While the text is read, the weak sums are kept packed, as their text can
// always hold them: the 32-bit value as a signed one, zigzagged (0, -1, 1,
// -2, ... to 0, 1, 2, 3, ...), seven bits a byte, low bits first, the top
// bit saying "more".  A value of d digits, 1 <= d <= 9, is below 10^d and
// so the 32-bit value itself, its zigzag below 2 * 10^d, which fits in 7d
// bits: no more bytes than its digits, and never more than 5; a line with
// no digit is 0, one byte.  So a sum never takes more bytes than its line.
// A blank line is one byte, where the array of sums takes 4; the array is
// made, at its exact size, only once the text is read whole and its counts
// are right.
constexpr size_t kMostPacked = 5;

// Room for one more packed weak sum.  The room reserved at the BlockNum
// value is full: the text has shown itself to be a list of blocks, and when
// its size is known the rest of it bounds the sums still to come (every
// block has two lines of at least a byte each, and a sum of d digits packs
// into at most (d + 2) / 2 bytes), so the buffer takes that room at once and
// is not copied again; otherwise it grows by half, which keeps the copies
// linear in the values read.  Either way the room follows the bytes read or about
// to be read, never the count the text claims.
void make_room_for_weak(SignatureParser& parser) {
    std::vector<uint8_t>& packed = parser.packed_weak;
    const uint64_t size = packed.size();
    if (size + kMostPacked <= packed.capacity()) return;
    const uint64_t more = std::max(text_left(parser) / 2, size / 2 + 16);
    packed.reserve(size_t(size + std::max<uint64_t>(more, kMostPacked)));
}

void pack_weak(std::vector<uint8_t>& packed, uint32_t weak) {
    uint32_t zigzag = weak << 1 ^ (0u - (weak >> 31));
    while (zigzag >= 0x80) {
        packed.push_back(uint8_t(zigzag | 0x80));
        zigzag >>= 7;
    }
    packed.push_back(uint8_t(zigzag));
}

// The packed sums into the signature's array, which takes its exact size;
// the packed buffer is given back.
void unpack_weak(SignatureParser& parser) {
    std::vector<uint32_t>& weak = parser.signature.weak_hashes;
    weak.reserve(parser.weak_count);
    const uint8_t* at = parser.packed_weak.data();
    for (uint32_t k = 0; k < parser.weak_count; ++k) {
        uint32_t zigzag = 0;
        for (unsigned shift = 0;; shift += 7) {
            const uint8_t byte = *at++;
            zigzag |= uint32_t(byte & 0x7F) << shift;
            if (byte < 0x80) break;
        }
        weak.push_back(zigzag >> 1 ^ (0u - (zigzag & 1)));
    }
    std::vector<uint8_t>().swap(parser.packed_weak);
}

// The bytes a text editor may put before the first header: UTF-8's byte
// order mark.  Skipped at the very start of the file only.
const uint8_t kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};

// The line as a message can show it: printable ASCII as it is, anything
// else as \xNN, so the message stays one line.
std::string shown_text(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += c;
        } else {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 15];
        }
    }
    return shown;
}

bool fail(SignatureParser& parser, uint64_t line, const std::string& message) {
    parser.problem.line = line;
    parser.problem.message = message;
    parser.signature = BlockSignature{};  // releases the arrays, not only empties them
    std::vector<uint8_t>().swap(parser.packed_weak);
    parser.failed = true;
    return false;
}

// A rule about the count of blocks: a misspelt header (its section then
// unread) is the likely cause, so the first unknown header line is named.
bool fail_count(SignatureParser& parser, uint64_t line, const std::string& message) {
    if (parser.unknown_header_line == 0) return fail(parser, line, message);
    return fail(parser, line, message + " (line " + std::to_string(parser.unknown_header_line) +
                                  " is the unknown header '" + shown_text(parser.unknown_header) + "')");
}

// One piece of the text: `parser.piece` holds `parser.length` characters,
// CR LF already read as LF, ending after an LF, at the end of the input or
// after 69 characters.  A header piece starts with '#' and is compared whole
// with the six header lines, LF included; an unknown one ends the section.
bool handle_piece(SignatureParser& parser) {
    char* const piece = parser.piece;
    const uint64_t line = parser.line;
    if (piece[parser.length - 1] == '\n') ++parser.line;
    piece[parser.length] = '\0';
    // A NUL ends a piece's text: what follows it in the piece is neither
    // compared, converted nor stored.
    const size_t length = std::strlen(piece);
    parser.length = 0;
    BlockSignature& out = parser.signature;

    if (piece[0] == '#') {
        parser.section = Section::none;
        parser.any_header_line = true;
        for (const SignatureHeader& header : kSignatureHeaders) {
            if (std::strcmp(piece, header.text) == 0) {
                parser.section = header.section;
                out.any_header = true;
                break;
            }
        }
        if (parser.section == Section::none && parser.unknown_header_line == 0) {
            parser.unknown_header.assign(piece, length > 0 && piece[length - 1] == '\n' ? length - 1 : length);
            parser.unknown_header_line = line;
        }
        return true;
    }

    switch (parser.section) {
    case Section::none:  // before any header, or after an unknown one: ignored
        break;
    // The sizes keep the low 16 bits of the saturated number: -1 is 65535.
    case Section::block_size:
        out.block_size = uint16_t(uint32_t(convert_32(piece)));
        break;
    case Section::last_block_size:
        out.last_block_size = uint16_t(uint32_t(convert_32(piece)));
        break;
    case Section::file_size:
        out.file_size = convert_64(piece);
        break;
    case Section::block_num: {
        if (parser.have_block_num) return fail(parser, line, "a second BlockNum value");
        const int32_t count = convert_32(piece);
        if (count < 0) return fail(parser, line, "BlockNum is negative");
        parser.have_block_num = true;
        out.block_num = count;
        // A block takes two value lines of at least one byte each, so the
        // rest of the input bounds how many can follow; a count that the
        // file merely claims never sizes an allocation, and past the first
        // million blocks the weak sums grow as values arrive.  A gzip
        // stream's text may be a thousand times its size, so its rest is no
        // bound; yet each block's digest is 16 bytes that deflate cannot
        // shrink, so half the compressed rest still holds every block of an
        // honest signature of distinct blocks, and never reserves more than
        // a text of the stream's size could.  Only a signature of repeated
        // blocks compresses further: its arrays then grow as values arrive.
        // The digests are not reserved: a text of blank lines has none, and
        // 16 bytes for each block it claims would be 8 for each byte.
        const uint64_t read_so_far = parser.gzip ? parser.gzip->compressed : parser.consumed;
        const uint64_t rest = parser.expected_size == UINT64_MAX || parser.expected_size < read_so_far
                                  ? 0
                                  : parser.expected_size - read_so_far;
        const uint64_t cap = std::min(uint64_t(count), uint64_t(1) << 20);
        const size_t blocks = size_t(std::min(cap, rest / 2));
        // A packed sum takes no more bytes than its line, and at most 5.
        parser.packed_weak.reserve(size_t(std::min(kMostPacked * cap, rest / 2)));
        out.comparable_bits.reserve((blocks + 63) / 64);
        out.comparable_before.reserve((blocks + 63) / 64);
        break;
    }
    case Section::weak_hash:
        if (!parser.have_block_num) return fail_count(parser, line, "a WeakHash value before the BlockNum value");
        if (parser.weak_count == uint32_t(out.block_num))
            return fail_count(parser, line, "more WeakHash values than BlockNum");
        make_room_for_weak(parser);
        // The low 32 bits of the 64-bit number: 4294967297 is 1, -1 is 0xffffffff.
        pack_weak(parser.packed_weak, uint32_t(uint64_t(convert_64(piece))));
        ++parser.weak_count;
        break;
    case Section::strong_hash:
        if (!parser.have_block_num) return fail_count(parser, line, "a StrongHash value before the BlockNum value");
        if (out.strong_count == uint32_t(out.block_num))
            return fail_count(parser, line, "more StrongHash values than BlockNum");
        store_strong_hash(piece, length, out);
        break;
    }
    return true;
}

// Adds one character, CR LF already folded, to the piece being gathered.
inline bool put(SignatureParser& parser, char c) {
    parser.piece[parser.length++] = c;
    if (c == '\n' || parser.length == kLineBufferSize - 1) return handle_piece(parser);
    return true;
}

// Adds one byte of the input.  A CR is held back until the next byte shows
// whether it begins a CR LF, which reads as the LF alone; held back, it
// takes no room in the piece, so the CR of a CR LF never counts towards
// the 69 characters.
inline bool take(SignatureParser& parser, uint8_t c) {
    if (parser.pending_cr) {
        parser.pending_cr = false;
        if (c != '\n' && !put(parser, '\r')) return false;
    }
    if (c == '\r') {
        parser.pending_cr = true;
        return true;
    }
    return put(parser, char(c));
}

// The first bytes were the start of a byte order mark and no more: they are
// ordinary text after all.
bool replay_partial_mark(SignatureParser& parser) {
    parser.bom_settled = true;
    for (uint8_t i = 0; i < parser.bom_matched; ++i)
        if (!take(parser, kByteOrderMark[i])) return false;
    return true;
}

bool feed_text(SignatureParser& parser, const uint8_t* bytes, size_t count) {
    const uint8_t* at = bytes;
    const uint8_t* const end = bytes + count;
    for (; !parser.bom_settled && at != end; ++at) {
        ++parser.consumed;
        if (*at == kByteOrderMark[parser.bom_matched]) {
            if (++parser.bom_matched == sizeof kByteOrderMark) parser.bom_settled = true;
        } else if (!replay_partial_mark(parser) || !take(parser, *at)) {
            return false;
        }
    }
    while (at != end) {
        // Plain bytes go into the piece in one copy, up to the first CR or LF
        // or until the piece is full; the byte there takes the slow way.
        if (!parser.pending_cr) {
            const size_t room = kLineBufferSize - 1 - parser.length;
            const size_t span = size_t(end - at) < room ? size_t(end - at) : room;
            const void* lf = std::memchr(at, '\n', span);
            const size_t before_lf = lf ? size_t(static_cast<const uint8_t*>(lf) - at) : span;
            const void* cr = std::memchr(at, '\r', before_lf);
            const size_t plain = cr ? size_t(static_cast<const uint8_t*>(cr) - at) : before_lf;
            std::memcpy(parser.piece + parser.length, at, plain);
            parser.length += plain;
            parser.consumed += plain;
            at += plain;
            if (parser.length == kLineBufferSize - 1 && !handle_piece(parser)) return false;
            if (at == end) break;
        }
        ++parser.consumed;
        if (!take(parser, *at++)) return false;
    }
    return true;
}

bool finish_text(SignatureParser& parser) {
    if (!parser.bom_settled && !replay_partial_mark(parser)) return false;
    if (parser.pending_cr) {
        parser.pending_cr = false;
        if (!put(parser, '\r')) return false;
    }
    if (parser.length > 0) {
        // A strong hash ends the writer's text: a last one of fewer than 32
        // characters with no LF after it is a download cut inside it, and
        // would read as a block no bytes can match.
        const void* nul = std::memchr(parser.piece, '\0', parser.length);
        const size_t text = nul ? size_t(static_cast<const char*>(nul) - parser.piece) : parser.length;
        const bool cut_digest = parser.section == Section::strong_hash && parser.piece[0] != '#' &&
                                parser.piece[parser.length - 1] != '\n' && text < 32;
        const uint64_t line = parser.line;
        if (!handle_piece(parser)) return false;
        if (cut_digest) return fail(parser, line, "the input ends inside a StrongHash value");
    }

    // The text cut anywhere between its first header and the BlockNum value
    // would otherwise read as no blocks at all, "nothing to fetch".  Only a
    // text without a single header line reads as the empty signature.
    if (parser.any_header_line && !parser.have_block_num)
        return fail_count(parser, parser.line, "a header line but no BlockNum value");
    const BlockSignature& out = parser.signature;
    if (parser.weak_count < uint32_t(out.block_num))
        return fail_count(parser, parser.line, "fewer WeakHash values than BlockNum");
    if (out.strong_count < uint32_t(out.block_num))
        return fail_count(parser, parser.line, "fewer StrongHash values than BlockNum");
    unpack_weak(parser);
    return true;
}

// The bytes that open every gzip member.
const uint8_t kGzipMagic[2] = {0x1F, 0x8B};

// Deflate expands at most 1032 to 1: 512 compressed bytes are at most about
// half a megabyte of text.
constexpr size_t kGzipSlice = 512;

bool fail_gzip(SignatureParser& parser, const std::string& message) {
    fail(parser, parser.line, message);
    parser.gzip.reset();
    return false;
}

// Hands `count` bytes of a gzip stream to zlib and its text to the reader.
bool feed_gzip(SignatureParser& parser, const uint8_t* at, size_t count) {
    while (count > 0) {
        GzipInflater& inflater = *parser.gzip;
        if (inflater.member_ended) {
            // Zero bytes to the end are the padding some writers add; anything
            // else must open another member, whose header inflate then checks.
            if (inflater.padding || *at == 0) {
                inflater.padding = true;
                for (size_t i = 0; i < count; ++i)
                    if (at[i] != 0) return fail_gzip(parser, "data after the end of the gzip stream");
                return true;
            }
            if (*at != kGzipMagic[0]) return fail_gzip(parser, "data after the end of the gzip stream");
            inflateReset(&inflater.stream);
            inflater.member_ended = false;
        }
        z_stream& stream = inflater.stream;
        // avail_in is 32 bits wide.
        const uInt slice = uInt(std::min<size_t>(count, size_t(1) << 30));
        stream.next_in = const_cast<Bytef*>(at);
        stream.avail_in = slice;
        int status = Z_OK;
        // inflate stops when its input is used up, its output buffer is full
        // or the member ends: after a full buffer there may be more to come.
        do {
            stream.next_out = inflater.out;
            stream.avail_out = sizeof inflater.out;
            const uInt before = stream.avail_in;
            status = inflate(&stream, Z_NO_FLUSH);
            inflater.compressed += before - stream.avail_in;
            if (status == Z_MEM_ERROR) throw std::bad_alloc();
            // The text inflated before any damage is read first, so that the
            // text read, and the line a problem names, is the same however
            // the stream arrives.
            const size_t produced = sizeof inflater.out - stream.avail_out;
            if (produced != 0 && !feed_text(parser, inflater.out, produced)) {
                parser.gzip.reset();
                return false;
            }
            // Z_BUF_ERROR: no progress was possible, the input is used up.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                return fail_gzip(parser, std::string("the gzip stream is damaged (") +
                                             (stream.msg != nullptr ? stream.msg : "unreadable") + ")");
        } while (status == Z_OK && (stream.avail_in != 0 || stream.avail_out == 0));
        const size_t taken = slice - stream.avail_in;
        // inflate takes all it is given unless the member ends: never loop
        // on input it would not take.
        if (taken == 0 && status != Z_STREAM_END) return fail_gzip(parser, "the gzip stream is damaged");
        at += taken;
        count -= taken;
        if (status == Z_STREAM_END) inflater.member_ended = true;
    }
    return true;
}

bool start_gzip(SignatureParser& parser) {
    parser.gzip.reset(new GzipInflater);
    z_stream& stream = parser.gzip->stream;
    // zlib's memory through the program's own allocator, which may run out
    // as anything else may: inflate then says Z_MEM_ERROR, never throws.
    stream.zalloc = [](voidpf, uInt items, uInt size) -> voidpf {
        return ::operator new(size_t(items) * size, std::nothrow);
    };
    stream.zfree = [](voidpf, voidpf address) { ::operator delete(address); };
    // 16 + 15: a gzip wrapper (no other), the largest window.
    const int status = inflateInit2(&stream, 16 + MAX_WBITS);
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status != Z_OK) return fail_gzip(parser, "zlib cannot inflate here");
    parser.gzip->initialised = true;
    return feed_gzip(parser, kGzipMagic, sizeof kGzipMagic);
}

}  // namespace

bool signature_parser_feed(SignatureParser& parser, const uint8_t* bytes, size_t count) {
    if (parser.failed) return false;
    // The first two bytes say the form; a lone first 1F waits for the second.
    while (!parser.form_known && count > 0) {
        if (!parser.gzip_magic_started) {
            if (*bytes != kGzipMagic[0]) {
                parser.form_known = true;
                break;
            }
            parser.gzip_magic_started = true;
            ++bytes, --count;
            continue;
        }
        parser.form_known = true;
        if (*bytes == kGzipMagic[1]) {
            ++bytes, --count;
            if (!start_gzip(parser)) return false;
        } else if (!feed_text(parser, kGzipMagic, 1)) {  // the 1F was text after all
            return false;
        }
    }
    if (count == 0) return true;
    return parser.gzip ? feed_gzip(parser, bytes, count) : feed_text(parser, bytes, count);
}

bool signature_parser_finish(SignatureParser& parser) {
    if (parser.failed) return false;
    // A lone 1F is what is left of a gzip stream cut after its first byte.
    if (!parser.form_known && parser.gzip_magic_started) return fail(parser, 1, "the gzip stream is cut short");
    parser.form_known = true;
    if (parser.gzip) {
        const bool whole = parser.gzip->member_ended;
        parser.gzip.reset();
        if (!whole) return fail(parser, parser.line, "the gzip stream is cut short");
    }
    return finish_text(parser);
}

bool parse_block_signature(const uint8_t* text, size_t size, BlockSignature& out,
                           SignatureProblem& problem) {
    SignatureParser parser;
    parser.expected_size = size;
    if (!signature_parser_feed(parser, text, size) || !signature_parser_finish(parser)) {
        problem = parser.problem;
        out = BlockSignature{};
        return false;
    }
    out = std::move(parser.signature);
    return true;
}

namespace {

SignatureReadResult read_into(InputFile& file, SignatureParser& parser, BlockSignature& out,
                              const RunControl* control) {
    SignatureReadResult result;
    if (file.regular && file.size > 0) parser.expected_size = file.size;
    std::vector<uint8_t> chunk(static_cast<size_t>(kInputChunk));
    for (;;) {
        uint64_t got = 0;
        result.file = read_input(file, chunk.data(), chunk.size(), got, control);
        if (result.file.status != FileReadStatus::ok) {
            result.status = SignatureReadStatus::file_error;
            return result;
        }
        // A gzip stream may inflate to a thousand times its size: it is
        // handed on in slices of kGzipSlice bytes, each a few milliseconds of
        // text at most, with the control asked between them.
        bool fed = true;
        for (size_t at = 0; fed && at < size_t(got);) {
            const size_t rest = size_t(got) - at;
            const size_t step = parser.form_known && !parser.gzip ? rest : std::min(rest, kGzipSlice);
            fed = signature_parser_feed(parser, chunk.data() + at, step);
            at += step;
            if (fed && at < size_t(got) && parser.gzip && !run_keeps_going(control)) {
                result.file = {FileReadStatus::interrupted, 0};
                result.status = SignatureReadStatus::file_error;
                return result;
            }
        }
        // A text that has broken the format needs no more reading.
        if (!fed || got < chunk.size()) break;
        if (!run_keeps_going(control)) {
            result.file = {FileReadStatus::interrupted, 0};
            result.status = SignatureReadStatus::file_error;
            return result;
        }
    }
    if (!signature_parser_finish(parser)) {
        result.problem = parser.problem;
        result.status = SignatureReadStatus::malformed;
        return result;
    }
    out = std::move(parser.signature);
    return result;
}

}  // namespace

SignatureReadResult read_block_signature(InputFile& file, BlockSignature& out, const RunControl* control) {
    out = BlockSignature{};
    SignatureParser parser;
    try {
        return read_into(file, parser, out, control);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {  // a container asked past max_size()
    }
    // Nothing here allocates: the message is made by the caller, once the
    // arrays below are given back.
    SignatureReadResult result;
    result.status = SignatureReadStatus::file_error;
    result.file = {FileReadStatus::out_of_memory, 0};
    result.blocks_read = std::max(parser.weak_count, parser.signature.strong_count);
    parser.signature = BlockSignature{};
    std::vector<uint8_t>().swap(parser.packed_weak);
    parser.gzip.reset();
    return result;
}

SignatureReadResult read_block_signature(const std::filesystem::path& path, BlockSignature& out,
                                         const RunControl* control) {
    out = BlockSignature{};
    SignatureReadResult result;
    InputFile file;
    result.file = open_input(path, file, control);
    if (result.file.status != FileReadStatus::ok) {
        result.status = SignatureReadStatus::file_error;
        return result;
    }
    return read_block_signature(file, out, control);
}
