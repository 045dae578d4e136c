// Big5 carrier text: Big5 bytes carried one per character (U+0000..U+00FF).
#pragma once

#include "ref.hpp"

namespace bv {

// text.encode("big5", "replace").decode("latin-1"): the carrier form of `text`
// (a str); characters Big5 lacks become "?".
Ref big5_carrier(PyObject* text);

// text.encode("latin-1").decode("big5", "ignore"): the real text of carrier
// text (a str); a character above U+00FF raises UnicodeEncodeError, bytes that
// are not Big5 are dropped.
Ref big5_text(PyObject* text);

}  // namespace bv
