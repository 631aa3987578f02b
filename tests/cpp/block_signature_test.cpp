#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "match/block_signature.h"

namespace {

const std::string kHashA = "0123456789abcdef0123456789abcdef";
const std::string kHashB = "fedcba9876543210fedcba9876543210";

// What a stored strong hash can still equal: a digest's text, or nothing.
std::vector<std::string> strong_texts(const BlockSignature& signature) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < signature.strong_digests.size(); ++i) {
        if (!signature.strong_comparable[i]) {
            texts.push_back("-");
            continue;
        }
        char text[33];
        digest_to_hex(signature.strong_digests[i], text);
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

const std::string kWellFormed = "# BlockSize\n4\n# LastBlockSize\n2\n# BlockNum\n2\n# FileSize\n6\n"
                                "# WeakHash\n11\n22\n# StrongHash\n" + kHashA + "\n" + kHashB + "\n";

const ReaderCase kReaderCases[] = {
    {"well formed", kWellFormed, 4, 2, 2, 6, {11, 22}, {kHashA, kHashB}},
    {"CR LF reads as LF", "# BlockSize\r\n4\r\n# BlockNum\r\n1\r\n# WeakHash\r\n5\r\n# StrongHash\r\n" +
         kHashA + "\r\n", 4, 0, 1, 0, {5}, {kHashA}},
    {"empty file keeps the defaults", "", 0, 0, 0, 0, {}, {}},
    {"sections in any order", "# StrongHash\n", 0, 0, 0, 0, {}, {}},
    {"hash sections before the sizes", "# BlockNum\n1\n# StrongHash\n" + kHashA + "\n# WeakHash\n9\n"
         "# FileSize\n3\n# BlockSize\n3\n", 3, 0, 1, 3, {9}, {kHashA}},
    {"lines before the first header are ignored", "4\nnoise\n# BlockSize\n8\n", 8, 0, 0, 0, {}, {}},
    {"blank value line sets BlockSize to 0", "# BlockSize\n8\n\n", 0, 0, 0, 0, {}, {}},
    {"later value overwrites", "# BlockSize\n8\n9\n", 9, 0, 0, 0, {}, {}},
    {"blank weak and strong values", "# BlockNum\n1\n# WeakHash\n\n# StrongHash\n\n", 0, 0, 1, 0, {0}, {"-"}},
    {"header spacing must be exact", "#BlockSize\n8\n# BlockSize \n9\n# BlockSize\n7\n", 7, 0, 0, 0, {}, {}},
    {"unknown header leaves its values unread", "# BlockSize\n4\n# Other\n9\n", 4, 0, 0, 0, {}, {}},
    {"header on the last line without LF", "# BlockSize\n4\n# BlockSize", 4, 0, 0, 0, {}, {}},
    {"values convert as atoi and atoll", "# BlockSize\n  +12abc\n# FileSize\n\t-5x\n", 12, 0, 0, -5, {}, {}},
    {"sizes keep their low 16 bits", "# BlockSize\n65537\n# LastBlockSize\n-1\n", 1, 65535, 0, 0, {}, {}},
    {"a size past 32 bits saturates first", "# BlockSize\n99999999999\n", 65535, 0, 0, 0, {}, {}},
    {"weak sums keep their low 32 bits", "# BlockNum\n2\n# WeakHash\n4294967297\n-1\n# StrongHash\n" +
         kHashA + "\n" + kHashA + "\n", 0, 0, 2, 0, {1, 0xffffffffu}, {kHashA, kHashA}},
    {"FileSize past 64 bits saturates", "# FileSize\n99999999999999999999\n", 0, 0, 0, INT64_MAX, {}, {}},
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
    {"long header line continues as values", "# " + std::string(80, 'x') + "\n# BlockSize\n5\n", 5, 0, 0,
         0, {}, {}},
    {"NUL ends a piece's text", std::string("# BlockSize\n1\0" "9\n", 16), 1, 0, 0, 0, {}, {}},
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

}  // namespace
