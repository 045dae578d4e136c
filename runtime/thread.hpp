// What the runtime keeps for each thread: the bounds of its stack
// (stack.hpp) and the references its destructors held back (ref.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

struct _object;

namespace bv::detail {

struct ThreadState {
    // The stack, which grows down: its lowest address, and the address below
    // which only the reserve is left; both 0 where the bounds are unknown.
    std::uintptr_t stack_low;
    std::uintptr_t stack_limit;
    bool stack_looked_up;
    // The references held back, in the order they were dropped.
    _object** held;
    std::size_t held_size;
    std::size_t held_capacity;
};

inline constinit thread_local ThreadState this_thread{0, 0, false, nullptr, 0, 0};

// References held back on all threads together (changed with the GIL held):
// while there are none, the function boundary need not look at its thread.
inline std::size_t held_anywhere = 0;

}  // namespace bv::detail
