#include "sql.hpp"

#include <vector>

namespace bv {

namespace {

// The escaped form of the ASCII character `c` at `place`, or nullptr when it
// stands for itself there.  Each form ends with `c` itself.
const char* escape_of(Py_UCS4 c, SqlPlace place) {
    switch (place) {
        case SqlPlace::literal:
            if (c == '\'') return "''";
            if (c == '\\') return "\\\\";
            break;
        case SqlPlace::like:  // the LIKE escape, then the literal one
            if (c == '\'') return "''";
            if (c == '\\') return "\\\\\\\\";
            if (c == '_') return "\\\\_";
            if (c == '%') return "\\\\%";
            break;
        case SqlPlace::like_param:
            if (c == '\\') return "\\\\";
            if (c == '_') return "\\_";
            if (c == '%') return "\\%";
            break;
        case SqlPlace::identifier:
            if (c == '`') return "``";
            break;
    }
    return nullptr;
}

// The character whose Big5 bytes are `lead`, `trail`; 0 when there is none.
Py_UCS4 big5_pair(unsigned char lead, unsigned char trail) {
    const char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    PyObject* s = PyUnicode_Decode(bytes, 2, "big5", "strict");
    if (!s) {
        PyErr_Clear();
        return 0;
    }
    const Py_UCS4 c = PyUnicode_GET_LENGTH(s) == 1 ? PyUnicode_READ_CHAR(s, 0) : 0;
    Py_DECREF(s);
    return c;
}

class Out {
public:
    void put(Py_UCS4 c) { chars_.push_back(c); }
    void put(const char* ascii) {
        while (*ascii) chars_.push_back(static_cast<unsigned char>(*ascii++));
    }
    Ref str() const {
        return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars_.data(),
                                               static_cast<Py_ssize_t>(chars_.size())));
    }

private:
    std::vector<Py_UCS4> chars_;
};

// `bytes` is the Big5 form of `text` (encoded with "replace") when the carrier
// form matters, else nullptr.
Ref escape(PyObject* text, SqlPlace place, PyObject* bytes) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const unsigned char* b = bytes ? reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes)) : nullptr;
    const Py_ssize_t size = bytes ? PyBytes_GET_SIZE(bytes) : 0;
    Py_ssize_t at = 0;  // position in the Big5 bytes
    bool changed = false;
    Out out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c < 0x80) {
            ++at;
            const char* e = escape_of(c, place);
            changed |= e != nullptr;
            e ? out.put(e) : out.put(c);
            continue;
        }
        // Outside ASCII: one "?" byte when Big5 lacks the character, else a
        // lead byte and a second byte that may be an ASCII character.
        if (!b || at >= size || b[at] < 0x80 || at + 1 >= size) {
            ++at;
            out.put(c);
            continue;
        }
        const unsigned char lead = b[at], second = b[at + 1];
        at += 2;
        const char* e = second < 0x80 ? escape_of(second, place) : nullptr;
        // The escape's first byte pairs with the lead byte (it is the second
        // byte itself when the escape doubles it), the rest follows.
        const Py_UCS4 pair = e ? big5_pair(lead, static_cast<unsigned char>(e[0])) : 0;
        if (!pair) {
            out.put(c);
            continue;
        }
        out.put(pair);
        out.put(e + 1);
        changed = true;
    }
    return changed ? out.str() : ref(text);
}

}  // namespace

Ref sql_escape(PyObject* text, SqlPlace place) {
    if (!PyUnicode_Check(text)) raise(PyExc_TypeError, "an SQL text to escape must be str");
    return escape(text, place, nullptr);
}

Ref sql_escape_big5(PyObject* text, SqlPlace place) {
    if (!PyUnicode_Check(text)) raise(PyExc_TypeError, "an SQL text to escape must be str");
    if (PyUnicode_IS_ASCII(text)) return escape(text, place, nullptr);
    Ref bytes = check(PyUnicode_AsEncodedString(text, "big5", "replace"));
    return escape(text, place, bytes);
}

}  // namespace bv
