// The fetch over single requests: what each request asks, what is asked
// again after a refusal, a dropped connection or a failure, and when the
// fetch gives up.  A scripted server in memory answers through the real
// range parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patch/range_requests.h"

namespace {

using Bytes = std::vector<uint8_t>;

// How the server takes one request.
enum class Act {
    serve,      // 206: every range asked (multipart for several)
    cut,        // as serve, but the connection drops after `bytes` bytes of body
    later,      // 206 of the second range asked only: none of the first
    whole,      // 200: the whole file
    status,     // an answer of `bytes` as its status, no body
    stray,      // 206 multipart: the 10 bytes before the first range asked, then that range
    transient,  // no answer: the connection was refused
    lasting,    // no answer, nor will there be: the certificate does not verify
};

struct Step {
    Act act;
    uint64_t bytes = 0;
};

struct ScriptedServer {
    Bytes file;
    std::vector<Step> script;                    // one a request; past its end, serve
    std::vector<std::vector<ByteRange>> asked;  // each request's ranges (empty: the whole file)

    void answer(RangeAttempt& a, const RangeResponseHead& head, const std::string& body, const RangeSink& sink,
                const std::vector<ByteRange>& begun_on, uint64_t cut_at = UINT64_MAX) {
        a.head = head;
        a.began = true;
        range_response_begin(a.response, head, begun_on);
        a.status = a.response.state;
        const size_t size = size_t(std::min<uint64_t>(body.size(), cut_at));
        if (a.status == FeedStatus::more)
            a.status = range_response_feed(a.response, reinterpret_cast<const uint8_t*>(body.data()), size, sink);
        if (cut_at < body.size()) {
            a.failure = RequestFailure::transient;
            a.problem = "connection reset";
        } else if (a.status == FeedStatus::more) {
            a.status = range_response_finish(a.response);
        }
    }

    std::string bytes_of(ByteRange range) const {
        return std::string(file.begin() + ptrdiff_t(range.start), file.begin() + ptrdiff_t(range.end));
    }

    std::string content_range(ByteRange range) const {
        return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end - 1) + "/" +
               std::to_string(file.size());
    }

    // 206 of `parts`: one part plain, several as multipart/byteranges.
    void partial(RangeAttempt& a, const std::vector<ByteRange>& parts, const std::vector<ByteRange>& asked_now,
                 const RangeSink& sink, uint64_t cut_at = UINT64_MAX) {
        RangeResponseHead head;
        head.status = 206;
        std::string body;
        if (parts.size() == 1) {
            head.content_range = content_range(parts[0]);
            body = bytes_of(parts[0]);
            head.content_length = int64_t(body.size());
        } else {
            head.content_type = "multipart/byteranges; boundary=SEP";
            for (const ByteRange& part : parts)
                body += "\r\n--SEP\r\nContent-Type: application/octet-stream\r\nContent-Range: " + content_range(part) +
                        "\r\n\r\n" + bytes_of(part);
            body += "\r\n--SEP--\r\n";
        }
        answer(a, head, body, sink, asked_now, cut_at);
    }

    static void request(void* context, const std::vector<ByteRange>& asked, const std::vector<ByteRange>& wanted,
                        const RangeSink& sink, const RunControl*, FetchStats& stats, RangeAttempt& a) {
        ScriptedServer& self = *static_cast<ScriptedServer*>(context);
        const Step step = self.asked.size() < self.script.size() ? self.script[self.asked.size()] : Step{Act::serve};
        self.asked.push_back(asked);
        ++stats.requests;
        RangeResponseHead head;
        switch (step.act) {
            case Act::serve:
            case Act::cut:
                if (asked.empty()) {  // a request for the whole file
                    head.status = 200;
                    head.content_length = int64_t(self.file.size());
                    self.answer(a, head, self.bytes_of({0, self.file.size()}), sink, wanted);
                } else {
                    self.partial(a, asked, asked, sink, step.act == Act::cut ? step.bytes : UINT64_MAX);
                }
                return;
            case Act::later: self.partial(a, {asked.at(1)}, asked, sink); return;
            case Act::stray:
                self.partial(a, {{asked[0].start - 10, asked[0].start}, asked[0]}, asked, sink);
                return;
            case Act::whole:
                head.status = 200;
                head.content_length = int64_t(self.file.size());
                self.answer(a, head, self.bytes_of({0, self.file.size()}), sink, wanted);
                return;
            case Act::status:
                head.status = long(step.bytes);
                self.answer(a, head, "", sink, asked);
                return;
            case Act::transient:
                a.failure = RequestFailure::transient;
                a.problem = "connection refused";
                return;
            case Act::lasting:
                a.failure = RequestFailure::lasting;
                a.problem = "certificate verify failed";
                return;
        }
    }
};

// What reached the sink: each byte's value where it belongs, and how many
// bytes came in all (every byte exactly once).
struct Received {
    Bytes at;
    uint64_t count = 0;
    bool placed_right = true;
    const Bytes* file = nullptr;
    static bool deliver(void* context, uint64_t offset, const uint8_t* data, size_t size) {
        Received& self = *static_cast<Received*>(context);
        for (size_t i = 0; i < size; ++i)
            if ((*self.file)[offset + i] != data[i]) self.placed_right = false;
        self.count += size;
        return true;
    }
};

std::string text(const std::vector<std::vector<ByteRange>>& requests) {
    std::string out;
    for (const std::vector<ByteRange>& request : requests) {
        out += out.empty() ? "[" : " [";
        if (request.empty()) out += "whole";
        for (size_t i = 0; i < request.size(); ++i)
            out += (i ? " " : "") + std::to_string(request[i].start) + "-" + std::to_string(request[i].end);
        out += "]";
    }
    return out;
}

Bytes file_of(size_t size) {
    Bytes file(size);
    for (size_t i = 0; i < size; ++i) file[i] = uint8_t(i * 7 + i / 251);
    return file;
}

struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    unsigned max_ranges;
    std::vector<Step> script;
    FetchStatus status;
    const char* message;   // for failed: the whole message
    const char* requests;  // every request made, in order
};

TEST(RangeRequests, AsksAgainForWhatIsMissingAndGivesUpWhenNothingComes) {
    const std::vector<ByteRange> four = {{0, 10}, {20, 30}, {40, 50}, {60, 70}};
    const Step refused{Act::status, 416}, unavailable{Act::status, 503}, transient{Act::transient};
    const Case cases[] = {
        {"all served in requests of max_ranges", four, 3, {}, FetchStatus::ok, "", "[0-10 20-30 40-50] [60-70]"},
        {"a refusal of several ranges halves them", four, 4, {refused}, FetchStatus::ok, "",
         "[0-10 20-30 40-50 60-70] [0-10 20-30] [40-50 60-70]"},
        {"a refusal of one range fails", {{10, 20}}, 4, {refused}, FetchStatus::failed,
         "HTTP 416, refusing the ranges asked (bytes 10-19)", "[10-20]"},
        {"an answer without the first range halves them, down to one", four, 4, {{Act::later}, {Act::later}},
         FetchStatus::ok, "", "[0-10 20-30 40-50 60-70] [0-10 20-30] [0-10] [20-30] [40-50] [60-70]"},
        {"a dropped connection resumes at the first byte not received", {{0, 1000}, {2000, 2100}}, 1,
         {{Act::cut, 300}, {Act::cut, 0}}, FetchStatus::ok, "", "[0-1000] [300-1000] [300-1000] [2000-2100]"},
        {"a whole-file answer: no more ranges are asked", four, 2, {{Act::whole}}, FetchStatus::ok, "",
         "[0-10 20-30]"},
        {"a server error and a refused connection are tried again", four, 4, {unavailable, transient},
         FetchStatus::ok, "", "[0-10 20-30 40-50 60-70] [0-10 20-30 40-50 60-70] [0-10 20-30 40-50 60-70]"},
        {"bytes that were delivered reset the count of failures", {{0, 1000}}, 4,
         {transient, transient, transient, {Act::cut, 10}, transient, transient, transient}, FetchStatus::ok, "",
         "[0-1000] [0-1000] [0-1000] [0-1000] [10-1000] [10-1000] [10-1000] [10-1000]"},
        {"five requests in a row that bring nothing fail, saying what the last met", {{0, 10}}, 4,
         {transient, unavailable, transient, transient, unavailable}, FetchStatus::failed, "HTTP 503 (5 attempts)",
         "[0-10] [0-10] [0-10] [0-10] [0-10]"},
        {"another error status fails at once", four, 4, {{Act::status, 404}}, FetchStatus::failed, "HTTP 404",
         "[0-10 20-30 40-50 60-70]"},
        {"a lasting failure fails at once", four, 4, {{Act::lasting}}, FetchStatus::failed,
         "certificate verify failed", "[0-10 20-30 40-50 60-70]"},
        {"bytes not asked fail at once, naming the request", {{10, 20}}, 4, {{Act::stray}}, FetchStatus::failed,
         nullptr, "[10-20]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.file = file_of(3000);
        server.script = c.script;
        Received received;
        received.file = &server.file;
        RangeServer known;
        known.max_ranges = c.max_ranges;
        FetchStats stats;
        const FetchOutcome outcome = fetch_by_requests({ScriptedServer::request, &server}, known, c.ranges,
                                                       {Received::deliver, &received}, nullptr, stats);
        EXPECT_EQ(outcome.status, c.status) << outcome.message;
        EXPECT_EQ(text(server.asked), c.requests);
        EXPECT_EQ(stats.requests, server.asked.size());
        EXPECT_TRUE(received.placed_right);
        if (c.status == FetchStatus::ok) {
            uint64_t total = 0;
            for (const ByteRange& range : c.ranges) total += range.end - range.start;
            EXPECT_EQ(received.count, total);
        } else if (c.message != nullptr) {
            EXPECT_EQ(outcome.message, c.message);
        } else {
            EXPECT_EQ(outcome.message.rfind("bad answer to a request for bytes 10-19: ", 0), 0u) << outcome.message;
        }
    }
}

// What was learned of the server holds for the calls that follow.
TEST(RangeRequests, LaterCallsKeepWhatTheServerTaught) {
    const std::vector<ByteRange> four = {{0, 10}, {20, 30}, {40, 50}, {60, 70}};
    const std::vector<ByteRange> later = {{100, 110}, {120, 130}, {140, 150}};
    struct Taught {
        const char* name;
        Step first;
        const char* requests;
    } cases[] = {
        {"halved", {Act::status, 416}, "[0-10 20-30 40-50 60-70] [0-10 20-30] [40-50 60-70] [100-110 120-130] [140-150]"},
        {"the whole file", {Act::whole}, "[0-10 20-30 40-50 60-70] [whole]"},
    };
    for (const Taught& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.file = file_of(3000);
        server.script = {c.first};
        Received received;
        received.file = &server.file;
        RangeServer known;
        known.max_ranges = 4;
        FetchStats stats;
        for (const std::vector<ByteRange>& ranges : {four, later})
            EXPECT_EQ(fetch_by_requests({ScriptedServer::request, &server}, known, ranges,
                                        {Received::deliver, &received}, nullptr, stats).status,
                      FetchStatus::ok);
        EXPECT_EQ(text(server.asked), c.requests);
        EXPECT_TRUE(received.placed_right);
        EXPECT_EQ(received.count, 70u);
    }
}

// The wait before another attempt listens to the control: a stop ends the
// fetch at once, with no further request.
TEST(RangeRequests, AStopDuringTheWaitEndsTheFetch) {
    ScriptedServer server;
    server.file = file_of(100);
    server.script = {{Act::transient}};
    struct Stopper {
        int questions = 0;
        static bool keep_going(void* context, bool) { return ++static_cast<Stopper*>(context)->questions < 3; }
    } stopper;
    const RunControl control{Stopper::keep_going, nullptr, &stopper};
    Received received;
    received.file = &server.file;
    RangeServer known;
    FetchStats stats;
    const FetchOutcome outcome = fetch_by_requests({ScriptedServer::request, &server}, known, {{0, 10}},
                                                   {Received::deliver, &received}, &control, stats);
    EXPECT_EQ(outcome.status, FetchStatus::interrupted);
    EXPECT_EQ(server.asked.size(), 1u);
    EXPECT_EQ(stopper.questions, 3);
}

}  // namespace
