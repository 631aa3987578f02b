// The pellorin extension module: wsync and patch, over the core.
//
// Built against the limited API of CPython 3.6, so that one binary loads into
// every interpreter from 3.6 on (the stable ABI, tag abi3).  That rules out
// every macro that reaches into an object's layout (PyTuple_SET_ITEM,
// PyBytes_AS_STRING, tp_name) and every function that the python3.dll of
// 3.6.0 does not export (PyModule_AddFunctions and PyUnicode_AsWideCharString
// came with 3.6.1).
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03060000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "checksum/sha256.h"
#include "fileio/local_range_source.h"
#include "match/missing_ranges.h"
#include "match/wsync_run.h"
#include "patch/patch_run.h"
#ifdef PELLORIN_MODULE_URLLIB
#include "module/urllib_source.h"
#endif

#ifndef PELLORIN_VERSION
#define PELLORIN_VERSION "unknown"
#endif

namespace {

// Holds a new reference and drops it on every way out.
struct PyRef {
    PyObject* object = nullptr;
    PyRef() = default;
    explicit PyRef(PyObject* o) : object(o) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(object); }
    PyObject* release() {
        PyObject* o = object;
        object = nullptr;
        return o;
    }
};

// The name the interpreter's own messages give a type (its tp_name), as a new
// str: "int", "NoneType", "collections.OrderedDict", a class's own name.  The
// limited API has no tp_name, so it is rebuilt from what the type shows: a
// class made by a class statement has tp_name == __name__; a type defined in
// C has "module.Name", and its __module__ is "builtins" when there is no dot.
PyObject* type_display_name(PyObject* object) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    PyRef name(PyObject_GetAttrString(type, "__name__"));
    if (!name.object) return nullptr;
    if (PyType_GetFlags(Py_TYPE(object)) & Py_TPFLAGS_HEAPTYPE) return name.release();
    PyRef module(PyObject_GetAttrString(type, "__module__"));
    if (!module.object) return nullptr;
    if (!PyUnicode_Check(module.object) || PyUnicode_CompareWithASCIIString(module.object, "builtins") == 0)
        return name.release();
    return PyUnicode_FromFormat("%U.%U", module.object, name.object);
}

// `what` names the argument as the messages do: "wsync() argument 1".
void raise_not_str(const char* what, PyObject* argument, const char* via) {
    PyRef name(type_display_name(argument));
    if (!name.object) return;
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.200U%s", what, name.object, via);
}

// An argument as the str path that open() would use (PEP 519): a str (or a
// subclass) as it is, an os.PathLike through its __fspath__().  Bytes paths
// are refused as they always were, and so is a PathLike that gives bytes.
// Runs Python code (__fspath__), so it runs before the lock is released.
// A new reference, or null with the exception set.
PyObject* path_text(PyObject* argument, const char* what) {
    if (PyUnicode_Check(argument)) {
        Py_INCREF(argument);
        return argument;
    }
    // PyOS_FSPath looks __fspath__ up on the type, not the instance; so does this.
    const bool path_like = !PyBytes_Check(argument) &&
                           PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(argument)),
                                                  "__fspath__");
    if (!path_like) {
        raise_not_str(what, argument, "");
        return nullptr;
    }
    PyRef text(PyOS_FSPath(argument));  // str or bytes, or an exception
    if (!text.object) return nullptr;
    if (PyUnicode_Check(text.object)) return text.release();
    PyRef owner(type_display_name(argument));
    if (!owner.object) return nullptr;
    PyRef given(type_display_name(text.object));
    if (!given.object) return nullptr;
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.200U (from %.200U.__fspath__())", what, given.object,
                 owner.object);
    return nullptr;
}

// A str path as the platform's native path, converted as open() does:
// through the filesystem encoding on POSIX (so undecodable names survive),
// as UTF-16 on Windows.  An embedded NUL raises ValueError.
bool native_path(PyObject* text, std::filesystem::path& out) {
#ifdef _WIN32
    // A code point takes at most two UTF-16 units, and the copy may stop
    // short of the terminating NUL, so the count returned is the length.
    const Py_ssize_t code_points = PyObject_Length(text);
    if (code_points < 0) return false;
    try {
        std::wstring wide(size_t(code_points) * 2 + 1, L'\0');
        const Py_ssize_t units = PyUnicode_AsWideChar(text, &wide[0], Py_ssize_t(wide.size()));
        if (units < 0) return false;
        wide.resize(size_t(units));
        if (wide.find(L'\0') != std::wstring::npos) {
            PyErr_SetString(PyExc_ValueError, "embedded null character in path");
            return false;
        }
        out = std::filesystem::path(std::move(wide));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    } catch (const std::length_error&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
#else
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(text, &encoded)) return false;  // raises ValueError on NUL
    PyRef holder(encoded);
    const char* bytes = PyBytes_AsString(encoded);
    if (!bytes) return false;
    try {
        out = std::filesystem::path(bytes);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
#endif
}

// OSError(number, text, filename): the constructor picks the subclass
// (FileNotFoundError for ENOENT, ...).  Built from the number the core saved,
// never from errno: on Windows the module and the interpreter each have a C
// runtime of their own, and errno does not pass from one to the other.
void raise_os_error(int number, const char* text, PyObject* path) {
    PyRef error(PyObject_CallFunction(PyExc_OSError, "isO", number, text, path));
    if (error.object)
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.object)), error.object);
}

void raise_file_error(const FileReadResult& file, PyObject* path) {
    raise_os_error(file.error_number, std::strerror(file.error_number), path);
}

void raise_failure(const WsyncOutcome& outcome, PyObject* signature_path, PyObject* target_path) {
    switch (outcome.status) {
    case WsyncStatus::ok:
        break;
    case WsyncStatus::out_of_memory:
        // The memory the run took is given back by now: the message can be made.
        if (outcome.failed_path == WsyncPath::signature)
            PyErr_Format(PyExc_MemoryError, "out of memory reading signature %R after %llu blocks", signature_path,
                         static_cast<unsigned long long>(outcome.signature_blocks_read));
        else
            PyErr_Format(PyExc_MemoryError, "out of memory reading and matching target %R", target_path);
        if (!PyErr_Occurred()) PyErr_NoMemory();
        break;
    case WsyncStatus::interrupted:
        // Only the signal watch below stops a run, and when it does the
        // handler's exception is set and this is not reached; should the core
        // ever stop on its own, the caller still gets the usual exception.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        break;
    case WsyncStatus::file_error:
        raise_file_error(outcome.file, outcome.failed_path == WsyncPath::signature ? signature_path : target_path);
        break;
    case WsyncStatus::malformed_signature:
        PyErr_Format(PyExc_ValueError, "malformed block signature %R, line %llu: %s", signature_path,
                     static_cast<unsigned long long>(outcome.problem.line),
                     outcome.problem.message.c_str());
        break;
    }
}

// Steals `item` into slot `i` of a new tuple; false (and the item dropped)
// when it is null.
bool put(PyObject* tuple, Py_ssize_t i, PyObject* item) {
    return item != nullptr && PyTuple_SetItem(tuple, i, item) == 0;
}

// (block, offset): two ints, so the pair can never be part of a cycle.  The
// collector would find that out for itself (it untracks such tuples when it
// first walks them), but only after walking them: 200 000 pairs cost it some
// 280 young collections.  Untracking each pair as it is made skips that work;
// the collections themselves still happen, as allocation counts them.
PyObject* match_pair(uint32_t block, int64_t offset) {
    PyRef pair(PyTuple_New(2));
    if (!pair.object) return nullptr;
    if (!put(pair.object, 0, PyLong_FromUnsignedLong(block)) ||
        !put(pair.object, 1, PyLong_FromLongLong(offset)))
        return nullptr;
    PyObject_GC_UnTrack(pair.object);
    return pair.release();
}

// The cyclic collector paused while many result pairs are made.  Each pair
// is a new tracked tuple, so the collector would run every few hundred of
// them, over the young ones again and again, though none can be part of a
// cycle.  The lock is held and no Python code runs until the pause ends, so
// no other code can see it (this rests on the lock: a stable-ABI module only
// ever loads into builds that have one); the collector is enabled again on
// every way out, an exception being set or not.
class CollectorPause {
public:
    // A collector that cannot be paused (or is already) is left as it is.
    explicit CollectorPause(bool wanted) {
        paused_ = wanted && pause();
        if (wanted && !paused_) PyErr_Clear();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
    ~CollectorPause() {
        if (paused_) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            PyObject* enabled = PyObject_CallMethod(gc_, "enable", nullptr);
            if (enabled) Py_DECREF(enabled);
            else PyErr_Clear();
            PyErr_Restore(type, value, traceback);
        }
        Py_XDECREF(gc_);
    }

private:
    bool pause() {
        gc_ = PyImport_ImportModule("gc");
        if (gc_ == nullptr) return false;
        PyRef enabled(PyObject_CallMethod(gc_, "isenabled", nullptr));
        if (!enabled.object || PyObject_IsTrue(enabled.object) != 1) return false;
        PyRef disabled(PyObject_CallMethod(gc_, "disable", nullptr));
        return disabled.object != nullptr;
    }

    PyObject* gc_ = nullptr;
    bool paused_ = false;
};

// Below this many pairs the collector's runs cost next to nothing.
constexpr size_t kPairsWorthAPause = 10000;

// (ratio, ((block, offset), ...), (FileSize, BlockSize, LastBlockSize))
PyObject* build_result(const WsyncOutcome& outcome) {
    const MatchReport& report = outcome.report;
    const BlockSignature& signature = outcome.signature;
    PyRef result(PyTuple_New(3));
    if (!result.object) return nullptr;

    if (!put(result.object, 0, PyFloat_FromDouble(covered_ratio(report.covered_bytes, signature.file_size))))
        return nullptr;

    const Py_ssize_t count = Py_ssize_t(report.match_count());
    const CollectorPause pause(report.match_count() >= kPairsWorthAPause);
    PyObject* matches = PyTuple_New(count);
    if (!put(result.object, 1, matches)) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!put(matches, i, match_pair(report.block_indices[i], report.offsets[i]))) return nullptr;
    }

    PyObject* sizes = Py_BuildValue("(Lll)", static_cast<long long>(signature.file_size),
                                    static_cast<long>(signature.block_size),
                                    static_cast<long>(signature.last_block_size));
    if (!put(result.object, 2, sizes)) return nullptr;
    return result.release();
}

// The run control of one call.  The interpreter lock is released for the
// whole run; when the core asks whether to go on, this takes the lock back
// just long enough for the interpreter to run the handlers of signals that
// have arrived (PyErr_CheckSignals), as the interpreter's own blocking calls
// do.  A handler that raises stops the run, and its exception stays set for
// wsync to raise.  The core asks on the thread that called it.
struct SignalWatch {
    PyThreadState* thread = nullptr;  // this thread's state while the lock is released
    std::chrono::steady_clock::time_point next_check{};  // the epoch: the first question checks
    bool stopped = false;
};

// Taking the lock back costs a microsecond when no other thread wants it, but
// up to the interpreter's switch interval (5 ms) when a busy Python thread
// holds it.  So after a check the next one waits ten times as long as that
// check waited for the lock, at most 50 ms: a waiting share of 1/11 at worst,
// and a signal is still handled well within 0.1 s.  Uncontended, every
// question goes through (the core asks about once a millisecond).
constexpr int wait_multiple = 10;
constexpr std::chrono::milliseconds longest_check_interval{50};

bool keep_going(void* context, bool about_to_block) {
    SignalWatch& watch = *static_cast<SignalWatch*>(context);
    if (watch.stopped) return false;
    // Right after a blocking call was interrupted, or before a read that may
    // block, a signal may just have arrived and nothing else would wake the
    // call: that question always goes through, whatever the interval.
    const auto asked = std::chrono::steady_clock::now();
    if (!about_to_block && asked < watch.next_check) return true;

    PyEval_RestoreThread(watch.thread);
    const auto locked = std::chrono::steady_clock::now();
    watch.stopped = PyErr_CheckSignals() != 0;
    watch.thread = PyEval_SaveThread();

    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(locked - asked);
    watch.next_check = locked + std::min<std::chrono::microseconds>(waited * wait_multiple,
                                                                    longest_check_interval);
    return !watch.stopped;
}

// A keyword argument `threads` of `function`: an int from 0 (every core) to
// kMostThreads.  False with the exception set.
bool parse_threads(const char* function, PyObject* threads_arg, unsigned& threads_out) {
    if (!PyLong_Check(threads_arg)) {
        PyRef name(type_display_name(threads_arg));
        if (name.object)
            PyErr_Format(PyExc_TypeError, "%s() argument 'threads' must be int, not %.200U", function, name.object);
        return false;
    }
    int overflow = 0;
    const long long threads = PyLong_AsLongLongAndOverflow(threads_arg, &overflow);
    if (threads == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || threads < 0 || threads > static_cast<long long>(kMostThreads)) {
        PyErr_Format(PyExc_ValueError, "%s() argument 'threads' must be from 0 (every core) to %u, not %R", function,
                     kMostThreads, threads_arg);
        return false;
    }
    threads_out = static_cast<unsigned>(threads);
    return true;
}

// The keyword-only arguments: threads, an int from 0 (every core) to
// kMostThreads; order, "increasing" or "any".  False with the exception set.
bool parse_options(PyObject* threads_arg, PyObject* order_arg, WsyncOptions& options) {
    if (threads_arg != nullptr && !parse_threads("wsync", threads_arg, options.threads)) return false;
    if (order_arg != nullptr) {
        const bool is_str = PyUnicode_Check(order_arg);
        if (is_str && PyUnicode_CompareWithASCIIString(order_arg, "increasing") == 0) {
            options.order = ScanOrder::increasing;
        } else if (is_str && PyUnicode_CompareWithASCIIString(order_arg, "any") == 0) {
            options.order = ScanOrder::any;
        } else {
            PyErr_Format(PyExc_ValueError, "wsync() argument 'order' must be 'increasing' or 'any', not %R",
                         order_arg);
            return false;
        }
    }
    return true;
}

PyObject* wsync_call(PyObject* /*self*/, PyObject* args, PyObject* keywords) {
    PyObject* signature_arg = nullptr;
    PyObject* target_arg = nullptr;
    PyObject* threads_arg = nullptr;
    PyObject* order_arg = nullptr;
    // Two positional-only paths (their names are empty), then keywords only.
    // The count is checked here so that every version words it the same
    // (3.6's parser names no function).
    const Py_ssize_t given = PyTuple_Size(args);
    if (given != 2) {
        PyErr_Format(PyExc_TypeError, "wsync() takes exactly 2 arguments (%zd given)", given);
        return nullptr;
    }
    static const char* names[] = {"", "", "threads", "order", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OO|$OO:wsync", const_cast<char**>(names), &signature_arg,
                                     &target_arg, &threads_arg, &order_arg))
        return nullptr;
    WsyncOptions options;
    if (!parse_options(threads_arg, order_arg, options)) return nullptr;
    // Every argument is checked before either file is touched.
    PyRef signature_text(path_text(signature_arg, "wsync() argument 1"));
    if (!signature_text.object) return nullptr;
    PyRef target_text(path_text(target_arg, "wsync() argument 2"));
    if (!target_text.object) return nullptr;

    // The outcome owns every byte the run allocates; it is released when this
    // frame ends, whichever way it ends.
    std::unique_ptr<WsyncOutcome> outcome(new (std::nothrow) WsyncOutcome);
    if (!outcome) return PyErr_NoMemory();
    WsyncInput signature_input;
    WsyncInput target_input;
    if (!native_path(signature_text.object, signature_input.path) ||
        !native_path(target_text.object, target_input.path))
        return nullptr;

    // Reading both files and the scan touch no Python object: other threads
    // run meanwhile.  The lock is released whatever the sizes, since opening
    // either file may block (a FIFO waits for its writer).  wsync_run never
    // throws.
    SignalWatch watch;
    RunControl control;
    control.keep_going = keep_going;
    control.context = &watch;
    watch.thread = PyEval_SaveThread();
    wsync_run(signature_input, target_input, options, &control, *outcome);
    PyEval_RestoreThread(watch.thread);

    if (watch.stopped) return nullptr;  // a signal handler raised; its exception is set
    if (outcome->status != WsyncStatus::ok) {
        raise_failure(*outcome, signature_text.object, target_text.object);
        return nullptr;
    }
    return build_result(*outcome);
}

// ---- patch: the update, over the same core as the command line.

// A Python callable as the source: fetch(ranges) gets a list of (start, end)
// half-open ranges and returns an iterable of bytes objects that together
// hold exactly those ranges' bytes, in order.  The call and the iteration run
// with the lock held; the bytes are delivered (checked and written) with it
// released, each bytes object kept alive meanwhile (it is immutable).  Any
// Python error (the callable's own exception, or one raised here for a
// result that breaks the rule) is kept and raised again after the run, so
// that the caller sees it as it was.
struct CallableSource {
    SignalWatch* watch = nullptr;
    PyObject* callable = nullptr;  // borrowed: the call's arguments keep it alive
    PyObject* error_type = nullptr;
    PyObject* error_value = nullptr;
    PyObject* error_traceback = nullptr;
};

// With the lock held and an exception set: keeps the first one.
FetchOutcome keep_python_error(CallableSource& self) {
    if (self.error_type == nullptr) PyErr_Fetch(&self.error_type, &self.error_value, &self.error_traceback);
    else PyErr_Clear();
    return {FetchStatus::failed, "the fetch callable raised an exception"};
}

// Runs with the lock held on entry and on return.
FetchOutcome fetch_through_callable(CallableSource& self, const std::vector<ByteRange>& ranges, const RangeSink& sink,
                                    const RunControl* control, FetchStats& stats) {
    uint64_t total = 0;
    PyRef list(PyList_New(Py_ssize_t(ranges.size())));
    if (!list.object) return keep_python_error(self);
    for (size_t i = 0; i < ranges.size(); ++i) {
        total += ranges[i].end - ranges[i].start;
        PyObject* pair = Py_BuildValue("(KK)", static_cast<unsigned long long>(ranges[i].start),
                                       static_cast<unsigned long long>(ranges[i].end));
        if (!pair || PyList_SetItem(list.object, Py_ssize_t(i), pair) != 0) return keep_python_error(self);
    }
    PyRef result(PyObject_CallFunctionObjArgs(self.callable, list.object, nullptr));
    if (!result.object) return keep_python_error(self);
    PyRef iterator(PyObject_GetIter(result.object));
    if (!iterator.object) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return keep_python_error(self);
        PyErr_Clear();
        PyRef name(type_display_name(result.object));
        if (name.object)
            PyErr_Format(PyExc_TypeError, "patch() source must return an iterable of bytes, not %.200U", name.object);
        return keep_python_error(self);
    }
    size_t next = 0;  // the range being filled
    uint64_t at = ranges.empty() ? 0 : ranges[0].start;
    uint64_t delivered = 0;
    for (;;) {
        PyRef item(PyIter_Next(iterator.object));
        if (!item.object) {
            if (PyErr_Occurred()) return keep_python_error(self);
            break;
        }
        if (!PyBytes_Check(item.object)) {
            PyRef name(type_display_name(item.object));
            if (name.object)
                PyErr_Format(PyExc_TypeError, "patch() source must return an iterable of bytes, not of %.200U",
                             name.object);
            return keep_python_error(self);
        }
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(item.object, &data, &size) != 0) return keep_python_error(self);
        if (uint64_t(size) > total - delivered) {
            PyErr_Format(PyExc_ValueError,
                         "patch() source returned more bytes than the %llu of the %zu ranges asked",
                         static_cast<unsigned long long>(total), ranges.size());
            return keep_python_error(self);
        }
        delivered += uint64_t(size);
        stats.payload_bytes += uint64_t(size);
        stats.wire_bytes += uint64_t(size);
        // The bytes go to the core with the lock released; `item` keeps them.
        self.watch->thread = PyEval_SaveThread();
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
        uint64_t left = uint64_t(size);
        bool accepted = true;
        while (left != 0 && accepted) {
            const uint64_t piece = std::min<uint64_t>(left, ranges[next].end - at);
            accepted = sink.deliver(sink.context, at, bytes, size_t(piece));
            bytes += piece;
            left -= piece;
            at += piece;
            if (at == ranges[next].end && next + 1 < ranges.size()) at = ranges[++next].start;
        }
        const bool going = accepted && run_keeps_going(control);
        PyEval_RestoreThread(self.watch->thread);
        if (!accepted) return {FetchStatus::stopped, ""};
        if (!going) return {FetchStatus::interrupted, ""};
    }
    if (delivered < total) {
        PyErr_Format(PyExc_ValueError, "patch() source returned %llu bytes, fewer than the %llu of the %zu ranges asked",
                     static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(total),
                     ranges.size());
        return keep_python_error(self);
    }
    return {};
}

FetchOutcome callable_fetch(void* context, const std::vector<ByteRange>& ranges, const RangeSink& sink,
                            const RunControl* control, FetchStats& stats) {
    CallableSource& self = *static_cast<CallableSource*>(context);
    ++stats.requests;
    PyEval_RestoreThread(self.watch->thread);
    const FetchOutcome outcome = fetch_through_callable(self, ranges, sink, control, stats);
    self.watch->thread = PyEval_SaveThread();
    return outcome;
}

bool is_url(PyObject* text) {
    PyRef ascii(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!ascii.object) {
        PyErr_Clear();
        return false;
    }
    const char* bytes = PyBytes_AsString(ascii.object);
    return bytes != nullptr && (std::strncmp(bytes, "http://", 7) == 0 || std::strncmp(bytes, "https://", 8) == 0);
}

// The seed paths: any iterable of paths, but not a path itself.
bool seed_paths(PyObject* argument, std::vector<std::filesystem::path>& out, PyRef& texts) {
    if (PyUnicode_Check(argument) || PyBytes_Check(argument) ||
        PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(argument)), "__fspath__")) {
        PyErr_SetString(PyExc_TypeError, "patch() argument 'seed_paths' must be a list of paths, not one path");
        return false;
    }
    PyRef iterator(PyObject_GetIter(argument));
    if (!iterator.object) return false;
    texts.object = PyList_New(0);
    if (!texts.object) return false;
    for (;;) {
        PyRef item(PyIter_Next(iterator.object));
        if (!item.object) return !PyErr_Occurred();
        PyRef text(path_text(item.object, "patch() argument 'seed_paths' item"));
        if (!text.object || PyList_Append(texts.object, text.object) != 0) return false;
        std::filesystem::path path;
        if (!native_path(text.object, path)) return false;
        try {
            out.push_back(std::move(path));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
    }
}

void raise_patch_failure(const PatchOutcome& outcome, PyObject* signature_path, PyObject* seed_texts,
                         PyObject* output_path, PyObject* source_path) {
    switch (outcome.status) {
    case PatchStatus::ok: break;
    case PatchStatus::out_of_memory:
        // The memory the run took is given back by now: the message can be made.
        if (outcome.signature_out_of_memory)
            PyErr_Format(PyExc_MemoryError, "out of memory reading signature %R after %llu blocks", signature_path,
                         static_cast<unsigned long long>(outcome.signature_blocks_read));
        if (!PyErr_Occurred()) PyErr_NoMemory();
        break;
    case PatchStatus::interrupted:
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        break;
    case PatchStatus::signature_error: raise_file_error(outcome.file, signature_path); break;
    case PatchStatus::seed_error: {
        PyObject* seed = PyList_GetItem(seed_texts, Py_ssize_t(outcome.failed_seed));
        if (outcome.message.empty()) raise_file_error(outcome.file, seed);
        else raise_os_error(outcome.file.error_number, outcome.message.c_str(), seed);
        break;
    }
    case PatchStatus::output_error: {
        std::string text = outcome.error_number == EINVAL ? outcome.message : std::strerror(outcome.error_number);
        if (outcome.error_number != EINVAL && !outcome.message.empty()) text += " (" + outcome.message + ")";
        raise_os_error(outcome.error_number, text.c_str(), output_path);
        break;
    }
    case PatchStatus::malformed_signature:
        PyErr_Format(PyExc_ValueError, "malformed block signature %R, line %llu: %s", signature_path,
                     static_cast<unsigned long long>(outcome.problem.line), outcome.problem.message.c_str());
        break;
    case PatchStatus::not_a_signature:
        PyErr_Format(PyExc_ValueError, "not a block signature (none of its header lines): %R", signature_path);
        break;
    case PatchStatus::inconsistent_signature:
        PyErr_Format(PyExc_ValueError, "inconsistent block signature %R: %s", signature_path, outcome.message.c_str());
        break;
    case PatchStatus::fetch_failed:
        if (source_path != nullptr) raise_os_error(EIO, outcome.message.c_str(), source_path);
        else PyErr_Format(PyExc_OSError, "fetching from the source failed: %s", outcome.message.c_str());
        break;
    case PatchStatus::verification_failed:
        PyErr_Format(PyExc_ValueError, "the source's bytes fail the signature's check: %s", outcome.message.c_str());
        break;
    case PatchStatus::checksum_mismatch:
        PyErr_Format(PyExc_ValueError, "%s; %R left as it was", outcome.message.c_str(), output_path);
        break;
    }
}

PyObject* summary_dict(const PatchSummary& s) {
    return Py_BuildValue("{sKsKsKsKsKsKsKsKsd}", "file_size", static_cast<unsigned long long>(s.file_size), "blocks",
                         static_cast<unsigned long long>(s.blocks), "blocks_reused",
                         static_cast<unsigned long long>(s.blocks_reused), "bytes_reused",
                         static_cast<unsigned long long>(s.bytes_reused), "blocks_fetched",
                         static_cast<unsigned long long>(s.blocks_fetched), "bytes_fetched",
                         static_cast<unsigned long long>(s.fetch.payload_bytes), "bytes_received",
                         static_cast<unsigned long long>(s.fetch.wire_bytes), "requests",
                         static_cast<unsigned long long>(s.fetch.requests), "seconds", s.seconds);
}

// sha256: None, or 64 hex digits.  False with the exception set.
bool parse_sha256(PyObject* argument, PatchRequest& request) {
    if (argument == nullptr || argument == Py_None) return true;
    if (!PyUnicode_Check(argument)) {
        PyRef name(type_display_name(argument));
        if (name.object)
            PyErr_Format(PyExc_TypeError, "patch() argument 'sha256' must be str or None, not %.200U", name.object);
        return false;
    }
    PyRef ascii(PyUnicode_AsASCIIString(argument));
    const char* text = ascii.object ? PyBytes_AsString(ascii.object) : nullptr;
    if (text == nullptr) PyErr_Clear();
    if (text == nullptr || !sha256_from_hex(text, request.sha256)) {
        PyErr_Format(PyExc_ValueError, "patch() argument 'sha256' must be 64 hex digits, not %R", argument);
        return false;
    }
    request.check_sha256 = true;
    return true;
}

PyObject* patch_call(PyObject* /*self*/, PyObject* args, PyObject* keywords) {
    PyObject* signature_arg = nullptr;
    PyObject* seeds_arg = nullptr;
    PyObject* output_arg = nullptr;
    PyObject* source_arg = nullptr;
    PyObject* sha256_arg = nullptr;
    PyObject* threads_arg = nullptr;
    static const char* names[] = {"signature_path", "seed_paths", "output_path", "source", "sha256", "threads",
                                  nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOO|$OOO:patch", const_cast<char**>(names), &signature_arg,
                                     &seeds_arg, &output_arg, &source_arg, &sha256_arg, &threads_arg))
        return nullptr;
    if (source_arg == nullptr) {
        PyErr_SetString(PyExc_TypeError, "patch() missing required keyword-only argument: 'source'");
        return nullptr;
    }
    std::unique_ptr<PatchRequest> request(new (std::nothrow) PatchRequest);
    std::unique_ptr<PatchOutcome> outcome(new (std::nothrow) PatchOutcome);
    if (!request || !outcome) return PyErr_NoMemory();
    if (threads_arg != nullptr && !parse_threads("patch", threads_arg, request->threads)) return nullptr;
    if (!parse_sha256(sha256_arg, *request)) return nullptr;

    // Every argument is checked before any file is touched.
    PyRef signature_text(path_text(signature_arg, "patch() argument 'signature_path'"));
    if (!signature_text.object || !native_path(signature_text.object, request->signature.path)) return nullptr;
    PyRef seed_texts;
    if (!seed_paths(seeds_arg, request->seeds, seed_texts)) return nullptr;
    PyRef output_text(path_text(output_arg, "patch() argument 'output_path'"));
    if (!output_text.object || !native_path(output_text.object, request->output)) return nullptr;

    CallableSource callable;
#ifdef PELLORIN_MODULE_URLLIB
    UrllibSourceHolder urllib;
#endif
    PyRef source_text;
    std::filesystem::path source_path;
    if (PyCallable_Check(source_arg)) {
        callable.callable = source_arg;
    } else {
        source_text.object = path_text(source_arg, "patch() argument 'source'");
        if (!source_text.object) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyRef name(type_display_name(source_arg));
                if (name.object)
                    PyErr_Format(PyExc_TypeError,
                                 "patch() argument 'source' must be a path, a URL or a callable, not %.200U",
                                 name.object);
            }
            return nullptr;
        }
        if (is_url(source_text.object)) {
#ifdef PELLORIN_MODULE_URLLIB
            PyRef utf8(PyUnicode_AsUTF8String(source_text.object));
            const char* url = utf8.object ? PyBytes_AsString(utf8.object) : nullptr;
            if (url == nullptr) return nullptr;
            const std::string problem = make_urllib_source(url, request->plan.max_ranges, urllib, request->source);
            if (!problem.empty()) {
                PyErr_Format(PyExc_ValueError, "patch() argument 'source': %s", problem.c_str());
                return nullptr;
            }
#else
            PyErr_SetString(PyExc_ValueError,
                            "patch() argument 'source': http(s) URLs are not built into this module; give a path "
                            "or a fetch(ranges) callable");
            return nullptr;
#endif
        } else if (!native_path(source_text.object, source_path)) {
            return nullptr;
        }
    }

    // From here on no Python code runs but the callable's, with the lock
    // taken for it.  The local source is opened here too, since opening a
    // FIFO may block.
    SignalWatch watch;
    RunControl control;
    control.keep_going = keep_going;
    control.context = &watch;
    callable.watch = &watch;
    LocalSourceHolder local;
    std::string source_problem;
    int source_error = 0;
    watch.thread = PyEval_SaveThread();
    if (callable.callable != nullptr) {
        request->source = {callable_fetch, &callable};
    } else if (request->source.fetch == nullptr) {
        source_problem = make_local_source(source_path, local, request->source, &control, &source_error);
    }
    if (source_problem.empty()) patch_run(*request, &control, *outcome);
    PyEval_RestoreThread(watch.thread);

    if (callable.error_type != nullptr) {
        PyErr_Restore(callable.error_type, callable.error_value, callable.error_traceback);
        return nullptr;
    }
#ifdef PELLORIN_MODULE_URLLIB
    if (urllib && urllib_source_restore_error(*urllib)) return nullptr;
#endif
    if (watch.stopped) return nullptr;  // a signal handler raised; its exception is set
    if (!source_problem.empty()) {
        if (source_problem == "interrupted") PyErr_SetNone(PyExc_KeyboardInterrupt);
        else if (source_error != 0) raise_os_error(source_error, source_problem.c_str(), source_text.object);
        else PyErr_Format(PyExc_MemoryError, "%s", source_problem.c_str());
        return nullptr;
    }
    if (outcome->status != PatchStatus::ok) {
        raise_patch_failure(*outcome, signature_text.object, seed_texts.object, output_text.object,
                            source_text.object);
        return nullptr;
    }
    return summary_dict(outcome->summary);
}

// ---- missing_ranges: what is left to fetch after a wsync call.

// An int of the result that must lie in [low, high]; `what` names it.
// False with the exception set: TypeError for a non-int (a bool too),
// ValueError for a value out of range.
bool result_int(PyObject* item, const char* what, long long low, long long high, long long& value) {
    if (!PyLong_Check(item) || PyBool_Check(item)) {
        PyRef name(type_display_name(item));
        if (name.object)
            PyErr_Format(PyExc_TypeError, "missing_ranges(): %s must be int, not %.200U", what, name.object);
        return false;
    }
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || value < low || value > high) {
        PyErr_Format(PyExc_ValueError, "missing_ranges(): %s must be from %lld to %lld, not %R", what, low, high,
                     item);
        return false;
    }
    return true;
}

// A tuple of exactly `size` items, or the exception set.
bool result_tuple(PyObject* item, const char* what, Py_ssize_t size) {
    if (!PyTuple_Check(item)) {
        PyRef name(type_display_name(item));
        if (name.object)
            PyErr_Format(PyExc_TypeError, "missing_ranges(): %s must be a tuple, not %.200U", what, name.object);
        return false;
    }
    if (size >= 0 && PyTuple_Size(item) != size) {
        PyErr_Format(PyExc_ValueError, "missing_ranges(): %s must have %zd items, not %zd", what, size,
                     PyTuple_Size(item));
        return false;
    }
    return true;
}

// missing_ranges(result): from a wsync result (ratio, ((block, offset), ...),
// (FileSize, BlockSize, LastBlockSize)), the byte ranges of the described
// file that no found block covers, as ((start, end), ...), half-open and
// merged: the ranges `pellorin match --missing` prints.  The result carries
// no BlockNum, so the count is the one the sizes give, FileSize =
// (BlockNum - 1) x BlockSize + LastBlockSize with LastBlockSize from 1 to
// BlockSize, as every signature the writer makes has; sizes that give no
// count are a ValueError, and so is a block past it.
PyObject* missing_ranges_call(PyObject* /*self*/, PyObject* result) {
    if (!result_tuple(result, "the argument (a wsync result)", 3)) return nullptr;
    PyObject* ratio = PyTuple_GetItem(result, 0);
    PyObject* matches = PyTuple_GetItem(result, 1);
    PyObject* sizes = PyTuple_GetItem(result, 2);
    if (!PyFloat_Check(ratio)) {
        PyRef name(type_display_name(ratio));
        if (name.object) PyErr_Format(PyExc_TypeError, "missing_ranges(): the ratio must be float, not %.200U", name.object);
        return nullptr;
    }
    if (!result_tuple(matches, "the matches", -1) || !result_tuple(sizes, "the sizes", 3)) return nullptr;

    long long file_size = 0, block_size = 0, last_block_size = 0;
    if (!result_int(PyTuple_GetItem(sizes, 0), "FileSize", 0, INT64_MAX, file_size) ||
        !result_int(PyTuple_GetItem(sizes, 1), "BlockSize", 0, 65535, block_size) ||
        !result_int(PyTuple_GetItem(sizes, 2), "LastBlockSize", 0, 65535, last_block_size))
        return nullptr;
    long long count = 0;
    if (file_size > 0) {
        if (block_size < 1 || last_block_size < 1 || last_block_size > block_size || file_size < last_block_size ||
            (file_size - last_block_size) % block_size != 0 ||
            (file_size - last_block_size) / block_size >= INT32_MAX) {
            PyErr_Format(PyExc_ValueError,
                         "missing_ranges(): the sizes (FileSize %lld, BlockSize %lld, LastBlockSize %lld) describe no "
                         "row of blocks: FileSize must be (BlockNum - 1) x BlockSize + LastBlockSize, with "
                         "LastBlockSize from 1 to BlockSize",
                         file_size, block_size, last_block_size);
            return nullptr;
        }
        count = (file_size - last_block_size) / block_size + 1;
    }

    BlockSignature signature;
    signature.file_size = file_size;
    signature.block_size = uint16_t(block_size);
    signature.last_block_size = uint16_t(last_block_size);
    signature.block_num = int32_t(count);
    MatchReport report;
    const Py_ssize_t found = PyTuple_Size(matches);
    try {
        report.block_indices.reserve(size_t(found));
        for (Py_ssize_t i = 0; i < found; ++i) {
            PyObject* pair = PyTuple_GetItem(matches, i);
            long long block = 0, offset = 0;
            if (!result_tuple(pair, "each match", 2)) return nullptr;
            if (count == 0) {
                PyErr_Format(PyExc_ValueError, "missing_ranges(): a match, but the sizes describe no block");
                return nullptr;
            }
            if (!result_int(PyTuple_GetItem(pair, 0), "a match's block", 0, count - 1, block) ||
                !result_int(PyTuple_GetItem(pair, 1), "a match's offset", 0, INT64_MAX, offset))
                return nullptr;
            report.block_indices.push_back(uint32_t(block));
        }
        const std::vector<ByteRange> missing = missing_ranges(signature, report);
        PyRef ranges(PyTuple_New(Py_ssize_t(missing.size())));
        if (!ranges.object) return nullptr;
        for (size_t i = 0; i < missing.size(); ++i) {
            PyObject* range = Py_BuildValue("(KK)", static_cast<unsigned long long>(missing[i].start),
                                            static_cast<unsigned long long>(missing[i].end));
            if (!put(ranges.object, Py_ssize_t(i), range)) return nullptr;
        }
        return ranges.release();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// The text ahead of "--" is the signature that inspect.signature reads; the
// interpreter strips it from __doc__, which stays "calculate slide same block".
PyMethodDef wsync_methods[] = {
    {"wsync", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wsync_call)), METH_VARARGS | METH_KEYWORDS,
     "wsync($module, signature_path, target_path, /, *, threads=1, order='increasing')\n--\n\n"
     "calculate slide same block"},
    {"patch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(patch_call)), METH_VARARGS | METH_KEYWORDS,
     "patch($module, signature_path, seed_paths, output_path, *, source, sha256=None, threads=1)\n--\n\n"
     "Rebuild the file a block signature describes into output_path, from the blocks the seeds hold and\n"
     "the ranges fetched from source (a path, or a callable fetch(ranges) returning an iterable of\n"
     "bytes).  Every block is checked before it is written; output_path is replaced only once complete.\n"
     "Returns a summary dict."},
    {"missing_ranges", missing_ranges_call, METH_O,
     "missing_ranges($module, result, /)\n--\n\n"
     "The byte ranges of the described file that no block found covers, from a wsync result: a tuple\n"
     "of half-open (start, end) pairs, merged, in increasing order, the ranges `pellorin match --missing`\n"
     "prints.  The block count is the one the result's sizes give."},
    {nullptr, nullptr, 0, nullptr},
};

// Adds the functions as PyModule_AddFunctions would (bound to the module,
// __module__ set to its name), with calls that 3.6.0 already exports.
int module_exec(PyObject* module) {
    // A PELLORIN_SIMD value this processor cannot honour refuses the import,
    // so that a test run meant for one vector level never runs another.
    if (*wsync_configuration_problem() != '\0') {
        PyErr_SetString(PyExc_RuntimeError, wsync_configuration_problem());
        return -1;
    }
    PyRef name(PyObject_GetAttrString(module, "__name__"));
    if (!name.object) return -1;
    for (PyMethodDef* method = wsync_methods; method->ml_name != nullptr; ++method) {
        PyObject* function = PyCFunction_NewEx(method, module, name.object);
        if (!function) return -1;
        if (PyModule_AddObject(module, method->ml_name, function) != 0) {  // steals only on success
            Py_DECREF(function);
            return -1;
        }
    }
    // CMake's project version: the package's and `pellorin --version`'s too.
    return PyModule_AddStringConstant(module, "__version__", PELLORIN_VERSION);
}

// Slots that newer interpreters read: the module keeps no state at all, so it
// may be loaded into interpreters with a lock of their own (3.12).  It
// declares nothing about free-threaded builds: those load no stable-ABI
// module, and CollectorPause rests on the lock.  An interpreter refuses a
// slot number it does not know, so the running version picks the table; the
// number is part of the stable ABI and spelled out here because the 3.6
// limited headers do not define it.
constexpr int mod_multiple_interpreters = 3;            // Py_mod_multiple_interpreters, 3.12
void* const per_interpreter_gil_supported = reinterpret_cast<void*>(2);  // Py_MOD_PER_INTERPRETER_GIL_SUPPORTED
#if defined(Py_mod_multiple_interpreters)
static_assert(Py_mod_multiple_interpreters == mod_multiple_interpreters, "slot number");
#endif

PyModuleDef_Slot slots_before_3_12[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};
PyModuleDef_Slot slots_from_3_12[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {mod_multiple_interpreters, per_interpreter_gil_supported},
    {0, nullptr},
};

#define PELLORIN_MODULE_DEFINITION(slots)                                                         \
    {                                                                                             \
        PyModuleDef_HEAD_INIT, "pellorin", "The pellorin module", 0 /* no per-module state */,    \
            nullptr /* the exec slot adds the functions */, slots, nullptr, nullptr, nullptr,     \
    }
PyModuleDef definition_before_3_12 = PELLORIN_MODULE_DEFINITION(slots_before_3_12);
PyModuleDef definition_from_3_12 = PELLORIN_MODULE_DEFINITION(slots_from_3_12);
#undef PELLORIN_MODULE_DEFINITION

// The running interpreter's major and minor version, from its version text
// ("3.12.1 (main, ...)"); Py_Version, the number, is 3.11 and later only.
int running_version() {
    const char* text = Py_GetVersion();
    char* end = nullptr;
    const long major = std::strtol(text, &end, 10);
    const long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
    return int(major * 100 + minor);
}

PyModuleDef* definition_for_running_interpreter() {
    return running_version() >= 312 ? &definition_from_3_12 : &definition_before_3_12;
}

}  // namespace

PyMODINIT_FUNC PyInit_pellorin(void) { return PyModuleDef_Init(definition_for_running_interpreter()); }
