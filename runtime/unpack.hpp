// Unpacking assignment: `a, b = value`.
#pragma once

#include "ref.hpp"

#include <utility>

namespace bv {

// a, b = value: any iterable of exactly two items, with Python's TypeError and
// ValueError texts otherwise.
std::pair<Ref, Ref> unpack2(PyObject* value);

}  // namespace bv
