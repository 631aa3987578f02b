#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patch/range_response.h"

namespace {

// The described file: every byte a function of its offset, so that a byte
// delivered at the wrong place shows.
uint8_t file_byte(uint64_t offset) { return uint8_t(offset * 7 + offset / 251 + 3); }

std::string file_bytes(uint64_t start, uint64_t end) {
    std::string bytes;
    for (uint64_t at = start; at < end; ++at) bytes += char(file_byte(at));
    return bytes;
}

const uint64_t kFileSize = 1000;

std::string content_range(uint64_t start, uint64_t end, const std::string& size = std::to_string(kFileSize)) {
    return "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" + size;
}

// A multipart/byteranges body as nginx writes it, parts [start, end).
std::string multipart(const std::vector<ByteRange>& parts, const std::string& boundary = "00000000001") {
    std::string body;
    for (const ByteRange& part : parts)
        body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: " +
                content_range(part.start, part.end) + "\r\n\r\n" + file_bytes(part.start, part.end);
    return body + "\r\n--" + boundary + "--\r\n";
}

const char* const kMultipartType = "multipart/byteranges; boundary=00000000001";

struct Outcome {
    RangeAnswer answer = RangeAnswer::failed;
    FeedStatus status = FeedStatus::more;
    std::string delivered;  // "a-b" runs of delivered bytes, [a, b)
    bool bytes_right = true;
    bool in_order = true;
    std::string remaining;
    std::string error;
};

std::string ranges_text(const std::vector<ByteRange>& ranges) {
    std::string out;
    for (const ByteRange& range : ranges)
        out += (out.empty() ? "" : " ") + std::to_string(range.start) + "-" + std::to_string(range.end);
    return out;
}

struct Collected {
    std::vector<ByteRange> runs;
    bool bytes_right = true;
    bool in_order = true;
    uint64_t stop_after = UINT64_MAX;  // the sink says stop once this many bytes came
    uint64_t total = 0;
};

bool collect(void* context, uint64_t offset, const uint8_t* data, size_t size) {
    Collected& c = *static_cast<Collected*>(context);
    if (size == 0) c.in_order = false;  // nothing empty is delivered
    if (!c.runs.empty() && offset < c.runs.back().end) c.in_order = false;
    for (size_t i = 0; i < size; ++i)
        if (data[i] != file_byte(offset + i)) c.bytes_right = false;
    if (!c.runs.empty() && c.runs.back().end == offset)
        c.runs.back().end += size;
    else
        c.runs.push_back({offset, offset + size});
    c.total += size;
    return c.total < c.stop_after;
}

Outcome run(const RangeResponseHead& head, const std::vector<ByteRange>& asked, const std::string& body, size_t chunk,
        uint64_t stop_after = UINT64_MAX) {
    Collected collected;
    collected.stop_after = stop_after;
    const RangeSink sink{collect, &collected};
    RangeResponse response;
    Outcome result;
    result.answer = range_response_begin(response, head, asked);
    FeedStatus status = response.state;
    if (result.answer == RangeAnswer::parts || result.answer == RangeAnswer::whole) {
        for (size_t at = 0; status == FeedStatus::more && at < body.size(); at += chunk)
            status = range_response_feed(response, reinterpret_cast<const uint8_t*>(body.data()) + at,
                                         std::min(chunk, body.size() - at), sink);
        if (status == FeedStatus::more) status = range_response_finish(response);
    }
    result.status = status;
    result.delivered = ranges_text(collected.runs);
    result.bytes_right = collected.bytes_right;
    result.in_order = collected.in_order;
    result.remaining = ranges_text(range_response_remaining(response));
    result.error = response.error;
    return result;
}

struct ResponseCase {
    const char* name;
    RangeResponseHead head;
    std::vector<ByteRange> asked;
    std::string body;
    RangeAnswer answer;
    FeedStatus status;
    const char* delivered;
    const char* remaining;
    const char* error;  // a part of the message, "" when there is none
};

std::vector<ResponseCase> cases() {
    const std::vector<ByteRange> three = {{10, 20}, {100, 150}, {900, 1000}};
    const std::string three_parts = multipart(three);
    const std::string cut = three_parts.substr(0, three_parts.find(file_bytes(100, 150)) + 20);
    std::string padded = "preamble, to be ignored\r\n--xyz \t\r\ncontent-range:   bytes 10-19/1000\r\nX-Other: 1\r\n\r\n" +
                         file_bytes(10, 20) + "\r\n--xyz\r\nContent-Range: bytes 100-149/*\r\n\r\n" +
                         file_bytes(100, 150) + "\r\n--xyz\r\nCONTENT-RANGE: bytes 900-999/1000\r\n\r\n" +
                         file_bytes(900, 1000) + "\r\n--xyz--";
    std::string long_part = three_parts;
    long_part.insert(long_part.find(file_bytes(10, 20)) + 10, "!");
    std::string no_range = three_parts;
    no_range.replace(no_range.find("Content-Range"), 7, "X-Range");
    std::string bad_range = three_parts;
    bad_range.replace(bad_range.find("bytes 100-149"), 13, "bytes 149-100");
    std::string two_sizes = three_parts;
    two_sizes.replace(two_sizes.find("100-149/1000"), 12, "100-149/2000");
    std::string long_line = "\r\n--00000000001\r\nX-Long: " + std::string(2000, 'a') + "\r\n";
    std::string no_delimiter = three_parts;
    no_delimiter.replace(no_delimiter.find("--00000000001", 5), 13, "--00000000002");
    const RangeResponseHead multi{206, kMultipartType, "", -1};
    const auto single = [](uint64_t start, uint64_t end) {
        return RangeResponseHead{206, "application/octet-stream", content_range(start, end), int64_t(end - start)};
    };
    const RangeResponseHead whole{200, "application/octet-stream", "", int64_t(kFileSize)};
    const RangeResponseHead unsized_whole{200, "", "", -1};
    return {
        {"one range", single(10, 20), {{10, 20}}, file_bytes(10, 20), RangeAnswer::parts, FeedStatus::complete,
         "10-20", "", ""},
        {"multipart in order", multi, three, three_parts, RangeAnswer::parts, FeedStatus::complete,
         "10-20 100-150 900-1000", "", ""},
        {"multipart with preamble, padding, quoted boundary, any case, unknown size",
         {206, "Multipart/ByteRanges ; charset=x; boundary=\"xyz\"", "", -1}, three, padded, RangeAnswer::parts,
         FeedStatus::complete, "10-20 100-150 900-1000", "", ""},
        {"coalesced part skips the gap", multi, three, multipart({{10, 150}, {900, 1000}}), RangeAnswer::parts,
         FeedStatus::complete, "10-20 100-150 900-1000", "", ""},
        {"parts out of order", multi, three, multipart({{100, 150}, {10, 20}, {900, 1000}}), RangeAnswer::parts,
         FeedStatus::failed, "", "10-20 100-150 900-1000", "skips bytes 10-19"},
        {"part repeats", multi, three, multipart({{10, 20}, {10, 20}, {100, 150}}), RangeAnswer::parts,
         FeedStatus::failed, "10-20", "100-150 900-1000", "overlaps or precedes"},
        {"part outside what was asked", multi, three, multipart({{10, 20}, {100, 151}}), RangeAnswer::parts,
         FeedStatus::failed, "10-20", "100-150 900-1000", "not asked"},
        {"part in a gap", multi, three, multipart({{10, 20}, {30, 40}}), RangeAnswer::parts, FeedStatus::failed,
         "10-20", "100-150 900-1000", "not asked"},
        {"part skips a range", multi, three, multipart({{10, 20}, {900, 1000}}), RangeAnswer::parts,
         FeedStatus::failed, "10-20", "100-150 900-1000", "skips bytes 100-149"},
        {"closed before the last range", multi, three, multipart({{10, 20}, {100, 150}}), RangeAnswer::parts,
         FeedStatus::failed, "10-20 100-150", "900-1000", "leaves out bytes 900-999"},
        {"cut inside a part: the rest remains", multi, three, cut, RangeAnswer::parts, FeedStatus::more,
         "10-20 100-120", "120-150 900-1000", ""},
        {"part longer than its Content-Range", multi, three, long_part, RangeAnswer::parts, FeedStatus::failed,
         "10-20", "100-150 900-1000", "longer than its Content-Range"},
        {"part without Content-Range", multi, three, no_range, RangeAnswer::parts, FeedStatus::failed, "",
         "10-20 100-150 900-1000", "no Content-Range"},
        {"part's Content-Range backwards", multi, three, bad_range, RangeAnswer::parts, FeedStatus::failed, "10-20",
         "100-150 900-1000", "not bytes A-B/N"},
        {"parts disagree on the size", multi, three, two_sizes, RangeAnswer::parts, FeedStatus::failed, "10-20",
         "100-150 900-1000", "size as 1000 and 2000"},
        {"header line too long", multi, three, long_line, RangeAnswer::parts, FeedStatus::failed, "",
         "10-20 100-150 900-1000", "too long"},
        {"endless preamble", multi, three, std::string(20000, 'x'), RangeAnswer::parts, FeedStatus::failed, "",
         "10-20 100-150 900-1000", "too long"},
        {"wrong boundary after a part", multi, three, no_delimiter, RangeAnswer::parts, FeedStatus::failed, "10-20",
         "100-150 900-1000", "not followed by the boundary"},
        {"one part for three ranges: the first", single(10, 20), three, file_bytes(10, 20), RangeAnswer::parts,
         FeedStatus::more, "10-20", "100-150 900-1000", ""},
        {"one part for three ranges: two coalesced", single(10, 150), three, file_bytes(10, 150),
         RangeAnswer::parts, FeedStatus::more, "10-20 100-150", "900-1000", ""},
        {"one part for three ranges: a later one", single(100, 150), three, file_bytes(100, 150),
         RangeAnswer::parts, FeedStatus::more, "", "10-20 100-150 900-1000", ""},
        {"one part outside what was asked", single(5, 20), three, file_bytes(5, 20), RangeAnswer::failed,
         FeedStatus::failed, "", "10-20 100-150 900-1000", "not asked"},
        {"Content-Length disagrees with Content-Range", {206, "", content_range(10, 20), 11}, {{10, 20}},
         file_bytes(10, 21), RangeAnswer::failed, FeedStatus::failed, "", "10-20", "disagrees"},
        {"no Content-Range", {206, "application/octet-stream", "", 10}, {{10, 20}}, file_bytes(10, 20),
         RangeAnswer::failed, FeedStatus::failed, "", "10-20", "without Content-Range"},
        {"Content-Range past the size", {206, "", "bytes 10-19/15", -1}, {{10, 20}}, file_bytes(10, 20),
         RangeAnswer::failed, FeedStatus::failed, "", "10-20", "not bytes A-B/N"},
        {"Content-Range of another unit", {206, "", "items 10-19/1000", -1}, {{10, 20}}, file_bytes(10, 20),
         RangeAnswer::failed, FeedStatus::failed, "", "10-20", "not bytes A-B/N"},
        {"Content-Range too large", {206, "", "bytes 10-99999999999999999999/*", -1}, {{10, 20}}, "",
         RangeAnswer::failed, FeedStatus::failed, "", "10-20", "not bytes A-B/N"},
        {"one part, body longer", {206, "", content_range(10, 20), -1}, {{10, 20}}, file_bytes(10, 21),
         RangeAnswer::parts, FeedStatus::complete, "10-20", "", ""},
        {"one part, body longer than the part", {206, "", content_range(10, 20), -1}, {{10, 15}, {17, 25}},
         file_bytes(10, 15) + "ab" + file_bytes(17, 20) + "!", RangeAnswer::parts, FeedStatus::failed,
         "10-15 17-20", "20-25", "longer than its Content-Length"},
        {"one part, body short", single(100, 150), {{100, 150}}, file_bytes(100, 130), RangeAnswer::parts,
         FeedStatus::more, "100-130", "130-150", ""},
        {"whole file", whole, three, file_bytes(0, kFileSize), RangeAnswer::whole, FeedStatus::complete,
         "10-20 100-150 900-1000", "", ""},
        {"whole file of unknown size, complete before it ends", unsized_whole, {{10, 20}, {100, 150}},
         file_bytes(0, 150) + "never read", RangeAnswer::whole, FeedStatus::complete, "10-20 100-150", "", ""},
        {"whole file shorter than asked", {200, "", "", 950}, three, file_bytes(0, 950), RangeAnswer::failed,
         FeedStatus::failed, "", "10-20 100-150 900-1000", "950 bytes, shorter"},
        {"whole file cut", unsized_whole, three, file_bytes(0, 120), RangeAnswer::whole, FeedStatus::more,
         "10-20 100-120", "120-150 900-1000", ""},
        {"416", {416, "", "bytes */1000", -1}, three, "", RangeAnswer::refused, FeedStatus::failed, "",
         "10-20 100-150 900-1000", "HTTP 416"},
        {"431", {431, "", "", -1}, three, "", RangeAnswer::refused, FeedStatus::failed, "", "10-20 100-150 900-1000",
         "HTTP 431"},
        {"404", {404, "text/html", "", 100}, three, "<html>", RangeAnswer::failed, FeedStatus::failed, "",
         "10-20 100-150 900-1000", "HTTP 404"},
        {"redirect not followed", {302, "", "", 0}, three, "", RangeAnswer::failed, FeedStatus::failed, "",
         "10-20 100-150 900-1000", "HTTP 302"},
    };
}

TEST(RangeResponse, TableOfAnswersAtEveryChunkSize) {
    for (const ResponseCase& c : cases()) {
        for (const size_t chunk : {size_t(1), size_t(3), size_t(64), size_t(1) << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            const Outcome r = run(c.head, c.asked, c.body, chunk);
            EXPECT_EQ(r.answer, c.answer);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.delivered, c.delivered);
            EXPECT_EQ(r.remaining, c.remaining);
            EXPECT_TRUE(r.bytes_right);
            EXPECT_TRUE(r.in_order);
            if (*c.error == '\0')
                EXPECT_EQ(r.error, "");
            else
                EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        }
    }
}

// The ranges that remain after a cut, asked again, complete the fetch: the
// resumed answer delivers exactly the rest, as a resume would.
TEST(RangeResponse, ResumesWhereTheCutLeft) {
    const std::vector<ByteRange> asked = {{10, 20}, {100, 150}, {900, 1000}};
    const std::string body = multipart(asked);
    for (size_t cut = 0; cut < body.size(); cut += 13) {
        Collected collected;
        const RangeSink sink{collect, &collected};
        RangeResponse first;
        range_response_begin(first, {206, kMultipartType, "", -1}, asked);
        FeedStatus status = range_response_feed(first, reinterpret_cast<const uint8_t*>(body.data()), cut, sink);
        if (status == FeedStatus::more) status = range_response_finish(first);
        if (status == FeedStatus::complete) continue;
        ASSERT_EQ(status, FeedStatus::more) << first.error;
        const std::vector<ByteRange> rest = range_response_remaining(first);
        RangeResponse second;
        range_response_begin(second, {206, kMultipartType, "", -1}, rest);
        const std::string again = multipart(rest);
        EXPECT_EQ(range_response_feed(second, reinterpret_cast<const uint8_t*>(again.data()), again.size(), sink),
                  FeedStatus::complete);
        EXPECT_EQ(ranges_text(collected.runs), "10-20 100-150 900-1000") << "cut at " << cut;
        EXPECT_TRUE(collected.bytes_right);
        EXPECT_TRUE(collected.in_order);
    }
}

TEST(RangeResponse, SinkStopsTheAnswer) {
    const std::vector<ByteRange> asked = {{10, 20}, {100, 150}};
    const Outcome r = run({206, kMultipartType, "", -1}, asked, multipart(asked), 1, 12);
    EXPECT_EQ(r.status, FeedStatus::stopped);
    EXPECT_EQ(r.delivered, "10-20 100-102");
}

}  // namespace
