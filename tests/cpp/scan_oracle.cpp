#include "scan_oracle.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "checksum/md4.h"

// Both sums stay below 65521, so they fit 16 bits each and the additions cannot overflow. "abc"
// takes s1 through 98, 196, 295 and s2 through 98, 294, 589, giving 0x024D0127; no bytes give 1.
uint32_t textbook_adler32(const uint8_t* data, size_t size) {
    uint32_t s1 = 1, s2 = 0;
    for (size_t i = 0; i < size; ++i) {
        s1 = (s1 + data[i]) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    return (s2 << 16) | s1;
}

MatchReport literal_scan(const uint8_t* target, uint64_t length, const BlockSignature& signature) {
    MatchReport report;
    const uint32_t n = uint32_t(signature.block_num);
    // Blocks by weak sum, each list in increasing index: the same walk as
    // over all blocks, without visiting the ones whose weak sum differs.
    std::map<uint32_t, std::vector<uint32_t>> by_weak;
    for (uint32_t k = 0; k < n; ++k) by_weak[signature.weak_hashes[k]].push_back(k);

    uint64_t position = 0;
    uint32_t next_block = 0;
    bool switched = false;
    while (position < length) {
        uint32_t window = signature.block_size;
        if (next_block == n - 1 && !switched) {
            window = signature.last_block_size;
            switched = true;
        }
        if (position + window > length) break;
        const uint32_t weak = textbook_adler32(target + position, window);
        int64_t found = -1;
        const auto list = by_weak.find(weak);
        if (list != by_weak.end()) {
            BlockDigest digest;
            bool have_digest = false;
            const std::vector<uint32_t>& blocks = list->second;
            for (auto k_at = std::lower_bound(blocks.begin(), blocks.end(), next_block); k_at != blocks.end(); ++k_at) {
                const uint32_t k = *k_at;
                if (!digest_comparable(signature, k)) continue;
                if (!have_digest) digest = md4_digest(target + position, window), have_digest = true;
                if (digest_equal(block_digest(signature, k), digest)) {
                    found = k;
                    break;
                }
            }
        }
        if (found >= 0) {
            report.block_indices.push_back(uint32_t(found));
            report.offsets.push_back(int64_t(position));
            report.covered_bytes += window;
            next_block = uint32_t(found) + 1;
            position += window;
        } else {
            position += 1;
        }
    }
    return report;
}

MatchReport literal_scan_any_order(const uint8_t* target, uint64_t length, const BlockSignature& signature) {
    MatchReport report;
    const uint32_t n = uint32_t(signature.block_num);
    const uint32_t size = signature.block_size, last_size = signature.last_block_size;
    const bool last_apart = n > 0 && last_size != size;
    // Blocks by weak sum, each list in increasing index: the same walk as
    // over all blocks, without visiting the ones whose weak sum differs.
    std::map<uint32_t, std::vector<uint32_t>> by_weak;
    for (uint32_t k = 0; k < n; ++k) by_weak[signature.weak_hashes[k]].push_back(k);
    std::vector<bool> found(n, false);
    uint32_t found_count = 0;
    for (uint64_t position = 0; position < length && found_count < n;) {
        const bool full_fits = position + size <= length;
        const bool last_fits = last_apart && !found[n - 1] && position + last_size <= length;
        if (!full_fits && !last_fits) break;
        std::vector<uint32_t> candidates;
        // The full window against every block but a last one of its own size.
        if (full_fits) {
            const auto list = by_weak.find(textbook_adler32(target + position, size));
            if (list != by_weak.end()) {
                const BlockDigest digest = md4_digest(target + position, size);
                for (const uint32_t k : list->second) {
                    if (found[k] || (last_apart && k == n - 1) || !digest_comparable(signature, k)) continue;
                    if (!digest_equal(block_digest(signature, k), digest)) continue;
                    candidates.push_back(k);
                }
            }
        }
        // The last block's own window against the last block.
        if (last_fits && digest_comparable(signature, n - 1) &&
            signature.weak_hashes[n - 1] == textbook_adler32(target + position, last_size) &&
            digest_equal(block_digest(signature, n - 1), md4_digest(target + position, last_size))) {
            candidates.push_back(n - 1);
        }
        for (const uint32_t k : candidates) {
            found[k] = true;
            ++found_count;
            report.block_indices.push_back(k);
            report.offsets.push_back(int64_t(position));
            report.covered_bytes += last_apart && k == n - 1 ? last_size : size;
        }
        // No jump past a match: a block may first occur inside another's
        // window, and matches overlap.
        ++position;
    }
    return report;
}

BlockSignature signature_of_described(const uint8_t* described, size_t size, uint16_t block_size) {
    BlockSignature signature;
    signature.block_size = block_size;
    signature.file_size = int64_t(size);
    for (size_t at = 0; block_size != 0 && at < size; at += block_size) {
        const uint16_t n = uint16_t(std::min<size_t>(block_size, size - at));
        const BlockDigest digest = md4_digest(described + at, n);
        add_block(signature, textbook_adler32(described + at, n), &digest);
        signature.last_block_size = n;
    }
    signature.block_num = int32_t(signature.weak_hashes.size());
    signature.any_header = true;
    return signature;
}

BlockSignature signature_from_blocks(const std::vector<std::string>& blocks, uint16_t block_size,
                                     uint16_t last_block_size, int64_t file_size) {
    BlockSignature signature;
    signature.block_size = block_size;
    signature.last_block_size = last_block_size;
    signature.file_size = file_size;
    for (const std::string& block : blocks) {
        const bool odd = !block.empty() && (block[0] == '!' || block[0] == '~');
        const std::string bytes = odd ? block.substr(1) : block;
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        const std::string other = bytes + "~";
        const BlockDigest digest = block[0] == '~' ? md4_digest(reinterpret_cast<const uint8_t*>(other.data()),
                                                                uint32_t(other.size()))
                                                   : md4_digest(data, uint32_t(bytes.size()));
        const bool comparable = block.empty() || block[0] != '!';
        add_block(signature, textbook_adler32(data, bytes.size()), comparable ? &digest : nullptr);
    }
    signature.block_num = int32_t(blocks.size());
    signature.any_header = true;
    return signature;
}

std::string signature_text(const BlockSignature& signature) {
    std::string text = "# BlockSize\n" + std::to_string(signature.block_size) + "\n# LastBlockSize\n" +
                       std::to_string(signature.last_block_size) + "\n# BlockNum\n" +
                       std::to_string(signature.block_num) + "\n# FileSize\n" + std::to_string(signature.file_size) +
                       "\n# WeakHash\n";
    for (const uint32_t weak : signature.weak_hashes) text += std::to_string(weak) + "\n";
    text += "# StrongHash\n";
    for (size_t k = 0; k < signature.strong_count; ++k) {
        char hex[33];
        if (digest_comparable(signature, k)) {
            digest_to_hex(block_digest(signature, k), hex);
        } else {
            // Uppercase: 32 hex digits that no window's digest text equals.
            digest_to_hex(md4_digest(reinterpret_cast<const uint8_t*>(&k), sizeof k), hex);
            for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
            if (std::string(hex).find_first_of("ABCDEF") == std::string::npos) hex[0] = 'G';  // all digits
        }
        text += std::string(hex) + "\n";
    }
    return text;
}

std::string describe(const MatchReport& report) {
    std::string text = "(";
    for (size_t i = 0; i < report.match_count(); ++i) {
        if (i) text += ", ";
        text += "(" + std::to_string(report.block_indices[i]) + ", " + std::to_string(report.offsets[i]) + ")";
    }
    // A single match gets a trailing comma, as in a Python tuple: "((1, 0),) covering 3".
    if (report.match_count() == 1) text += ",";
    return text + ") covering " + std::to_string(report.covered_bytes);
}

// Order counts: the same matches listed in another sequence are a different report.
bool same_report(const MatchReport& a, const MatchReport& b) {
    return a.block_indices == b.block_indices && a.offsets == b.offsets && a.covered_bytes == b.covered_bytes;
}
