/*
 * Holds the Big5 conversion methods that classes carry: the write side goes through big5_carrier
 * and the read side through big5_text, each on str(value).
 */
#include "big5_method.hpp"

#include "big5.hpp"
#include "guard.hpp"

namespace bv {

Ref big5_write_method(Frame f, PyObject* value) {
    if (value == Py_None) return ref(text<"">());
    try {
        return big5_carrier(str(value));
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        f.print(add(text<"[WARN] CUF_str_big5 failed: ">(), str(e.value())));
        // str(value) runs again here, so if str itself raised inside the try, it may raise again
        // out of this handler.
        return str(value);
    }
}

Ref big5_read_method(Frame f, PyObject* value) {
    if (value == Py_None) return ref(text<"">());
    try {
        return big5_text(str(value));
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        f.print(add(text<"[WARN] decode failed: ">(), str(e.value())));
        return str(value);
    }
}

}  // namespace bv
