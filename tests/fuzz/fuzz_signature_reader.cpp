// libFuzzer target: the signature reader on arbitrary bytes.  A parse either
// fails with a reason and holds nothing, or holds exactly BlockNum blocks;
// the same bytes fed in chunks, of sizes the input's first bytes choose,
// give the same answer as the whole text at once; and the bytes deflated
// into a gzip stream give that answer too, while the stream cut short is an
// error.  Inputs that are themselves gzip streams (the seeds have some)
// take the inflating path directly, with its damage found or not.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "signature/reader.h"

namespace {

bool same(const BlockSignature& a, const BlockSignature& b) {
    if (a.block_size != b.block_size || a.last_block_size != b.last_block_size || a.block_num != b.block_num ||
        a.file_size != b.file_size || a.any_header != b.any_header || a.weak_hashes != b.weak_hashes ||
        a.strong_count != b.strong_count || a.comparable_bits != b.comparable_bits ||
        a.comparable_before != b.comparable_before || a.comparable_digests.size() != b.comparable_digests.size())
        return false;
    for (size_t i = 0; i < a.comparable_digests.size(); ++i)
        if (std::memcmp(a.comparable_digests[i].bytes, b.comparable_digests[i].bytes, sizeof a.comparable_digests[i].bytes))
            return false;
    return true;
}

// Chunk sizes from 1 to 256, cycling through the first eight bytes of the
// input, so that boundaries fall inside CR LF pairs, pieces and the byte
// order mark, and in a gzip stream inside its header, data and trailer.
bool parse_in_chunks(const uint8_t* data, size_t size, const uint8_t* bytes, size_t count,
                     SignatureParser& parser) {
    parser.expected_size = count;
    for (size_t at = 0, k = 0; at < count; ++k) {
        const size_t chunk = size_t(data[k % (size < 8 ? size : 8)]) + 1;
        const size_t step = chunk < count - at ? chunk : count - at;
        if (!signature_parser_feed(parser, bytes + at, step)) return false;
        at += step;
    }
    return signature_parser_finish(parser);
}

// `size` bytes as one gzip member, with a small window and little memory
// so that each run costs little.
std::string deflated(const uint8_t* data, size_t size) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + 9, 1, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
    std::string out(deflateBound(&stream, uLong(size)), '\0');
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = uInt(size);
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = uInt(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) __builtin_trap();
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BlockSignature signature;
    SignatureProblem problem;
    const bool ok = parse_block_signature(data, size, signature, problem);
    if (ok) {
        const size_t n = size_t(signature.block_num);
        if (signature.block_num < 0 || signature.weak_hashes.size() != n ||
            signature.strong_count != n || signature.comparable_bits.size() != (n + 63) / 64 ||
            signature.comparable_before.size() != signature.comparable_bits.size())
            __builtin_trap();
        // Each word's count is the bits set before it, and every bit set
        // has its digest: no place is shared or left over.
        size_t set = 0;
        for (size_t w = 0; w < signature.comparable_bits.size(); ++w) {
            if (signature.comparable_before[w] != set) __builtin_trap();
            if (w + 1 == signature.comparable_bits.size() && n % 64 != 0 &&
                signature.comparable_bits[w] >> (n % 64) != 0)
                __builtin_trap();
            set += bits_set(signature.comparable_bits[w]);
        }
        if (signature.comparable_digests.size() != set) __builtin_trap();
    } else if (problem.message.empty() || problem.line == 0 || !signature.weak_hashes.empty()) {
        __builtin_trap();
    }

    SignatureParser parser;
    if (parse_in_chunks(data, size, data, size, parser) != ok) __builtin_trap();
    if (ok ? !same(parser.signature, signature)
           : parser.problem.line != problem.line || parser.problem.message != problem.message)
        __builtin_trap();

    // The form is told by the first bytes of the input alone: text that
    // starts with 1F would read otherwise once inflated.
    if (size == 0 || data[0] == 0x1F) return 0;
    const std::string packed = deflated(data, size);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(packed.data());
    SignatureParser inflating;
    if (parse_in_chunks(data, size, bytes, packed.size(), inflating) != ok) __builtin_trap();
    if (ok ? !same(inflating.signature, signature)
           : inflating.problem.line != problem.line || inflating.problem.message != problem.message)
        __builtin_trap();
    // Cut short anywhere, at a place the input's last byte chooses: an error,
    // and for a text that reads well, the gzip stream's own.
    const size_t cut = 1 + size_t(data[size - 1]) * (packed.size() - 1) / 256;
    SignatureParser cut_short;
    if (parse_in_chunks(data, size, bytes, cut, cut_short) || !cut_short.signature.weak_hashes.empty())
        __builtin_trap();
    if (ok && cut_short.problem.message != "the gzip stream is cut short") __builtin_trap();
    return 0;
}
