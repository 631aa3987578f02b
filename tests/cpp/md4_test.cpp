#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <algorithm>

#include "array_lanes.h"
#include "checksum/kernels.h"
#include "checksum/md4_multi.h"
#include "checksum_reference.h"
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
const std::pair<uint32_t, const char*> kPaddingCases[] = {
    {55, "04d44dc3dbdcf7604f259009de6e352f"},    {56, "cdbc435e37e7a468d04702cf9eba65bb"},
    {63, "45a8744e99878276c47927b0164921f4"},    {64, "87733dbe6c3fc125ee30897c751bd9d6"},
    {65, "82dd3042d4378ef1b420f15c61975b8b"},    {119, "2c38b59be6919f10ba8ba7353ef288f7"},
    {120, "4414f924c8b7da56ae0dbe0896989660"},   {128, "15cb31f3af813097fd7a706b860c5e2e"},
    {65535, "66dee13835253f33be1d8f1c51de43f4"},
};

TEST(Md4, PaddingPathsAgreeWithAnIndependentDigest) {
    for (const auto& [length, expected] : kPaddingCases) {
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

namespace {

// The primitives of md4_lanes.h on plain arrays, so that the one algorithm
// every level instantiates runs here at any width, sixteen lanes (AVX-512's)
// included, on any processor.  With `Ternary` the round functions take the
// truth-table path AVX-512 takes, each result bit looked up in the byte.
template <uint32_t N, bool Ternary>
struct ArrayMd4Lanes : ArrayLaneBasics<N> {
    using V = typename ArrayLaneBasics<N>::V;
    using ArrayLaneBasics<N>::each;
    static constexpr bool ternary_logic = Ternary;

    template <int s>
    static V rotate_left(V v) {
        return each([&](uint32_t j) { return (v.lane[j] << s) | (v.lane[j] >> (32 - s)); });
    }
    template <int imm>
    static V ternary(V x, V y, V z) {
        return each([&](uint32_t j) {
            uint32_t r = 0;
            for (int bit = 0; bit < 32; ++bit) {
                const int index = int((x.lane[j] >> bit) & 1) << 2 | int((y.lane[j] >> bit) & 1) << 1 |
                                  int((z.lane[j] >> bit) & 1);
                r |= uint32_t((imm >> index) & 1) << bit;
            }
            return r;
        });
    }
    static void load_block(V x[16], const uint8_t* const rows[], size_t offset) {
        for (int i = 0; i < 16; ++i)
            for (uint32_t l = 0; l < N; ++l) {
                const uint8_t* p = rows[l] + offset + 4 * i;
                x[i].lane[l] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            }
    }
};

}  // namespace

#define PELLORIN_LEVEL
#include "checksum/md4_lanes.h"
#include "checksum/transpose16.h"

namespace {

// Sixteen emulated lanes that load as AVX-512 does: each message's 64 bytes
// as one row, then transpose16.h over AVX-512's shuffles as Intel defines
// them, on groups of four words (its 128-bit lanes).
struct Avx512LikeMd4 : ArrayMd4Lanes<16, true> {
    template <class Pick>
    static V groups(Pick pick) {  // pick(g, k): word k of group g
        V r;
        for (int g = 0; g < 4; ++g)
            for (int k = 0; k < 4; ++k) r.lane[4 * g + k] = pick(g, k);
        return r;
    }
    static V unpack_low32(V a, V b) {
        return groups([&](int g, int k) { return (k % 2 ? b : a).lane[4 * g + k / 2]; });
    }
    static V unpack_high32(V a, V b) {
        return groups([&](int g, int k) { return (k % 2 ? b : a).lane[4 * g + 2 + k / 2]; });
    }
    static V unpack_low64(V a, V b) {
        return groups([&](int g, int k) { return (k < 2 ? a : b).lane[4 * g + k % 2]; });
    }
    static V unpack_high64(V a, V b) {
        return groups([&](int g, int k) { return (k < 2 ? a : b).lane[4 * g + 2 + k % 2]; });
    }
    template <int imm>
    static V shuffle_groups(V a, V b) {
        return groups([&](int g, int k) { return (g < 2 ? a : b).lane[4 * ((imm >> (2 * g)) & 3) + k]; });
    }
    static void load_block(V x[16], const uint8_t* const rows[], size_t offset) {
        for (int l = 0; l < 16; ++l)
            for (int i = 0; i < 16; ++i) {
                const uint8_t* p = rows[l] + offset + 4 * i;
                x[l].lane[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            }
        transpose16<Avx512LikeMd4>(x);
    }
};

TEST(Md4Lanes, TheSixteenLaneTransposeMovesEveryWordToItsPlace) {
    Avx512LikeMd4::V r[16];
    for (uint32_t row = 0; row < 16; ++row)
        for (uint32_t word = 0; word < 16; ++word) r[row].lane[word] = 100 * row + word;
    transpose16<Avx512LikeMd4>(r);
    for (uint32_t word = 0; word < 16; ++word)
        for (uint32_t row = 0; row < 16; ++row)
            ASSERT_EQ(r[word].lane[row], 100 * row + word) << "word " << word << " of row " << row;
}

using LanesDigest = void (*)(const uint8_t* const*, uint32_t, BlockDigest*);

// Where the ranges of one call lie.  Separate buffers of exactly `size`
// bytes let the address sanitizer catch a read past any range's end; the
// other layouts share one buffer: distinct unaligned ranges, ranges one byte
// apart (every block of a lane overlaps its neighbours'), and one range in
// every lane.
enum class Layout { separate, strided, overlapping, same };
const std::pair<Layout, const char*> kLayouts[] = {
    {Layout::separate, "separate"},
    {Layout::strided, "strided"},
    {Layout::overlapping, "overlapping"},
    {Layout::same, "same"},
};

struct Ranges {
    std::vector<std::vector<uint8_t>> buffers;
    const uint8_t* at[kMd4Lanes];
};

Ranges ranges_for(Layout layout, uint32_t lanes, uint32_t size, std::mt19937& random) {
    Ranges ranges;
    const size_t shared = layout == Layout::separate ? 0 : size_t(size) + kMd4Lanes * 97 + 1;
    ranges.buffers.resize(layout == Layout::separate ? lanes : 1);
    for (auto& buffer : ranges.buffers) {
        buffer.resize(layout == Layout::separate ? size : shared);
        for (auto& b : buffer) b = uint8_t(random());
    }
    for (uint32_t l = 0; l < lanes; ++l) {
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
// the first few blocks (tail lengths 0 .. 63 at each, 55 | 56 and 119 | 120
// among them); then whole blocks from 512 to the largest window and the
// sizes beside them, and a few sizes at random in between.
std::vector<uint32_t> sizes_to_check() {
    std::vector<uint32_t> sizes;
    for (uint32_t size = 0; size <= 300; ++size) sizes.push_back(size);
    for (uint32_t whole = 512; whole <= 65536; whole *= 2)
        for (const uint32_t size : {whole - 1, whole, whole + 55, whole + 56})
            if (size <= 65535) sizes.push_back(size);
    for (const uint32_t size : {4151u, 65472u, 65535u}) sizes.push_back(size);
    std::mt19937 random(5);
    for (int i = 0; i < 12; ++i) sizes.push_back(uint32_t(random() % 65536));
    return sizes;
}

// Every lane of one call against the one-at-a-time digest, at every size
// and layout; the first lane also against the streaming digest written
// apart from md4_lanes.h.
void expect_lanes_match_one_at_a_time(LanesDigest digest, uint32_t lanes) {
    std::mt19937 random(17);
    for (const uint32_t size : sizes_to_check()) {
        for (const auto& [layout, name] : kLayouts) {
            const Ranges ranges = ranges_for(layout, lanes, size, random);
            BlockDigest out[kMd4Lanes];
            digest(ranges.at, size, out);
            for (uint32_t l = 0; l < lanes; ++l)
                ASSERT_EQ(hex_of(out[l]), hex_of(md4_digest(ranges.at[l], size)))
                    << lanes << " lanes, size " << size << ", " << name << " ranges, lane " << l;
            if (layout == Layout::separate) {
                const std::vector<uint8_t>& first = ranges.buffers[0];
                ASSERT_EQ(hex_of(out[0]), digest_in_pieces(first, std::max<size_t>(first.size(), 1))) << size;
            }
        }
    }
}

// One byte changed in one lane changes that lane's digest only: no lane's
// words are taken from another lane, whichever block or word the byte is in.
void expect_a_changed_byte_moves_only_its_own_lane(LanesDigest digest, uint32_t lanes) {
    const uint32_t size = 200;  // three whole blocks and a two-block tail
    std::vector<uint8_t> data(size_t(lanes) * size, 0x5a);
    const uint8_t* at[kMd4Lanes];
    for (uint32_t l = 0; l < lanes; ++l) at[l] = data.data() + size_t(l) * size;
    BlockDigest before[kMd4Lanes];
    digest(at, size, before);
    for (uint32_t l = 0; l < lanes; ++l) ASSERT_EQ(hex_of(before[l]), hex_of(md4_digest(at[0], size)));
    for (const auto& [spot, position] : {std::pair<uint32_t, uint32_t>{0, 0}, {3, 17}, {4, 64}, {7, 131},
                                         {5, 199}, {9, 100}, {15, 63}}) {
        const uint32_t lane = spot % lanes;
        data[size_t(lane) * size + position] ^= 1;
        BlockDigest after[kMd4Lanes];
        digest(at, size, after);
        for (uint32_t l = 0; l < lanes; ++l)
            EXPECT_EQ(digest_equal(after[l], before[l]), l != lane) << "byte " << position << " of lane " << lane;
        EXPECT_EQ(hex_of(after[lane]), hex_of(md4_digest(at[lane], size)));
        data[size_t(lane) * size + position] ^= 1;
    }
}

// The one algorithm at every width a level may have, on plain arrays:
// padding, the round schedule, the truth tables of the ternary path and the
// lane order of the output, whatever this processor runs.
TEST(Md4Lanes, EveryWidthEqualsTheOneAtATimeDigest) {
    const struct {
        uint32_t lanes;
        LanesDigest digest;
    } widths[] = {{4, md4_lanes<ArrayMd4Lanes<4, false>>},
                  {8, md4_lanes<ArrayMd4Lanes<8, false>>},
                  {16, md4_lanes<ArrayMd4Lanes<16, true>>},
                  {16, md4_lanes<Avx512LikeMd4>},
                  // Pairs of chains, as the portable, AVX2 and AVX-512 rows run them.
                  {2, md4_lanes<Md4Pair<ArrayMd4Lanes<1, false>>>},
                  {16, md4_lanes<Md4Pair<ArrayMd4Lanes<8, false>>>},
                  {32, md4_lanes<Md4Pair<Avx512LikeMd4>>}};
    for (const auto& width : widths) {
        SCOPED_TRACE(testing::Message() << width.lanes << " lanes");
        expect_lanes_match_one_at_a_time(width.digest, width.lanes);
        expect_a_changed_byte_moves_only_its_own_lane(width.digest, width.lanes);
    }
}

// The suites with known digests through sixteen emulated lanes (AVX-512's
// load, transpose and round functions) and eight (AVX2's round functions),
// every lane holding the message.
TEST(Md4Lanes, KnownDigestsInEveryLane) {
    std::vector<std::pair<std::vector<uint8_t>, std::string>> known;
    for (const auto& [text, expected] : kRfcSuite) known.push_back({bytes_of(text), expected});
    for (const auto& [length, expected] : kPaddingCases) {
        std::vector<uint8_t> message(length);
        for (uint32_t i = 0; i < length; ++i) message[i] = uint8_t(i * 7 + 3);
        known.push_back({message, expected});
    }
    for (const auto& [message, expected] : known) {
        const uint8_t* at[kMd4Lanes];
        for (auto& p : at) p = message.data();
        BlockDigest sixteen[kMd4Lanes], eight[kMd4Lanes];
        md4_lanes<Avx512LikeMd4>(at, uint32_t(message.size()), sixteen);
        md4_lanes<ArrayMd4Lanes<8, false>>(at, uint32_t(message.size()), eight);
        for (uint32_t l = 0; l < 16; ++l) ASSERT_EQ(hex_of(sixteen[l]), expected) << message.size() << " lane " << l;
        for (uint32_t l = 0; l < 8; ++l) ASSERT_EQ(hex_of(eight[l]), expected) << message.size() << " lane " << l;
    }
}

// The kernels of each level this processor runs, the narrower call too
// where the level has one, called directly with all their lanes busy, as
// md4_digest_many calls them.
TEST_P(Md4AtLevel, TheLevelsKernelEqualsTheOneAtATimeDigest) {
    const Kernels& kernel = kernels_of(GetParam());
    expect_lanes_match_one_at_a_time(kernel.md4_digest_lanes, kernel.md4_lanes);
    expect_a_changed_byte_moves_only_its_own_lane(kernel.md4_digest_lanes, kernel.md4_lanes);
    if (kernel.md4_narrow_lanes == 0) return;
    SCOPED_TRACE("the narrower call");
    expect_lanes_match_one_at_a_time(kernel.md4_digest_narrow, kernel.md4_narrow_lanes);
    expect_a_changed_byte_moves_only_its_own_lane(kernel.md4_digest_narrow, kernel.md4_narrow_lanes);
}

}  // namespace
