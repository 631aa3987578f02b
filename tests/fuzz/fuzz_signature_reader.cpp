// libFuzzer target: the signature reader on arbitrary bytes.  A parse either
// fails with a reason and holds nothing, or holds exactly BlockNum blocks;
// and the same bytes fed in chunks, of sizes the input's first bytes choose,
// give the same answer as the whole text at once.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "signature/reader.h"

namespace {

bool same(const BlockSignature& a, const BlockSignature& b) {
    if (a.block_size != b.block_size || a.last_block_size != b.last_block_size || a.block_num != b.block_num ||
        a.file_size != b.file_size || a.any_header != b.any_header || a.weak_hashes != b.weak_hashes ||
        a.strong_comparable != b.strong_comparable || a.strong_digests.size() != b.strong_digests.size())
        return false;
    for (size_t i = 0; i < a.strong_digests.size(); ++i)
        if (std::memcmp(a.strong_digests[i].bytes, b.strong_digests[i].bytes, sizeof a.strong_digests[i].bytes))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BlockSignature signature;
    SignatureProblem problem;
    const bool ok = parse_block_signature(data, size, signature, problem);
    if (ok) {
        const size_t n = size_t(signature.block_num);
        if (signature.block_num < 0 || signature.weak_hashes.size() != n ||
            signature.strong_digests.size() != n || signature.strong_comparable.size() != n)
            __builtin_trap();
    } else if (problem.message.empty() || problem.line == 0 || !signature.weak_hashes.empty()) {
        __builtin_trap();
    }

    // Chunk sizes from 1 to 256, cycling through the first eight bytes, so
    // that boundaries fall inside CR LF pairs, pieces and the byte order mark.
    SignatureParser parser;
    parser.expected_size = size;
    bool fed = true;
    for (size_t at = 0, k = 0; fed && at < size; ++k) {
        const size_t chunk = size_t(data[k % (size < 8 ? size : 8)]) + 1;
        const size_t count = chunk < size - at ? chunk : size - at;
        fed = signature_parser_feed(parser, data + at, count);
        at += count;
    }
    const bool chunked_ok = fed && signature_parser_finish(parser);
    if (chunked_ok != ok) __builtin_trap();
    if (ok ? !same(parser.signature, signature)
           : parser.problem.line != problem.line || parser.problem.message != problem.message)
        __builtin_trap();
    return 0;
}
