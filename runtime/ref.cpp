#include "ref.hpp"

#include <cstdlib>

namespace bv::detail {

namespace {

// Tuples, lists and dictionaries (exactly these) free their items with them:
// they are quiet when every item is, with containers looked into three
// levels deep at most (rows in a list, say).  An item counts by its type
// alone, whatever its reference count: its other references may come from
// the same container.
constexpr int kScanDepth = 3;

bool quiet(PyObject* o, int depth) noexcept;

// An item of a container that `depth` more levels of containers may follow.
bool quiet_item(PyObject* item, int depth) noexcept {
    return plain_type(Py_TYPE(item)) || (depth > 0 && quiet(item, depth - 1));
}

bool quiet(PyObject* o, int depth) noexcept {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyDict_Type) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v))
            if (!quiet_item(v, depth) || !quiet_item(k, depth)) return false;
        return true;
    }
    if (t == &PyTuple_Type || t == &PyList_Type) {
        PyObject** items = PySequence_Fast_ITEMS(o);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!quiet_item(items[i], depth)) return false;
        return true;
    }
    return false;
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

bool quiet_container(PyObject* o) noexcept { return quiet(o, kScanDepth - 1); }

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

void release_held_back() {
    ThreadState& t = this_thread;
    // A finalizer may hold back and release more: one at a time, from the end.
    while (t.held_size) {
        --held_anywhere;
        Py_DECREF(t.held[--t.held_size]);
    }
}

}  // namespace bv::detail
