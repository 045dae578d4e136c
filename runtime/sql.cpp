#include "sql.hpp"

#include "big5.hpp"
#include "guard.hpp"
#include "ops.hpp"
#include "own.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace bv {

namespace {

bool escapes(SqlMode mode) { return mode == SqlMode::backslash_escapes; }

// The escaped form of the ASCII character `c` at `place`, or nullptr when it
// stands for itself there.  Each form ends with `c` itself.
const char* escape_of(Py_UCS4 c, SqlPlace place, SqlMode mode) {
    switch (place) {
        case SqlPlace::literal:
            if (c == '\'') return "''";
            if (c == '\\' && escapes(mode)) return "\\\\";
            break;
        case SqlPlace::like:  // the LIKE escape, then the literal one
            if (c == '\'') return "''";
            if (escapes(mode)) {
                if (c == '\\') return "\\\\\\\\";
                if (c == '_') return "\\\\_";
                if (c == '%') return "\\\\%";
            } else {
                if (c == '\\') return "\\\\";
                if (c == '_') return "\\_";
                if (c == '%') return "\\%";
            }
            break;
        case SqlPlace::like_param:  // the client library escapes the literal for the session itself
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

// Whether the ASCII text `text` holds a character that is special at `place`.
bool has_special(PyObject* text, SqlPlace place, SqlMode mode) {
    const Py_UCS1* chars = PyUnicode_1BYTE_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (escape_of(chars[i], place, mode)) return true;
    return false;
}

// `bytes` is the Big5 form of `text` (encoded with "replace") when the carrier
// form matters, else nullptr.
Ref escape(PyObject* text, SqlPlace place, SqlMode mode, PyObject* bytes) {
    // Most names and values hold nothing to escape: they stand as they are.
    if (PyUnicode_IS_ASCII(text) && !has_special(text, place, mode)) return ref(text);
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
            const char* e = escape_of(c, place, mode);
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
        const char* e = second < 0x80 ? escape_of(second, place, mode) : nullptr;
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

// `text` (a str) escaped for `place` in a statement that reaches the server in
// its Big5 carrier form (big5_carrier, CUF_str_big5): the carrier form of the
// result is the escaped carrier form of `text`.  A Big5 character whose second
// byte is special at the place (0x5C backslash where backslashes escape or
// LIKE reads them, 0x5F underscore, 0x60 back-quote) gets the escape that byte
// needs, so the server reads the character's carrier form as itself.
// Characters that Big5 lacks are kept (they reach the server as "?", which no
// place treats specially).
// Mend: quotes, backslashes, back-quotes escaped in the form the server receives and its sql_mode: a text stays data.
Ref sql_escape_big5(PyObject* text, SqlPlace place, SqlMode mode) {
    if (PyUnicode_IS_ASCII(text)) return escape(text, place, mode, nullptr);
    Ref bytes = check(PyUnicode_AsEncodedString(text, "big5", "replace"));
    return escape(text, place, mode, bytes);
}

void require_text(PyObject* text) {
    if (!PyUnicode_Check(text)) raise(PyExc_TypeError, "an SQL text to escape must be str");
}

}  // namespace

// Mend: every paste follows the session's NO_BACKSLASH_ESCAPES, read from the connection as PyMySQL reads it.
SqlMode session_mode(PyObject* conn) {
    try {
        Ref status = check(PyObject_GetAttr(conn, id<"server_status">()));
        if (PyLong_Check(status.get())) {
            const unsigned long bits = PyLong_AsUnsignedLongMask(status);
            if (bits == static_cast<unsigned long>(-1) && PyErr_Occurred()) raise();
            constexpr unsigned long no_backslash_escapes = 0x200;  // SERVER_STATUS_NO_BACKSLASH_ESCAPES
            if (bits & no_backslash_escapes) return SqlMode::no_backslash_escapes;
        }
    } catch (PyError&) {
        Handler unreadable(PyExc_Exception);  // no status to read: the default mode
    }
    return SqlMode::backslash_escapes;
}

Ref sql_escape(PyObject* text, SqlPlace place, SqlMode mode) {
    require_text(text);
    return escape(text, place, mode, nullptr);
}

Ref sql_escape(PyObject* text, SqlPlace place) {
    if (place != SqlPlace::identifier && place != SqlPlace::like_param)
        raise(PyExc_SystemError, "a literal is escaped for the session's sql_mode");
    return sql_escape(text, place, SqlMode::backslash_escapes);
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

// What stands between two `quote` characters whose text is `body`, each
// doubled quote read as one; false when a lone quote would end it early.
// This is how an identifier reads, and a literal where backslashes are
// ordinary characters.
bool read_doubled(const Units& body, char32_t quote, Units& value) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == quote && (i + 1 == body.size() || body[++i] != quote)) return false;
        value += body[i];
    }
    return true;
}

// The value of a single-quoted literal whose text between the quotes is
// `body`, read with backslash escapes; false when the body would end the
// literal before its end, or its last backslash would escape the closing quote.
bool read_with_escapes(const Units& body, Units& value) {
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
// characters: every quote doubled.
bool quotes_paired(const Units& body) {
    Units ignored;
    return read_doubled(body, '\'', ignored);
}

// The value of a literal whose text between the quotes is `body`, in a
// session of `mode`; false when it would end early.  Where backslashes
// escape, the body must also keep inside its quotes read without them.
bool read_literal(const Units& body, SqlMode mode, Units& value) {
    if (!escapes(mode)) return read_doubled(body, '\'', value);
    return quotes_paired(body) && read_with_escapes(body, value);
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

// Whether the server, in a session of `mode`, reads `sent` (a str) pasted at
// `place` as `meant`, without ending its quotes early.
bool reads_as(PyObject* sent, SqlPlace place, SqlMode mode, const Units& meant) {
    if (!sent || !PyUnicode_Check(sent)) return false;
    const Units body = units_of(sent);
    Units value, matched;
    switch (place) {
        case SqlPlace::literal:
            return read_literal(body, mode, value) && value == meant;
        case SqlPlace::like:
            return read_literal(body, mode, value) && exact_pattern(value, matched) && matched == meant;
        case SqlPlace::like_param:
            return exact_pattern(body, matched) && matched == meant;
        case SqlPlace::identifier:
            return read_doubled(body, '`', value) && value == meant;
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

// The function that `found`, an attribute's value, calls, and the object it
// is bound to (nullptr for anything but a bound method).
std::pair<PyObject*, PyObject*> bound_function(PyObject* found) {
    if (PyMethod_Check(found)) return {PyMethod_GET_FUNCTION(found), PyMethod_GET_SELF(found)};
    return {found, nullptr};
}

// Whether obj.name is the classes' own conversion method of `role`.  A
// method that cannot even be looked up leaves the statement as the classes'
// own conversion would send it: the conversion itself then fails before
// anything is sent.
bool own_method(PyObject* obj, PyObject* name, OwnMethod role) {
    Ref found;
    try {
        found = check(PyObject_GetAttr(obj, name));
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        return true;
    }
    return is_own_method(bound_function(found).first, role);
}

// The text named by `source`, for an error.
Ref described(PyObject* text, const SqlSource& source) {
    if (source.key) return check(PyUnicode_FromFormat("the %s %R of key %R", source.what, text, source.key));
    return check(PyUnicode_FromFormat("%s %R", source.what, text));
}

[[noreturn]] void refuse_form(PyObject* text, PyObject* form, const SqlSource& source) {
    PyErr_Format(PyExc_ValueError,
                 "%U cannot be pasted into an SQL statement safely: the server would not read its CUF_str_big5 "
                 "form %R as it stands",
                 described(text, source).get(), form);
    raise();
}

}  // namespace

Conversion::Conversion(PyObject* owner)
    : owner_(owner), own_write_(own_method(owner, id<"CUF_str_big5">(), OwnMethod::carrier_write)) {}

bool Conversion::own_read() const {
    if (own_read_ < 0) own_read_ = own_method(owner_, id<"CUF_str_utf8">(), OwnMethod::carrier_read);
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

Ref sql_form(const Conversion& conv, PyObject* text, const SqlSource& source) {
    Ref form = conv.write(text);
    if (!PyUnicode_Check(form.get())) refuse_form(text, form, source);
    return form;
}

// ---- the way of one statement ------------------------------------------------

// One form in which the statement may reach the server, and what the server
// is to read there.
struct SqlPath::Reading {
    Form form;
    Ref meant;
};

SqlPath::SqlPath(Route route, Ref owner, PyObject* send, SqlMode mode)
    : route_(route), owner_(std::move(owner)), send_(send), mode_(mode) {
    if (owner_) conv_.emplace(owner_.get());
}

// Mend: the route comes from the send method the statement goes through, not from CUF_str_big5 alone.
SqlPath SqlPath::sent_by(PyObject* sender, PyObject* send, PyObject* holder, PyObject* conn) {
    SqlMode mode = SqlMode::backslash_escapes;
    try {
        mode = session_mode(check(PyObject_GetAttr(holder, conn)));
    } catch (PyError&) {
        Handler no_connection(PyExc_Exception);  // the send reads it again, and fails there
    }
    Ref found;
    try {
        found = check(PyObject_GetAttr(sender, send));
    } catch (PyError&) {
        Handler no_send(PyExc_Exception);  // the send fails before anything reaches the server
        return SqlPath(Route::converted, ref(sender), send, mode);
    }
    auto [function, bound_to] = bound_function(found);
    if (bound_to && is_own_method(function, OwnMethod::send_converted))
        return SqlPath(Route::converted, ref(bound_to), send, mode);
    if (bound_to && is_own_method(function, OwnMethod::send_as_is)) return SqlPath(Route::as_is, Ref(), send, mode);
    return SqlPath(Route::unknown, ref(sender), send, mode);
}

SqlPath SqlPath::converted(PyObject* owner, PyObject* conn) {
    return SqlPath(Route::converted, ref(owner), nullptr, session_mode(conn));
}

SqlPath SqlPath::as_written(PyObject* conn) { return SqlPath(Route::as_is, Ref(), nullptr, session_mode(conn)); }

// The forms of a statement on this route: through a replaced send method it
// may be sent as it is, in Big5 carrier form, or converted by the sender's
// own replacement of CUF_str_big5.
std::vector<SqlPath::Form> SqlPath::forms() const {
    const bool own = conv_ && conv_->own();
    switch (route_) {
        case Route::converted:
            return {own ? Form::carrier : Form::conversion};
        case Route::as_is:
            return {Form::as_is};
        case Route::unknown:
            if (own) return {Form::as_is, Form::carrier};
            return {Form::as_is, Form::carrier, Form::conversion};
    }
    return {};
}

Ref SqlPath::write(Form form, PyObject* text) const {
    switch (form) {
        case Form::as_is:
            return ref(text);
        case Form::carrier:
            return big5_carrier(text);
        case Form::conversion:
            return conv_->write(text);
    }
    return ref(text);
}

// write(), or nullptr where the conversion raises: the text cannot reach the
// server in that form.
Ref SqlPath::write_or_null(Form form, PyObject* text) const {
    try {
        return write(form, text);
    } catch (PyError&) {
        Handler refused(PyExc_Exception);
        return Ref();
    }
}

std::vector<SqlPath::Reading> SqlPath::readings(PyObject* text) const {
    std::vector<Reading> found;
    for (Form form : forms())
        if (Ref meant = write_or_null(form, text)) found.push_back({form, std::move(meant)});
    return found;
}

[[noreturn]] void SqlPath::refuse(PyObject* text, const std::vector<Reading>& forms, const SqlSource& source) const {
    if (route_ != Route::unknown) refuse_form(text, forms.empty() ? Py_None : forms.front().meant.get(), source);
    PyErr_Format(PyExc_ValueError,
                 "%U cannot be pasted into an SQL statement safely: %U is not the controller's own, so the statement "
                 "may reach the server as it is or in its CUF_str_big5 form, and the server would not read both as "
                 "it stands",
                 described(text, source).get(), send_);
    raise();
}

// Whether every form of `escaped` reads at `place` as that form of the text,
// whose forms are `meant`.  `escaped` may be the text itself.
bool SqlPath::reads_everywhere(PyObject* text, PyObject* escaped, const std::vector<Reading>& meant,
                               SqlPlace place) const {
    for (const Reading& r : meant) {
        Ref sent = escaped == text ? r.meant : write_or_null(r.form, escaped);
        if (!reads_as(sent, place, mode_, units_of(r.meant))) return false;
    }
    return true;
}

// Mend: off the own conversion, escaping is checked in every form that may reach the server, or ValueError first.
Ref SqlPath::paste(PyObject* text, SqlPlace place, const SqlSource& source) const {
    require_text(text);
    if (route_ == Route::as_is) return sql_escape(text, place, mode_);
    if (route_ == Route::converted && conv_->own()) return sql_escape_big5(text, place, mode_);
    const std::vector<Reading> meant = readings(text);
    if (meant.empty()) return sql_escape(text, place, mode_);  // the conversion refuses it, so it is never sent so
    Ref carrier = big5_carrier(text);
    bool carried = false;
    for (const Reading& r : meant) {
        if (!PyUnicode_Check(r.meant.get())) refuse(text, meant, source);
        carried = carried || eq(r.meant, carrier);
    }
    // Where the Big5 carrier form may reach the server, its escaping comes first.
    Ref plain = sql_escape(text, place, mode_);
    std::vector<Ref> candidates;
    if (carried) candidates.push_back(sql_escape_big5(text, place, mode_));
    if (candidates.empty() || !eq(candidates.front(), plain)) candidates.push_back(plain);
    for (const Ref& escaped : candidates)
        if (reads_everywhere(text, escaped, meant, place)) return escaped;
    refuse(text, meant, source);
}

// The one text whose forms are all the `values` the server read, or nullptr.
Ref SqlPath::source_of(const std::vector<Reading>& values) const {
    const Reading& first = values.front();
    Ref candidate;
    switch (first.form) {
        case Form::as_is:
            candidate = first.meant;
            break;
        case Form::carrier:
            try {
                candidate = big5_text(first.meant);
            } catch (PyError&) {
                Handler not_carrier_text(PyExc_Exception);
            }
            break;
        case Form::conversion:
            candidate = conv_->source_of(first.meant);
            break;
    }
    if (!candidate) return Ref();
    for (const Reading& r : values) {
        Ref form = write_or_null(r.form, candidate);
        if (!form || !PyUnicode_Check(form.get()) || !eq(form, r.meant)) return Ref();
    }
    return candidate;
}

// Mend: a key reaches the server as the plain paste gave it in the session's mode, but never ends its literal.
Ref SqlPath::paste_as_read(PyObject* text, const SqlSource& source) const {
    require_text(text);
    const std::vector<Reading> meant = readings(text);
    bool inside = !meant.empty(), paired = true;
    std::vector<Reading> values;  // what the server read where backslashes escape
    for (const Reading& r : meant) {
        if (!PyUnicode_Check(r.meant.get())) return paste(text, SqlPlace::literal, source);
        const Units body = units_of(r.meant);
        paired = paired && quotes_paired(body);
        Units value;
        if (!escapes(mode_)) continue;
        if (read_with_escapes(body, value))
            values.push_back({r.form, str_of(value)});
        else
            inside = false;
    }
    if (!escapes(mode_)) inside = inside && paired;
    // Inside its quotes in every reading: the unescaped text itself.
    if (inside && paired) return ref(text);
    // Inside them only with backslash escapes: their value, pasted safely.
    if (inside)
        if (Ref value = source_of(values)) return paste(value, SqlPlace::literal, source);
    return paste(text, SqlPlace::literal, source);
}

}  // namespace bv
