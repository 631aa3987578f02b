#include "signature/writer.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <zlib.h>

#include "checksum/md4.h"
#include "checksum/md4_multi.h"
#include "checksum/weak_sum.h"
#include "fileio/replacement_file.h"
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

// Where the signature's text goes: gathered into `text` and handed on a
// buffer at a time, to the file as it is or through deflate.
struct SignatureOutput {
    std::FILE* file = nullptr;
    std::string text;
    bool gzip = false;
    z_stream stream{};
    bool initialised = false;
    gz_header header{};  // read by deflate until the header is out
    std::vector<uint8_t> packed;
    ~SignatureOutput() {
        if (initialised) deflateEnd(&stream);
    }
};

constexpr size_t kOutputBuffer = size_t(64) << 10;

// Deflate's settings, measured on the signature of a 110 MB shared library
// in blocks of 512 bytes (9.4 MB of text) and on one of a 26 MB file with a
// run of zeros and a repeated part (2.2 MB): the default strategy stores
// 54.4% and 43.2% of the text at every level from 6 to 9; Z_FILTERED, which
// takes only longer matches, 48.8% and 38.6% (at 9 MB/s where level 4 runs
// at 13 MB/s for 0.1% more); Huffman codes alone 49.8% and 48.3%.  Digests
// and weak sums are random digits, which short matches only make longer;
// repeated blocks are whole repeated lines, which long matches catch.
constexpr int kGzipLevel = 9;
constexpr int kGzipStrategy = Z_FILTERED;

// Hands the gathered text on; `finish` ends the gzip member.
SignatureWriteResult flush_output(SignatureOutput& out, bool finish) {
    if (!out.gzip) {
        errno = 0;
        if (!out.text.empty() && std::fwrite(out.text.data(), 1, out.text.size(), out.file) != out.text.size())
            return write_failure();
        out.text.clear();
        return {};
    }
    out.stream.next_in = reinterpret_cast<Bytef*>(&out.text[0]);
    out.stream.avail_in = uInt(out.text.size());
    int status = Z_OK;
    do {
        out.stream.next_out = out.packed.data();
        out.stream.avail_out = uInt(out.packed.size());
        status = deflate(&out.stream, finish ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_ERROR) return {SignatureWriteStatus::write_error, EINVAL};
        const size_t produced = out.packed.size() - out.stream.avail_out;
        errno = 0;
        if (produced != 0 && std::fwrite(out.packed.data(), 1, produced, out.file) != produced)
            return write_failure();
    } while (out.stream.avail_out == 0 || (finish && status != Z_STREAM_END));
    out.text.clear();
    return {};
}

SignatureWriteResult put(SignatureOutput& out, const char* text, size_t size) {
    out.text.append(text, size);
    return out.text.size() >= kOutputBuffer ? flush_output(out, false) : SignatureWriteResult{};
}
SignatureWriteResult put(SignatureOutput& out, const char* text) { return put(out, text, std::strlen(text)); }

// Writes one hash section's value lines from the spool: the weak sums in
// decimal or the digests in hex.
SignatureWriteResult write_hashes(std::FILE* spool, uint64_t blocks, bool weak, SignatureOutput& out) {
    if (std::fseek(spool, 0, SEEK_SET) != 0) return spool_failure();
    uint8_t record[kRecordSize];
    for (uint64_t i = 0; i < blocks; ++i) {
        if (std::fread(record, 1, kRecordSize, spool) != kRecordSize) return spool_failure();
        char text[34];
        size_t length = 0;
        if (weak) {
            const uint32_t value = uint32_t(record[0]) | uint32_t(record[1]) << 8 |
                                   uint32_t(record[2]) << 16 | uint32_t(record[3]) << 24;
            length = size_t(std::snprintf(text, sizeof text, "%" PRIu32 "\n", value));
        } else {
            BlockDigest digest;
            std::memcpy(digest.bytes, record + 4, 16);
            digest_to_hex(digest, text);
            text[32] = '\n';
            length = 33;
        }
        const SignatureWriteResult written = put(out, text, length);
        if (written.status != SignatureWriteStatus::ok) return written;
    }
    return {};
}

}  // namespace

SignatureWriteResult write_block_signature(InputFile& input, uint16_t block_size, std::FILE* file,
                                           const RunControl* control, SignatureEncoding encoding) {
    if (input.regular && !block_count_fits(input.size, block_size)) return {SignatureWriteStatus::too_many_blocks, 0};
    const uint64_t expected = input.regular ? input.size : UINT64_MAX;
    errno = 0;
    SpoolFile spool(open_temporary_file());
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
        // Whole blocks kMd4Lanes at a time, their digests side by side.
        const size_t whole = size_t(got / block_size);
        for (size_t first = 0; first < in_read; first += kMd4Lanes) {
            const uint32_t count = uint32_t(std::min<size_t>(kMd4Lanes, in_read - first));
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
                last_size = size;
                ++blocks;
            }
        }
        if (!records.empty() && std::fwrite(records.data(), 1, records.size(), spool.get()) != records.size())
            return spool_failure();
        total += got;
        if (control != nullptr && control->progress != nullptr)
            control->progress(control->context, total, expected > total ? expected : total);
        if (got < per_read) break;  // a short read is the end of the input
    }
    if (std::fflush(spool.get()) != 0) return spool_failure();

    SignatureOutput out;
    out.file = file;
    out.text.reserve(kOutputBuffer + 64);
    if (encoding == SignatureEncoding::gzip) {
        out.gzip = true;
        out.packed.resize(kOutputBuffer);
        // 16 + 15: a gzip wrapper, the largest window.
        const int status = deflateInit2(&out.stream, kGzipLevel, Z_DEFLATED, 16 + MAX_WBITS, 9, kGzipStrategy);
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status != Z_OK) return {SignatureWriteStatus::write_error, EINVAL};
        out.initialised = true;
        // No name, time 0 and the system "unknown" (zlib would write its own
        // platform's): the bytes depend on the input alone.
        out.header.os = 255;
        deflateSetHeader(&out.stream, &out.header);
    }

    // Each header, in the table's order, then its value lines.
    for (const SignatureHeader& header : kSignatureHeaders) {
        SignatureWriteResult written = put(out, header.text);
        if (written.status != SignatureWriteStatus::ok) return written;
        char text[32];
        switch (header.section) {
        case SignatureSection::none:
            break;
        case SignatureSection::block_size:
            written = put(out, text, size_t(std::snprintf(text, sizeof text, "%u\n", unsigned(block_size))));
            break;
        case SignatureSection::last_block_size:
            written = put(out, text, size_t(std::snprintf(text, sizeof text, "%" PRIu32 "\n", last_size)));
            break;
        case SignatureSection::block_num:
            written = put(out, text, size_t(std::snprintf(text, sizeof text, "%" PRIu64 "\n", blocks)));
            break;
        case SignatureSection::file_size:
            written = put(out, text, size_t(std::snprintf(text, sizeof text, "%" PRIu64 "\n", total)));
            break;
        case SignatureSection::weak_hash:
        case SignatureSection::strong_hash:
            written = write_hashes(spool.get(), blocks, header.section == SignatureSection::weak_hash, out);
            break;
        }
        if (written.status != SignatureWriteStatus::ok) return written;
    }
    return flush_output(out, true);
}
