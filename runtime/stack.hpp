// The C stack of the running thread.
//
// The interpreter's recursion limit counts nested calls, not bytes.  Raised
// far enough (sys.setrecursionlimit), it lets recursion that runs through C
// code (ours, and the C parts of the host's json module) overflow the
// thread's stack long before the limit is reached.  So the package's own
// recursion checks the stack actually left as well as the limit, and ends
// with the same RecursionError at whichever comes first; before it hands deep
// data to json, it checks that json's recursion over it fits the stack.
#pragma once

#include "ref.hpp"
#include "thread.hpp"

#include <cstddef>
#include <cstdint>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace bv {

namespace detail {

inline std::uintptr_t stack_pointer() noexcept {
#if defined(_MSC_VER)
    return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

// stack_exhausted() the first time on a thread: the bounds are looked up.
bool stack_exhausted_first() noexcept;

}  // namespace detail

// Whether recursion must end here: no more than the thread's reserve of
// stack is left.  The reserve is the room one more level needs for what it
// runs besides the recursion itself (the client library, the host's own C
// code).  Never true where the thread's stack bounds cannot be found.
inline bool stack_exhausted() noexcept {
    const detail::ThreadState& t = detail::this_thread;
    if (!t.stack_looked_up) return detail::stack_exhausted_first();
    const std::uintptr_t sp = detail::stack_pointer();
    return sp >= t.stack_low && sp < t.stack_limit;
}

// Whether at least `bytes` of stack are left above the thread's reserve, for
// a step that needs that much at once (compiling source text, say); always
// true where the thread's stack bounds cannot be found.
bool stack_room_for(std::size_t bytes) noexcept;

// Sets RecursionError "maximum recursion depth exceeded" followed by
// `where`, the text Py_EnterRecursiveCall gives; the raise_ form throws it.
void set_recursion_error(const char* where) noexcept;
[[noreturn]] void raise_recursion_error(const char* where);

// Before a call that talks to the server (a statement sent, a commit, a
// fetch from an unbuffered cursor): RecursionError "maximum recursion depth
// exceeded" unless the recursion limit leaves `levels` more nested calls,
// the called method's own included, and the stack the room the client
// library needs.  The client library reads a reply in nested calls: ended
// part way through it, the reply stays half read and the connection answers
// no further statement.  exchange<"name">(...) (exchange.hpp) makes the check.
// Mend: a RecursionError comes before an exchange with the server begins, never part way through it.
void check_exchange_room(int levels);

// Before json.dumps(data): RecursionError when the encoder's recursion over
// the nesting of lists, tuples and dictionaries in `data` would not fit the
// stack left.  Quick when the recursion limit stops the encoder first.
// Mend: data too deep for the host's json on this stack raises RecursionError instead of overflowing it.
void check_json_dumps_depth(PyObject* data);

// Before json.loads(text): the same for the decoder and the nesting of
// arrays and objects in the JSON text `text` (a str).
void check_json_loads_depth(PyObject* text);

}  // namespace bv
