// A gzip-compressed signature reads as its text does, however it is cut into
// chunks; a damaged or cut short stream is an error, never fewer blocks; a
// stream that inflates far beyond its size sizes no memory by what it claims.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "signature/reader.h"
#include "signature/writer.h"
#include "temp_files.h"
#include "whole_file.h"

namespace {

const std::string kHashA = "0123456789abcdef0123456789abcdef";
const std::string kHashB = "fedcba9876543210fedcba9876543210";

struct GzipOptions {
    int level = 6;
    const char* name = nullptr;
    const char* comment = nullptr;
    std::string extra;
    bool header_crc = false;
};

GzipOptions best() {
    GzipOptions options;
    options.level = 9;
    return options;
}

// One gzip member holding `text`, written by zlib.
std::string gzip(const std::string& text, const GzipOptions& options = {}) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, options.level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header header{};
    std::vector<Bytef> extra(options.extra.begin(), options.extra.end());
    if (!extra.empty()) {
        header.extra = extra.data();
        header.extra_len = uInt(extra.size());
    }
    header.name = reinterpret_cast<Bytef*>(const_cast<char*>(options.name));
    header.comment = reinterpret_cast<Bytef*>(const_cast<char*>(options.comment));
    header.hcrc = options.header_crc ? 1 : 0;
    deflateSetHeader(&stream, &header);
    std::string out(deflateBound(&stream, uLong(text.size())) + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

// The whole of a gzip stream's text, inflated by zlib alone.
std::string gunzip(const std::string& packed) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    std::string text;
    char buffer[4096];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = uInt(packed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        text.append(buffer, sizeof buffer - stream.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    inflateEnd(&stream);
    return text;
}

struct Parsed {
    bool ok = false;
    BlockSignature signature;
    SignatureProblem problem;
    uint64_t reserved = 0;  // the packed weak sums' capacity before finishing
};

// `bytes` fed in the chunks that `cuts` (increasing offsets) make, then finished.
Parsed parse_cut(const std::string& bytes, const std::vector<size_t>& cuts) {
    SignatureParser parser;
    parser.expected_size = bytes.size();
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    bool ok = true;
    size_t from = 0;
    for (size_t i = 0; ok && i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        ok = signature_parser_feed(parser, data + from, to - from);
        from = to;
    }
    Parsed parsed;
    parsed.reserved = parser.packed_weak.capacity();
    parsed.ok = ok && signature_parser_finish(parser);
    parsed.signature = std::move(parser.signature);
    parsed.problem = parser.problem;
    return parsed;
}

Parsed parse_whole(const std::string& bytes) { return parse_cut(bytes, {}); }

Parsed parse_in_chunks(const std::string& bytes, size_t chunk) {
    std::vector<size_t> cuts;
    for (size_t at = chunk; at < bytes.size(); at += chunk) cuts.push_back(at);
    return parse_cut(bytes, cuts);
}

void expect_same(const Parsed& got, const Parsed& expected) {
    ASSERT_EQ(got.ok, expected.ok) << got.problem.message << " / " << expected.problem.message;
    if (!expected.ok) {
        EXPECT_EQ(got.problem.message, expected.problem.message);
        EXPECT_EQ(got.problem.line, expected.problem.line);
        EXPECT_EQ(got.signature.weak_hashes.capacity(), 0u);
        return;
    }
    const BlockSignature& a = got.signature;
    const BlockSignature& b = expected.signature;
    EXPECT_EQ(a.block_size, b.block_size);
    EXPECT_EQ(a.last_block_size, b.last_block_size);
    EXPECT_EQ(a.block_num, b.block_num);
    EXPECT_EQ(a.file_size, b.file_size);
    EXPECT_EQ(a.any_header, b.any_header);
    EXPECT_EQ(a.weak_hashes, b.weak_hashes);
    EXPECT_EQ(a.strong_count, b.strong_count);
    EXPECT_EQ(a.comparable_bits, b.comparable_bits);
    EXPECT_EQ(a.comparable_before, b.comparable_before);
    ASSERT_EQ(a.comparable_digests.size(), b.comparable_digests.size());
    for (size_t i = 0; i < a.comparable_digests.size(); ++i)
        EXPECT_EQ(std::memcmp(a.comparable_digests[i].bytes, b.comparable_digests[i].bytes, 16), 0) << "digest " << i;
}

const std::string kWellFormed = "# BlockSize\n4\n# LastBlockSize\n2\n# BlockNum\n2\n# FileSize\n6\n"
                                "# WeakHash\n11\n22\n# StrongHash\n" + kHashA + "\n" + kHashB + "\n";

// Texts that read well and texts that break a rule, mid-text or at its end.
const std::string kTexts[] = {
    kWellFormed,
    "\xEF\xBB\xBF# BlockSize\r\n4\r\n# BlockNum\r\n1\r\n# WeakHash\r\n7\r\n# StrongHash\r\n" + kHashA,
    "# BlockNum\n1\n# BlockNum\n1\n",     // a second BlockNum value
    "# BlockNum\n3\n# WeakHash\n1\n2\n",  // fewer WeakHash values, found at the end
    "",
    "\x1f\n# BlockSize\n5\n# BlockNum\n0\n",  // text whose first byte is gzip's first
};

// The gzip forms of one text: what gzip(1) and zlib may write.
std::vector<std::pair<const char*, std::string>> gzip_forms(const std::string& text) {
    GzipOptions fields;
    fields.name = "signature.txt";
    fields.comment = "written for the test";
    fields.extra = std::string("AB\x03\x00xyz", 7);
    fields.header_crc = true;
    GzipOptions stored;
    stored.level = 0;
    const size_t half = text.size() / 2;
    return {
        {"plain", gzip(text)},
        {"stored", gzip(text, stored)},
        {"name, comment, extra field and header CRC", gzip(text, fields)},
        {"three members, the first empty", gzip("") + gzip(text.substr(0, half)) + gzip(text.substr(half))},
        {"zero padding after the member", gzip(text) + std::string(5, '\0')},
    };
}

TEST(GzipSignature, ReadsAsItsTextAtEveryChunkSplit) {
    for (const std::string& text : kTexts) {
        SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(text));
        const Parsed expected = parse_whole(text);
        // The text itself, cut anywhere: a first 1F not followed by 8B is text.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "text cut at " << cut);
            expect_same(parse_cut(text, {cut}), expected);
        }
        for (const auto& form : gzip_forms(text)) {
            SCOPED_TRACE(form.first);
            const std::string& packed = form.second;
            expect_same(parse_whole(packed), expected);
            // Two chunks, the cut anywhere: inside the magic, the header's
            // fields, the deflate data, between members and in the trailer.
            for (size_t cut = 0; cut <= packed.size(); ++cut) {
                SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << packed.size());
                expect_same(parse_cut(packed, {cut}), expected);
            }
            for (const size_t chunk : {1, 2, 3, 7, 70}) {
                SCOPED_TRACE(testing::Message() << "chunks of " << chunk);
                expect_same(parse_in_chunks(packed, chunk), expected);
            }
        }
    }
}

// An empty gzip stream is an empty text: no header, no blocks, no error.
TEST(GzipSignature, AnEmptyStreamIsAnEmptyText) {
    for (const std::string& packed : {gzip(""), gzip("") + gzip("")}) {
        const Parsed parsed = parse_whole(packed);
        ASSERT_TRUE(parsed.ok) << parsed.problem.message;
        EXPECT_FALSE(parsed.signature.any_header);
        EXPECT_EQ(parsed.signature.block_num, 0);
    }
}

// A stream cut anywhere before its end is an error, never the blocks that
// arrived: from the first byte (a lone 1F) to the last byte of its trailer.
TEST(GzipSignature, CutShortAnywhereIsAnError) {
    GzipOptions fields;
    fields.name = "signature.txt";
    fields.header_crc = true;
    GzipOptions stored;
    stored.level = 0;
    for (const std::string& packed : {gzip(kWellFormed, fields), gzip(kWellFormed, stored)}) {
        for (size_t size = 1; size < packed.size(); ++size) {
            SCOPED_TRACE(testing::Message() << "first " << size << " of " << packed.size() << " bytes");
            const std::string cut = packed.substr(0, size);
            for (const Parsed& parsed : {parse_whole(cut), parse_in_chunks(cut, 1)}) {
                ASSERT_FALSE(parsed.ok);
                EXPECT_EQ(parsed.problem.message, "the gzip stream is cut short");
                EXPECT_EQ(parsed.signature.weak_hashes.capacity(), 0u);
            }
        }
    }
}

// A text cut short, then compressed (a server that gzips what arrived in
// part), is read as the cut text is: refused, or the whole signature.
TEST(GzipSignature, ACutTextInGzipFormIsRefusedOrWhole) {
    const Parsed whole = parse_whole(kWellFormed);
    for (size_t size = 1; size < kWellFormed.size(); ++size) {
        SCOPED_TRACE(testing::Message() << "the first " << size << " bytes of the text");
        const std::string cut = kWellFormed.substr(0, size);
        const Parsed parsed = parse_whole(gzip(cut));
        expect_same(parsed, parse_whole(cut));
        if (parsed.ok) expect_same(parsed, whole);
    }
}

TEST(GzipSignature, DamageIsAnErrorNamingIt) {
    const std::string packed = gzip(kWellFormed);
    GzipOptions header_crc;
    header_crc.name = "n";
    header_crc.header_crc = true;
    std::string bad_header_crc = gzip(kWellFormed, header_crc);
    bad_header_crc[12] ^= 1;  // the CRC of the header just after "n\0"
    const size_t trailer = packed.size() - 8;
    auto changed = [&](size_t at, char to) {
        std::string copy = packed;
        copy[at] = to;
        return copy;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"data CRC", changed(trailer, char(packed[trailer] ^ 1)),
         "the gzip stream is damaged (incorrect data check)"},
        {"length", changed(trailer + 4, char(packed[trailer + 4] ^ 1)),
         "the gzip stream is damaged (incorrect length check)"},
        {"compression method", changed(2, 9), "the gzip stream is damaged (unknown compression method)"},
        {"reserved flag", changed(3, 0x20), "the gzip stream is damaged (unknown header flags set)"},
        {"header CRC", bad_header_crc, "the gzip stream is damaged (header crc mismatch)"},
        {"bytes after the stream", packed + "# BlockSize\n9\n", "data after the end of the gzip stream"},
        {"bytes after zero padding", packed + std::string(3, '\0') + "x", "data after the end of the gzip stream"},
        {"a lone 1F after the stream", packed + "\x1f", "the gzip stream is cut short"},
        {"a second member's bad magic", packed + std::string("\x1f\x00", 2),
         "the gzip stream is damaged (incorrect header check)"},
    };
    // The same problem on the same line whether the stream comes whole or a
    // byte at a time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed whole = parse_whole(c.bytes);
        ASSERT_FALSE(whole.ok);
        EXPECT_EQ(whole.problem.message, c.message);
        expect_same(parse_in_chunks(c.bytes, 1), whole);
    }
    // Any byte of the compressed data or the trailer changed: an error,
    // whichever check finds it first, and the same one in any chunks.
    for (size_t at = 10; at < packed.size(); ++at) {
        SCOPED_TRACE(testing::Message() << "byte " << at << " of " << packed.size() << " flipped");
        const std::string damaged = changed(at, char(~packed[at]));
        const Parsed whole = parse_whole(damaged);
        EXPECT_FALSE(whole.ok);
        for (const size_t chunk : {1, 5}) expect_same(parse_in_chunks(damaged, chunk), whole);
    }
}

// A signature of `blocks` distinct blocks: random digests, as real ones are.
std::string random_signature(int blocks, unsigned seed) {
    std::mt19937 random(seed);
    std::string text = "# BlockSize\n512\n# BlockNum\n" + std::to_string(blocks) + "\n# WeakHash\n";
    for (int i = 0; i < blocks; ++i) text += std::to_string(uint32_t(random())) + "\n";
    text += "# StrongHash\n";
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < blocks; ++i) {
        for (int k = 0; k < 32; ++k) text += digits[random() % 16];
        text += "\n";
    }
    return text;
}

// The room reserved for a claimed count follows the compressed bytes left:
// an honest signature gets its blocks' room at once, however much text
// comes before the count, and a small stream claiming two billion blocks
// over megabytes of blank lines gets no more than half its own size.
TEST(GzipSignature, ReservationsFollowTheCompressedSize) {
    const std::string honest = gzip(std::string(size_t(1) << 20, '\n') + random_signature(20000, 1), best());
    const Parsed read = parse_whole(honest);
    ASSERT_TRUE(read.ok) << read.problem.message;
    EXPECT_EQ(read.reserved, 5 * 20000u);  // packed, 5 bytes at most for each sum
    EXPECT_EQ(read.signature.weak_hashes.capacity(), 20000u);

    const std::string bomb =
        gzip("# BlockNum\n2147483647\n# Other\n" + std::string(size_t(8) << 20, '\n'), best());
    ASSERT_LT(bomb.size(), size_t(64) << 10);
    const Parsed claimed = parse_whole(bomb);
    EXPECT_LE(claimed.reserved, bomb.size() / 2);
    ASSERT_FALSE(claimed.ok);
    // The unknown header left the values unread: the message names it.
    EXPECT_EQ(claimed.problem.message, "fewer WeakHash values than BlockNum (line 3 is the unknown header '# Other')");
}

struct CountingControl {
    int calls = 0;
    RunControl control;
    CountingControl() {
        control.keep_going = [](void* context, bool) {
            ++static_cast<CountingControl*>(context)->calls;
            return true;
        };
        control.context = this;
    }
};

// A file read from disk: the same as its text, and the control is asked
// every half megabyte of text or so, however far the stream inflates.
TEST(GzipSignature, FileReadsAsItsTextAndAsksTheControlOften) {
    const test_files::TempDir dir;
    const std::string text = random_signature(3000, 2);
    BlockSignature from_text, from_gzip;
    ASSERT_EQ(read_block_signature(dir.write("text", text), from_text).status, SignatureReadStatus::ok);
    ASSERT_EQ(read_block_signature(dir.write("text.gz", gzip(text)), from_gzip).status, SignatureReadStatus::ok);
    Parsed a, b;
    a.ok = b.ok = true;
    a.signature = std::move(from_gzip);
    b.signature = std::move(from_text);
    expect_same(a, b);

    const size_t lines = size_t(32) << 20;
    const std::string bomb = gzip("# BlockNum\n0\n# BlockSize\n" + std::string(lines, '\n'), best());
    ASSERT_LT(bomb.size(), kInputChunk);  // one read of the file
    CountingControl counting;
    BlockSignature signature;
    const SignatureReadResult result = read_block_signature(dir.write("bomb.gz", bomb), signature, &counting.control);
    ASSERT_EQ(result.status, SignatureReadStatus::ok) << result.problem.message;
    EXPECT_EQ(signature.block_size, 0);
    EXPECT_GE(counting.calls, int(lines >> 21));
}

// What `signature --gzip` writes is the text, deflated, in one member with
// no name and no time and the system unknown, so it is the same everywhere.
TEST(GzipSignature, TheWriterDeflatesTheText) {
    const test_files::TempDir dir;
    std::mt19937 random(5);
    std::vector<uint8_t> described(300000);
    for (auto& b : described) b = uint8_t(random() % 7);  // some blocks alike
    const auto input = dir.write("described", described);
    std::string written[2];
    const SignatureEncoding encodings[2] = {SignatureEncoding::text, SignatureEncoding::gzip};
    for (int i = 0; i < 2; ++i) {
        InputFile file;
        ASSERT_EQ(open_input(input, file).status, FileReadStatus::ok);
        const auto output = dir.path / ("signature" + std::to_string(i));
        std::FILE* out = open_native_file(output, "wb");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(write_block_signature(file, 100, out, nullptr, encodings[i]).status, SignatureWriteStatus::ok);
        std::fclose(out);
        std::FILE* in = open_native_file(output, "rb");
        ASSERT_NE(in, nullptr);
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) written[i].append(buffer, got);
        std::fclose(in);
    }
    ASSERT_GT(written[0].size(), 3000u * 40);
    EXPECT_EQ(gunzip(written[1]), written[0]);
    EXPECT_LT(written[1].size(), written[0].size() * 6 / 10);
    // ID1 ID2 CM FLG, MTIME (4), XFL, OS.
    EXPECT_EQ(written[1].substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(uint8_t(written[1][9]), 255);
}

}  // namespace
