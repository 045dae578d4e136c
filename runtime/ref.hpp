// Owning references and the bridge between Python errors and C++ exceptions.
//
// Every C-API call that can fail goes through check(): a NULL or -1 result
// means "a Python exception is set", which becomes a thrown PyError.  Where
// C++ code returns to the interpreter (bridged(): a method's body, a module's
// execution step, an attribute getter), a PyError turns back into a failed
// return, so the exception reaches Python untouched; any other C++ exception
// becomes a Python exception there.
#pragma once

#include "compat.hpp"
#include "thread.hpp"

#include <utility>

namespace bv {

// True on a thread that the interpreter is ending.  A daemon thread that
// comes back for the GIL while the interpreter finalizes is ended right there
// (pthread_exit), which unwinds it through our frames and runs their
// destructors.  Such a thread must leave every object alone: the finalizing
// interpreter owns them all now, and keeps the objects of the ended thread's
// frames, as it does for a thread that was running Python code.
inline bool thread_abandoned() noexcept {
    if (!compat::finalizing()) return false;
    PyThreadState* holder = compat::gil_holder();
    return holder == nullptr || holder != PyGILState_GetThisThreadState();
}

// ---- dropping references ---------------------------------------------------
//
// Dropping the last reference to an object runs its finalizers (__del__,
// weak reference callbacks, a generator's finally blocks): Python code, which
// may give up the GIL.  A daemon thread that asks for the GIL back while the
// interpreter finalizes is ended right there, by an unwind that cannot pass a
// destructor (the process would abort).  So a reference that goes away in a
// destructor never runs such code: when releasing the object could run Python
// code, the reference is held back for the thread and released by the next
// release_held_back(), in an ordinary frame: before the next call into
// Python code (ops.hpp), when a handler takes an exception (guard.hpp), and
// once the body has returned to the function boundary, as the interpreter
// releases a frame's locals when the frame ends.  So a loop that drops such
// objects and calls Python on every round keeps few of them at a time.

namespace detail {

// Objects of a type that has no finalizer, takes no weak references and
// holds no references the garbage collector has to know of (str, int, float,
// bytes, a date, a Decimal, ...) go away without running Python code.
inline bool plain_type(PyTypeObject* t) noexcept {
    return !(t->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_HAVE_GC)) && !t->tp_finalize && !t->tp_del &&
           !t->tp_weaklistoffset;
}

// Whether releasing the last reference to `o` surely runs no Python code.
bool frees_quietly(PyObject* o) noexcept;

void hold_back(PyObject* o) noexcept;
// Not noexcept: a thread ended in a finalizer is unwound through it.
void release_held_back();

}  // namespace detail

// Py_DECREF for destructors.
// Mend: no finalizer runs in a destructor (a dying daemon thread could not unwind); it runs at the next call into Python.
inline void drop(PyObject* o) noexcept {
    if (Py_REFCNT(o) > 1 || detail::plain_type(Py_TYPE(o)) || detail::frees_quietly(o))
        Py_DECREF(o);
    else
        detail::hold_back(o);
}

// Releases the references held back on this thread; their finalizers run
// now.  Never from a destructor: it runs Python code.  One test while nothing
// is held back on any thread.
inline void release_held_back() {
    if (detail::held_anywhere) detail::release_held_back();
}

// A Python exception is set in the interpreter.
struct PyError {};

[[noreturn]] inline void raise() { throw PyError{}; }

// Sets a Python exception of class `type` with `message` and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyError{};
}

namespace detail {
// The C++ exception being handled, as the Python exception: MemoryError for
// no memory, SystemError for any other (with a standard exception's what()
// text).  Called in a `catch (...)`.
void set_error_from_exception() noexcept;
}  // namespace detail

// Runs `body` where C++ code returns to the interpreter: its result, or
// `failed` with a Python exception set.  No C++ exception goes on into the
// interpreter's C frames (it would end the process); only the unwind that
// ends a thread of the finalizing interpreter (pthread_exit) passes through,
// as it must: swallowed, it would abort the process.
template <class R, class Body>
R bridged(R failed, Body&& body) {
    try {
        return body();
    } catch (PyError&) {  // the exception is set: it goes on to the caller
        return failed;
    } catch (...) {
        if (thread_abandoned()) throw;
        detail::set_error_from_exception();
        return failed;
    }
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
    ~Ref() {
        if (p_ && !thread_abandoned()) drop(p_);
    }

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
