// The module's http(s) transport: Python's own urllib.request, so that the
// caller's certificates, proxies, SSL settings and installed openers apply.
// The bodies go through the core's parser of range answers, as libcurl's do.
//
// The fetch runs with the interpreter lock released; it takes the lock
// (PyGILState_Ensure) only around each Python call (opening a request,
// reading a chunk, closing), and copies each chunk out before letting go, so
// the parser and the sink never run under the lock.  A Python exception is
// never left set across a release: it is fetched into the state, and either
// dropped (a failure that another attempt may mend) or kept for
// urllib_source_restore_error.
//
// The core's fetch_by_requests decides what each request asks and what is
// asked again (range_requests.h), as for libcurl; this file makes one
// request at a time.  A whole-file answer (200) is read only as far as a
// call needs and kept open for the calls that follow.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03060000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module/urllib_source.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "patch/range_requests.h"
#include "patch/range_response.h"

namespace {

const double kTimeoutSeconds = 30;  // urlopen's: connecting, and each read
const uint64_t kReadSize = 65536;

struct Ref {
    PyObject* object = nullptr;
    Ref() = default;
    explicit Ref(PyObject* o) : object(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object); }
};

// The interpreter lock for one scope, taken on a thread that may or may not hold it.
struct Lock {
    PyGILState_STATE state;
    Lock() : state(PyGILState_Ensure()) {}
    ~Lock() { PyGILState_Release(state); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

struct PythonError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    void fetch() {  // with the lock held and an exception set
        drop();
        PyErr_Fetch(&type, &value, &traceback);
    }
    void drop() {  // with the lock held
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        type = value = traceback = nullptr;
    }
    void move_to(PythonError& other) {
        other.drop();
        other = *this;
        type = value = traceback = nullptr;
    }
};

}  // namespace

struct UrllibSourceState {
    std::string url;
    RangeServer server;  // ranges a request, whether it answers ranges with the whole file
    PyObject* request_type = nullptr;    // urllib.request.Request
    PyObject* urlopen = nullptr;         // urllib.request.urlopen
    PyObject* http_error = nullptr;      // urllib.error.HTTPError: an answer, with its status
    PyObject* http_exception = nullptr;  // http.client.HTTPException: a broken answer, worth another attempt
    PyObject* url_error = nullptr;       // urllib.error.URLError, which wraps the reason a request failed
    // ssl.SSLCertVerificationError (3.7+), else ssl.CertificateError: worth no other attempt.
    PyObject* certificate_error = nullptr;
    // A whole-file answer kept open for the calls that follow, its head, and
    // the file offset of its next byte.
    PyObject* whole = nullptr;
    RangeResponseHead whole_head;
    uint64_t whole_at = 0;
    PythonError error;      // what the last fetch failed by, for urllib_source_restore_error
    PythonError transient;  // what the last request failed by, when another attempt may mend it
};

void UrllibSourceRelease::operator()(UrllibSourceState* state) const {
    if (state == nullptr) return;
    {
        Lock lock;
        if (state->whole != nullptr) {
            Ref closed(PyObject_CallMethod(state->whole, "close", nullptr));
            if (!closed.object) PyErr_Clear();
        }
        Py_XDECREF(state->whole);
        Py_XDECREF(state->request_type);
        Py_XDECREF(state->urlopen);
        Py_XDECREF(state->http_error);
        Py_XDECREF(state->http_exception);
        Py_XDECREF(state->url_error);
        Py_XDECREF(state->certificate_error);
        state->error.drop();
        state->transient.drop();
    }
    delete state;
}

namespace {

enum class Step { ok, eof, transient, python_error };

// With the lock held and an exception set: a failure worth another attempt
// (a network error, a broken answer) is kept as the last such, anything
// else for the caller at once: KeyboardInterrupt, a handler's own error, a
// certificate that does not verify (which urllib wraps in a URLError).
Step classify_error(UrllibSourceState& state) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    bool lasting = state.certificate_error != nullptr && PyErr_GivenExceptionMatches(type, state.certificate_error);
    if (!lasting && state.certificate_error != nullptr && value != nullptr &&
        PyErr_GivenExceptionMatches(type, state.url_error)) {
        Ref reason(PyObject_GetAttrString(value, "reason"));
        lasting = reason.object != nullptr && PyObject_IsInstance(reason.object, state.certificate_error) == 1;
        PyErr_Clear();
    }
    const bool again = !lasting && (PyErr_GivenExceptionMatches(type, PyExc_OSError) ||
                                    PyErr_GivenExceptionMatches(type, state.http_exception));
    PyErr_Restore(type, value, traceback);
    if (again) {
        state.transient.fetch();
        return Step::transient;
    }
    state.error.fetch();
    return Step::python_error;
}

// With the lock held.  A header's value, empty when absent.
bool header_value(PyObject* headers, const char* name, std::string& value) {
    value.clear();
    Ref got(PyObject_CallMethod(headers, "get", "s", name));
    if (!got.object) return false;
    if (got.object == Py_None) return true;
    Ref utf8(PyUnicode_AsUTF8String(got.object));
    const char* text = utf8.object ? PyBytes_AsString(utf8.object) : nullptr;
    if (text == nullptr) return false;
    value = text;
    return true;
}

// With the lock held: the status and headers of `response` (an answer or an
// HTTPError), and their size, counted as received (urllib does not give the
// bytes of the head; its text is close to them).
bool read_head(PyObject* response, bool is_error, RangeResponseHead& head, FetchStats& stats) {
    Ref status(PyObject_GetAttrString(response, is_error ? "code" : "status"));
    if (!status.object) return false;
    head.status = PyLong_AsLong(status.object);
    if (head.status == -1 && PyErr_Occurred()) return false;
    Ref headers(PyObject_GetAttrString(response, "headers"));
    if (!headers.object) return false;
    std::string length;
    if (!header_value(headers.object, "Content-Type", head.content_type) ||
        !header_value(headers.object, "Content-Range", head.content_range) ||
        !header_value(headers.object, "Content-Length", length))
        return false;
    char* end = nullptr;
    const long long parsed = length.empty() ? -1 : std::strtoll(length.c_str(), &end, 10);
    head.content_length = !length.empty() && *end == '\0' && parsed >= 0 ? int64_t(parsed) : -1;
    // (PyUnicode_GetLength came with the stable ABI of 3.7: the UTF-8 form's size instead.)
    Ref text(PyObject_Str(headers.object));
    Ref utf8(text.object ? PyUnicode_AsUTF8String(text.object) : nullptr);
    const Py_ssize_t size = utf8.object ? PyBytes_Size(utf8.object) : -1;
    if (size < 0) return false;
    stats.wire_bytes += uint64_t(size) + sizeof "HTTP/1.1 206 Partial Content\r\n" - 1;
    return true;
}

void close_response(PyObject*& response) {  // with the lock held
    if (response == nullptr) return;
    Ref closed(PyObject_CallMethod(response, "close", nullptr));
    if (!closed.object) PyErr_Clear();
    Py_DECREF(response);
    response = nullptr;
}

// Opens a request for `asked` (none: the whole file).  On ok, `response` is
// the answer to read, or null when the answer was an HTTP error status
// (its head is read all the same).
Step open_request(UrllibSourceState& state, const std::vector<ByteRange>& asked, PyObject*& response,
                  RangeResponseHead& head, FetchStats& stats) {
    Lock lock;
    ++stats.requests;
    Ref headers(PyDict_New());
    if (!headers.object) return classify_error(state);
    // No Accept-Encoding: urllib sends none, so Content-Range counts the file's own bytes.
    if (!asked.empty()) {
        Ref value(PyUnicode_FromString(("bytes=" + range_list_text(asked)).c_str()));
        if (!value.object || PyDict_SetItemString(headers.object, "Range", value.object) != 0)
            return classify_error(state);
    }
    Ref url(PyUnicode_FromString(state.url.c_str()));
    Ref args(url.object ? PyTuple_Pack(1, url.object) : nullptr);
    Ref keywords(PyDict_New());
    if (!args.object || !keywords.object || PyDict_SetItemString(keywords.object, "headers", headers.object) != 0)
        return classify_error(state);
    Ref request(PyObject_Call(state.request_type, args.object, keywords.object));
    if (!request.object) return classify_error(state);
    Ref open_args(PyTuple_Pack(1, request.object));
    Ref open_keywords(PyDict_New());
    Ref timeout(PyFloat_FromDouble(kTimeoutSeconds));
    if (!open_args.object || !open_keywords.object || !timeout.object ||
        PyDict_SetItemString(open_keywords.object, "timeout", timeout.object) != 0)
        return classify_error(state);
    PyObject* opened = PyObject_Call(state.urlopen, open_args.object, open_keywords.object);
    if (opened == nullptr) {
        if (!PyErr_ExceptionMatches(state.http_error)) return classify_error(state);
        // An answer with an error status: its status and head are what matter.
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        Ref t(type), v(value), tb(traceback);
        const bool read = value != nullptr && read_head(value, true, head, stats);
        if (value != nullptr) {
            Ref closed(PyObject_CallMethod(value, "close", nullptr));
            if (!closed.object) PyErr_Clear();
        }
        if (!read) return classify_error(state);
        response = nullptr;
        return Step::ok;
    }
    response = opened;
    if (!read_head(response, false, head, stats)) {
        const Step step = classify_error(state);
        close_response(response);
        return step;
    }
    // A redirect was followed: at least one more request (urllib does not say how many).
    Ref final_url(PyObject_CallMethod(response, "geturl", nullptr));
    if (!final_url.object) {
        PyErr_Clear();
    } else {
        Ref utf8(PyUnicode_AsUTF8String(final_url.object));
        const char* text = utf8.object ? PyBytes_AsString(utf8.object) : nullptr;
        if (text == nullptr) PyErr_Clear();
        else if (state.url != text) ++stats.requests;
    }
    return Step::ok;
}

// Reads up to `size` bytes of the body into `out` (empty at its end).
Step read_chunk(UrllibSourceState& state, PyObject* response, uint64_t size, std::vector<uint8_t>& out,
                FetchStats& stats) {
    Lock lock;
    Ref data(PyObject_CallMethod(response, "read", "n", Py_ssize_t(size)));
    if (!data.object) return classify_error(state);
    char* bytes = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.object, &bytes, &length) != 0) return classify_error(state);
    if (uint64_t(length) > size) {
        PyErr_SetString(PyExc_ValueError, "urllib read more bytes than asked");
        return classify_error(state);
    }
    out.assign(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
    stats.wire_bytes += uint64_t(length);
    return length == 0 ? Step::eof : Step::ok;
}

// A Python failure as the fetch sees it: the exception itself is in the
// state, for the module to raise.
void python_failure(Step step, RangeAttempt& a) {
    if (step != Step::transient && step != Step::python_error) return;
    a.failure = step == Step::transient ? RequestFailure::transient : RequestFailure::lasting;
    a.problem = "a Python exception";
}

// One request of fetch_by_requests (or the kept whole-file answer read on)
// and as much of its answer as it gives.
void request_once(void* context, const std::vector<ByteRange>& asked, const std::vector<ByteRange>& wanted,
                  const RangeSink& sink, const RunControl* control, FetchStats& stats, RangeAttempt& a) {
    UrllibSourceState& state = *static_cast<UrllibSourceState*>(context);
    {
        Lock lock;
        state.transient.drop();  // kept only while it is the last request's
    }
    Step step = Step::ok;
    bool interrupted = false;
    PyObject* response = nullptr;
    if (state.whole != nullptr && wanted[0].start >= state.whole_at) {
        response = state.whole;
        state.whole = nullptr;
        a.head = state.whole_head;
        range_response_begin(a.response, a.head, wanted);
        a.response.body_bytes = state.whole_at;  // its bytes before were read by earlier calls
    } else {
        if (state.whole != nullptr) {
            Lock lock;
            close_response(state.whole);
        }
        step = open_request(state, asked, response, a.head, stats);
        if (step != Step::ok) {
            python_failure(step, a);
            return;
        }
        range_response_begin(a.response, a.head, a.head.status == 200 ? wanted : asked);
    }
    a.began = true;
    a.status = a.response.state;
    std::vector<uint8_t> chunk;
    while (response != nullptr && a.status == FeedStatus::more) {
        if (!run_keeps_going(control)) {
            interrupted = true;
            break;
        }
        uint64_t size = kReadSize;
        // A whole file is read no further than the last byte wanted.
        if (a.response.answer == RangeAnswer::whole)
            size = std::min(size, wanted.back().end - std::min(wanted.back().end, a.response.body_bytes));
        step = read_chunk(state, response, size, chunk, stats);
        if (step == Step::eof) {
            step = Step::ok;
            a.status = range_response_finish(a.response);
            break;
        }
        if (step != Step::ok) break;
        const uint64_t before = a.response.delivered;
        a.status = range_response_feed(a.response, chunk.data(), chunk.size(), sink);
        stats.payload_bytes += a.response.delivered - before;
    }
    if (interrupted)
        a.failure = RequestFailure::interrupted;
    else
        python_failure(step, a);
    Lock lock;
    if (a.response.answer == RangeAnswer::whole && a.status == FeedStatus::complete && !interrupted) {
        state.whole = response;
        state.whole_head = a.head;
        state.whole_at = a.response.body_bytes;
    } else {
        close_response(response);
    }
}

FetchOutcome urllib_fetch(void* context, const std::vector<ByteRange>& ranges, const RangeSink& sink,
                          const RunControl* control, FetchStats& stats) {
    UrllibSourceState& state = *static_cast<UrllibSourceState*>(context);
    {
        Lock lock;
        state.error.drop();
        state.transient.drop();
    }
    FetchOutcome outcome = fetch_by_requests({request_once, &state}, state.server, ranges, sink, control, stats);
    Lock lock;
    if (outcome.status == FetchStatus::failed && state.error.type == nullptr && state.transient.type != nullptr) {
        // Given up after the network failed: its own exception, raised as it came.
        state.transient.move_to(state.error);
    }
    state.transient.drop();
    return outcome;
}

}  // namespace

std::string make_urllib_source(const std::string& url, unsigned max_ranges, UrllibSourceHolder& holder,
                               RangeSource& source) {
    UrllibSourceHolder state(new (std::nothrow) UrllibSourceState);
    if (!state) return "out of memory";
    state->url = url;
    state->server.max_ranges = max_ranges;
    Ref request_module(PyImport_ImportModule("urllib.request"));
    Ref error_module(request_module.object ? PyImport_ImportModule("urllib.error") : nullptr);
    Ref client_module(error_module.object ? PyImport_ImportModule("http.client") : nullptr);
    // An interpreter built without ssl still has http://.
    Ref ssl_module(client_module.object ? PyImport_ImportModule("ssl") : nullptr);
    if (!ssl_module.object) PyErr_Clear();
    if (client_module.object) {
        state->request_type = PyObject_GetAttrString(request_module.object, "Request");
        state->urlopen = state->request_type ? PyObject_GetAttrString(request_module.object, "urlopen") : nullptr;
        state->http_error = state->urlopen ? PyObject_GetAttrString(error_module.object, "HTTPError") : nullptr;
        state->url_error = state->http_error ? PyObject_GetAttrString(error_module.object, "URLError") : nullptr;
        state->http_exception =
            state->url_error ? PyObject_GetAttrString(client_module.object, "HTTPException") : nullptr;
        if (state->http_exception != nullptr && ssl_module.object != nullptr) {
            state->certificate_error = PyObject_GetAttrString(ssl_module.object, "SSLCertVerificationError");
            if (state->certificate_error == nullptr) {
                PyErr_Clear();
                state->certificate_error = PyObject_GetAttrString(ssl_module.object, "CertificateError");
                if (state->certificate_error == nullptr) PyErr_Clear();
            }
        }
    }
    if (state->http_exception == nullptr) {
        PyErr_Clear();
        return "urllib.request cannot be imported";
    }
    source.fetch = urllib_fetch;
    source.context = state.get();
    holder = std::move(state);
    return "";
}

bool urllib_source_restore_error(UrllibSourceState& state) {
    if (state.error.type == nullptr) return false;
    PyErr_Restore(state.error.type, state.error.value, state.error.traceback);
    state.error.type = state.error.value = state.error.traceback = nullptr;
    return true;
}
