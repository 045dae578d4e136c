// a, b, ... = value
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>

namespace bv {

namespace detail {
void unpack_into(PyObject* value, Ref* out, Py_ssize_t n);
}

// The N items of `value`, any iterable, as `a, b = value` takes them: the
// interpreter's own TypeError for a value that is not iterable and ValueError
// for too few or too many items.
template <std::size_t N>
std::array<Ref, N> unpack(PyObject* value) {
    std::array<Ref, N> out;
    detail::unpack_into(value, out.data(), static_cast<Py_ssize_t>(N));
    return out;
}

}  // namespace bv
