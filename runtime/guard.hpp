// `except` clauses and the recursion guard.
//
//     try {
//         ...
//     } catch (bv::PyError&) {
//         bv::Handler e(PyExc_Exception);   // except Exception as e:
//         ...                               // e.value() is the exception
//     }
//
// A Handler built inside a catch block takes the pending Python exception.
// When it does not match, the exception is set again and thrown on, as an
// unmatched `except` clause does.  When it matches, the exception is the one
// being handled (sys.exc_info()) until the Handler goes away, so an exception
// raised inside the handler gets it as __context__, as in Python.
#pragma once

#include "ref.hpp"

namespace bv {

class Handler {
public:
    // Matches instances of `cls`; nullptr matches everything (a bare except).
    explicit Handler(PyObject* cls);
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // The exception instance being handled.
    PyObject* value() const noexcept { return value_; }

    // `raise` inside the handler: the same exception, thrown on.
    [[noreturn]] void reraise();

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
    PyObject* previous_ = nullptr;  // the exception handled around us
};

// Py_EnterRecursiveCall for the lifetime of the guard: recursion that follows
// the data (tree walks) ends in RecursionError instead of a C stack overflow.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) raise();
    }
    ~RecursionGuard() {
        if (!thread_abandoned()) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace bv
