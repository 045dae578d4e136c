// Quoting text for SQL statements assembled as text.
//
// The plain forms are for statements sent as written.  The big5_ forms are for
// statements that reach the server in Big5 carrier form: there a character
// whose Big5 trail byte is 0x5C or 0x60 (許, 功, 蓋 ...) carries a backslash or
// a back-quote, so the escape goes after every character whose carrier form
// ends in such a byte.  Text without those characters comes back as the plain
// form gives it.
#pragma once

#include "ref.hpp"

namespace bv {

// The inside of a '...' literal: backslashes and single quotes doubled.
Ref sql_string(PyObject* text);

// The inside of a `...` name: back-quotes doubled.
Ref sql_name(PyObject* name);

// A LIKE pattern that matches `text` alone: backslash, "_" and "%" escaped
// with a backslash (the pattern itself still goes through quoting or binding).
Ref sql_like_exact(PyObject* text);

// sql_string for a statement that is sent in Big5 carrier form: its carrier
// form is the escaped carrier form of `text`.
Ref big5_sql_string(PyObject* text);

// sql_name for a statement that is sent in Big5 carrier form.
Ref big5_sql_name(PyObject* name);

}  // namespace bv
