#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "checksum/md4.h"
#include "checksum/weak_sum.h"
#include "match/slide_scan.h"

namespace {

BlockSignature signature_of(const std::vector<uint8_t>& data, uint16_t block_size) {
    BlockSignature signature;
    signature.block_size = block_size;
    for (size_t at = 0; at < data.size(); at += block_size) {
        const uint16_t n = uint16_t(std::min<size_t>(block_size, data.size() - at));
        uint16_t s1, s2;
        signature.weak_hashes.push_back(weak_sum_full(data.data(), int64_t(at), n, s1, s2));
        signature.strong_digests.push_back(md4_digest(data.data() + at, n));
        signature.strong_comparable.push_back(1);
        signature.last_block_size = n;
    }
    signature.block_num = int32_t(signature.weak_hashes.size());
    signature.file_size = int64_t(data.size());
    return signature;
}

struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        static int counter = 0;
        path = std::filesystem::temp_directory_path() /
               ("pellorin_scan_test_" + std::to_string(counter++) + ".bin");
        std::FILE* f = std::fopen(path.string().c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    ~TempFile() { std::filesystem::remove(path); }
};

// Reading the target in stretches of any size finds exactly what the scan
// over the whole target in memory finds: windows, sums and matches that
// straddle a stretch's end carry over.
TEST(SlideScanFile, StretchesOfAnySizeGiveTheSameMatches) {
    std::mt19937 random(11);
    size_t total_matches = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const uint16_t block_size = uint16_t(std::vector<int>{1, 3, 64, 1000, 4096}[trial % 5]);
        std::vector<uint8_t> described(size_t(random() % 40000));
        for (auto& b : described) b = uint8_t(trial % 3 == 0 ? random() % 2 : random());
        // The target: the described file cut into pieces, some moved, some
        // repeated, some replaced by noise.
        std::vector<uint8_t> target;
        for (size_t at = 0; at < described.size();) {
            const size_t n = std::min<size_t>(described.size() - at, 1 + random() % 9000);
            switch (random() % 4) {
            case 0: for (size_t i = 0; i < n; ++i) target.push_back(uint8_t(random())); break;
            case 1: target.insert(target.end(), described.begin() + at, described.begin() + at + n); // fall through
            default: target.insert(target.end(), described.begin() + at, described.begin() + at + n);
            }
            at += n;
        }
        BlockSignature signature = signature_of(described, block_size);
        if (trial % 7 == 3) signature.last_block_size = uint16_t(random() % 50);  // a last block never found

        MatchReport in_memory;
        slide_scan(target.data(), target.size(), signature, in_memory);
        total_matches += in_memory.match_count();
        const TempFile file(target);
        for (const uint64_t stretch : {uint64_t(1), uint64_t(7), uint64_t(4096), uint64_t(65536), uint64_t(1) << 22}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " stretch " << stretch);
            InputFile input;
            ASSERT_EQ(open_input(file.path, input).status, FileReadStatus::ok);
            MatchReport streamed;
            ASSERT_EQ(slide_scan_file(input, signature, streamed, nullptr, stretch).status, FileReadStatus::ok);
            EXPECT_EQ(streamed.block_indices, in_memory.block_indices);
            EXPECT_EQ(streamed.offsets, in_memory.offsets);
            EXPECT_EQ(streamed.covered_bytes, in_memory.covered_bytes);
        }
    }
    EXPECT_GT(total_matches, 1000u);  // the cases do exercise matching
}

}  // namespace
