// libFuzzer target: the parser of range answers on arbitrary heads and
// bodies.  The input is a few head lines, a blank line, then the body:
//   S 206 | T multipart/byteranges; boundary=x | R bytes 0-9/100 | L 10 | A 0-10
// (status, Content-Type, Content-Range, Content-Length, a range asked
// [a, b); any number of A lines).  Whatever the input:
//   - only asked bytes are delivered, in increasing order, each once, and
//     with the remaining ranges they make exactly the ranges asked;
//   - fed whole or in chunks of sizes the input's first bytes choose, the
//     same bytes are delivered and the same status is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "patch/range_response.h"

namespace {

struct Delivery {
    uint64_t offset;
    std::string bytes;
};

struct Record {
    std::vector<Delivery> deliveries;
    const std::vector<ByteRange>* asked = nullptr;
};

bool record(void* context, uint64_t offset, const uint8_t* data, size_t size) {
    Record& r = *static_cast<Record*>(context);
    if (size == 0) __builtin_trap();
    if (!r.deliveries.empty()) {
        const Delivery& last = r.deliveries.back();
        if (offset < last.offset + last.bytes.size()) __builtin_trap();  // back, or twice
    }
    bool inside = false;  // one asked range holds the whole delivery
    for (const ByteRange& range : *r.asked)
        if (offset >= range.start && offset + size <= range.end) inside = true;
    if (!inside) __builtin_trap();
    // Runs of bytes, wherever the chunks split them.
    if (!r.deliveries.empty() && r.deliveries.back().offset + r.deliveries.back().bytes.size() == offset)
        r.deliveries.back().bytes.append(reinterpret_cast<const char*>(data), size);
    else
        r.deliveries.push_back({offset, std::string(reinterpret_cast<const char*>(data), size)});
    return true;
}

struct Result {
    FeedStatus status;
    std::string bytes;  // every delivery's offset and bytes, in order
    std::vector<ByteRange> remaining;
};

Result run(const RangeResponseHead& head, const std::vector<ByteRange>& asked, const uint8_t* body, size_t size,
           const uint8_t* chunks, size_t chunk_count) {
    Record rec;
    rec.asked = &asked;
    const RangeSink sink{record, &rec};
    RangeResponse response;
    const RangeAnswer answer = range_response_begin(response, head, asked);
    FeedStatus status = response.state;
    if (answer == RangeAnswer::parts || answer == RangeAnswer::whole) {
        for (size_t at = 0, k = 0; status == FeedStatus::more && at < size; ++k) {
            const size_t chunk = chunk_count == 0 ? size : size_t(chunks[k % chunk_count]) + 1;
            const size_t count = chunk < size - at ? chunk : size - at;
            status = range_response_feed(response, body + at, count, sink);
            at += count;
        }
        if (status == FeedStatus::more) status = range_response_finish(response);
    }
    if ((status == FeedStatus::failed) == response.error.empty()) __builtin_trap();
    Result result{status, "", range_response_remaining(response)};
    // Delivered and remaining together are the ranges asked.
    uint64_t delivered = 0, remaining = 0, wanted = 0;
    for (const Delivery& d : rec.deliveries) {
        delivered += d.bytes.size();
        result.bytes += std::to_string(d.offset) + ":" + d.bytes;
    }
    for (const ByteRange& range : result.remaining) remaining += range.end - range.start;
    for (const ByteRange& range : asked) wanted += range.end - range.start;
    if (delivered + remaining != wanted || delivered != response.delivered) __builtin_trap();
    // Complete exactly when nothing remains (and at once: it is sticky).
    if (!asked.empty() && (status == FeedStatus::complete) != result.remaining.empty()) __builtin_trap();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t blank = input.find("\n\n");
    const std::string head_text = input.substr(0, blank);
    const size_t body_at = blank == std::string::npos ? size : blank + 2;
    RangeResponseHead head;
    std::vector<ByteRange> asked;
    size_t at = 0;
    while (at < head_text.size()) {
        size_t end = head_text.find('\n', at);
        if (end == std::string::npos) end = head_text.size();
        const std::string line = head_text.substr(at, end - at);
        at = end + 1;
        if (line.size() < 2 || line[1] != ' ') continue;
        const std::string value = line.substr(2);
        switch (line[0]) {
            case 'S': head.status = std::strtol(value.c_str(), nullptr, 10); break;
            case 'T': head.content_type = value; break;
            case 'R': head.content_range = value; break;
            case 'L': head.content_length = std::strtoll(value.c_str(), nullptr, 10); break;
            case 'A': {
                char* rest = nullptr;
                const uint64_t a = std::strtoull(value.c_str(), &rest, 10);
                const uint64_t b = *rest == '-' ? std::strtoull(rest + 1, nullptr, 10) : 0;
                // Asked ranges are increasing, disjoint and not empty.
                if (a < b && (asked.empty() || a >= asked.back().end) && asked.size() < 64) asked.push_back({a, b});
                break;
            }
            default: break;
        }
    }
    const uint8_t* body = data + body_at;
    const size_t body_size = size - body_at;
    const Result whole = run(head, asked, body, body_size, nullptr, 0);
    const Result chunked = run(head, asked, body, body_size, data, size < 8 ? size : 8);
    if (whole.status != chunked.status || whole.bytes != chunked.bytes) __builtin_trap();
    return 0;
}
