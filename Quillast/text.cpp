#include "big5.hpp"

#include "quillast.hpp"

namespace quillast {

using namespace bv;

// self.CVobj_ZConn = Pobj_ZConn
// self.CHARSET = charset.lower()
// if self.CHARSET not in ("utf8mb4", "big5"):
//     raise ValueError("CHARSET must be 'utf8mb4' or 'big5'")
Ref init(Frame, PyObject* self, PyObject* conn, PyObject* charset) {
    setattr<"CVobj_ZConn">(self, conn);
    setattr<"CHARSET">(self, method<"lower">(charset));
    Ref chosen = getattr<"CHARSET">(self);
    for (PyObject* known : {text<"utf8mb4">(), text<"big5">()})
        if (check(PyObject_RichCompareBool(known, chosen, Py_EQ))) return none();
    raise(PyExc_ValueError, "CHARSET must be 'utf8mb4' or 'big5'");
}

Ref CUF_str_big5(Frame f, PyObject*, PyObject* value) { return to_carrier(f, value); }

Ref CUF_str_utf8(Frame f, PyObject*, PyObject* value) { return from_carrier(f, value); }

// try: text.encode("utf-8"); return True
// except UnicodeError: return False
Ref CUF_is_utf8(Frame, PyObject*, PyObject* value) {
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) return boolean(true);
    try {
        if (PyUnicode_CheckExact(value))
            check(PyUnicode_AsUTF8String(value));
        else
            method<"encode">(value, text<"utf-8">());
        return boolean(true);
    } catch (PyError&) {
        Handler e(PyExc_UnicodeError);
        return boolean(false);
    }
}

// if self.CUF_is_utf8(text): return text
// for enc in ["utf-8", "big5", "cp950", "latin1"]:
//     try:
//         fixed = text.encode("latin1", "ignore").decode(enc)
//         fixed.encode("utf-8")
//         return fixed
//     except Exception:
//         continue
Ref CUF_try_fix_encoding(Frame, PyObject* self, PyObject* value) {
    if (truthy(method<"CUF_is_utf8">(self, value))) return ref(value);
    for (PyObject* encoding : {text<"utf-8">(), text<"big5">(), text<"cp950">(), text<"latin1">()}) {
        try {
            Ref raw = method<"encode">(value, text<"latin1">(), text<"ignore">());
            Ref fixed = method<"decode">(raw, encoding);
            method<"encode">(fixed, text<"utf-8">());
            return fixed;
        } catch (PyError&) {
            Handler e(PyExc_Exception);
        }
    }
    return none();
}

}  // namespace quillast
