/*
 * Turns an input stream into signature text in two passes. The first reads runs of whole blocks,
 * computes both sums of each block and appends them as fixed-size records to a temporary spool,
 * counting blocks and bytes on the way. Only when the input has ended are the counts known, so the
 * second pass then walks the header table and prints the sections, rereading the spool once for
 * the weak sums and once for the digests. Nothing reaches the output before the spool is complete,
 * so a read error or too many blocks leaves it untouched.
 */
#include "signature/writer.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "checksum/md4.h"
#include "checksum/md4_multi.h"
#include "checksum/weak_sum.h"
#include "signature/headers.h"

namespace {

// Lets the spool close on every return path; a file from tmpfile is removed when it is closed.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using SpoolFile = std::unique_ptr<std::FILE, FileCloser>;

// One spooled block: its packed weak sum (little-endian) and its digest.
constexpr size_t kRecordSize = 20;

// The weak sum goes low byte first, so 0x01020304 is stored as 04 03 02 01; write_hashes puts it
// together in the same order, and the two must change together.
void encode_record(uint32_t weak, const BlockDigest& digest, uint8_t* record) {
    for (int i = 0; i < 4; ++i) record[i] = uint8_t(weak >> (8 * i));
    std::memcpy(record + 4, digest.bytes, 16);
}

// Both read errno, so they must be called straight after the failing call. EIO stands in for 0, so
// a failure never carries the number 0.
SignatureWriteResult write_failure() { return {SignatureWriteStatus::write_error, errno ? errno : EIO}; }
SignatureWriteResult spool_failure() { return {SignatureWriteStatus::spool_error, errno ? errno : EIO}; }

// Writes one hash section's value lines from the spool: the weak sums in
// decimal or the digests in hex.
SignatureWriteResult write_hashes(std::FILE* spool, uint64_t blocks, bool weak, std::FILE* out) {
    // Each hash section starts again from the first record, and C requires a reposition between
    // writing a stream and reading it.
    if (std::fseek(spool, 0, SEEK_SET) != 0) return spool_failure();
    uint8_t record[kRecordSize];
    for (uint64_t i = 0; i < blocks; ++i) {
        if (std::fread(record, 1, kRecordSize, spool) != kRecordSize) return spool_failure();
        if (weak) {
            const uint32_t value = uint32_t(record[0]) | uint32_t(record[1]) << 8 |
                                   uint32_t(record[2]) << 16 | uint32_t(record[3]) << 24;
            if (std::fprintf(out, "%" PRIu32 "\n", value) < 0) return write_failure();
        } else {
            BlockDigest digest;
            std::memcpy(digest.bytes, record + 4, 16);
            char text[34];
            digest_to_hex(digest, text);
            text[32] = '\n';
            text[33] = '\0';
            if (std::fputs(text, out) < 0) return write_failure();
        }
    }
    return {};
}

}  // namespace

SignatureWriteResult write_block_signature(InputFile& input, uint16_t block_size, std::FILE* out,
                                           const RunControl* control) {
    if (input.regular && !block_count_fits(input.size, block_size)) return {SignatureWriteStatus::too_many_blocks, 0};
    const uint64_t expected = input.regular ? input.size : UINT64_MAX;
    // Cleared so that a failing tmpfile cannot report a number left by an earlier call.
    errno = 0;
    SpoolFile spool(std::tmpfile());
    if (!spool) return spool_failure();

    // Whole blocks per read: about 1 MiB, a multiple of the block size.
    const size_t per_read = size_t(block_size) * ((size_t(1) << 20) / block_size + 1);
    std::vector<uint8_t> buffer(per_read);
    std::vector<uint8_t> records;
    uint64_t blocks = 0;
    uint64_t total = 0;
    uint32_t last_size = 0;
    for (;;) {
        uint64_t got = 0;
        const FileReadResult read = read_input(input, buffer.data(), per_read, got, control);
        if (read.status != FileReadStatus::ok) return {SignatureWriteStatus::read_error, read.error_number};
        const size_t in_read = size_t((got + block_size - 1) / block_size);
        // A regular file may hold more than its size said (or a stream
        // anything): stop at the first read past the limit, before its work.
        if (blocks + in_read > kMaxSignatureBlocks) return {SignatureWriteStatus::too_many_blocks, 0};
        records.resize(in_read * kRecordSize);
        // Whole blocks sixteen at a time, their digests side by side.
        const size_t whole = size_t(got / block_size);
        for (size_t first = 0; first < in_read; first += kMd4Lanes) {
            const uint32_t count = uint32_t(std::min<size_t>(kMd4Lanes, in_read - first));
            // Only the last block of a read can be short. With blocks of 4 and 10 bytes read,
            // in_read is 3 and whole is 2, so two windows go to md4_digest_many and the third, of
            // 2 bytes, is digested alone below.
            const uint32_t same_size = first + count <= whole ? count : count - 1;
            const uint8_t* windows[kMd4Lanes];
            BlockDigest digests[kMd4Lanes];
            for (uint32_t i = 0; i < count; ++i) windows[i] = buffer.data() + (first + i) * block_size;
            md4_digest_many(windows, same_size, block_size, digests);
            for (uint32_t i = 0; i < count; ++i) {
                const uint64_t at = uint64_t(first + i) * block_size;
                const uint32_t size = uint32_t(got - at < block_size ? got - at : block_size);
                if (i == same_size) digests[i] = md4_digest(windows[i], size);  // the short last block
                encode_record(weak_sum_reduce(weak_sum_exact(windows[i], size)), digests[i],
                              records.data() + (first + i) * kRecordSize);
                // Ends as the size of the final block: the full block size when the input divides
                // evenly, and 0 for an empty input. A closing read of 0 bytes runs no loop and
                // leaves it as it was.
                last_size = size;
                ++blocks;
            }
        }
        if (!records.empty() && std::fwrite(records.data(), 1, records.size(), spool.get()) != records.size())
            return spool_failure();
        total += got;
        // The total told is never below the bytes done: a file that grew from 100 to 120 bytes
        // reports 120 of 120. A stream of unknown size reports UINT64_MAX.
        if (control != nullptr && control->progress != nullptr)
            control->progress(control->context, total, expected > total ? expected : total);
        if (got < per_read) break;  // a short read is the end of the input
    }
    // Brings out a failed write still held in the buffer, such as a full disk, before the first
    // header is printed.
    if (std::fflush(spool.get()) != 0) return spool_failure();

    // Each header, in the table's order, then its value lines.
    for (const SignatureHeader& header : kSignatureHeaders) {
        if (std::fputs(header.text, out) < 0) return write_failure();
        // Stays 0 for the hash sections, which return their own failures, so the check after the
        // switch concerns the single-value sections alone.
        int written = 0;
        switch (header.section) {
        case SignatureSection::none:
            break;
        case SignatureSection::block_size:
            written = std::fprintf(out, "%u\n", unsigned(block_size));
            break;
        case SignatureSection::last_block_size:
            written = std::fprintf(out, "%" PRIu32 "\n", last_size);
            break;
        case SignatureSection::block_num:
            written = std::fprintf(out, "%" PRIu64 "\n", blocks);
            break;
        case SignatureSection::file_size:
            written = std::fprintf(out, "%" PRIu64 "\n", total);
            break;
        case SignatureSection::weak_hash:
        case SignatureSection::strong_hash: {
            const SignatureWriteResult hashes =
                write_hashes(spool.get(), blocks, header.section == SignatureSection::weak_hash, out);
            if (hashes.status != SignatureWriteStatus::ok) return hashes;
            break;
        }
        }
        if (written < 0) return write_failure();
    }
    return {};
}
