#include "sql.hpp"

#include <vector>

namespace bv {

namespace {

constexpr Py_UCS4 kQuote = '\'';
constexpr Py_UCS4 kBackslash = '\\';

// Whether each character's Big5 form ends in 0x5C, read off the Big5 bytes of
// the whole text: ASCII stays one byte, a character Big5 holds is two bytes
// with a lead byte above 0x7F, one it lacks is one "?".
std::vector<bool> big5_trail_backslashes(PyObject* text, int kind, const void* data, Py_ssize_t n) {
    std::vector<bool> trail(static_cast<std::size_t>(n), false);
    Ref bytes = check(PyUnicode_AsEncodedString(text, "big5", "replace"));
    const auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.get()));
    const Py_ssize_t size = PyBytes_GET_SIZE(bytes.get());
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (at >= size) raise(PyExc_SystemError, "Big5 form shorter than the text");
        const bool pair = PyUnicode_READ(kind, data, i) >= 0x80 && b[at] >= 0x80;
        if (pair && at + 1 >= size) raise(PyExc_SystemError, "Big5 form ends inside a character");
        if (pair) trail[static_cast<std::size_t>(i)] = b[at + 1] == 0x5C;
        at += pair ? 2 : 1;
    }
    return trail;
}

}  // namespace

Ref escape_literal_for_big5_carrier(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const bool ascii = PyUnicode_IS_ASCII(text);
    std::vector<bool> trail;
    if (!ascii) trail = big5_trail_backslashes(text, kind, data, n);

    std::vector<Py_UCS4> out;
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const bool before = c == kQuote || c == kBackslash;
        const bool after = !ascii && trail[static_cast<std::size_t>(i)];
        if ((before || after) && !changed) {
            changed = true;
            out.reserve(static_cast<std::size_t>(n) + 16);
            for (Py_ssize_t j = 0; j < i; ++j) out.push_back(PyUnicode_READ(kind, data, j));
        }
        if (!changed) continue;
        if (before) out.push_back(kBackslash);
        out.push_back(c);
        if (after) out.push_back(kBackslash);
    }
    if (!changed) return ref(text);
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace bv
