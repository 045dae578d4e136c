#include "big5_sql.hpp"

#include "big5.hpp"
#include "names.hpp"

#include <initializer_list>
#include <string>

namespace bv {

namespace {

Ref replace(PyObject* s, PyObject* from, PyObject* to) { return check(PyUnicode_Replace(s, from, to, -1)); }

// One escape: after a character whose carrier form ends in `byte`, add `extra`.
struct Escape {
    Py_UCS4 byte;
    Py_UCS4 extra;
};

bool escaped_byte(Py_UCS4 c, std::initializer_list<Escape> escapes) {
    for (const Escape& e : escapes)
        if (c == e.byte) return true;
    return false;
}

// Walks `text` and its carrier form side by side: a character below 0x80 is
// one carrier character, any other is two (lead and trail byte) or one "?"
// where Big5 lacks it; a lead byte is never "?".
Ref escape_in_carrier(PyObject* text, std::initializer_list<Escape> escapes) {
    if (!PyUnicode_Check(text)) raise(PyExc_TypeError, "SQL text to escape must be str");
    Ref carrier = big5_carrier(text);
    const int ckind = PyUnicode_KIND(carrier.get());
    const void* cdata = PyUnicode_DATA(carrier.get());
    const Py_ssize_t cn = PyUnicode_GET_LENGTH(carrier.get());
    bool any = false;
    for (Py_ssize_t j = 0; j < cn && !any; ++j) any = escaped_byte(PyUnicode_READ(ckind, cdata, j), escapes);
    if (!any) return ref(text);

    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    std::u32string out;
    out.reserve(static_cast<std::size_t>(cn + n));
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        out.push_back(c);
        if (j >= cn) continue;
        Py_ssize_t width = (c < 0x80 || PyUnicode_READ(ckind, cdata, j) == '?') ? 1 : 2;
        if (j + width > cn) width = cn - j;
        const Py_UCS4 last = PyUnicode_READ(ckind, cdata, j + width - 1);
        j += width;
        for (const Escape& e : escapes)
            if (last == e.byte) out.push_back(e.extra);
    }
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace

Ref sql_string(PyObject* s) {
    Ref backslashes = replace(s, text<"\\">(), text<"\\\\">());
    return replace(backslashes, text<"'">(), text<"''">());
}

Ref sql_name(PyObject* name) { return replace(name, text<"`">(), text<"``">()); }

Ref sql_like_exact(PyObject* s) {
    Ref backslashes = replace(s, text<"\\">(), text<"\\\\">());
    Ref underscores = replace(backslashes, text<"_">(), text<"\\_">());
    return replace(underscores, text<"%">(), text<"\\%">());
}

Ref big5_sql_string(PyObject* text) { return escape_in_carrier(text, {{'\'', '\''}, {'\\', '\\'}}); }

Ref big5_sql_name(PyObject* name) { return escape_in_carrier(name, {{'`', '`'}}); }

}  // namespace bv
