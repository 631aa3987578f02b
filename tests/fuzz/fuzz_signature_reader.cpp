// libFuzzer target: the signature reader on arbitrary bytes.  A parse either
// fails with a reason and holds nothing, or holds exactly BlockNum blocks.
#include <cstddef>
#include <cstdint>

#include "match/block_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BlockSignature signature;
    SignatureProblem problem;
    if (parse_block_signature(data, size, signature, problem)) {
        const size_t n = size_t(signature.block_num);
        if (signature.block_num < 0 || signature.weak_hashes.size() != n ||
            signature.strong_digests.size() != n || signature.strong_comparable.size() != n)
            __builtin_trap();
    } else if (problem.message.empty() || problem.line == 0 || !signature.weak_hashes.empty()) {
        __builtin_trap();
    }
    return 0;
}
