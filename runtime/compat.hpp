// Where the interpreter versions the package builds for differ, and where the
// package leans on the interpreter's private C API, in one place.
//
// The modules are built for CPython 3.10 and 3.11 (and compile for later
// versions); everything outside this header uses only C API that all of them
// share, and none of the interpreter's private functions (names that begin
// with an underscore) or layouts it does not document.  Each function here is
// the one operation, spelled as the version at hand spells it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace bv::compat {

// The interpreter is ending (Py_Finalize has begun).
inline bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// The thread state that holds the GIL, or nullptr; never fails.
inline PyThreadState* gil_holder() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// The exception being handled, as sys.exc_info() reports it in an `except`
// block: a new reference, or nullptr when there is none.
inline PyObject* handled_exception() noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return PyErr_GetHandledException();
#else
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    if (value == Py_None) Py_CLEAR(value);
    return value;
#endif
}

// Makes `exc` (borrowed; nullptr for none) the exception being handled.
inline void set_handled_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(exc);
#else
    // Before 3.11 the thread keeps the type, value and traceback apart.
    if (!exc || exc == Py_None) {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
        return;
    }
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                     PyException_GetTraceback(exc));
#endif
}

// How many more nested calls the recursion limit allows on this thread: calls
// of Python functions, and levels of Py_EnterRecursiveCall.  Up to 3.11 the
// two share one count; from 3.12 on each has its own.
inline int python_call_headroom() noexcept {
    PyThreadState* t = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return t->py_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return t->recursion_remaining;
#else
    return Py_GetRecursionLimit() - t->recursion_depth;
#endif
}

inline int recursive_call_headroom() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyThreadState_Get()->c_recursion_remaining;
#else
    return python_call_headroom();
#endif
}

// The directory of the standard library's source files, as the interpreter
// was configured at start (nothing the host program does later changes it);
// empty when unknown.
inline std::wstring stdlib_dir() {
    const PyConfig* config = _PyInterpreterState_GetConfig(PyInterpreterState_Get());
#if PY_VERSION_HEX >= 0x030B0000
    return config->stdlib_dir ? config->stdlib_dir : L"";
#else
    // Before 3.11 the configuration does not name it: it is where the
    // interpreter's install scheme puts it under the base prefix.
    if (!config->base_prefix || !*config->base_prefix) return L"";
    std::wstring dir = config->base_prefix;
#ifdef MS_WINDOWS
    dir += L"\\Lib";
#else
    dir += L"/";
    dir += config->platlibdir && *config->platlibdir ? config->platlibdir : L"lib";
    dir += L"/python" + std::to_wstring(PY_MAJOR_VERSION) + L"." + std::to_wstring(PY_MINOR_VERSION);
#endif
    return dir;
#endif
}

// The C codec table that a built-in multibyte codec object (the type of
// _codecs_tw.getcodec("big5")) codes with: two such objects for the same
// encoding share it.  The object keeps it first after its header in every
// version.
inline const void* multibyte_codec_table(PyObject* codec) noexcept {
    struct MultibyteCodecObject {
        PyObject_HEAD
        const void* codec;
    };
    return reinterpret_cast<MultibyteCodecObject*>(codec)->codec;
}

// `name` in the namespaces of `type` and its bases along the method
// resolution order, without running any code: a borrowed reference, or
// nullptr when none has it (no exception is set).
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_Lookup(type, name); }

// A text written piece by piece into one buffer that grows as needed, as the
// interpreter builds its own texts (str.join, json's encoder): no list of
// pieces, no copy at the end when the buffer fits.
class TextWriter {
public:
    TextWriter() noexcept {
        _PyUnicodeWriter_Init(&w_);
        w_.overallocate = 1;
    }
    ~TextWriter() { _PyUnicodeWriter_Dealloc(&w_); }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    // Each returns 0, or -1 with an exception set.
    int ascii(const char* s, Py_ssize_t n) noexcept { return _PyUnicodeWriter_WriteASCIIString(&w_, s, n); }
    int str(PyObject* s) noexcept { return _PyUnicodeWriter_WriteStr(&w_, s); }
    int part(PyObject* s, Py_ssize_t start, Py_ssize_t end) noexcept {
        return _PyUnicodeWriter_WriteSubstring(&w_, s, start, end);
    }
    // The text written, a new reference; nullptr with an exception set.
    // The writer is empty after.
    PyObject* finish() noexcept { return _PyUnicodeWriter_Finish(&w_); }

private:
    _PyUnicodeWriter w_;
};

// Code objects carry a qualified name (co_qualname) from 3.11 on.
inline constexpr bool code_has_qualname = PY_VERSION_HEX >= 0x030B0000;

// PyUnicode_READY: needed before reading a str's data up to 3.11, a no-op
// (and deprecated) after.  0, or -1 with an exception set.
inline int unicode_ready(PyObject* s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s);
#else
    (void)s;
    return 0;
#endif
}

}  // namespace bv::compat
