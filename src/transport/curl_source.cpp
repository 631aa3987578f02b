// The libcurl transport.  libcurl does the connection, TLS with the
// system's certificates, HTTP/1.1 or 2, redirects and timeouts; the bodies
// go through the core's parser of range answers, which alone decides which
// bytes reach the sink.
//
// The transfer runs on a multi handle, polled 50 ms at a time, so the run's
// control is asked at least every 50 ms whatever the network does (libcurl's
// own progress callback may slow to once a second on a stalled connection).
//
// A server that answers a range request with the whole file (200) is asked
// for no more ranges.  That answer is read only as far as the ranges of the
// call need, then paused, not closed: the next call, wanting later ranges,
// reads on from where it stopped, so the whole file is fetched at most once
// however many calls the update makes.  A call that wants bytes before that
// point starts another whole GET.
#include "transport/curl_source.h"

// The older CURLOPT_PROTOCOLS is set where the library predates the _STR form.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>

#include "patch/range_requests.h"
#include "patch/range_response.h"

#ifndef PELLORIN_VERSION
#define PELLORIN_VERSION "0"
#endif

namespace {

const long kMaxRedirects = 10;
const long kConnectTimeoutSeconds = 30;
const long kLowSpeedSeconds = 30;  // less than a byte a second for this long ends a transfer
// A finished answer to a range request may still have its closing framing
// to come; past this, the rest is not read.
const uint64_t kMaxTrailingBytes = 65536;

// libcurl's entry points.  On POSIX systems the library is loaded when
// first needed (libcurl.so.4, the ABI every libcurl since 7.16 keeps), not
// linked: the command then uses the system's own libcurl, with the system's
// certificate store and TLS library, and a wheel carries no copy of libcurl
// and OpenSSL (whose built-in certificate paths would be those of the
// machine that built it).  Without it, http(s) sources are refused in one
// line.  On Windows the library is linked.
struct CurlLibrary {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_pause) easy_pause = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    // curl_multi_poll came with 7.66; curl_multi_wait, which also waits at
    // most the timeout given, stands in for it before.
    decltype(&curl_multi_poll) multi_poll = nullptr;
};

CurlLibrary lib;
std::once_flag load_once;
std::string load_problem;  // empty once loaded and started

#ifdef _WIN32
bool load_library() {
    lib = {&curl_global_init, &curl_easy_init, &curl_easy_cleanup, &curl_easy_setopt, &curl_easy_getinfo,
           &curl_easy_pause, &curl_easy_strerror, &curl_multi_init, &curl_multi_cleanup, &curl_multi_add_handle,
           &curl_multi_remove_handle, &curl_multi_perform, &curl_multi_info_read, &curl_multi_poll};
    return true;
}
#else
template <typename F>
bool find(void* handle, const char* name, F& into) {
    into = reinterpret_cast<F>(dlsym(handle, name));
    return into != nullptr;
}

bool load_library() {
    void* handle = nullptr;
    for (const char* name : {"libcurl.so.4", "libcurl.4.dylib", "libcurl.so", "libcurl.dylib"})
        if ((handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    if (handle == nullptr) {
        load_problem = "http(s) sources need libcurl, which is not on this system (libcurl.so.4)";
        return false;
    }
    // Never unloaded: libcurl's global state lives as long as the process.
    const bool found = find(handle, "curl_global_init", lib.global_init) && find(handle, "curl_easy_init", lib.easy_init) &&
                       find(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                       find(handle, "curl_easy_setopt", lib.easy_setopt) &&
                       find(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
                       find(handle, "curl_easy_pause", lib.easy_pause) &&
                       find(handle, "curl_easy_strerror", lib.easy_strerror) &&
                       find(handle, "curl_multi_init", lib.multi_init) &&
                       find(handle, "curl_multi_cleanup", lib.multi_cleanup) &&
                       find(handle, "curl_multi_add_handle", lib.multi_add_handle) &&
                       find(handle, "curl_multi_remove_handle", lib.multi_remove_handle) &&
                       find(handle, "curl_multi_perform", lib.multi_perform) &&
                       find(handle, "curl_multi_info_read", lib.multi_info_read) &&
                       (find(handle, "curl_multi_poll", lib.multi_poll) || find(handle, "curl_multi_wait", lib.multi_poll));
    if (!found) load_problem = "the system's libcurl lacks curl_multi_wait or another call this pellorin needs";
    return found;
}
#endif

bool curl_ready() {
    std::call_once(load_once, [] {
        if (load_library() && lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) load_problem = "libcurl could not start";
    });
    return load_problem.empty();
}

std::string trim(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r' || text[b - 1] == '\n')) --b;
    return text.substr(a, b - a);
}

bool name_is(const std::string& line, size_t colon, const char* name) {
    const size_t length = std::strlen(name);
    if (colon != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

// Reads the head of the last answer: each answer of a redirect chain starts
// again with its status line.
void read_header_line(RangeResponseHead& head, const std::string& line) {
    if (line.compare(0, 5, "HTTP/") == 0) {
        head = RangeResponseHead();
        const size_t space = line.find(' ');
        if (space != std::string::npos) head.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    const std::string value = trim(line.substr(colon + 1));
    if (name_is(line, colon, "content-type")) {
        head.content_type = value;
    } else if (name_is(line, colon, "content-range")) {
        head.content_range = value;
    } else if (name_is(line, colon, "content-length")) {
        char* end = nullptr;
        const long long length = std::strtoll(value.c_str(), &end, 10);
        head.content_length = !value.empty() && *end == '\0' && length >= 0 ? int64_t(length) : -1;
    }
}

}  // namespace

struct CurlSourceState;

namespace {

// One request and its answer; a paused whole-file answer lives on across calls.
struct Transfer {
    CurlSourceState* state = nullptr;
    const std::vector<ByteRange>* asked = nullptr;   // the ranges in the request; empty: a whole GET
    const std::vector<ByteRange>* wanted = nullptr;  // every range this call wants, which a 200 answer holds
    const RangeSink* sink = nullptr;
    FetchStats* stats = nullptr;
    RangeResponseHead head;
    RangeResponse response;
    bool began = false;
    FeedStatus status = FeedStatus::more;
    uint64_t trailing = 0;
    bool ended_here = false;  // the write callback ended the transfer on purpose
    bool paused = false;      // a whole-file answer, paused once this call had all it wanted
    uint64_t limit = UINT64_MAX;  // for curl_fetch_whole: the body's bound
    std::vector<uint8_t>* whole_body = nullptr;
    bool too_large = false;
    bool out_of_memory = false;  // a callback could not allocate; nothing throws through libcurl
};

}  // namespace

struct CurlSourceState {
    std::string url;
    RangeServer server;  // ranges a request, whether it answers ranges with the whole file
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool in_multi = false;  // the easy handle is in the multi handle (a paused whole-file answer)
    Transfer transfer;
    // Of a paused whole-file answer: bytes already received from file offset
    // `leftover_at` on, which the call that paused it did not need.  At most
    // one write callback's worth.
    std::vector<uint8_t> leftover;
    uint64_t leftover_at = 0;
    char error[CURL_ERROR_SIZE] = {};
    ~CurlSourceState() {
        if (in_multi) lib.multi_remove_handle(multi, easy);
        if (easy != nullptr) lib.easy_cleanup(easy);
        if (multi != nullptr) lib.multi_cleanup(multi);
    }
};

void CurlSourceRelease::operator()(CurlSourceState* state) const { delete state; }

namespace {

size_t header_received(char* data, size_t size, size_t count, void* context) {
    Transfer& t = *static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    t.stats->wire_bytes += bytes;
    read_header_line(t.head, std::string(data, bytes));
    return bytes;
}

void begin_answer(Transfer& t) {
    t.began = true;
    const bool whole = t.head.status == 200;
    range_response_begin(t.response, t.head, whole ? *t.wanted : *t.asked);
    t.status = t.response.state;
}

// Feeds the parser, counting what it delivered.
void feed(Transfer& t, const uint8_t* data, size_t size) {
    const uint64_t before = t.response.delivered;
    t.status = range_response_feed(t.response, data, size, *t.sink);
    t.stats->payload_bytes += t.response.delivered - before;
}

size_t body_received(char* data, size_t size, size_t count, void* context) {
    Transfer& t = *static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    t.stats->wire_bytes += bytes;
    if (t.whole_body != nullptr) {
        if (t.head.status != 200) return bytes;  // an error page: only its status matters
        if (t.whole_body->size() + bytes > t.limit) {
            t.too_large = true;
            t.ended_here = true;
            return 0;
        }
        t.whole_body->insert(t.whole_body->end(), data, data + bytes);
        return bytes;
    }
    if (!t.began) begin_answer(t);
    const bool whole = t.response.answer == RangeAnswer::whole;
    if (t.status == FeedStatus::more) {
        const uint64_t chunk_at = t.response.body_bytes;
        feed(t, reinterpret_cast<const uint8_t*>(data), bytes);
        if (t.status == FeedStatus::complete && whole && !t.response.asked.empty()) {
            // Keep the rest of the file for later calls: the bytes of this
            // chunk past the last one wanted, then the answer paused.
            const uint64_t end = t.response.asked.back().end;
            CurlSourceState& state = *t.state;
            state.leftover.assign(reinterpret_cast<const uint8_t*>(data) + (end - chunk_at),
                                  reinterpret_cast<const uint8_t*>(data) + bytes);
            state.leftover_at = end;
            lib.easy_pause(state.easy, CURLPAUSE_RECV);
            t.paused = true;
            return bytes;
        }
        if (t.status == FeedStatus::complete && !whole) return bytes;
    } else if (t.status == FeedStatus::complete && !whole) {
        // The closing framing, read so that the connection stays open for the next request.
        t.trailing += bytes;
        if (t.trailing <= kMaxTrailingBytes) return bytes;
    }
    if (t.status == FeedStatus::more) return bytes;
    // Done with this answer: it failed, or the sink stopped, or it went on too long.
    t.ended_here = true;
    return 0;
}

// libcurl's callbacks: an exception must not unwind through its C frames.
size_t on_header(char* data, size_t size, size_t count, void* context) {
    try {
        return header_received(data, size, count, context);
    } catch (const std::bad_alloc&) {
        static_cast<Transfer*>(context)->out_of_memory = true;
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* context) {
    try {
        return body_received(data, size, count, context);
    } catch (const std::bad_alloc&) {
        Transfer& t = *static_cast<Transfer*>(context);
        t.out_of_memory = true;
        t.ended_here = true;
        return 0;
    }
}

struct PerformResult {
    CURLcode code = CURLE_OK;
    bool interrupted = false;
};

// Runs the transfer in the multi handle until it ends or pauses.
PerformResult run_transfer(CurlSourceState& state, Transfer& t, const RunControl* control) {
    PerformResult result;
    int running = 1;
    for (;;) {
        if (lib.multi_perform(state.multi, &running) != CURLM_OK) {
            result.code = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (!running || t.paused) break;
        if (!run_keeps_going(control)) {
            result.interrupted = true;
            break;
        }
        lib.multi_poll(state.multi, nullptr, 0, 50, nullptr);
    }
    int queued = 0;
    bool ended = !running;
    while (CURLMsg* message = lib.multi_info_read(state.multi, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == state.easy) {
            result.code = message->data.result;
            ended = true;
        }
    if (ended || !t.paused) {
        // Ended, or given up on: either way, this answer is over.
        lib.multi_remove_handle(state.multi, state.easy);
        state.in_multi = false;
        t.paused = false;
        long redirects = 0;
        lib.easy_getinfo(state.easy, CURLINFO_REDIRECT_COUNT, &redirects);
        t.stats->requests += uint64_t(redirects);
    }
    return result;
}

// Starts a request: `range` null for a whole GET.
PerformResult perform(CurlSourceState& state, Transfer& t, const char* range, const RunControl* control) {
    if (state.in_multi) {
        lib.multi_remove_handle(state.multi, state.easy);
        state.in_multi = false;
    }
    state.leftover.clear();
    CURL* easy = state.easy;
    lib.easy_setopt(easy, CURLOPT_RANGE, range);
    lib.easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    lib.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    state.error[0] = '\0';
    PerformResult result;
    if (lib.multi_add_handle(state.multi, easy) != CURLM_OK) {
        result.code = CURLE_OUT_OF_MEMORY;
        return result;
    }
    state.in_multi = true;
    t.stats->requests += 1;
    return run_transfer(state, t, control);
}

// Failures that another attempt would only repeat.
bool lasting(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_OUT_OF_MEMORY:
            return true;
        default:
            return false;
    }
}

std::string curl_problem(const CurlSourceState& state, CURLcode code) {
    return state.error[0] != '\0' ? trim(state.error) : lib.easy_strerror(code);
}

bool set_up(CurlSourceState& state, std::string& message) {
    if (!curl_ready()) {
        message = load_problem;
        return false;
    }
    state.easy = lib.easy_init();
    state.multi = lib.multi_init();
    if (state.easy == nullptr || state.multi == nullptr) {
        message = "libcurl could not start";
        return false;
    }
    CURL* easy = state.easy;
    lib.easy_setopt(easy, CURLOPT_URL, state.url.c_str());
    lib.easy_setopt(easy, CURLOPT_ERRORBUFFER, state.error);
    lib.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // http and https only, redirects included: the _STR options from 7.85,
    // the bit masks before (the library loaded may be older than these headers).
#if LIBCURL_VERSION_NUM >= 0x075500
    if (lib.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        lib.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK)
#endif
    {
        lib.easy_setopt(easy, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        lib.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    lib.easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    lib.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    lib.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    lib.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(easy, CURLOPT_USERAGENT, "pellorin/" PELLORIN_VERSION);
    lib.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    // No Accept-Encoding: a compressed answer's Content-Range would count
    // compressed bytes.
    return true;
}

// Reads on in the paused whole-file answer, for ranges from leftover_at on.
PerformResult read_on(CurlSourceState& state, Transfer& t, const RunControl* control) {
    const std::vector<uint8_t> leftover = std::move(state.leftover);
    state.leftover.clear();
    const RangeResponseHead head = t.head;
    t.response = RangeResponse();
    range_response_begin(t.response, head, *t.wanted);
    t.response.body_bytes = state.leftover_at;  // the answer's bytes before it were read by earlier calls
    t.status = t.response.state;
    t.paused = false;
    t.trailing = 0;
    t.ended_here = false;
    state.error[0] = '\0';
    if (!leftover.empty() && t.status == FeedStatus::more) {
        const uint64_t chunk_at = state.leftover_at;
        feed(t, leftover.data(), leftover.size());
        if (t.status == FeedStatus::complete) {
            const uint64_t end = t.wanted->back().end;
            state.leftover.assign(leftover.begin() + ptrdiff_t(end - chunk_at), leftover.end());
            state.leftover_at = end;
            t.paused = true;
            return PerformResult();
        }
    }
    if (t.status != FeedStatus::more) {
        t.paused = false;
        lib.multi_remove_handle(state.multi, state.easy);
        state.in_multi = false;
        return PerformResult();
    }
    lib.easy_pause(state.easy, CURLPAUSE_CONT);
    return run_transfer(state, t, control);
}

// One request of fetch_by_requests: or the paused whole-file answer read on.
void request_once(void* context, const std::vector<ByteRange>& asked, const std::vector<ByteRange>& wanted,
                  const RangeSink& sink, const RunControl* control, FetchStats& stats, RangeAttempt& attempt) {
    CurlSourceState& state = *static_cast<CurlSourceState*>(context);
    Transfer& t = state.transfer;
    PerformResult done;
    if (state.in_multi && t.paused && wanted[0].start >= state.leftover_at) {
        t.asked = &asked;
        t.wanted = &wanted;
        t.sink = &sink;
        t.stats = &stats;
        t.state = &state;
        done = read_on(state, t, control);
    } else {
        Transfer fresh;
        fresh.asked = &asked;
        fresh.wanted = &wanted;
        fresh.sink = &sink;
        fresh.stats = &stats;
        fresh.state = &state;
        t = fresh;
        const std::string range = range_list_text(asked);
        done = perform(state, t, asked.empty() ? nullptr : range.c_str(), control);
    }
    if (done.interrupted) {
        attempt.failure = RequestFailure::interrupted;
        return;
    }
    if (t.out_of_memory || done.code == CURLE_OUT_OF_MEMORY) {
        attempt.failure = RequestFailure::out_of_memory;
        return;
    }
    if (!t.began && done.code == CURLE_OK) begin_answer(t);  // an answer without a body
    if (t.began && t.status == FeedStatus::more && done.code == CURLE_OK && !t.paused)
        t.status = range_response_finish(t.response);
    if (done.code != CURLE_OK && !t.ended_here) {
        attempt.failure = lasting(done.code) ? RequestFailure::lasting : RequestFailure::transient;
        attempt.problem = curl_problem(state, done.code);
    }
    attempt.began = t.began;
    attempt.head = t.head;
    attempt.response = t.response;
    attempt.status = t.status;
}

FetchOutcome curl_fetch(void* context, const std::vector<ByteRange>& ranges, const RangeSink& sink,
                        const RunControl* control, FetchStats& stats) {
    CurlSourceState& state = *static_cast<CurlSourceState*>(context);
    return fetch_by_requests({request_once, &state}, state.server, ranges, sink, control, stats);
}

}  // namespace

namespace {

std::string make_source(const std::string& url, const CurlOptions& options, CurlSourceHolder& holder,
                        RangeSource& source) {
    CurlSourceHolder state(new (std::nothrow) CurlSourceState);
    if (!state) return "out of memory";
    state->url = url;
    state->server.max_ranges = options.max_ranges;
    std::string message;
    if (!set_up(*state, message)) return message;
    source.fetch = curl_fetch;
    source.context = state.get();
    holder = std::move(state);
    return "";
}

std::string fetch_whole(const std::string& url, uint64_t limit, const RunControl* control,
                        std::vector<uint8_t>& body, FetchStats& stats) {
    CurlSourceState state;
    state.url = url;
    std::string message;
    if (!set_up(state, message)) return message;
    body.clear();
    unsigned failures = 0;
    for (;;) {
        Transfer& t = state.transfer;
        t = Transfer();
        t.state = &state;
        t.stats = &stats;
        t.whole_body = &body;
        t.limit = limit;
        const PerformResult done = perform(state, t, nullptr, control);
        if (done.interrupted) return "interrupted";
        if (t.out_of_memory || done.code == CURLE_OUT_OF_MEMORY) return "out of memory";
        if (t.too_large) return "larger than " + std::to_string(limit) + " bytes";
        if (done.code == CURLE_OK && t.head.status == 200) return "";
        const bool transient =
            (done.code != CURLE_OK && !lasting(done.code)) || (t.head.status >= 500 && t.head.status <= 599);
        const std::string problem =
            done.code != CURLE_OK ? curl_problem(state, done.code) : "HTTP " + std::to_string(t.head.status);
        if (!transient || ++failures > kFetchMaxFailures) return problem;
        body.clear();
        if (!wait_before_retry(failures, control)) return "interrupted";
    }
}

}  // namespace

std::string make_curl_source(const std::string& url, const CurlOptions& options, CurlSourceHolder& holder,
                             RangeSource& source) {
    try {
        return make_source(url, options, holder, source);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
}

std::string curl_fetch_whole(const std::string& url, uint64_t limit, const RunControl* control,
                             std::vector<uint8_t>& body, FetchStats& stats) {
    try {
        return fetch_whole(url, limit, control, body, stats);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
}

bool curl_available() { return true; }
