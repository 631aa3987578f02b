#include "patch/range_response.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

std::string trim(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    return text.substr(a, b - a);
}

bool same_text_ignoring_case(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == '\0';
}

// Digits only, at most 18 of them: below 10^18, so within an int64.
bool parse_number(const std::string& text, size_t& at, uint64_t& value) {
    const size_t begin = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (at - begin == 18) return false;
        value = value * 10 + uint64_t(text[at] - '0');
        ++at;
    }
    return at > begin;
}

std::string range_text(uint64_t start, uint64_t end) {
    return std::to_string(start) + "-" + std::to_string(end - 1);
}

// The asked range that holds `offset`, or asked.size().
size_t range_holding(const std::vector<ByteRange>& asked, uint64_t offset) {
    auto it = std::upper_bound(asked.begin(), asked.end(), offset,
                               [](uint64_t value, const ByteRange& range) { return value < range.start; });
    if (it == asked.begin()) return asked.size();
    --it;
    return offset < it->end ? size_t(it - asked.begin()) : asked.size();
}

FeedStatus fail(RangeResponse& r, std::string message) {
    r.error = std::move(message);
    r.state = FeedStatus::failed;
    return r.state;
}

// Delivers the asked bytes among [offset, offset + size) of the file, which
// starts at or before `next` (the caller checked).  Bytes before `next` are
// gaps between asked ranges, skipped.
FeedStatus deliver_span(RangeResponse& r, uint64_t offset, const uint8_t* data, size_t size, const RangeSink& sink) {
    while (size > 0 && r.range_index < r.asked.size()) {
        if (offset < r.next) {
            const uint64_t skip = std::min<uint64_t>(size, r.next - offset);
            offset += skip;
            data += skip;
            size -= size_t(skip);
            continue;
        }
        const ByteRange& want = r.asked[r.range_index];
        const size_t take = size_t(std::min<uint64_t>(size, want.end - r.next));
        if (!sink.deliver(sink.context, r.next, data, take)) {
            r.state = FeedStatus::stopped;
            return r.state;
        }
        r.next += take;
        r.delivered += take;
        offset += take;
        data += take;
        size -= take;
        if (r.next == want.end && ++r.range_index < r.asked.size()) r.next = r.asked[r.range_index].start;
    }
    if (r.range_index == r.asked.size()) r.state = FeedStatus::complete;
    return r.state;
}

// Checks a part [start, end) before any of its bytes is delivered.
bool accept_part(RangeResponse& r, uint64_t start, uint64_t end, int64_t complete_length) {
    if (complete_length >= 0) {
        if (r.complete_length >= 0 && r.complete_length != complete_length) {
            fail(r, "parts give the file's size as " + std::to_string(r.complete_length) + " and " +
                        std::to_string(complete_length));
            return false;
        }
        r.complete_length = complete_length;
    }
    if (r.any_part && start < r.parts_end) {
        fail(r, "part " + range_text(start, end) + " overlaps or precedes the part before it");
        return false;
    }
    if (range_holding(r.asked, start) == r.asked.size() || range_holding(r.asked, end - 1) == r.asked.size()) {
        fail(r, "part " + range_text(start, end) + " holds bytes that were not asked");
        return false;
    }
    r.part_placeable = r.range_index == r.asked.size() || start <= r.next;
    if (r.multipart && !r.part_placeable) {
        fail(r, "the answer skips bytes " + range_text(r.next, r.asked[r.range_index].end) + " that were asked");
        return false;
    }
    r.any_part = true;
    r.parts_end = end;
    r.part_start = start;
    r.part_end = end;
    r.part_at = start;
    return true;
}

bool is_delimiter(const RangeResponse& r, const std::string& line, bool& close) {
    if (line.compare(0, r.delimiter.size(), r.delimiter) != 0) return false;
    std::string rest = line.substr(r.delimiter.size());
    close = rest.compare(0, 2, "--") == 0;
    if (close) rest.erase(0, 2);
    return trim(rest).empty();  // transport padding: spaces and tabs
}

// One whole line of the framing, its end stripped.
FeedStatus handle_line(RangeResponse& r, const std::string& line) {
    using Phase = RangeResponse::Phase;
    bool close = false;
    switch (r.phase) {
        case Phase::preamble:
            if (is_delimiter(r, line, close)) {
                r.phase = close ? Phase::epilogue : Phase::part_headers;
                r.part_header_bytes = 0;
                r.part_has_range = false;
            }
            return r.state;
        case Phase::part_headers: {
            if (line.empty()) {
                if (!r.part_has_range) return fail(r, "a part has no Content-Range");
                r.phase = Phase::part_data;
                return r.state;
            }
            const size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) return fail(r, "a part's header line is not a header");
            if (!same_text_ignoring_case(trim(line.substr(0, colon)), "content-range")) return r.state;
            if (r.part_has_range) return fail(r, "a part has two Content-Range headers");
            uint64_t start = 0, end = 0;
            int64_t complete_length = -1;
            if (!parse_content_range(line.substr(colon + 1), start, end, complete_length))
                return fail(r, "a part's Content-Range is not bytes A-B/N: " + trim(line.substr(colon + 1)));
            if (!accept_part(r, start, end, complete_length)) return r.state;
            r.part_has_range = true;
            return r.state;
        }
        case Phase::after_data:
            // The line end before the delimiter belongs to it.
            if (!line.empty()) return fail(r, "a part is longer than its Content-Range");
            r.phase = Phase::delimiter_line;
            return r.state;
        case Phase::delimiter_line:
            if (!is_delimiter(r, line, close)) return fail(r, "a part is not followed by the boundary");
            r.phase = close ? Phase::epilogue : Phase::part_headers;
            r.part_header_bytes = 0;
            r.part_has_range = false;
            return r.state;
        default:
            return r.state;
    }
}

FeedStatus feed_multipart(RangeResponse& r, const uint8_t* data, size_t size, const RangeSink& sink) {
    using Phase = RangeResponse::Phase;
    while (size > 0 && r.state == FeedStatus::more) {
        if (r.phase == Phase::epilogue) return r.state;
        if (r.phase == Phase::part_data) {
            const size_t take = size_t(std::min<uint64_t>(size, r.part_end - r.part_at));
            if (r.part_placeable && deliver_span(r, r.part_at, data, take, sink) != FeedStatus::more) return r.state;
            r.part_at += take;
            data += take;
            size -= take;
            if (r.part_at == r.part_end) r.phase = Phase::after_data;
            continue;
        }
        // Framing, a line at a time: a part's headers are bounded, and so is
        // the preamble, which shares the count.
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
        const size_t take = end != nullptr ? size_t(end - data) + 1 : size;
        r.part_header_bytes += take;
        if (r.line.size() + take > kMaxHeaderLine + 1) return fail(r, "a line of the multipart framing is too long");
        if (r.part_header_bytes > kMaxPartHeaders) return fail(r, "a part's headers are too long");
        r.line.append(reinterpret_cast<const char*>(data), end != nullptr ? take - 1 : take);
        data += take;
        size -= take;
        if (end == nullptr) continue;
        if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
        const std::string line = std::move(r.line);
        r.line.clear();
        handle_line(r, line);
    }
    return r.state;
}

}  // namespace

bool parse_content_range(const std::string& value, uint64_t& start, uint64_t& end, int64_t& complete_length) {
    const std::string text = trim(value);
    if (text.size() < 6 || !same_text_ignoring_case(text.substr(0, 5), "bytes") || text[5] != ' ') return false;
    size_t at = 6;
    while (at < text.size() && text[at] == ' ') ++at;
    uint64_t first = 0, last = 0;
    if (!parse_number(text, at, first) || at >= text.size() || text[at++] != '-') return false;
    if (!parse_number(text, at, last) || at >= text.size() || text[at++] != '/') return false;
    if (last < first) return false;
    if (at + 1 == text.size() && text[at] == '*') {
        complete_length = -1;
    } else {
        uint64_t length = 0;
        if (!parse_number(text, at, length) || at != text.size() || last >= length) return false;
        complete_length = int64_t(length);
    }
    start = first;
    end = last + 1;
    return true;
}

bool parse_byteranges_boundary(const std::string& content_type, std::string& boundary) {
    const size_t semicolon = content_type.find(';');
    if (!same_text_ignoring_case(trim(content_type.substr(0, semicolon)), "multipart/byteranges")) return false;
    size_t at = semicolon;
    while (at != std::string::npos) {
        const size_t next = content_type.find(';', at + 1);
        const std::string parameter = trim(content_type.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        const size_t equals = parameter.find('=');
        if (equals != std::string::npos && same_text_ignoring_case(trim(parameter.substr(0, equals)), "boundary")) {
            std::string value = trim(parameter.substr(equals + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            // 1 to 70 characters, none that would end a line (RFC 2046's bchars are stricter; this is what matters here).
            if (value.empty() || value.size() > 70) return false;
            for (const char c : value)
                if (c == '\r' || c == '\n' || c == '\0') return false;
            boundary = value;
            return true;
        }
        at = next;
    }
    return false;
}

RangeAnswer range_response_begin(RangeResponse& r, const RangeResponseHead& head, const std::vector<ByteRange>& asked) {
    r = RangeResponse();
    r.asked = asked;
    r.body_limit = head.content_length;
    if (!asked.empty()) r.next = asked[0].start;
    const auto failed = [&](std::string message) {
        r.answer = RangeAnswer::failed;
        fail(r, std::move(message));
        return r.answer;
    };
    if (head.status == 416 || head.status == 413 || head.status == 431 || head.status == 400) {
        r.answer = RangeAnswer::refused;
        r.state = FeedStatus::failed;
        r.error = "HTTP " + std::to_string(head.status) + ", refusing the ranges asked";
        return r.answer;
    }
    if (head.status == 200) {
        r.answer = RangeAnswer::whole;
        if (!asked.empty() && head.content_length >= 0 && uint64_t(head.content_length) < asked.back().end)
            return failed("the file is " + std::to_string(head.content_length) + " bytes, shorter than the " +
                          std::to_string(asked.back().end) + " described");
        if (asked.empty()) r.state = FeedStatus::complete;
        return r.answer;
    }
    if (head.status != 206) return failed("HTTP " + std::to_string(head.status));
    r.answer = RangeAnswer::parts;
    if (asked.empty()) return failed("a partial answer to a request for nothing");
    std::string boundary;
    if (parse_byteranges_boundary(head.content_type, boundary)) {
        r.multipart = true;
        r.delimiter = "--" + boundary;
        return r.answer;
    }
    if (head.content_range.empty()) return failed("a partial answer without Content-Range or a multipart boundary");
    uint64_t start = 0, end = 0;
    int64_t complete_length = -1;
    if (!parse_content_range(head.content_range, start, end, complete_length))
        return failed("Content-Range is not bytes A-B/N: " + trim(head.content_range));
    if (head.content_length >= 0 && uint64_t(head.content_length) != end - start)
        return failed("Content-Length " + std::to_string(head.content_length) + " disagrees with Content-Range " +
                      trim(head.content_range));
    if (!accept_part(r, start, end, complete_length)) {
        r.answer = RangeAnswer::failed;
        return r.answer;
    }
    r.body_limit = int64_t(end - start);
    return r.answer;
}

FeedStatus range_response_feed(RangeResponse& r, const uint8_t* data, size_t size, const RangeSink& sink) {
    if (r.state != FeedStatus::more || size == 0) return r.state;
    // Bytes past Content-Length are an error, found at the same byte
    // whatever the chunks: those before it are taken first.
    const bool too_long = r.body_limit >= 0 && size > uint64_t(r.body_limit) - r.body_bytes;
    if (too_long) size = size_t(uint64_t(r.body_limit) - r.body_bytes);
    const uint64_t at = r.body_bytes;
    r.body_bytes += size;
    if (size > 0) {
        if (r.answer == RangeAnswer::whole)
            deliver_span(r, at, data, size, sink);
        else if (r.answer == RangeAnswer::parts && r.multipart)
            feed_multipart(r, data, size, sink);
        else if (r.answer == RangeAnswer::parts && r.part_placeable)
            deliver_span(r, r.part_start + at, data, size, sink);
    }
    if (too_long && r.state == FeedStatus::more) fail(r, "the body is longer than its Content-Length");
    return r.state;
}

FeedStatus range_response_finish(RangeResponse& r) {
    using Phase = RangeResponse::Phase;
    if (r.state != FeedStatus::more) return r.state;
    if (r.multipart) {
        // The closing delimiter may end the body without a line end.
        bool close = false;
        if (r.phase == Phase::delimiter_line && !r.line.empty() && is_delimiter(r, r.line, close) && close)
            r.phase = Phase::epilogue;
        if (r.phase == Phase::epilogue && r.range_index < r.asked.size())
            return fail(r, "the answer leaves out bytes " + range_text(r.next, r.asked[r.range_index].end) +
                               " that were asked");
    }
    return r.state;
}

bool range_response_complete(const RangeResponse& r) { return r.range_index == r.asked.size(); }

std::vector<ByteRange> range_response_remaining(const RangeResponse& r) {
    std::vector<ByteRange> remaining;
    for (size_t i = r.range_index; i < r.asked.size(); ++i)
        remaining.push_back(i == r.range_index ? ByteRange{r.next, r.asked[i].end} : r.asked[i]);
    return remaining;
}
