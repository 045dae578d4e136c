// Big5 carrier text: Big5 bytes carried one per character (U+0000..U+00FF).
#pragma once

#include "function.hpp"
#include "ref.hpp"

namespace bv {

// text.encode("big5", "replace").decode("latin-1"): the carrier form of `text`
// (a str); characters Big5 lacks become "?".  Both sides use the codec that
// "big5" names in the host's codec registry at the time of the call.
Ref big5_carrier(PyObject* text);

// text.encode("latin-1").decode("big5", "ignore"): the real text of carrier
// text (a str); a character above U+00FF raises UnicodeEncodeError, bytes that
// are not Big5 are dropped.
Ref big5_text(PyObject* text);

// Whether big5_text decodes, right now, with one of the interpreter's own
// codecs, which run no Python code (ASCII text included); false when no Big5
// codec can be found.
bool big5_text_is_native();

// The conversions as the classes' methods do them, None giving "":
//
//     try:
//         return big5_carrier(str(value))
//     except Exception as e:
//         print(f"[WARN] CUF_str_big5 failed: {e}")
//         return str(value)
//
// and the read side alike, with the line "[WARN] decode failed: ".
Ref to_carrier(const Frame& f, PyObject* value);
Ref from_carrier(const Frame& f, PyObject* value);

}  // namespace bv
