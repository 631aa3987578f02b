#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "checksum/cpu_features.h"
#include "checksum_reference.h"
#include "checksum/md4_multi.h"
#include "simd_levels.h"

namespace {

std::string hex_of(const BlockDigest& digest) {
    char text[33];
    digest_to_hex(digest, text);
    return text;
}

std::string digest_in_pieces(const std::vector<uint8_t>& message, size_t piece) {
    Md4Context context;
    md4_init(context);
    for (size_t at = 0; at < message.size(); at += piece) {
        const size_t n = std::min(piece, message.size() - at);
        md4_update(context, message.data() + at, uint32_t(n));
    }
    return hex_of(md4_final(context));
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The test suite of RFC 1320, appendix A.5.
const std::pair<const char*, const char*> kRfcSuite[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"message digest", "d9130a8164549fe818874806e1c7014b"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "043f8582f241db351ce627e153e7f0e4"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
};

TEST(Md4, RfcSuiteThroughEveryInterface) {
    for (const auto& [text, expected] : kRfcSuite) {
        const auto message = bytes_of(text);
        EXPECT_EQ(hex_of(md4_digest(message.data(), uint32_t(message.size()))), expected) << text;
        for (size_t piece = 1; piece <= std::max<size_t>(message.size(), 1); ++piece)
            EXPECT_EQ(digest_in_pieces(message, piece), expected) << text << " in pieces of " << piece;
    }
}

// Lengths around the one-block and two-block padding paths, and the largest
// window the scan digests.  The message is byte i = (7i + 3) mod 256; the
// digests were computed once with OpenSSL's MD4.
TEST(Md4, PaddingPathsAgreeWithAnIndependentDigest) {
    const std::pair<uint32_t, const char*> cases[] = {
        {55, "04d44dc3dbdcf7604f259009de6e352f"},    {56, "cdbc435e37e7a468d04702cf9eba65bb"},
        {63, "45a8744e99878276c47927b0164921f4"},    {64, "87733dbe6c3fc125ee30897c751bd9d6"},
        {65, "82dd3042d4378ef1b420f15c61975b8b"},    {119, "2c38b59be6919f10ba8ba7353ef288f7"},
        {120, "4414f924c8b7da56ae0dbe0896989660"},   {128, "15cb31f3af813097fd7a706b860c5e2e"},
        {65535, "66dee13835253f33be1d8f1c51de43f4"},
    };
    for (const auto& [length, expected] : cases) {
        std::vector<uint8_t> message(length);
        for (uint32_t i = 0; i < length; ++i) message[i] = uint8_t(i * 7 + 3);
        EXPECT_EQ(hex_of(md4_digest(message.data(), length)), expected) << length;
        for (const size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(length)})
            EXPECT_EQ(digest_in_pieces(message, piece), expected) << length << " in pieces of " << piece;
    }
}

TEST(Md4, HexIsThirtyTwoLowercaseDigitsWithLeadingZeros) {
    // MD4("391") begins with a zero byte.
    char text[33];
    std::memset(text, 'x', sizeof text);
    md4_hex(reinterpret_cast<const uint8_t*>("391"), 3, text);
    EXPECT_STREQ(text, "003c139f8656b2b1ec1114da5d346731");
    md4_hex(reinterpret_cast<const uint8_t*>("message digest"), 14, text);
    EXPECT_EQ(std::strlen(text), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(std::strchr("0123456789abcdef", text[i])) << text;
}

TEST(Md4, FinalWipesTheWholeContext) {
    Md4Context context;
    md4_init(context);
    const auto message = bytes_of("a message that leaves bytes pending in the context");
    md4_update(context, message.data(), uint32_t(message.size()));
    md4_final(context);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&context);
    for (size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

}  // namespace

namespace {

class Md4AtLevel : public simd_test::AtEveryLevel {};
PELLORIN_AT_EVERY_LEVEL(Md4AtLevel);

// At the level in force, side by side or one by one, every range gets the
// digest the one-at-a-time md4_digest gives it: lengths around the padding
// paths, up to the largest window, every count of ranges (idle vector lanes
// included), and ranges that overlap or coincide.
TEST_P(Md4AtLevel, ManyRangesAtOnceMatchOneAtATime) {
    std::vector<uint8_t> data(70000 + 16 * 97);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 9));
    for (const uint32_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 4096u, 65535u}) {
        for (uint32_t count = 1; count <= kMd4Lanes; ++count) {
            const uint8_t* ranges[kMd4Lanes];
            for (uint32_t i = 0; i < count; ++i) ranges[i] = data.data() + (i % 5 == 3 ? 0 : i * 97);
            BlockDigest many[kMd4Lanes];
            md4_digest_many(ranges, count, size, many);
            for (uint32_t i = 0; i < count; ++i)
                ASSERT_TRUE(digest_equal(many[i], md4_digest(ranges[i], size)))
                    << "size " << size << " count " << count << " range " << i;
        }
    }
}

}  // namespace

#if defined(__x86_64__) || defined(_M_X64)
namespace {

// Where the eight ranges of one call lie.  Separate buffers of exactly
// `size` bytes let the address sanitizer catch a read past any range's end;
// the other layouts share one buffer: distinct unaligned ranges, ranges one
// byte apart (every block of a lane overlaps its neighbours'), and one range
// in all eight lanes.
enum class Layout { separate, strided, overlapping, same };

struct Ranges {
    std::vector<std::vector<uint8_t>> buffers;
    const uint8_t* at[8];
};

Ranges ranges_for(Layout layout, uint32_t size, std::mt19937& random) {
    Ranges ranges;
    const size_t shared = layout == Layout::separate ? 0 : size_t(size) + 8 * 97 + 1;
    ranges.buffers.resize(layout == Layout::separate ? 8 : 1);
    for (auto& buffer : ranges.buffers) {
        buffer.resize(layout == Layout::separate ? size : shared);
        for (auto& b : buffer) b = uint8_t(random());
    }
    for (int l = 0; l < 8; ++l) {
        switch (layout) {
        case Layout::separate: ranges.at[l] = ranges.buffers[l].data(); break;
        case Layout::strided: ranges.at[l] = ranges.buffers[0].data() + 1 + 97 * l; break;
        case Layout::overlapping: ranges.at[l] = ranges.buffers[0].data() + l; break;
        case Layout::same: ranges.at[l] = ranges.buffers[0].data() + 3; break;
        }
    }
    return ranges;
}

// Every size from 0 to 300 crosses the one- and two-block padding paths of
// the first few blocks (tail lengths 0 .. 63 at each); then 4096, the
// largest window 65535 and a few sizes at random in between.
std::vector<uint32_t> sizes_to_check() {
    std::vector<uint32_t> sizes;
    for (uint32_t size = 0; size <= 300; ++size) sizes.push_back(size);
    for (const uint32_t size : {4096u, 4151u, 4152u, 65472u, 65535u}) sizes.push_back(size);
    std::mt19937 random(5);
    for (int i = 0; i < 12; ++i) sizes.push_back(uint32_t(random() % 65536));
    return sizes;
}

TEST(Md4Avx2, EightLanesMatchTheOneAtATimeDigest) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "AVX2 kernels not run: this CPU has no AVX2";
    const std::pair<Layout, const char*> layouts[] = {
        {Layout::separate, "separate"},
        {Layout::strided, "strided"},
        {Layout::overlapping, "overlapping"},
        {Layout::same, "same"},
    };
    std::mt19937 random(17);
    for (const uint32_t size : sizes_to_check()) {
        for (const auto& [layout, name] : layouts) {
            const Ranges ranges = ranges_for(layout, size, random);
            BlockDigest lanes[8];
            md4_digest_8_avx2(ranges.at, size, lanes);
            for (int l = 0; l < 8; ++l)
                ASSERT_EQ(hex_of(lanes[l]), hex_of(md4_digest(ranges.at[l], size)))
                    << "size " << size << ", " << name << " ranges, lane " << l;
        }
    }
}

// One byte changed in one lane changes that lane's digest only: no lane's
// words are taken from another lane, whichever block or word the byte is in.
TEST(Md4Avx2, AChangedByteMovesOnlyItsOwnLane) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "AVX2 kernels not run: this CPU has no AVX2";
    const uint32_t size = 200;  // three whole blocks and a two-block tail
    std::vector<uint8_t> data(8 * size, 0x5a);
    const uint8_t* at[8];
    for (int l = 0; l < 8; ++l) at[l] = data.data() + size_t(l) * size;
    BlockDigest before[8];
    md4_digest_8_avx2(at, size, before);
    for (int l = 0; l < 8; ++l) ASSERT_EQ(hex_of(before[l]), hex_of(md4_digest(at[0], size)));
    for (const auto& [lane, position] : {std::pair<int, uint32_t>{0, 0}, {3, 17}, {4, 64}, {7, 131}, {5, 199}}) {
        data[size_t(lane) * size + position] ^= 1;
        BlockDigest after[8];
        md4_digest_8_avx2(at, size, after);
        for (int l = 0; l < 8; ++l)
            EXPECT_EQ(digest_equal(after[l], before[l]), l != lane) << "byte " << position << " of lane " << lane;
        EXPECT_EQ(hex_of(after[lane]), hex_of(md4_digest(at[lane], size)));
        data[size_t(lane) * size + position] ^= 1;
    }
}

}  // namespace
#endif
