#include "ref.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace bv::detail {

namespace {

// Other objects go away quietly when their type is one of the interpreter's
// or an extension's own (a class statement's may have __del__), with no
// finalizer, no weak reference to them (whose callback would run), and every
// object they hold (what the garbage collector visits) quiet too: a list of
// rows, a memory view of some text.  Held objects are looked into three
// levels deep at most, and count by their type alone, whatever their
// reference count: their other references may come from the same object.
constexpr int kScanDepth = 3;

bool quiet(PyObject* o, int depth) noexcept;

int visit_quiet(PyObject* o, void* depth) { return quiet(o, *static_cast<int*>(depth)) ? 0 : 1; }

bool quiet(PyObject* o, int depth) noexcept {
    PyTypeObject* t = Py_TYPE(o);
    if (plain_type(t)) return true;
    if (depth == 0 || (t->tp_flags & Py_TPFLAGS_HEAPTYPE) || !(t->tp_flags & Py_TPFLAGS_HAVE_GC) || t->tp_finalize ||
        t->tp_del || !t->tp_traverse)
        return false;
    if (t->tp_weaklistoffset > 0 && *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + t->tp_weaklistoffset))
        return false;
    int below = depth - 1;
    return t->tp_traverse(o, visit_quiet, &below) == 0;
}

// Frees the thread's buffer when the thread ends; set up by the first
// reference the thread holds back.  What is still held then (on a thread the
// finalizing interpreter ended) belongs to the interpreter and is left alone.
struct HeldBackBuffer {
    bool allocated = false;
    ~HeldBackBuffer() {
        if (allocated) std::free(this_thread.held);
    }
};
thread_local HeldBackBuffer held_buffer;

}  // namespace

bool frees_quietly(PyObject* o) noexcept { return quiet(o, kScanDepth); }

void hold_back(PyObject* o) noexcept {
    ThreadState& t = this_thread;
    if (t.held_size == t.held_capacity) {
        const std::size_t capacity = t.held_capacity ? 2 * t.held_capacity : 16;
        void* held = std::realloc(t.held, capacity * sizeof(PyObject*));
        if (!held) {  // no memory to hold it back: released now, as Py_DECREF would
            Py_DECREF(o);
            return;
        }
        t.held = static_cast<PyObject**>(held);
        t.held_capacity = capacity;
        held_buffer.allocated = true;
    }
    t.held[t.held_size++] = o;
    ++held_anywhere;
}

void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        // what() need not be UTF-8
        const char* what = e.what();
        PyObject* text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "replace");
        if (text) {
            PyErr_SetObject(PyExc_SystemError, text);
            Py_DECREF(text);
        }
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void release_held_back() {
    ThreadState& t = this_thread;
    // A finalizer may hold back and release more: one at a time, from the end.
    while (t.held_size) {
        --held_anywhere;
        Py_DECREF(t.held[--t.held_size]);
    }
}

}  // namespace bv::detail
