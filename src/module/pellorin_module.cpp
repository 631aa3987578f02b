// The pellorin extension module: one function, wsync, over the matching core.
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

#include "match/wsync_run.h"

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

void raise_not_str(int position, PyObject* argument, const char* via) {
    PyRef name(type_display_name(argument));
    if (!name.object) return;
    PyErr_Format(PyExc_TypeError, "wsync() argument %d must be str, not %.200U%s", position,
                 name.object, via);
}

// An argument as the str path that open() would use (PEP 519): a str (or a
// subclass) as it is, an os.PathLike through its __fspath__().  Bytes paths
// are refused as they always were, and so is a PathLike that gives bytes.
// Runs Python code (__fspath__), so it runs before the lock is released.
// A new reference, or null with the exception set.
PyObject* path_text(PyObject* argument, int position) {
    if (PyUnicode_Check(argument)) {
        Py_INCREF(argument);
        return argument;
    }
    // PyOS_FSPath looks __fspath__ up on the type, not the instance; so does this.
    const bool path_like = !PyBytes_Check(argument) &&
                           PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(argument)),
                                                  "__fspath__");
    if (!path_like) {
        raise_not_str(position, argument, "");
        return nullptr;
    }
    PyRef text(PyOS_FSPath(argument));  // str or bytes, or an exception
    if (!text.object) return nullptr;
    if (PyUnicode_Check(text.object)) return text.release();
    PyRef owner(type_display_name(argument));
    if (!owner.object) return nullptr;
    PyRef given(type_display_name(text.object));
    if (!given.object) return nullptr;
    PyErr_Format(PyExc_TypeError, "wsync() argument %d must be str, not %.200U (from %.200U.__fspath__())",
                 position, given.object, owner.object);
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


void raise_failure(const WsyncOutcome& outcome, PyObject* signature_path, PyObject* target_path) {
    switch (outcome.status) {
    case WsyncStatus::ok:
        break;
    case WsyncStatus::out_of_memory:
        PyErr_NoMemory();
        break;
    case WsyncStatus::interrupted:
        // Only the signal watch below stops a run, and when it does the
        // handler's exception is set and this is not reached; should the core
        // ever stop on its own, the caller still gets the usual exception.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        break;
    case WsyncStatus::file_error:
        raise_os_error(outcome.file.error_number, std::strerror(outcome.file.error_number),
                       outcome.failed_path == WsyncPath::signature ? signature_path : target_path);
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

// The keyword-only arguments: threads, an int from 0 (every core) to
// kMostThreads; order, "increasing" or "any".  False with the exception set.
bool parse_options(PyObject* threads_arg, PyObject* order_arg, WsyncOptions& options) {
    if (threads_arg != nullptr) {
        if (!PyLong_Check(threads_arg)) {
            PyRef name(type_display_name(threads_arg));
            if (name.object)
                PyErr_Format(PyExc_TypeError, "wsync() argument 'threads' must be int, not %.200U", name.object);
            return false;
        }
        int overflow = 0;
        const long long threads = PyLong_AsLongLongAndOverflow(threads_arg, &overflow);
        if (threads == -1 && PyErr_Occurred()) return false;
        if (overflow != 0 || threads < 0 || threads > static_cast<long long>(kMostThreads)) {
            PyErr_Format(PyExc_ValueError, "wsync() argument 'threads' must be from 0 (every core) to %u, not %R",
                         kMostThreads, threads_arg);
            return false;
        }
        options.threads = static_cast<unsigned>(threads);
    }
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
    PyRef signature_text(path_text(signature_arg, 1));
    if (!signature_text.object) return nullptr;
    PyRef target_text(path_text(target_arg, 2));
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

// The text ahead of "--" is the signature that inspect.signature reads; the
// interpreter strips it from __doc__, which stays "calculate slide same block".
PyMethodDef wsync_methods[] = {
    {"wsync", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wsync_call)), METH_VARARGS | METH_KEYWORDS,
     "wsync($module, signature_path, target_path, /, *, threads=1, order='increasing')\n--\n\n"
     "calculate slide same block"},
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
    return 0;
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
