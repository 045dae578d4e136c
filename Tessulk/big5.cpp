/*
 * Exposes four text conversions: both big5 names pass the value to bv::to_carrier, and both utf8
 * names pass it to bv::from_carrier.
 */
#include "big5.hpp"

#include "tessulk.hpp"

namespace tessulk {

Ref CUF_str_big5(Frame f, PyObject*, PyObject* value) { return bv::to_carrier(f, value); }

Ref CUF_big5(Frame f, PyObject*, PyObject* value) { return bv::to_carrier(f, value); }

Ref CUF_str_utf8(Frame f, PyObject*, PyObject* value) { return bv::from_carrier(f, value); }

Ref CUF_utf8(Frame f, PyObject*, PyObject* value) { return bv::from_carrier(f, value); }

}  // namespace tessulk
