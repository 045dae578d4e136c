// `except` clauses, `finally` and the recursion guard.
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
#include "stack.hpp"

#include <exception>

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
// the data (tree walks) ends in RecursionError instead of a C stack overflow,
// at the recursion limit or where the stack runs short, whichever comes first.
// Mend: deep or cyclic data ends in RecursionError at the limit or where the stack runs short, never in a crash.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) raise();
        if (stack_exhausted()) {
            Py_LeaveRecursiveCall();
            raise_recursion_error(where);
        }
    }
    ~RecursionGuard() {
        if (!thread_abandoned()) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// try: body()
// finally: cleanup()
// The clean-up runs after the body, whether it returns or raises, in an
// ordinary frame: not in a destructor, which a thread that the finalizing
// interpreter ends while the clean-up waits for the GIL could not be unwound
// through.  The unwind that ends such a thread passes by without it (it is
// no C++ exception: nothing here catches it).  While the clean-up runs after
// a Python exception, that exception is put aside, and it is set again
// after.  The clean-up must not raise.
template <class Body, class Cleanup>
auto finally(Body&& body, Cleanup&& cleanup) {
    decltype(body()) result;
    try {
        result = body();
    } catch (PyError&) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        cleanup();
        PyErr_Restore(type, value, traceback);
        throw;
    } catch (std::exception&) {  // no memory, say
        cleanup();
        throw;
    }
    cleanup();
    return result;
}

}  // namespace bv
