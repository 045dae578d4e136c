// Owning references and the bridge between Python errors and C++ exceptions.
//
// Every C-API call that can fail goes through check(): a NULL or -1 result
// means "a Python exception is set", which becomes a thrown PyError.  The
// boundary (function.hpp) turns a PyError back into a NULL return, so the
// exception reaches Python untouched.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace bv {

// A Python exception is set in the interpreter.
struct PyError {};

[[noreturn]] inline void raise() { throw PyError{}; }

// Sets a Python exception of class `type` with `message` and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyError{};
}

// An owned (strong) reference; moves steal, copies add a reference.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept {
        Ref r;
        r.p_ = o;
        return r;
    }
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return steal(o);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Lends the reference to C-API calls that borrow their arguments.
    operator PyObject*() const noexcept { return p_; }

private:
    PyObject* p_ = nullptr;
};

// A new reference from the C API, or the pending exception thrown.
inline Ref check(PyObject* o) {
    if (!o) raise();
    return Ref::steal(o);
}

// A status from the C API (-1 on error), or the pending exception thrown.
inline int check(int rc) {
    if (rc < 0) raise();
    return rc;
}

// A new reference to a borrowed object (a constant, an argument).
inline Ref ref(PyObject* borrowed) { return Ref::borrow(borrowed); }

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

}  // namespace bv
