// A stored digest is compared whole.  The scans compare digests as two
// 8-byte halves, in the shortcut for the next block, in the index's search
// and in the last block's own window; a signature whose digest differs from
// the window's in one byte of either half must not match there.  The oracle
// compares digests with the same function, so the results expected here are
// written out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan_oracle.h"
#include "scan_target.h"
#include "temp_files.h"

namespace {

struct CraftedCase {
    const char* path;  // the comparison the crafted block meets first
    std::vector<std::string> blocks;
    uint16_t block_size;
    uint16_t last_block_size;
    uint32_t crafted;  // the block whose stored digest is changed
    std::string target;
    std::string expected;  // with the crafted block's digest changed
};

// "b`d" has the weak sum of "abc": the (+1, -2, +1) change keeps both sums.
const CraftedCase kCases[] = {
    {"the next block itself", {"abcdefgh", "ijklmnop", "qrstuvwx"}, 8, 8, 0, "abcdefghijklmnopqrstuvwx",
     "((1, 8), (2, 16)) covering 16"},
    {"a block found through the index", {"abcdefgh", "ijklmnop", "qrstuvwx"}, 8, 8, 1, "ijklmnopqrstuvwx",
     "((2, 8),) covering 8"},
    {"one of two blocks of one weak sum", {"abcdefgh", "b`ddefgh", "qrstuvwx"}, 8, 8, 1,
     "abcdefghb`ddefghqrstuvwx", "((0, 0), (2, 16)) covering 16"},
    {"the last block's own window", {"abcdefgh", "ijklmnop", "qr"}, 8, 2, 2, "abcdefghijklmnopqr",
     "((0, 0), (1, 8)) covering 16"},
};

TEST(CraftedDigest, ADigestThatDiffersInEitherHalfDoesNotMatch) {
    const test_files::TempDir dir;
    for (const CraftedCase& c : kCases) {
        const std::vector<uint8_t> target(c.target.begin(), c.target.end());
        const std::filesystem::path path = dir.write(std::string("target") + std::to_string(&c - kCases), target);
        const BlockSignature honest = signature_from_blocks(c.blocks, c.block_size, c.last_block_size);
        for (const size_t byte : {0, 7, 8, 15}) {
            BlockSignature crafted = honest;
            block_digest(crafted, c.crafted).bytes[byte] ^= 0x40;
            for (const ScanOrder order : {ScanOrder::increasing, ScanOrder::any}) {
                SCOPED_TRACE(std::string(c.path) + ", " + order_name(order) + ", byte " + std::to_string(byte));
                MatchReport in_memory;
                if (order == ScanOrder::any) any_order_scan(target.data(), target.size(), crafted, in_memory);
                else slide_scan(target.data(), target.size(), crafted, in_memory);
                EXPECT_EQ(describe(in_memory), c.expected);
                // Read in stretches of 3 bytes, and with workers that digest
                // the hits of 5-byte segments.
                for (const unsigned threads : {1u, 3u}) {
                    InputFile file;
                    ASSERT_EQ(open_input(path, file).status, FileReadStatus::ok);
                    MatchReport streamed;
                    ASSERT_EQ(scan_file(order, file, crafted, streamed, nullptr, 3, threads, 5).status,
                              FileReadStatus::ok);
                    EXPECT_EQ(describe(streamed), c.expected) << threads << " threads";
                }
            }
        }
    }
}

}  // namespace
