// Texts pasted into SQL statements: the escapes that keep each one what it is.
//
// What the server reads from a pasted text is decided by the statement's way
// there, not by the text:
//
//   - its route: through the Big5 carrier conversion (the sender's
//     CUF_str_big5, which a subclass may replace), as it is, or through a
//     send method the package cannot see into (a subclass's replacement, a
//     duck-typed controller), which may do either;
//   - the session's sql_mode: with NO_BACKSLASH_ESCAPES a backslash is an
//     ordinary character of a literal.  As the client library does, the mode
//     is read from the connection's server_status, which every reply of the
//     server keeps up to date.
//
// A SqlPath holds both for one statement.  It is made where the statement is
// built, from the object and the connection that will send it, and every text
// pasted into the statement goes through it:
//
//     const SqlPath path = SqlPath::sent_by(self, id<"CUF_DB_OpenSQL">(), self, id<"CUobj_Conn">());
//     "SELECT '" + path.paste(value, SqlPlace::literal, {"Pms_DELIMITER"}) + "'"
//
// A text without the characters that are special at its place comes back
// unchanged (the same object), so statements without them keep their exact
// wording.  Through the classes' own conversion in the default mode, the
// escaping is that of the Big5 carrier form (a character whose second byte
// is special at the place gets that byte's escape).  Everywhere else it is
// chosen from the forms in which the statement may reach the server and
// checked: the server must read each form of the escaped text, inside its
// quotes, as that form of the text itself, or the text is refused with a
// ValueError before anything is sent.  The check reads statements as a
// session does that reads them as UTF-8 or Latin-1 text (where every byte
// below 0x80 is the ASCII character it stands for); it takes a conversion to
// convert a statement piece by piece, as every text codec does.
#pragma once

#include "ref.hpp"

#include <optional>
#include <vector>

namespace bv {

// Where a text is pasted into a statement.
enum class SqlPlace {
    literal,     // between single quotes: ' doubled, \ doubled where backslashes escape
    like,        // a LIKE pattern between single quotes: \ _ % escaped for LIKE, then as a literal
    like_param,  // a LIKE pattern bound as a parameter (the client library quotes it): \ _ % escaped
    identifier,  // between back-quotes: ` doubled
};

// How the session reads backslashes in literals.  LIKE takes \ as its escape
// character in both.
enum class SqlMode {
    backslash_escapes,     // the default: \ begins an escape sequence
    no_backslash_escapes,  // sql_mode NO_BACKSLASH_ESCAPES: \ is an ordinary character
};

// The mode of the session of `conn`: the NO_BACKSLASH_ESCAPES bit of
// conn.server_status; the default mode when that is no int.
SqlMode session_mode(PyObject* conn);

// `text` (a str) escaped for `place` in a statement that reaches the server
// as it is, in a session of `mode`.
Ref sql_escape(PyObject* text, SqlPlace place, SqlMode mode);

// The same for the places that read alike in both modes (identifier,
// like_param); any other place raises SystemError.
Ref sql_escape(PyObject* text, SqlPlace place);

// The write side an object's statements reach the server through: its
// CUF_str_big5, with CUF_str_utf8 as the read side.  Looking the methods up
// runs no conversion; the classes' own are recognised by identity.
class Conversion {
public:
    explicit Conversion(PyObject* owner);

    // Whether CUF_str_big5 is the classes' own Big5 carrier conversion.
    bool own() const noexcept { return own_write_; }

    // owner.CUF_str_big5(text) as the server gets it: a str, bytes taken as
    // Latin-1 text; anything else as it came.  The classes' own conversion
    // is computed here, without a call.
    Ref write(PyObject* text) const;

    // A text whose write() is `form` (a str): the read side's text of it, or
    // `form` itself; nullptr when neither is.  `known`, when given, is a text
    // whose write() the caller knows to be `form`, so it needs no call.
    Ref source_of(PyObject* form, PyObject* known = nullptr) const;

private:
    Ref read(PyObject* form) const;  // the read side's text, or nullptr
    bool own_read() const;

    PyObject* owner_;
    bool own_write_;
    mutable int own_read_ = -1;  // looked up on first use
};

// What a pasted text is, for the error that refuses it:
// {"Pms_TableName"}, or {"value", key} for "the value ... of key ...".
struct SqlSource {
    const char* what;
    PyObject* key = nullptr;
};

// conv.write(text) (`text` a str), for a statement sent as written that is
// to name what a statement sent through the conversion names.  Raises
// ValueError naming `source` when the conversion gives no text.
Ref sql_form(const Conversion& conv, PyObject* text, const SqlSource& source);

// The way of one statement to the server: its route and its session's mode.
class SqlPath {
public:
    // A statement that sender.<send>(holder.<conn>, sql) sends.  The route
    // comes from the send method found on `sender`: the classes' own
    // CUF_DB_OpenSQL / CUF_DB_ExecSQL convert with the CUF_str_big5 of the
    // object they are bound to, their *_utf8 twins send as it is, anything
    // else is a route the package cannot know.  Runs no conversion and
    // raises nothing of the Exception family: what cannot be looked up is
    // left to the send, which then fails itself.
    static SqlPath sent_by(PyObject* sender, PyObject* send, PyObject* holder, PyObject* conn);

    // A statement that the caller passes through owner.CUF_str_big5 and
    // executes on a cursor of `conn`.
    static SqlPath converted(PyObject* owner, PyObject* conn);

    // A statement executed as written on a cursor of `conn`.
    static SqlPath as_written(PyObject* conn);

    // `text` (a str) escaped for `place`: every form in which the statement
    // may reach the server reads it there as that form of `text`.  Raises
    // ValueError naming `source` when no escaping holds for all of them.  A
    // form that the conversion cannot make of the text (it raises) is left
    // out: the statement cannot reach the server in that form, since the
    // same conversion fails on it when it is sent.
    Ref paste(PyObject* text, SqlPlace place, const SqlSource& source) const;

    // `text` (a str) for a quoted literal, given to the server as the
    // literal's value exactly as pasting the text unescaped gave it, wherever
    // that kept inside the quotes: the text itself, or else, where backslashes
    // escape, the value that the server read from it, pasted safely.  Where
    // the unescaped text would end its literal (a lone quote, a trailing
    // backslash where backslashes escape), it is escaped and stands for
    // itself, as paste() does.
    Ref paste_as_read(PyObject* text, const SqlSource& source) const;

private:
    enum class Route { converted, as_is, unknown };
    enum class Form { as_is, carrier, conversion };
    struct Reading;

    SqlPath(Route route, Ref owner, PyObject* send, SqlMode mode);

    std::vector<Form> forms() const;
    Ref write(Form form, PyObject* text) const;
    Ref write_or_null(Form form, PyObject* text) const;
    std::vector<Reading> readings(PyObject* text) const;
    bool reads_everywhere(PyObject* text, PyObject* escaped, const std::vector<Reading>& meant, SqlPlace place) const;
    Ref source_of(const std::vector<Reading>& values) const;
    [[noreturn]] void refuse(PyObject* text, const std::vector<Reading>& forms, const SqlSource& source) const;

    Route route_;
    Ref owner_;                       // whose CUF_str_big5 converts; none for as_is
    std::optional<Conversion> conv_;  // owner_'s
    PyObject* send_;                  // the send method's name (interned), or nullptr
    SqlMode mode_;
};

}  // namespace bv
