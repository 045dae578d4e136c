// Texts pasted into SQL statements: the escapes that keep each one what it is.
//
//     "SELECT '" + sql_escape_big5(value, SqlPlace::literal) + "'"   then sent in Big5 carrier form
//     "DROP TABLE `" + sql_escape(name, SqlPlace::identifier) + "`"  sent as it is
//
// A text without the characters that are special at its place comes back
// unchanged (the same object), so statements without them keep their exact
// wording.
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

}  // namespace bv
