// Values pasted into SQL text.
#pragma once

#include "ref.hpp"

namespace bv {

// The text (a str) to paste between the single quotes of an SQL literal in a
// statement that the controller sends in Big5 carrier form (CUF_str_big5):
// a backslash goes before every single quote and backslash, and after every
// character whose Big5 form ends in the byte 0x5C (許, 功, 蓋, ...), whose
// carrier form would otherwise hold a lone backslash.  The server then reads
// the literal as the carrier form of the text itself.  A text that needs
// none of this comes back as it is.
Ref escape_literal_for_big5_carrier(PyObject* text);

}  // namespace bv
