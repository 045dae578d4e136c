#include "stack.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <pthread.h>
#endif

namespace bv {

namespace {

// ---- the thread's stack ------------------------------------------------------

// The lowest and the highest address of the running thread's stack: the one
// place that asks the platform.
bool query_bounds(std::uintptr_t& low, std::uintptr_t& high) noexcept {
#if defined(_WIN32)
    ULONG_PTR lo = 0, hi = 0;
    GetCurrentThreadStackLimits(&lo, &hi);
    low = lo;
    high = hi;
    return hi > lo;
#elif defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* addr = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || size == 0) return false;
    low = reinterpret_cast<std::uintptr_t>(addr);
    high = low + size;
    return true;
#else
    (void)low;
    (void)high;
    return false;
#endif
}

// The room kept free below the deepest check: a quarter of the stack, and
// never more than 256 KiB.
constexpr std::uintptr_t kMaxReserve = 256 * 1024;

// Looks up the running thread's stack bounds, once.
const detail::ThreadState& stack_bounds() noexcept {
    detail::ThreadState& t = detail::this_thread;
    if (t.stack_looked_up) return t;
    t.stack_looked_up = true;
    std::uintptr_t low = 0, high = 0;
    if (query_bounds(low, high)) {
        t.stack_low = low;
        t.stack_limit = low + std::min(kMaxReserve, (high - low) / 4);
    }
    return t;
}

// Bytes of stack left above `floor`, one of the thread's bounds: the top of
// the reserve (stack_limit) or the lowest address (stack_low); SIZE_MAX where
// the bounds are unknown.
std::size_t left_above(std::uintptr_t detail::ThreadState::*floor) noexcept {
    const detail::ThreadState& t = stack_bounds();
    const std::uintptr_t sp = detail::stack_pointer();
    if (!t.stack_limit || sp < t.stack_low) return SIZE_MAX;
    return sp > t.*floor ? sp - t.*floor : 0;
}

// Bytes of stack left above the reserve; SIZE_MAX where the bounds are unknown.
std::size_t room() noexcept { return left_above(&detail::ThreadState::stack_limit); }

// ---- what an exchange with the server takes ---------------------------------

// The stack a call of the client library takes for one exchange, from the
// call to the socket's read: about 6 KiB on CPython 3.10, where every Python
// call is a C call too (a query with rows, the deepest; a commit 3 KiB), and
// about 2 KiB on 3.11, measured by painting the thread's stack below the
// call.  The reserve kept below every other check is larger but on threads
// with stacks under 32 KiB.
constexpr std::size_t kExchangeStack = 8 * 1024;

// ---- what json's recursion takes ----------------------------------------------

// Stack a level of nesting takes in the host's json module, with room to
// spare: its indenting encoder (nested generators) takes about 430 bytes a
// level, its C encoder about 100 and its C decoder about 140.
constexpr std::size_t kEncodeLevel = 1024;
constexpr std::size_t kDecodeLevel = 512;

// How many levels of json's recursion fit the stack left, or -1 when the
// recursion limit ends that recursion before the stack could run out.
long affordable_levels(std::size_t bytes_per_level) noexcept {
    const std::size_t levels = room() / bytes_per_level;
    const int headroom = std::max(compat::python_call_headroom(), compat::recursive_call_headroom());
    return headroom < 0 || static_cast<std::size_t>(headroom) <= levels ? -1 : static_cast<long>(levels);
}

bool is_nesting(PyObject* o) { return PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o); }

// Whether lists, tuples and dictionaries nest in `data` more than `levels`
// deep (`data` itself is the first level).  A container met again inside
// itself is not entered: json refuses it before going deeper.  Runs no Python
// code, so nothing changes under the walk.
bool nests_deeper(PyObject* data, std::size_t levels) {
    if (!is_nesting(data)) return false;
    if (levels == 0) return true;
    struct Open {
        PyObject* container;
        Py_ssize_t next;  // list or tuple index, or dictionary position
    };
    std::vector<Open> path{{data, 0}};
    std::unordered_set<PyObject*> on_path{data};
    while (!path.empty()) {
        Open& top = path.back();
        PyObject* item = nullptr;
        if (PyDict_Check(top.container)) {
            PyObject* key;
            if (!PyDict_Next(top.container, &top.next, &key, &item)) item = nullptr;
        } else if (top.next < PySequence_Fast_GET_SIZE(top.container)) {
            item = PySequence_Fast_ITEMS(top.container)[top.next++];
        }
        if (!item) {
            on_path.erase(top.container);
            path.pop_back();
        } else if (is_nesting(item) && on_path.insert(item).second) {
            if (path.size() == levels) return true;
            path.push_back({item, 0});
        }
    }
    return false;
}

// The kind of the first array or object in a JSON text of `n` code units
// that opens more than `levels` deep: '[' or '{', or 0 when none does.
// Brackets in strings do not count when `strings` is true; otherwise every
// bracket does, which can only make the count deeper.
template <class Read>
Py_UCS4 deeper_json_text(Read read, Py_ssize_t n, std::size_t levels, bool strings) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = read(i);
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"' && strings) {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > levels) return c;
        } else if ((c == ']' || c == '}') && depth) {
            --depth;
        }
    }
    return 0;
}

}  // namespace

bool detail::stack_exhausted_first() noexcept {
    stack_bounds();
    return stack_exhausted();
}

bool stack_room_for(std::size_t bytes) noexcept { return room() >= bytes; }

void set_recursion_error(const char* where) noexcept {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
}

void raise_recursion_error(const char* where) {
    set_recursion_error(where);
    raise();
}

void check_exchange_room(int levels) {
    const bool limit_allows =
        compat::python_call_headroom() >= levels && compat::recursive_call_headroom() >= levels;
    if (!limit_allows || stack_exhausted() || left_above(&detail::ThreadState::stack_low) < kExchangeStack)
        raise_recursion_error("");
}

void check_json_dumps_depth(PyObject* data) {
    const long levels = affordable_levels(kEncodeLevel);
    if (levels >= 0 && nests_deeper(data, static_cast<std::size_t>(levels)))
        raise_recursion_error(" while encoding a JSON object");
}

void check_json_loads_depth(PyObject* text) {
    const long levels = affordable_levels(kDecodeLevel);
    if (levels < 0) return;
    Py_UCS4 kind = 0;
    if (PyUnicode_Check(text)) {
        if (compat::unicode_ready(text) < 0) raise();
        const int width = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        kind = deeper_json_text([&](Py_ssize_t i) { return PyUnicode_READ(width, data, i); },
                                PyUnicode_GET_LENGTH(text), static_cast<std::size_t>(levels), true);
    } else if (PyBytes_Check(text) || PyByteArray_Check(text)) {
        // json reads bytes as UTF-8, -16 or -32 text: whichever it is, every
        // bracket is among the bytes, but a quote byte may be part of another
        // character.
        const char* data = PyBytes_Check(text) ? PyBytes_AS_STRING(text) : PyByteArray_AS_STRING(text);
        kind = deeper_json_text([&](Py_ssize_t i) { return static_cast<Py_UCS4>(static_cast<unsigned char>(data[i])); },
                                Py_SIZE(text), static_cast<std::size_t>(levels), false);
    }
    if (kind == '[') raise_recursion_error(" while decoding a JSON array from a unicode string");
    if (kind == '{') raise_recursion_error(" while decoding a JSON object from a unicode string");
}

}  // namespace bv
