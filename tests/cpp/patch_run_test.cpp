#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "checksum/md4.h"
#include "checksum/sha256.h"
#include "checksum/weak_sum.h"
#include "patch/patch_run.h"
#include "temp_files.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (uint8_t& b : bytes) b = uint8_t(generator());
    return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes slice(const Bytes& bytes, size_t start, size_t end) { return Bytes(bytes.begin() + start, bytes.begin() + end); }

std::string signature_text(const Bytes& data, size_t block_size) {
    const size_t blocks = (data.size() + block_size - 1) / block_size;
    const size_t last = blocks ? data.size() - (blocks - 1) * block_size : 0;
    std::string weak = "# WeakHash\n", strong = "# StrongHash\n";
    for (size_t k = 0; k < blocks; ++k) {
        const size_t size = k + 1 == blocks ? last : block_size;
        const uint8_t* block = data.data() + k * block_size;
        weak += std::to_string(weak_sum_reduce(weak_sum_exact(block, uint32_t(size)))) + "\n";
        char hex[33];
        digest_to_hex(md4_digest(block, uint32_t(size)), hex);
        strong += std::string(hex) + "\n";
    }
    return "# BlockSize\n" + std::to_string(block_size) + "\n# LastBlockSize\n" + std::to_string(last) +
           "\n# BlockNum\n" + std::to_string(blocks) + "\n# FileSize\n" + std::to_string(data.size()) + "\n" + weak +
           strong;
}

Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The described file in memory as a source.  `corrupt_times` deliveries of
// the byte at `corrupt_at` arrive with that byte flipped.
struct MemorySource {
    Bytes file;
    uint64_t corrupt_at = UINT64_MAX;
    int corrupt_times = 0;
    std::vector<std::vector<ByteRange>> asked;
    bool fail = false;

    static FetchOutcome fetch(void* context, const std::vector<ByteRange>& ranges, const RangeSink& sink,
                              const RunControl*, FetchStats& stats) {
        MemorySource& self = *static_cast<MemorySource*>(context);
        self.asked.push_back(ranges);
        ++stats.requests;
        if (self.fail) return {FetchStatus::failed, "the server went away"};
        for (const ByteRange& range : ranges) {
            // In two pieces, cut off the middle: blocks arrive across deliveries.
            const uint64_t middle = range.start + (range.end - range.start) / 2 + 1;
            for (const ByteRange piece : {ByteRange{range.start, std::min(middle, range.end)},
                                          ByteRange{std::min(middle, range.end), range.end}}) {
                if (piece.start == piece.end) continue;
                Bytes bytes(self.file.begin() + piece.start, self.file.begin() + piece.end);
                if (self.corrupt_at >= piece.start && self.corrupt_at < piece.end && self.corrupt_times > 0) {
                    bytes[self.corrupt_at - piece.start] ^= 0x40;
                    --self.corrupt_times;
                }
                stats.payload_bytes += bytes.size();
                stats.wire_bytes += bytes.size();
                if (!sink.deliver(sink.context, piece.start, bytes.data(), bytes.size())) return {FetchStatus::stopped, ""};
            }
        }
        return {};
    }
    RangeSource source() { return {fetch, this}; }
};

struct Fixture {
    test_files::TempDir dir;
    Bytes described;
    MemorySource memory;
    PatchRequest request;
    PatchOutcome outcome;

    Fixture(const Bytes& wanted, size_t block_size, const std::vector<Bytes>& seeds) : described(wanted) {
        memory.file = wanted;
        request.signature = WsyncInput(dir.write("file.sig", signature_text(wanted, block_size)));
        for (size_t i = 0; i < seeds.size(); ++i)
            request.seeds.push_back(dir.write("seed" + std::to_string(i), seeds[i]));
        request.output = dir.path / "out";
        request.source = memory.source();
    }
    void run(const RunControl* control = nullptr) { patch_run(request, control, outcome); }
    // Nothing but the fixture's own files: no temporary file was left.
    size_t files_in_folder() const { return size_t(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator())); }
};

TEST(PatchRun, RebuildsFromSeveralSeedsAndTheSource) {
    const Bytes wanted = random_bytes(10000, 1);  // 10 blocks of 1000, the last of 1000
    // Seed 0 holds blocks 0-2 shifted; seed 1 blocks 2-5 (block 2 is taken
    // from seed 0, the first to hold it) and a corrupt copy of block 6.
    Bytes damaged6 = slice(wanted, 6000, 7000);
    damaged6[10] ^= 1;
    const Bytes seed0 = join({random_bytes(17, 2), slice(wanted, 0, 3000)});
    const Bytes seed1 = join({slice(wanted, 2000, 6000), damaged6, random_bytes(300, 3)});
    Fixture f(wanted, 1000, {seed0, seed1});
    f.run();
    ASSERT_EQ(f.outcome.status, PatchStatus::ok) << f.outcome.message;
    EXPECT_EQ(read_bytes(f.request.output), wanted);
    EXPECT_EQ(f.outcome.summary.blocks, 10u);
    EXPECT_EQ(f.outcome.summary.blocks_reused, 6u);
    EXPECT_EQ(f.outcome.summary.bytes_reused, 6000u);
    EXPECT_EQ(f.outcome.summary.blocks_fetched, 4u);
    EXPECT_EQ(f.outcome.summary.fetch.payload_bytes, 4000u);
    ASSERT_EQ(f.memory.asked.size(), 1u);
    EXPECT_EQ(f.memory.asked[0].size(), 1u);
    EXPECT_EQ(f.memory.asked[0][0].start, 6000u);
    EXPECT_EQ(f.memory.asked[0][0].end, 10000u);
    EXPECT_EQ(f.files_in_folder(), 4u);  // signature, two seeds, out
}

TEST(PatchRun, ShortLastBlockAndEmptyFile) {
    for (const size_t size : {size_t(0), size_t(1), size_t(2501)}) {
        const Bytes wanted = random_bytes(size, 4);
        Fixture f(wanted, 1000, {slice(wanted, 0, size / 2)});
        f.run();
        ASSERT_EQ(f.outcome.status, PatchStatus::ok) << size << ": " << f.outcome.message;
        EXPECT_EQ(read_bytes(f.request.output), wanted) << size;
    }
}

// A fetched block that fails its check is asked for once more on its own;
// failing again, the run fails naming it, and OUT keeps its old bytes.
TEST(PatchRun, AFailedBlockIsFetchedOnceMoreThenTheRunFails) {
    const Bytes wanted = random_bytes(5000, 5);
    const Bytes old = join({slice(wanted, 0, 1000), random_bytes(4000, 6)});
    for (const int corrupt_times : {1, 2, 3}) {
        Fixture f(wanted, 1000, {old});
        f.memory.corrupt_at = 3500;  // in block 3
        f.memory.corrupt_times = corrupt_times;
        f.request.output = f.request.seeds[0];  // in place
        f.run();
        if (corrupt_times == 1) {
            ASSERT_EQ(f.outcome.status, PatchStatus::ok) << f.outcome.message;
            EXPECT_EQ(read_bytes(f.request.output), wanted);
            ASSERT_EQ(f.memory.asked.size(), 2u);
            ASSERT_EQ(f.memory.asked[1].size(), 1u);
            EXPECT_EQ(f.memory.asked[1][0].start, 3000u);
            EXPECT_EQ(f.memory.asked[1][0].end, 4000u);
        } else {
            ASSERT_EQ(f.outcome.status, PatchStatus::verification_failed);
            EXPECT_NE(f.outcome.message.find("block 3 (bytes [3000, 4000))"), std::string::npos) << f.outcome.message;
            EXPECT_NE(f.outcome.message.find("[1000, 5000)"), std::string::npos) << f.outcome.message;
            EXPECT_EQ(f.memory.asked.size(), 2u);
            EXPECT_EQ(read_bytes(f.request.output), old);
        }
        EXPECT_EQ(f.files_in_folder(), 2u);  // signature and the seed, which is OUT
    }
}

TEST(PatchRun, FailuresLeaveOutAsItWasAndNoTemporaryFile) {
    const Bytes wanted = random_bytes(4000, 7);
    const Bytes before = {'o', 'l', 'd'};
    struct Case {
        const char* name;
        PatchStatus status;
    };
    for (const Case c : {Case{"source fails", PatchStatus::fetch_failed},
                         Case{"sha256 differs", PatchStatus::checksum_mismatch},
                         Case{"interrupted", PatchStatus::interrupted},
                         Case{"seed missing", PatchStatus::seed_error}}) {
        Fixture f(wanted, 1000, {slice(wanted, 0, 2000)});
        f.dir.write("out", before);
        RunControl stop;
        stop.keep_going = [](void*, bool) { return false; };
        const RunControl* control = nullptr;
        const std::string name = c.name;
        if (name == "source fails") f.memory.fail = true;
        if (name == "sha256 differs") {
            f.request.check_sha256 = true;
            std::memset(f.request.sha256, 0xab, 32);
        }
        if (name == "interrupted") control = &stop;
        if (name == "seed missing") f.request.seeds.push_back(f.dir.path / "nothing here");
        f.run(control);
        EXPECT_EQ(f.outcome.status, c.status) << c.name;
        EXPECT_EQ(read_bytes(f.request.output), before) << c.name;
        EXPECT_EQ(f.files_in_folder(), 3u) << c.name;
    }
}

TEST(PatchRun, MatchingSha256PutsTheFileInPlace) {
    const Bytes wanted = random_bytes(4321, 8);
    Fixture f(wanted, 512, {});
    Sha256 hash;
    sha256_start(hash);
    sha256_feed(hash, wanted.data(), wanted.size());
    sha256_finish(hash, f.request.sha256);
    f.request.check_sha256 = true;
    f.run();
    ASSERT_EQ(f.outcome.status, PatchStatus::ok) << f.outcome.message;
    EXPECT_EQ(read_bytes(f.request.output), wanted);
}

// Nothing is fetched from a signature whose sizes do not describe a file.
TEST(PatchRun, RefusesAnInconsistentSignatureBeforeFetching) {
    const std::string weak1 = "# WeakHash\n1\n# StrongHash\n0123456789abcdef0123456789abcdef\n";
    const struct {
        std::string text;
        const char* rule;
    } cases[] = {
        {"# BlockSize\n4\n# LastBlockSize\n4\n# BlockNum\n1\n# FileSize\n5\n" + weak1, "FileSize must be"},
        {"# BlockSize\n4\n# LastBlockSize\n3\n# BlockNum\n1\n# FileSize\n4\n" + weak1, "FileSize must be"},
        {"# BlockSize\n0\n# LastBlockSize\n0\n# BlockNum\n1\n# FileSize\n0\n" + weak1, "BlockSize must be greater"},
        {"# BlockSize\n65536\n# LastBlockSize\n4\n# BlockNum\n1\n# FileSize\n4\n" + weak1, "BlockSize must be greater"},
        {"# BlockSize\n4\n# LastBlockSize\n5\n# BlockNum\n1\n# FileSize\n5\n" + weak1, "LastBlockSize must be"},
        {"# BlockSize\n4\n# LastBlockSize\n0\n# BlockNum\n0\n# FileSize\n7\n", "BlockNum 0"},
        {"# BlockSize\n4\n# LastBlockSize\n4\n# BlockNum\n1\n# FileSize\n4\n# WeakHash\n1\n# StrongHash\n"
         "0123456789ABCDEF0123456789abcdef\n",
         "MD4 digest of block 0"},
    };
    for (const auto& c : cases) {
        Fixture f({}, 4, {});
        f.request.signature = WsyncInput(f.dir.write("bad.sig", c.text));
        f.run();
        EXPECT_EQ(f.outcome.status, PatchStatus::inconsistent_signature) << c.text;
        EXPECT_NE(f.outcome.message.find(c.rule), std::string::npos) << f.outcome.message;
        EXPECT_TRUE(f.memory.asked.empty());
        EXPECT_FALSE(fs::exists(f.request.output));
    }
}

// A file with none of the header lines (a seed given as SIGNATURE) would
// read as an empty file and empty OUT.
TEST(PatchRun, RefusesAFileThatIsNoSignature) {
    Fixture f({}, 4, {});
    f.dir.write("out", std::string("kept"));
    f.request.signature = WsyncInput(f.dir.write("not.sig", std::string("hello\n")));
    f.run();
    EXPECT_EQ(f.outcome.status, PatchStatus::not_a_signature);
    EXPECT_EQ(read_bytes(f.request.output), (Bytes{'k', 'e', 'p', 't'}));
    EXPECT_TRUE(f.memory.asked.empty());
}

// A source that skips a block, or delivers past the file's end, is caught
// and nothing is put in place.
TEST(PatchRun, ASourceThatBreaksItsContractFails) {
    const Bytes wanted = random_bytes(3000, 9);
    for (const bool past_end : {false, true}) {
        Fixture f(wanted, 1000, {});
        struct Liar {
            bool past_end;
            static FetchOutcome fetch(void* context, const std::vector<ByteRange>&, const RangeSink& sink,
                                      const RunControl*, FetchStats&) {
                const Liar& self = *static_cast<Liar*>(context);
                const uint8_t bytes[10] = {};
                sink.deliver(sink.context, self.past_end ? 2995 : 0, bytes, 10);
                return {};
            }
        } liar{past_end};
        f.request.source = {Liar::fetch, &liar};
        f.run();
        EXPECT_EQ(f.outcome.status, PatchStatus::fetch_failed);
        EXPECT_NE(f.outcome.message.find(past_end ? "past the file's end" : "did not deliver block 0"),
                  std::string::npos)
            << f.outcome.message;
        EXPECT_FALSE(fs::exists(f.request.output));
        EXPECT_EQ(f.files_in_folder(), 1u);
    }
}

}  // namespace
