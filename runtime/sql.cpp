#include "sql.hpp"

#include "big5.hpp"
#include "guard.hpp"
#include "ops.hpp"

#include <initializer_list>
#include <string>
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

// Mend: quotes, backslashes and back-quotes escaped in the form the server receives, so a pasted text stays data.
Ref sql_escape_big5(PyObject* text, SqlPlace place) {
    if (!PyUnicode_Check(text)) raise(PyExc_TypeError, "an SQL text to escape must be str");
    if (PyUnicode_IS_ASCII(text)) return escape(text, place, nullptr);
    Ref bytes = check(PyUnicode_AsEncodedString(text, "big5", "replace"));
    return escape(text, place, bytes);
}

// ---- how the server reads what is pasted ---------------------------------

namespace {

// The characters of a text as a session reading UTF-8 or Latin-1 sees them:
// only those below 0x80 mean anything to its lexer, and each byte below 0x80
// of what is sent is the character it stands for.
using Units = std::u32string;

Units units_of(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Units units;
    units.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) units.push_back(static_cast<char32_t>(PyUnicode_READ(kind, data, i)));
    return units;
}

Ref str_of(const Units& units) {
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, units.data(), static_cast<Py_ssize_t>(units.size())));
}

// The value of a single-quoted literal whose text between the quotes is
// `body`, read with backslash escapes; false when the body would end the
// literal before its end, or its last backslash would escape the closing quote.
bool read_literal(const Units& body, Units& value) {
    const std::size_t n = body.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = body[i];
        if (c == '\'') {
            if (i + 1 == n || body[i + 1] != '\'') return false;
            value += '\'';
            ++i;
        } else if (c == '\\') {
            if (++i == n) return false;
            switch (const char32_t e = body[i]) {
                case '0': value += U'\0'; break;
                case 'b': value += U'\b'; break;
                case 'n': value += U'\n'; break;
                case 'r': value += U'\r'; break;
                case 't': value += U'\t'; break;
                case 'Z': value += U'\x1a'; break;
                case '%': case '_': value += '\\'; value += e; break;  // kept for LIKE
                default: value += e;
            }
        } else {
            value += c;
        }
    }
    return true;
}

// Whether `body` keeps inside its quotes where backslashes are plain
// characters (sql_mode NO_BACKSLASH_ESCAPES): every quote doubled.
bool quotes_paired(const Units& body) {
    for (std::size_t i = 0; i < body.size(); ++i)
        if (body[i] == '\'' && (i + 1 == body.size() || body[++i] != '\'')) return false;
    return true;
}

// The name between back-quotes whose text is `body`; false when a lone
// back-quote would end it early.
bool read_identifier(const Units& body, Units& name) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '`' && (i + 1 == body.size() || body[++i] != '`')) return false;
        name += body[i];
    }
    return true;
}

// The one text that the LIKE pattern `pattern` (escape character \)
// matches; false when it holds a wildcard.
bool exact_pattern(const Units& pattern, Units& matched) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char32_t c = pattern[i];
        if (c == '%' || c == '_') return false;
        matched += c == '\\' && i + 1 < pattern.size() ? pattern[++i] : c;
    }
    return true;
}

// Whether the server reads `sent` (a str), pasted at `place`, as `meant`, and
// in no reading of backslashes lets it end its quotes early.
bool reads_as(PyObject* sent, SqlPlace place, const Units& meant) {
    if (!PyUnicode_Check(sent)) return false;
    const Units body = units_of(sent);
    Units value, matched;
    switch (place) {
        case SqlPlace::literal:
            return quotes_paired(body) && read_literal(body, value) && value == meant;
        case SqlPlace::like:
            return quotes_paired(body) && read_literal(body, value) && exact_pattern(value, matched) &&
                   matched == meant;
        case SqlPlace::like_param:
            return exact_pattern(body, matched) && matched == meant;
        case SqlPlace::identifier:
            return read_identifier(body, value) && value == meant;
    }
    return false;
}

// bytes and bytearray as the Latin-1 text of their bytes; anything else as it is.
Ref as_text(Ref form) {
    if (PyBytes_Check(form.get()))
        return check(PyUnicode_DecodeLatin1(PyBytes_AS_STRING(form.get()), PyBytes_GET_SIZE(form.get()), nullptr));
    if (PyByteArray_Check(form.get()))
        return check(
            PyUnicode_DecodeLatin1(PyByteArray_AS_STRING(form.get()), PyByteArray_GET_SIZE(form.get()), nullptr));
    return form;
}

// Whether obj.name is the classes' own conversion method of `side`.  A
// method that cannot even be looked up leaves the statement as the classes'
// own conversion would send it: the conversion itself then fails before
// anything is sent.
bool own_method(PyObject* obj, PyObject* name, CarrierSide side) {
    Ref found;
    try {
        found = check(PyObject_GetAttr(obj, name));
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        return true;
    }
    PyObject* function = PyMethod_Check(found.get()) ? PyMethod_GET_FUNCTION(found.get()) : found.get();
    return is_carrier_method(function, side);
}

[[noreturn]] void refuse(PyObject* text, PyObject* form, const SqlSource& source) {
    if (source.key)
        PyErr_Format(PyExc_ValueError,
                     "the %s %R of key %R cannot be pasted into an SQL statement safely: the server would not "
                     "read its CUF_str_big5 form %R as it stands",
                     source.what, text, source.key, form);
    else
        PyErr_Format(PyExc_ValueError,
                     "%s %R cannot be pasted into an SQL statement safely: the server would not read its "
                     "CUF_str_big5 form %R as it stands",
                     source.what, text, form);
    raise();
}

// sql_paste() once the form of `text` is known.
Ref paste_with_form(const Conversion& conv, PyObject* text, PyObject* form, SqlPlace place,
                    const SqlSource& source) {
    if (PyUnicode_Check(form)) {
        const Units meant = units_of(form);
        Ref plain = sql_escape(text, place);
        Ref big5 = sql_escape_big5(text, place);
        // Where the form is the Big5 carrier form, the Big5 escaping comes first.
        const bool carrier = eq(form, big5_carrier(text));
        PyObject* first = carrier ? big5.get() : plain.get();
        PyObject* second = carrier && !eq(plain, big5) ? plain.get() : nullptr;
        for (PyObject* escaped : {first, second}) {
            if (!escaped) continue;
            Ref sent = escaped == text ? ref(form) : conv.write(escaped);
            if (reads_as(sent, place, meant)) return ref(escaped);
        }
    }
    refuse(text, form, source);
}

}  // namespace

Conversion::Conversion(PyObject* owner)
    : owner_(owner), own_write_(own_method(owner, id<"CUF_str_big5">(), CarrierSide::write)) {}

bool Conversion::own_read() const {
    if (own_read_ < 0) own_read_ = own_method(owner_, id<"CUF_str_utf8">(), CarrierSide::read);
    return own_read_ != 0;
}

Ref Conversion::write(PyObject* text) const {
    if (own_write_) return big5_carrier(text);
    return as_text(method<"CUF_str_big5">(owner_, text));
}

Ref Conversion::read(PyObject* form) const {
    try {
        // The classes' own read side, without its warning for text that is
        // not carrier text: that is simply no reading.
        Ref text = own_read() ? big5_text(form) : method<"CUF_str_utf8">(owner_, form);
        if (PyUnicode_Check(text.get())) return text;
    } catch (PyError&) {
        Handler e(PyExc_Exception);
    }
    return Ref();
}

Ref Conversion::source_of(PyObject* form, PyObject* known) const {
    Ref reading = read(form);
    for (PyObject* candidate : {reading.get(), form}) {
        if (!candidate) continue;
        if (known && eq(candidate, known)) return ref(candidate);
        try {
            Ref written = write(candidate);
            if (PyUnicode_Check(written.get()) && eq(written, form)) return ref(candidate);
        } catch (PyError&) {
            Handler e(PyExc_Exception);  // a text the conversion refuses is no source
        }
    }
    return Ref();
}

// Mend: a replaced CUF_str_big5 gets escaping checked against its own output, or a ValueError before anything is sent.
Ref sql_paste(const Conversion& conv, PyObject* text, SqlPlace place, const SqlSource& source) {
    if (!PyUnicode_Check(text)) raise(PyExc_TypeError, "an SQL text to escape must be str");
    if (conv.own()) return sql_escape_big5(text, place);
    return paste_with_form(conv, text, conv.write(text), place, source);
}

Ref sql_form(const Conversion& conv, PyObject* text, const SqlSource& source) {
    Ref form = conv.write(text);
    if (!PyUnicode_Check(form.get())) refuse(text, form, source);
    return form;
}

// Mend: a key reaches the server as the plain paste gave it (old cipher texts decrypt), but never ends its literal.
Ref sql_paste_as_read(const Conversion& conv, PyObject* text, const SqlSource& source) {
    if (!PyUnicode_Check(text)) raise(PyExc_TypeError, "an SQL text to escape must be str");
    Ref form = conv.write(text);
    if (PyUnicode_Check(form.get())) {
        const Units body = units_of(form);
        Units value;
        if (read_literal(body, value)) {
            // Inside its quotes in every reading: the unescaped text itself.
            if (quotes_paired(body)) return ref(text);
            // Inside them only with backslash escapes: their value, pasted safely.
            Ref reading = str_of(value);
            if (Ref source_text = conv.source_of(reading))
                return sql_paste(conv, source_text, SqlPlace::literal, source);
        }
    }
    if (conv.own()) return sql_escape_big5(text, SqlPlace::literal);
    return paste_with_form(conv, text, form, SqlPlace::literal, source);
}

}  // namespace bv
