// The classes' own methods, told from replacements by identity.
//
// A class records some of its methods by their role when it is made; any
// module can then ask whether the function that an attribute lookup found is
// one of them, without running any code of the object asked about.  Methods
// that a subclass, an instance or a duck-typed object puts in their place are
// not recorded, so they are never taken for the classes' own.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace bv {

enum class OwnMethod {
    carrier_write,   // CUF_str_big5, CUF_big5: real text to Big5 carrier text
    carrier_read,    // CUF_str_utf8, CUF_utf8: Big5 carrier text to real text
    send_converted,  // CUF_DB_OpenSQL, CUF_DB_ExecSQL: send the CUF_str_big5 form of a statement
    send_as_is,      // CUF_DB_OpenSQL_utf8, CUF_DB_ExecSQL_utf8: send a statement as it is
};

// Records the methods `names` of `cls` as the classes' own of `role`, when the
// class is made.  The record is the interpreter's, kept where Python code does
// not see it, and holds the functions weakly, so they go with their module.
void register_own_methods(PyObject* cls, OwnMethod role, std::initializer_list<const char*> names);

// Whether `function` is one of the classes' own methods of `role`.
bool is_own_method(PyObject* function, OwnMethod role);

}  // namespace bv
