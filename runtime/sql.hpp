// Texts pasted into SQL statements: the escapes that keep each one what it is.
//
//     "SELECT '" + sql_escape_big5(value, SqlPlace::literal) + "'"   then sent in Big5 carrier form
//     "DROP TABLE `" + sql_escape(name, SqlPlace::identifier) + "`"  sent as it is
//
// A text without the characters that are special at its place comes back
// unchanged (the same object), so statements without them keep their exact
// wording.
//
// A statement sent through an object's CUF_str_big5 reaches the server as
// whatever that method makes of it, and a subclass may replace the method.
// sql_paste() escapes for the conversion the object really has:
//
//     Conversion conv(self);
//     "SELECT '" + sql_paste(conv, value, SqlPlace::literal, {"Pms_DELIMITER"}) + "'"
//
// With the classes' own conversion that is sql_escape_big5() and nothing
// more.  With a replacement, the escaping is chosen from the replacement's
// form of the text and checked: the server must read the form of the escaped
// text, inside its quotes, as the form of the text itself, or the text is
// refused with a ValueError before anything is sent.  The check reads
// statements as a session does that reads them as UTF-8 or Latin-1 text
// (where every byte below 0x80 is the ASCII character it stands for), with
// or without backslash escapes; it takes the replacement to convert a
// statement piece by piece, as every text codec does.
#pragma once

#include "ref.hpp"

namespace bv {

// Where a text is pasted into a statement.
enum class SqlPlace {
    literal,     // between single quotes: ' doubled, \ doubled
    like,        // a LIKE pattern between single quotes: \ _ % escaped for LIKE, then as a literal
    like_param,  // a LIKE pattern bound as a parameter (the client library quotes it): \ _ % escaped
    identifier,  // between back-quotes: ` doubled
};

// `text` (a str) escaped for `place` in a statement that reaches the server
// as it is.
Ref sql_escape(PyObject* text, SqlPlace place);

// `text` (a str) escaped for `place` in a statement that reaches the server in
// its Big5 carrier form (big5_carrier, CUF_str_big5): the carrier form of the
// result is the escaped carrier form of `text`.  A Big5 character whose second
// byte is special at the place (0x5C backslash, 0x5F underscore, 0x60
// back-quote) gets the escape that byte needs, so the server reads the
// character's carrier form as itself.  Characters that Big5 lacks are kept
// (they reach the server as "?", which no place treats specially).
Ref sql_escape_big5(PyObject* text, SqlPlace place);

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

// `text` (a str) escaped for `place` in a statement that reaches the server
// through `conv`: the server reads it there as conv.write(text).  Raises
// ValueError naming `source` when no escaping can be made to hold.
Ref sql_paste(const Conversion& conv, PyObject* text, SqlPlace place, const SqlSource& source);

// conv.write(text) (`text` a str), for a statement sent as written that is
// to name what a statement sent through the conversion names.  Raises
// ValueError naming `source` when the conversion gives no text.
Ref sql_form(const Conversion& conv, PyObject* text, const SqlSource& source);

// `text` (a str) for a quoted literal, given to the server as the literal's
// value exactly as pasting the text unescaped gave it, wherever that kept
// inside the quotes however backslashes are read: the text itself, or else
// the value that the server read from it with backslash escapes, pasted
// safely.  Where the unescaped text would end its literal (a lone quote, a
// trailing backslash), it is escaped and stands for itself, as sql_paste().
Ref sql_paste_as_read(const Conversion& conv, PyObject* text, const SqlSource& source);

}  // namespace bv
