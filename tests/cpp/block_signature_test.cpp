#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "signature/reader.h"
#include "match/wsync_run.h"
#include "temp_files.h"
#include "whole_file.h"

namespace {

const std::string kHashA = "0123456789abcdef0123456789abcdef";
const std::string kHashB = "fedcba9876543210fedcba9876543210";

// What a stored strong hash can still equal: a digest's text, or nothing.
std::vector<std::string> strong_texts(const BlockSignature& signature) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < signature.strong_count; ++i) {
        if (!digest_comparable(signature, i)) {
            texts.push_back("-");
            continue;
        }
        char text[33];
        digest_to_hex(block_digest(signature, i), text);
        texts.push_back(text);
    }
    return texts;
}

BlockSignature parse_ok(const std::string& text) {
    BlockSignature signature;
    SignatureProblem problem;
    EXPECT_TRUE(parse_block_signature(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                      signature, problem))
        << problem.message;
    return signature;
}

struct ReaderCase {
    const char* name;
    std::string text;
    uint16_t block_size, last_block_size;
    int32_t block_num;
    int64_t file_size;
    std::vector<uint32_t> weak;
    std::vector<std::string> strong;  // "-" where nothing can match
};

// A text with a header line must say how many blocks it has: the cases
// about the other sections say there are none.
const std::string kNoBlocks = "# BlockNum\n0\n";

const std::string kWellFormed = "# BlockSize\n4\n# LastBlockSize\n2\n# BlockNum\n2\n# FileSize\n6\n"
                                "# WeakHash\n11\n22\n# StrongHash\n" + kHashA + "\n" + kHashB + "\n";

const ReaderCase kReaderCases[] = {
    {"well formed", kWellFormed, 4, 2, 2, 6, {11, 22}, {kHashA, kHashB}},
    {"CR LF reads as LF", "# BlockSize\r\n4\r\n# BlockNum\r\n1\r\n# WeakHash\r\n5\r\n# StrongHash\r\n" +
         kHashA + "\r\n", 4, 0, 1, 0, {5}, {kHashA}},
    {"empty file keeps the defaults", "", 0, 0, 0, 0, {}, {}},
    {"sections in any order", "# StrongHash\n# BlockNum\n0\n", 0, 0, 0, 0, {}, {}},
    {"hash sections before the sizes", "# BlockNum\n1\n# StrongHash\n" + kHashA + "\n# WeakHash\n9\n"
         "# FileSize\n3\n# BlockSize\n3\n", 3, 0, 1, 3, {9}, {kHashA}},
    {"lines before the first header are ignored", "4\nnoise\n# BlockSize\n8\n# BlockNum\n0\n", 8, 0, 0, 0, {}, {}},
    {"blank value line sets BlockSize to 0", kNoBlocks + "# BlockSize\n8\n\n", 0, 0, 0, 0, {}, {}},
    {"later value overwrites", kNoBlocks + "# BlockSize\n8\n9\n", 9, 0, 0, 0, {}, {}},
    {"blank weak and strong values", "# BlockNum\n1\n# WeakHash\n\n# StrongHash\n\n", 0, 0, 1, 0, {0}, {"-"}},
    {"header spacing must be exact", kNoBlocks + "#BlockSize\n8\n# BlockSize \n9\n# BlockSize\n7\n", 7, 0, 0, 0, {}, {}},
    {"unknown header leaves its values unread", kNoBlocks + "# BlockSize\n4\n# Other\n9\n", 4, 0, 0, 0, {}, {}},
    {"header on the last line without LF", kNoBlocks + "# BlockSize\n4\n# BlockSize", 4, 0, 0, 0, {}, {}},
    {"values convert from their leading digits", kNoBlocks + "# BlockSize\n  +12abc\n# FileSize\n\t-5x\n", 12, 0, 0, -5, {}, {}},
    {"sizes keep their low 16 bits", kNoBlocks + "# BlockSize\n65537\n# LastBlockSize\n-1\n", 1, 65535, 0, 0, {}, {}},
    {"a size past 32 bits saturates first", kNoBlocks + "# BlockSize\n99999999999\n", 65535, 0, 0, 0, {}, {}},
    {"weak sums keep their low 32 bits", "# BlockNum\n2\n# WeakHash\n4294967297\n-1\n# StrongHash\n" +
         kHashA + "\n" + kHashA + "\n", 0, 0, 2, 0, {1, 0xffffffffu}, {kHashA, kHashA}},
    {"FileSize past 64 bits saturates", kNoBlocks + "# FileSize\n99999999999999999999\n", 0, 0, 0, INT64_MAX, {}, {}},
    {"strong hash cut after 32 characters", "# BlockNum\n1\n# WeakHash\n1\n# StrongHash\n" + kHashA +
         "   \n", 0, 0, 1, 0, {1}, {kHashA}},
    {"uppercase strong hash never matches", "# BlockNum\n1\n# WeakHash\n1\n# StrongHash\n"
         "0123456789ABCDEF0123456789abcdef\n", 0, 0, 1, 0, {1}, {"-"}},
    {"short strong hash keeps its LF", "# BlockNum\n1\n# WeakHash\n1\n# StrongHash\n" +
         kHashA.substr(0, 31) + "\n", 0, 0, 1, 0, {1}, {"-"}},
    {"32 digits at the end of the file", "# BlockNum\n1\n# WeakHash\n1\n# StrongHash\n" + kHashA, 0, 0,
         1, 0, {1}, {kHashA}},
    {"80-character line is two values", "# BlockNum\n2\n# WeakHash\n1\n2\n# StrongHash\n" + kHashB +
         std::string(80 - 32, 'a') + "\n", 0, 0, 2, 0, {1, 2}, {kHashB, "-"}},
    {"long header line continues as values", kNoBlocks + "# " + std::string(80, 'x') + "\n# BlockSize\n5\n", 5, 0, 0,
         0, {}, {}},
    {"NUL ends a piece's text", kNoBlocks + std::string("# BlockSize\n1\0" "9\n", 16), 1, 0, 0, 0, {}, {}},
};

TEST(BlockSignatureReader, FollowsTheFormatRules) {
    for (const ReaderCase& c : kReaderCases) {
        SCOPED_TRACE(c.name);
        const BlockSignature signature = parse_ok(c.text);
        EXPECT_EQ(signature.block_size, c.block_size);
        EXPECT_EQ(signature.last_block_size, c.last_block_size);
        EXPECT_EQ(signature.block_num, c.block_num);
        EXPECT_EQ(signature.file_size, c.file_size);
        EXPECT_EQ(signature.weak_hashes, c.weak);
        EXPECT_EQ(strong_texts(signature), c.strong);
    }
}

// A piece is at most 69 characters: 69 digits then more digits are two
// values, and the CR of a CR LF does not count towards the 69.
TEST(BlockSignatureReader, PiecesAreSixtyNineCharacters) {
    const std::string digits69 = std::string(68, '0') + "7";
    const BlockSignature two = parse_ok("# BlockNum\n2\n# WeakHash\n" + digits69 + "8\n# StrongHash\n\n\n");
    EXPECT_EQ(two.weak_hashes, (std::vector<uint32_t>{7, 8}));
    const BlockSignature one = parse_ok("# BlockNum\n1\n# WeakHash\n" + std::string(67, '0') + "7\r\n"
                                        "# StrongHash\n\n");
    EXPECT_EQ(one.weak_hashes, (std::vector<uint32_t>{7}));
}

struct MalformedCase {
    const char* name;
    std::string text;
    uint64_t line;
    const char* message;
};

const MalformedCase kMalformedCases[] = {
    {"second BlockNum value", "# BlockNum\n1\n2\n", 3, "a second BlockNum value"},
    {"blank line after BlockNum", "# BlockNum\n0\n\n", 3, "a second BlockNum value"},
    {"BlockNum in a repeated section", "# BlockNum\n0\n# BlockNum\n0\n", 4, "a second BlockNum value"},
    {"negative BlockNum", "# BlockNum\n-1\n", 2, "BlockNum is negative"},
    {"weak sum before BlockNum", "# WeakHash\n1\n# BlockNum\n1\n", 2,
     "a WeakHash value before the BlockNum value"},
    {"strong hash before BlockNum", "# StrongHash\n" + kHashA + "\n", 2,
     "a StrongHash value before the BlockNum value"},
    {"too many weak sums", "# BlockNum\n1\n# WeakHash\n1\n2\n", 5, "more WeakHash values than BlockNum"},
    {"blank line after the last strong hash", "# BlockNum\n1\n# WeakHash\n1\n# StrongHash\n" + kHashA +
     "\n\n", 7, "more StrongHash values than BlockNum"},
    {"too few weak sums", "# BlockNum\n2\n# WeakHash\n1\n# StrongHash\n" + kHashA + "\n" + kHashA + "\n",
     8, "fewer WeakHash values than BlockNum"},
    {"too few strong hashes", "# BlockNum\n1\n# WeakHash\n1\n", 5, "fewer StrongHash values than BlockNum"},
    {"a huge claimed count", "# BlockNum\n2147483647\n# WeakHash\n1\n", 5,
     "fewer WeakHash values than BlockNum"},
    {"a header but no BlockNum value", "# BlockSize\n4\n# FileSize\n10\n", 5,
     "a header line but no BlockNum value"},
    {"the first header cut short", "# Blo", 1,
     "a header line but no BlockNum value (line 1 is the unknown header '# Blo')"},
    {"a misspelt header leaves its values unread", "# BlockNum\n1\n# WeakHash\n1\n# Stronghash\n" + kHashA + "\n",
     7, "fewer StrongHash values than BlockNum (line 5 is the unknown header '# Stronghash')"},
    {"the unknown header shown on one line", "# BlockNum\n1\n# Weak\tHash\x01\n1\n# StrongHash\n" + kHashA + "\n",
     7, "fewer WeakHash values than BlockNum (line 3 is the unknown header '# Weak\\x09Hash\\x01')"},
    {"the input ends inside the last strong hash", "# BlockNum\n1\n# WeakHash\n1\n# StrongHash\n" +
     kHashA.substr(0, 31), 6, "the input ends inside a StrongHash value"},
};

TEST(BlockSignatureReader, RejectsMalformedSignatures) {
    for (const MalformedCase& c : kMalformedCases) {
        SCOPED_TRACE(c.name);
        BlockSignature signature;
        SignatureProblem problem;
        EXPECT_FALSE(parse_block_signature(reinterpret_cast<const uint8_t*>(c.text.data()),
                                           c.text.size(), signature, problem));
        EXPECT_EQ(problem.message, c.message);
        EXPECT_EQ(problem.line, c.line);
        EXPECT_TRUE(signature.weak_hashes.empty());
        EXPECT_LT(signature.weak_hashes.capacity(), 1000u);  // nothing sized by the claim
    }
}

// A BlockNum value is only a claim: while the values are still to come, the
// room held for them is bounded by what the rest of the input can hold (two
// bytes a block), and nothing is held ahead for an input of unknown size.
TEST(BlockSignatureReader, AClaimedCountNeverSizesMemory) {
    const std::string claim = "# BlockNum\n2147483647\n";
    const std::string rest = "# WeakHash\n" + std::string(200, '\n');
    struct Case {
        const char* name;
        uint64_t expected_size;
        size_t most;
    };
    const Case cases[] = {
        {"size known", claim.size() + rest.size(), rest.size() / 2},
        {"size unknown", UINT64_MAX, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignatureParser parser;
        parser.expected_size = c.expected_size;
        ASSERT_TRUE(signature_parser_feed(parser, reinterpret_cast<const uint8_t*>(claim.data()), claim.size()));
        EXPECT_EQ(parser.signature.block_num, INT32_MAX);
        EXPECT_LE(parser.packed_weak.capacity(), c.most);
        EXPECT_LE(parser.signature.comparable_digests.capacity(), c.most);
    }
}

// The same text fed to the streaming reader in chunks of `chunk` bytes.
struct ChunkedParse {
    bool ok;
    BlockSignature signature;
    SignatureProblem problem;
};

ChunkedParse parse_in_chunks(const std::string& text, size_t chunk) {
    SignatureParser parser;
    parser.expected_size = text.size();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    bool ok = true;
    for (size_t at = 0; ok && at < text.size(); at += chunk)
        ok = signature_parser_feed(parser, bytes + at, std::min(chunk, text.size() - at));
    ok = ok && signature_parser_finish(parser);
    return {ok, std::move(parser.signature), parser.problem};
}

// Sizes that put every boundary somewhere else: single bytes, a CR at the
// end of one chunk and its LF at the start of the next, a piece of 69
// characters split anywhere, and chunks that hold the whole text.
const size_t kChunkSizes[] = {1, 2, 3, 7, 69, 70, 4096};

void expect_same_signature(const BlockSignature& got, const BlockSignature& expected) {
    EXPECT_EQ(got.block_size, expected.block_size);
    EXPECT_EQ(got.last_block_size, expected.last_block_size);
    EXPECT_EQ(got.block_num, expected.block_num);
    EXPECT_EQ(got.file_size, expected.file_size);
    EXPECT_EQ(got.weak_hashes, expected.weak_hashes);
    EXPECT_EQ(strong_texts(got), strong_texts(expected));
    EXPECT_EQ(got.any_header, expected.any_header);
}

// A download cut short is the likeliest bad signature: cut at any offset,
// a signature is either refused or read whole, never as fewer blocks.  Only
// the cut at 0, the empty text, reads as the empty signature it is.
TEST(BlockSignatureReader, ACutSignatureIsRefusedOrReadWhole) {
    std::string crlf;
    for (const char c : kWellFormed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& text : {kWellFormed, crlf}) {
        SCOPED_TRACE(testing::PrintToString(text));
        const BlockSignature whole = parse_ok(text);
        size_t refused = 0;
        for (size_t size = 0; size < text.size(); ++size) {
            SCOPED_TRACE(testing::Message() << "the first " << size << " bytes");
            for (const size_t chunk : {size_t(1), size_t(4096)}) {
                const ChunkedParse parsed = parse_in_chunks(text.substr(0, size), chunk);
                if (size == 0) {
                    ASSERT_TRUE(parsed.ok);
                    EXPECT_EQ(parsed.signature.block_num, 0);
                    EXPECT_FALSE(parsed.signature.any_header);
                } else if (!parsed.ok) {
                    refused += chunk == 1;
                    EXPECT_TRUE(parsed.signature.weak_hashes.empty());
                } else {
                    expect_same_signature(parsed.signature, whole);
                }
            }
        }
        // Every cut but those that leave off no more than the last line end
        // (LF, or CR LF and its LF) and the empty one.
        EXPECT_EQ(refused, text.size() - (text == crlf ? 3 : 2));
    }
}

// Texts whose pieces and CR LF pairs fall across chunk boundaries in every
// way the sizes above can cut them.
const std::string kBoundaryTexts[] = {
    kNoBlocks + "# BlockSize\r\n4\r\n# LastBlockSize\r\r\n3\r# FileSize\n8\r",  // CR CR LF; a CR at the very end
    "# BlockNum\n1\n# WeakHash\n" + std::string(67, '0') + "7\r\n# StrongHash\r\n" + kHashA,
    "# BlockNum\n2\n# WeakHash\n" + std::string(68, '0') + "\r\n5\n# StrongHash\n" + kHashA + "\r\n\r\n",
    "# BlockNum\n2\n# WeakHash\n" + std::string(69, '1') + "\r\n# StrongHash\n\n\n",  // the LF a piece of its own
    "# BlockNum\n1\n# WeakHash\n1\n# StrongHash\n" + kHashA + std::string(200, 'f') + "\n",
    kNoBlocks + std::string("# BlockSize\r\0\n9\n", 16),                         // CR then NUL: no pair
    kNoBlocks + "# BlockSize\n5\r\r\r\r\n",
    std::string(138, '\r') + "# BlockSize\n6\n" + kNoBlocks,  // two pieces of lone CRs, then a header
};

TEST(BlockSignatureReader, ChunkBoundariesChangeNothing) {
    for (const size_t chunk : kChunkSizes) {
        SCOPED_TRACE(testing::Message() << "chunks of " << chunk);
        for (const ReaderCase& c : kReaderCases) {
            SCOPED_TRACE(c.name);
            const ChunkedParse parsed = parse_in_chunks(c.text, chunk);
            ASSERT_TRUE(parsed.ok) << parsed.problem.message;
            EXPECT_EQ(parsed.signature.block_size, c.block_size);
            EXPECT_EQ(parsed.signature.last_block_size, c.last_block_size);
            EXPECT_EQ(parsed.signature.block_num, c.block_num);
            EXPECT_EQ(parsed.signature.file_size, c.file_size);
            EXPECT_EQ(parsed.signature.weak_hashes, c.weak);
            EXPECT_EQ(strong_texts(parsed.signature), c.strong);
        }
        for (const MalformedCase& c : kMalformedCases) {
            SCOPED_TRACE(c.name);
            const ChunkedParse parsed = parse_in_chunks(c.text, chunk);
            EXPECT_FALSE(parsed.ok);
            EXPECT_EQ(parsed.problem.message, c.message);
            EXPECT_EQ(parsed.problem.line, c.line);
            EXPECT_EQ(parsed.signature.weak_hashes.capacity(), 0u);
        }
        for (const std::string& text : kBoundaryTexts) {
            SCOPED_TRACE(text);
            const ChunkedParse parsed = parse_in_chunks(text, chunk);
            BlockSignature whole;
            SignatureProblem problem;
            ASSERT_EQ(parsed.ok, parse_block_signature(reinterpret_cast<const uint8_t*>(text.data()),
                                                       text.size(), whole, problem));
            expect_same_signature(parsed.signature, whole);
        }
    }
}

// What the boundary texts read as, so that agreeing above is not agreeing
// on a wrong answer.
TEST(BlockSignatureReader, ReadsTheBoundaryTextsRight) {
    // "# LastBlockSize\r\n" (a CR, then the folded pair) is no header: 3 is
    // no value of it; a lone CR is text and ends no line.
    const BlockSignature crs = parse_ok(kBoundaryTexts[0]);
    EXPECT_EQ(crs.block_size, 4);
    EXPECT_EQ(crs.last_block_size, 0);
    EXPECT_EQ(crs.file_size, 0);
    const BlockSignature split = parse_ok(kBoundaryTexts[2]);
    EXPECT_EQ(split.weak_hashes, (std::vector<uint32_t>{0, 5}));  // 68 zeros and the folded LF fill a piece
    EXPECT_EQ(strong_texts(split), (std::vector<std::string>{kHashA, "-"}));
    EXPECT_EQ(parse_ok(kBoundaryTexts[5]).block_size, 0);  // "\r\0\n" is no header: 9 is no BlockSize
    EXPECT_EQ(parse_ok(kBoundaryTexts[6]).block_size, 5);
    EXPECT_EQ(parse_ok(kBoundaryTexts[7]).block_size, 6);
}

// A UTF-8 byte order mark that an editor put before the first header is
// skipped; anywhere else, or cut short, its bytes are text like any other.
struct MarkCase {
    const char* name;
    std::string text;
    uint16_t block_size;
    int64_t file_size;
    bool any_header;
};

const std::string kMark = "\xEF\xBB\xBF";

const MarkCase kMarkCases[] = {
    {"before the first header", kMark + "# BlockSize\n4\n# FileSize\n9\n" + kNoBlocks, 4, 9, true},
    {"before a CR LF header", kMark + "# BlockSize\r\n4\r\n" + kNoBlocks, 4, 0, true},
    {"twice: the second is text", kMark + kMark + "# BlockSize\n4\n", 0, 0, false},
    {"later: a value line", "# BlockSize\n4\n" + kMark + "# FileSize\n5\n" + kNoBlocks, 5, 0, true},
    {"cut short: text", "\xEF\xBB# BlockSize\n4\n", 0, 0, false},
    {"its first byte alone counts towards 69", "\xEF" + std::string(68, 'x') + "# BlockSize\n7\n" + kNoBlocks, 7, 0, true},
    {"two bytes of it and nothing more", "\xEF\xBB", 0, 0, false},
    {"the whole file", kMark, 0, 0, false},
};

TEST(BlockSignatureReader, SkipsALeadingByteOrderMark) {
    for (const size_t chunk : kChunkSizes) {
        SCOPED_TRACE(testing::Message() << "chunks of " << chunk);
        for (const MarkCase& c : kMarkCases) {
            SCOPED_TRACE(c.name);
            const ChunkedParse parsed = parse_in_chunks(c.text, chunk);
            ASSERT_TRUE(parsed.ok) << parsed.problem.message;
            EXPECT_EQ(parsed.signature.block_size, c.block_size);
            EXPECT_EQ(parsed.signature.file_size, c.file_size);
            EXPECT_EQ(parsed.signature.any_header, c.any_header);
        }
    }
    // The mark takes no line: problems keep their line numbers.
    BlockSignature signature;
    SignatureProblem problem;
    const std::string text = kMark + "# BlockNum\n-1\n";
    EXPECT_FALSE(parse_block_signature(reinterpret_cast<const uint8_t*>(text.data()), text.size(), signature,
                                       problem));
    EXPECT_EQ(problem.line, 2u);
}

std::filesystem::path unique_temp_path(const char* tag) { return test_files::unique_path(tag); }

struct TempFile {
    std::filesystem::path path;
    TempFile(const char* tag, const std::string& bytes) : path(unique_temp_path(tag)) {
        std::FILE* f = open_native_file(path, "wb");
        EXPECT_NE(f, nullptr);
        if (!f) return;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// A control that says stop at its `stop_at`-th question (0: never).
struct CountingControl {
    int calls = 0;
    int stop_at = 0;
    RunControl control;
    explicit CountingControl(int stop) : stop_at(stop) {
        control.keep_going = [](void* context, bool) {
            CountingControl& self = *static_cast<CountingControl*>(context);
            return ++self.calls != self.stop_at;
        };
        control.context = this;
    }
};

// A signature of `blocks` blocks: well over a megabyte of text.
std::string long_signature(int blocks) {
    std::string text = "# BlockSize\n4\n# BlockNum\n" + std::to_string(blocks) + "\n# WeakHash\n";
    for (int i = 0; i < blocks; ++i) text += std::to_string(1000000 + i) + "\n";
    text += "# StrongHash\n";
    for (int i = 0; i < blocks; ++i) text += kHashA + "\n";
    return text;
}

// The reader asks the control after every chunk it reads, and stops at once
// when told to, keeping nothing of what it had read; a file read without a
// stop gives every block.
TEST(BlockSignatureFile, AsksTheControlAfterEveryChunk) {
    const int blocks = 30000;
    const TempFile file("reader_stop", long_signature(blocks));
    const uint64_t chunks = std::filesystem::file_size(file.path) / kInputChunk;
    ASSERT_GT(chunks, 10u);

    CountingControl never(0);
    BlockSignature whole;
    ASSERT_EQ(read_block_signature(file.path, whole, &never.control).status, SignatureReadStatus::ok);
    EXPECT_EQ(whole.weak_hashes.size(), size_t(blocks));
    EXPECT_EQ(whole.weak_hashes.back(), uint32_t(1000000 + blocks - 1));
    EXPECT_GE(uint64_t(never.calls), chunks);

    CountingControl stop(3);
    BlockSignature partial;
    const SignatureReadResult read = read_block_signature(file.path, partial, &stop.control);
    EXPECT_EQ(read.status, SignatureReadStatus::file_error);
    EXPECT_EQ(read.file.status, FileReadStatus::interrupted);
    EXPECT_EQ(stop.calls, 3);
    EXPECT_EQ(partial.weak_hashes.capacity(), 0u);

    // A whole run stopped while it reads the signature never opens the target.
    CountingControl run_stop(2);
    WsyncOutcome outcome;
    wsync_run(WsyncInput(file.path), WsyncInput(unique_temp_path("absent")), WsyncOptions{}, &run_stop.control,
              outcome);
    EXPECT_EQ(outcome.status, WsyncStatus::interrupted);
    EXPECT_EQ(outcome.failed_path, WsyncPath::signature);
    EXPECT_EQ(run_stop.calls, 2);
    EXPECT_EQ(outcome.signature.weak_hashes.capacity(), 0u);
    EXPECT_EQ(outcome.signature.comparable_digests.capacity(), 0u);
}

// The size a file had when it was opened is a hint: the reader takes what
// is there when it reads, a file cut short after opening as well as one that
// grew, and never calls either a failure.
TEST(BlockSignatureFile, ReadsToTheEndWhateverTheSizeAtOpening) {
    const std::string head = kWellFormed;
    const std::string tail = "# BlockSize\n9\n";
    struct Case {
        const char* name;
        std::string at_opening, when_read;
        uint16_t block_size;
    };
    const Case cases[] = {
        {"cut short after opening", head + tail, head, 4},
        {"grown after opening", head, head + tail, 9},
        {"emptied after opening", head, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFile file("reader_size", c.at_opening);
        InputFile input;
        ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
        ASSERT_EQ(input.size, c.at_opening.size());
        std::filesystem::resize_file(file.path, 0);
        std::FILE* f = open_native_file(file.path, "r+b");
        ASSERT_NE(f, nullptr);
        std::fwrite(c.when_read.data(), 1, c.when_read.size(), f);
        std::fclose(f);
        BlockSignature signature;
        const SignatureReadResult read = read_block_signature(input, signature);
        ASSERT_EQ(read.status, SignatureReadStatus::ok) << read.problem.message;
        EXPECT_EQ(signature.block_size, c.block_size);
    }
}

#ifdef __linux__
uint64_t resident_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long long total = 0, resident = 0;
    const int fields = std::fscanf(statm, "%llu %llu", &total, &resident);
    std::fclose(statm);
    return fields == 2 ? resident * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}
#endif

// An endless input given as the signature by mistake holds the memory of
// the values it spells, not of its bytes, until the control stops the run.
TEST(BlockSignatureFile, AnEndlessSignatureHoldsConstantMemory) {
#ifndef __linux__
    GTEST_SKIP() << "needs /dev/zero and /proc/self/statm";
#else
    struct Watch {
        int calls = 0;
        uint64_t first = 0, highest = 0;
    } watch;
    RunControl control;
    control.context = &watch;
    // 2048 chunks of 64 KiB: 128 MiB of zeros, sampling the resident size as it goes.
    control.keep_going = [](void* context, bool) {
        Watch& w = *static_cast<Watch*>(context);
        if (w.calls % 64 == 0) {
            const uint64_t now = resident_bytes();
            if (w.calls == 0) w.first = now;
            w.highest = std::max(w.highest, now);
        }
        return ++w.calls < 2048;
    };
    WsyncOutcome outcome;
    wsync_run(WsyncInput("/dev/zero"), WsyncInput("/dev/zero"), WsyncOptions{}, &control, outcome);
    EXPECT_EQ(outcome.status, WsyncStatus::interrupted);
    EXPECT_EQ(outcome.failed_path, WsyncPath::signature);
    EXPECT_EQ(watch.calls, 2048);
    ASSERT_GT(watch.first, 0u);
    EXPECT_LT(watch.highest - watch.first, uint64_t(16) << 20);
#endif
}

// The signature may come from standard input, read to its end like a file.
TEST(BlockSignatureFile, ComesFromStandardInput) {
#ifdef _WIN32
    GTEST_SKIP() << "replaces descriptor 0 through POSIX calls";
#else
    const std::string text = "\xEF\xBB\xBF# BlockSize\r\n4\r\n# BlockNum\n1\n# WeakHash\n" +
                             std::to_string(0x018a018a) + "\n# StrongHash\n" + kHashA + "\n";
    const TempFile signature("stdin_signature", text);
    const TempFile target("stdin_target", "abcd");
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    std::FILE* source = open_native_file(signature.path, "rb");
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(dup2(fileno(source), 0), 0);
    std::fclose(source);
    WsyncOutcome outcome;
    wsync_run(WsyncInput::standard(), WsyncInput(target.path), WsyncOptions{}, nullptr, outcome);
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(outcome.status, WsyncStatus::ok);
    EXPECT_EQ(outcome.signature.block_size, 4);
    EXPECT_EQ(outcome.signature.weak_hashes, (std::vector<uint32_t>{0x018a018a}));
#endif
}

}  // namespace
