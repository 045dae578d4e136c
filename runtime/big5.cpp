#include "big5.hpp"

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

}  // namespace bv
