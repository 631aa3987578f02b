#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checksum/sha256.h"

namespace {

std::string digest_of_pieces(const std::string& text, size_t piece) {
    Sha256 hash;
    sha256_start(hash);
    for (size_t at = 0; at < text.size(); at += piece) {
        const size_t n = text.size() - at < piece ? text.size() - at : piece;
        sha256_feed(hash, reinterpret_cast<const uint8_t*>(text.data()) + at, n);
    }
    uint8_t digest[32];
    sha256_finish(hash, digest);
    return sha256_hex(digest);
}

// The examples of FIPS 180-4 (and its companion examples document): one
// block, the empty message, a message whose padding needs a second block,
// and a million bytes.
TEST(Sha256, StandardVectorsInPiecesOfAnySize) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        for (size_t piece : {size_t(1), size_t(3), size_t(63), size_t(64), size_t(65), size_t(1) << 20})
            EXPECT_EQ(digest_of_pieces(c.message, piece), c.digest) << c.message.size() << " bytes, pieces of " << piece;
}

TEST(Sha256, HexTextBothWays) {
    uint8_t digest[32];
    const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = lower;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(sha256_from_hex(upper, digest));
    EXPECT_EQ(sha256_hex(digest), lower);
    for (const std::string& bad : {lower.substr(1), lower + "0", "g" + lower.substr(1), " " + lower.substr(1), std::string()})
        EXPECT_FALSE(sha256_from_hex(bad, digest)) << bad;
}

}  // namespace
