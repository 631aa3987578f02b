#include "patch/range_requests.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "patch/fetch_plan.h"

namespace {

FetchOutcome failed(const std::string& what) { return {FetchStatus::failed, what}; }

bool server_error(const RangeResponseHead& head) { return head.status >= 500 && head.status <= 599; }

FetchOutcome fetch(const RangeRequester& requester, RangeServer& server, const std::vector<ByteRange>& ranges,
                   const RangeSink& sink, const RunControl* control, FetchStats& stats) {
    if (server.max_ranges == 0) server.max_ranges = fetch_plan_default_max_ranges();
    std::vector<ByteRange> wanted = ranges;
    unsigned failures = 0;  // requests in a row that brought nothing
    while (!wanted.empty()) {
        if (!run_keeps_going(control)) return {FetchStatus::interrupted, ""};
        std::vector<ByteRange> asked;
        if (!server.whole_only)
            asked.assign(wanted.begin(), wanted.begin() + ptrdiff_t(std::min<size_t>(server.max_ranges, wanted.size())));
        RangeAttempt a;
        requester.request(requester.context, asked, wanted, sink, control, stats, a);
        switch (a.failure) {
            case RequestFailure::lasting: return failed(a.problem);
            case RequestFailure::interrupted: return {FetchStatus::interrupted, ""};
            case RequestFailure::out_of_memory: return {FetchStatus::out_of_memory, ""};
            case RequestFailure::none:
            case RequestFailure::transient: break;
        }
        const RangeResponse& response = a.response;
        const uint64_t progress = a.began ? response.delivered : 0;
        if (a.began && (response.answer == RangeAnswer::parts || response.answer == RangeAnswer::whole)) {
            // What this answer did not deliver, then (for ranges asked) the
            // ranges not asked this time.
            std::vector<ByteRange> rest = range_response_remaining(response);
            if (response.answer == RangeAnswer::parts)
                rest.insert(rest.end(), wanted.begin() + ptrdiff_t(std::min(asked.size(), wanted.size())), wanted.end());
            wanted.swap(rest);
        }
        if (a.status == FeedStatus::stopped) return {FetchStatus::stopped, ""};
        if (a.began && response.answer == RangeAnswer::whole) server.whole_only = true;
        if (a.began && response.answer == RangeAnswer::refused) {
            if (asked.size() <= 1) return failed(response.error + " (bytes " + range_list_text(asked) + ")");
            server.max_ranges = unsigned(asked.size() / 2);
            continue;
        }
        if (a.began && response.answer == RangeAnswer::failed && !server_error(a.head)) return failed(response.error);
        if (a.began && a.status == FeedStatus::failed && response.answer != RangeAnswer::failed)
            return failed("bad answer to a request for " +
                          (asked.empty() ? std::string("the whole file") : "bytes " + range_list_text(asked)) + ": " +
                          response.error);
        if (progress > 0) failures = 0;
        if (wanted.empty()) break;
        if (progress == 0 && asked.size() > 1 && a.failure == RequestFailure::none && a.head.status == 206) {
            // An answer that held none of the first ranges asked: fewer a request.
            server.max_ranges = unsigned(asked.size() / 2);
            continue;
        }
        if (progress == 0) {
            const std::string problem = a.failure == RequestFailure::transient ? a.problem
                                        : a.began && response.answer == RangeAnswer::failed
                                            ? response.error
                                            : "the answer held none of the bytes asked";
            if (++failures > kFetchMaxFailures) return failed(problem + " (" + std::to_string(failures) + " attempts)");
            if (!wait_before_retry(failures, control)) return {FetchStatus::interrupted, ""};
        }
    }
    return {FetchStatus::ok, ""};
}

}  // namespace

std::string range_list_text(const std::vector<ByteRange>& ranges) {
    std::string text;
    for (const ByteRange& range : ranges) {
        if (!text.empty()) text += ',';
        text += std::to_string(range.start) + "-" + std::to_string(range.end - 1);
    }
    return text;
}

bool wait_before_retry(unsigned failures, const RunControl* control) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250 << (failures - 1));
    while (std::chrono::steady_clock::now() < until) {
        if (!run_keeps_going(control)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return run_keeps_going(control);
}

FetchOutcome fetch_by_requests(const RangeRequester& requester, RangeServer& server,
                               const std::vector<ByteRange>& ranges, const RangeSink& sink,
                               const RunControl* control, FetchStats& stats) noexcept {
    try {
        return fetch(requester, server, ranges, sink, control, stats);
    } catch (const std::bad_alloc&) {
        return {FetchStatus::out_of_memory, ""};
    }
}
