// The seeded random cases both scans are checked on against the oracle:
// described files and targets cut from them, made to collide.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "scan_oracle.h"

namespace random_cases {

// Random described files and targets cut from them, made to collide: small
// alphabets and small block sizes (many equal windows and repeated blocks),
// and files of three-byte tokens of one Adler-32 ("^i^", "_g_", "`e`",
// "aca", "bab"), where every block of 3k bytes has one weak sum.  LastBlockSize is now and then one no writer would give.
struct RandomCase {
    std::vector<uint8_t> described;
    std::vector<uint8_t> target;
    BlockSignature signature;
};

inline std::vector<uint8_t> random_text(std::mt19937& random, size_t size, int family) {
    static const char* const kTokens[] = {"^i^", "_g_", "`e`", "aca", "bab"};
    std::vector<uint8_t> text;
    while (text.size() < size) {
        switch (family) {
        case 0: text.push_back(uint8_t(random())); break;
        case 1: text.push_back(uint8_t('a' + random() % 2)); break;
        case 2: text.push_back(uint8_t('a' + random() % 3)); break;
        case 3: {
            const char* token = kTokens[random() % 5];
            text.insert(text.end(), token, token + 3);
            break;
        }
        default: {  // a short period with rare slips
            const uint32_t period = 1 + random() % 5;
            for (uint32_t i = 0; i < 40; ++i) text.push_back(uint8_t(random() % 50 == 0 ? 'z' : 'a' + i % period));
        }
        }
    }
    text.resize(size);
    return text;
}

// The target: pieces of the described file, some moved, repeated, dropped,
// edited by a byte, or replaced by text of the same family.
inline std::vector<uint8_t> cut_and_edit(std::mt19937& random, const std::vector<uint8_t>& described, int family,
                                  size_t piece_most) {
    std::vector<std::pair<size_t, size_t>> pieces;
    for (size_t at = 0; at < described.size();) {
        const size_t n = std::min<size_t>(described.size() - at, 1 + random() % piece_most);
        pieces.push_back({at, n});
        at += n;
    }
    // Two neighbours swapped: a piece moved far ahead would leave every
    // block before it unmatched for the rest of the target.
    if (random() % 3 == 0 && pieces.size() > 1) {
        const size_t i = random() % (pieces.size() - 1);
        std::swap(pieces[i], pieces[i + 1]);
    }
    std::vector<uint8_t> target;
    for (const auto& [at, n] : pieces) {
        switch (random() % 6) {
        case 0: {
            const auto noise = random_text(random, n, family);
            target.insert(target.end(), noise.begin(), noise.end());
            break;
        }
        case 1: break;  // dropped
        case 2: target.insert(target.end(), described.begin() + long(at), described.begin() + long(at + n));  // fall through
        default: target.insert(target.end(), described.begin() + long(at), described.begin() + long(at + n));
        }
        if (random() % 5 == 0 && !target.empty()) target[random() % target.size()] ^= uint8_t(1 + random() % 255);
    }
    return target;
}

inline RandomCase random_case(uint32_t seed) {
    std::mt19937 random(seed);
    const int family = int(random() % 5);
    static const uint16_t kSizes[] = {1, 2, 3, 4, 5, 7, 8, 16, 31, 32, 33, 64, 65};
    uint16_t block_size = kSizes[random() % std::size(kSizes)];
    if (family == 3) block_size = uint16_t(3 * (1 + random() % 3));
    const std::vector<uint8_t> described = random_text(random, random() % 1500, family);
    RandomCase c;
    c.described = described;
    c.signature = signature_of_described(described, block_size);
    switch (random() % 6) {
    case 0: c.signature.last_block_size = uint16_t(random() % (block_size + 5)); break;
    case 1: c.signature.last_block_size = block_size; break;
    default: break;
    }
    c.target = cut_and_edit(random, described, family, 1 + random() % 200);
    return c;
}

}  // namespace random_cases
