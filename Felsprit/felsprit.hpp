// CLASS_Felsprit's method bodies; module.cpp puts them in class order.
#pragma once

#include "body.hpp"
#include "function.hpp"
#include "ops.hpp"

namespace felsprit {

using bv::Frame;
using bv::Ref;

// codec.cpp: AES through the controller's server
Ref init(Frame, PyObject* self, PyObject* controller);
Ref CUF_AESb64_Encrypt(Frame, PyObject* self, PyObject* content, PyObject* key);
Ref CUF_AESb64_Decrypt(Frame, PyObject* self, PyObject* content, PyObject* key);

}  // namespace felsprit
