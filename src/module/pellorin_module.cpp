// The pellorin extension module: one function, wsync, over the matching core.
// Built against the limited API of CPython 3.6, so one binary serves 3.6 and
// every later CPython 3.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03060000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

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

// A str argument as the platform's native path, converted as open() does:
// through the filesystem encoding on POSIX (so undecodable names survive),
// as UTF-16 on Windows.  An embedded NUL raises ValueError.
bool native_path(PyObject* text, std::filesystem::path& out) {
#ifdef _WIN32
    // PyUnicode_AsWideCharString is not in python3.dll before 3.7: ask
    // PyUnicode_AsWideChar for the size first (the trailing NUL included),
    // then for the characters.
    const Py_ssize_t size = PyUnicode_AsWideChar(text, nullptr, 0);
    if (size < 1) return false;
    try {
        std::wstring wide(size_t(size), L'\0');
        if (PyUnicode_AsWideChar(text, &wide[0], size) < 0) return false;
        wide.resize(size_t(size - 1));
        if (wide.find(L'\0') != std::wstring::npos) {
            PyErr_SetString(PyExc_ValueError, "embedded null character in path");
            return false;
        }
        out = std::filesystem::path(wide);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
#else
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(text, &encoded)) return false;  // raises ValueError on NUL
    PyRef holder(encoded);
    try {
        out = std::filesystem::path(PyBytes_AsString(encoded));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
#endif
}

// OSError(number, text, path) picks the subclass by number (FileNotFoundError
// and the rest).  Built from the saved number, never from errno: on Windows
// the module's C runtime and the interpreter's keep separate errno values.
void raise_os_error(int number, const char* text, PyObject* path) {
    PyRef error(PyObject_CallFunction(PyExc_OSError, "isO", number, text, path));
    if (error.object) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.object)), error.object);
}

void raise_file_error(const FileReadResult& file, PyObject* path) {
    if (file.status == FileReadStatus::short_read) {
        raise_os_error(EIO, "file shrank while it was being read", path);
        return;
    }
    raise_os_error(file.error_number, std::strerror(file.error_number), path);
}

void raise_failure(const WsyncOutcome& outcome, PyObject* signature_path, PyObject* target_path) {
    switch (outcome.status) {
    case WsyncStatus::ok:
        break;
    case WsyncStatus::out_of_memory:
        PyErr_NoMemory();
        break;
    case WsyncStatus::interrupted:  // the exception a signal handler raised is already set
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        break;
    case WsyncStatus::file_error:
        raise_file_error(outcome.file, outcome.failed_path == WsyncPath::signature ? signature_path
                                                                                     : target_path);
        break;
    case WsyncStatus::malformed_signature:
        PyErr_Format(PyExc_ValueError, "malformed block signature %R, line %llu: %s", signature_path,
                     static_cast<unsigned long long>(outcome.problem.line),
                     outcome.problem.message.c_str());
        break;
    }
}

// (ratio, ((block, offset), ...), (FileSize, BlockSize, LastBlockSize))
PyObject* build_result(const WsyncOutcome& outcome) {
    const MatchReport& report = outcome.report;
    const BlockSignature& signature = outcome.signature;
    PyRef result(PyTuple_New(3));
    if (!result.object) return nullptr;

    PyObject* ratio = PyFloat_FromDouble(covered_ratio(report.covered_bytes, signature.file_size));
    if (!ratio) return nullptr;
    PyTuple_SetItem(result.object, 0, ratio);

    const Py_ssize_t count = Py_ssize_t(report.match_count());
    PyObject* matches = PyTuple_New(count);
    if (!matches) return nullptr;
    PyTuple_SetItem(result.object, 1, matches);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = Py_BuildValue("(kL)", static_cast<unsigned long>(report.block_indices[i]),
                                       static_cast<long long>(report.offsets[i]));
        if (!pair) return nullptr;
        PyTuple_SetItem(matches, i, pair);
    }

    PyObject* sizes = Py_BuildValue("(Lll)", static_cast<long long>(signature.file_size),
                                    static_cast<long>(signature.block_size),
                                    static_cast<long>(signature.last_block_size));
    if (!sizes) return nullptr;
    PyTuple_SetItem(result.object, 2, sizes);
    return result.release();
}

PyObject* wsync_call(PyObject* /*self*/, PyObject* args) {
    PyObject* signature_arg = nullptr;
    PyObject* target_arg = nullptr;
    if (!PyArg_ParseTuple(args, "OO:wsync", &signature_arg, &target_arg)) return nullptr;
    PyObject* const arguments[2] = {signature_arg, target_arg};
    for (int i = 0; i < 2; ++i) {
        if (!PyUnicode_Check(arguments[i])) {
            // The type's __name__: the limited API has no tp_name.
            PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(arguments[i])),
                                              "__name__"));
            if (!name.object) return nullptr;
            PyErr_Format(PyExc_TypeError, "wsync() argument %d must be str, not %.200U", i + 1,
                         name.object);
            return nullptr;
        }
    }

    std::filesystem::path signature_path;
    std::filesystem::path target_path;
    if (!native_path(signature_arg, signature_path) || !native_path(target_arg, target_path))
        return nullptr;

    // The outcome owns every byte the call allocates; it is released when this
    // frame ends, whichever way it ends.  The interpreter lock stays held.
    std::unique_ptr<WsyncOutcome> outcome(new (std::nothrow) WsyncOutcome);
    if (!outcome) return PyErr_NoMemory();
    wsync_run(WsyncInput(signature_path), WsyncInput(target_path), nullptr, *outcome);
    if (outcome->status != WsyncStatus::ok) {
        raise_failure(*outcome, signature_arg, target_arg);
        return nullptr;
    }
    return build_result(*outcome);
}

PyMethodDef wsync_methods[] = {
    {"wsync", wsync_call, METH_VARARGS, "calculate slide same block"},
    {nullptr, nullptr, 0, nullptr},
};

// Multi-phase initialisation with nothing to execute: the interpreter adds
// m_methods itself when it creates the module (PyModule_AddFunctions is not
// in python3.dll before 3.7).
PyModuleDef_Slot module_slots[] = {
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "pellorin",
    "The pellorin module",
    0,  // no per-module state
    wsync_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_pellorin(void) { return PyModuleDef_Init(&module_definition); }
