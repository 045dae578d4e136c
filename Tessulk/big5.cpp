#include "big5.hpp"

#include "tessulk.hpp"

namespace tessulk {

using namespace bv;

// if value is None: return ""
// try: return str(value).encode("big5", "replace").decode("latin-1")
// except Exception as e: print(f"[WARN] CUF_str_big5 failed: {e}"); return str(value)
Ref CUF_str_big5(Frame f, PyObject*, PyObject* value) {
    if (value == Py_None) return ref(text<"">());
    try {
        return big5_carrier(str(value));
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        f.print(add(text<"[WARN] CUF_str_big5 failed: ">(), str(e.value())));
        return str(value);
    }
}

Ref CUF_big5(Frame f, PyObject* self, PyObject* value) { return CUF_str_big5(f, self, value); }

// if value is None: return ""
// try: return str(value).encode("latin-1").decode("big5", "ignore")
// except Exception as e: print(f"[WARN] decode failed: {e}"); return str(value)
Ref CUF_str_utf8(Frame f, PyObject*, PyObject* value) {
    if (value == Py_None) return ref(text<"">());
    try {
        return big5_text(str(value));
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        f.print(add(text<"[WARN] decode failed: ">(), str(e.value())));
        return str(value);
    }
}

Ref CUF_utf8(Frame f, PyObject* self, PyObject* value) { return CUF_str_utf8(f, self, value); }

}  // namespace tessulk
