#include "big5.hpp"

#include "guard.hpp"

namespace bv {

// ASCII text is its own carrier form, and carrier text in ASCII its own real
// text: Big5 keeps bytes below 0x80 as they are.

Ref big5_carrier(PyObject* text) {
    if (PyUnicode_IS_ASCII(text)) return ref(text);
    Ref bytes = check(PyUnicode_AsEncodedString(text, "big5", "replace"));
    return check(PyUnicode_DecodeLatin1(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), nullptr));
}

Ref big5_text(PyObject* text) {
    if (PyUnicode_IS_ASCII(text)) return ref(text);
    Ref bytes = check(PyUnicode_AsLatin1String(text));
    return check(PyUnicode_Decode(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), "big5", "ignore"));
}

namespace {

Ref convert_or_warn(const Frame& f, PyObject* value, Ref (*convert)(PyObject*), PyObject* warning) {
    if (value == Py_None) return ref(text<"">());
    try {
        return convert(str(value));
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        f.print(add(warning, str(e.value())));
        return str(value);
    }
}

}  // namespace

Ref to_carrier(const Frame& f, PyObject* value) {
    return convert_or_warn(f, value, big5_carrier, text<"[WARN] CUF_str_big5 failed: ">());
}

Ref from_carrier(const Frame& f, PyObject* value) {
    return convert_or_warn(f, value, big5_text, text<"[WARN] decode failed: ">());
}

}  // namespace bv
