// The Big5 conversion methods that classes carry (CUF_str_big5, CUF_str_utf8):
// None gives "", a failed conversion prints its warning line and gives the
// value's plain text form.
#pragma once

#include "function.hpp"

namespace bv {

// if value is None: return ""
// try: return str(value).encode("big5", "replace").decode("latin-1")
// except Exception as e: print(f"[WARN] CUF_str_big5 failed: {e}"); return str(value)
Ref big5_write_method(Frame f, PyObject* value);

// if value is None: return ""
// try: return str(value).encode("latin-1").decode("big5", "ignore")
// except Exception as e: print(f"[WARN] decode failed: {e}"); return str(value)
Ref big5_read_method(Frame f, PyObject* value);

}  // namespace bv
