// CLASS_Dornwick's method bodies, grouped by topic; module.cpp puts them in
// class order.
#pragma once

#include "body.hpp"
#include "function.hpp"
#include "guard.hpp"
#include "ops.hpp"

namespace dornwick {

using bv::Frame;
using bv::Ref;

// session.cpp: login, tunnel control, liveness and release
Ref init(Frame, PyObject* self);
Ref CUF_SSH_Connect(Frame, PyObject* self, PyObject* host, PyObject* port, PyObject* user, PyObject* password,
                    PyObject* pkey_path, PyObject* pkey_pass);
Ref CUF_Tunnel_Start(Frame, PyObject* self);
Ref CUF_Tunnel_Stop(Frame, PyObject* self);
Ref CUF_IsAlive(Frame, PyObject* self);
Ref CUF_ReleaseAll(Frame, PyObject* self);

// forward.cpp: forward registry, listener threads and relay threads
Ref CUF_AddPortForward(Frame, PyObject* self, PyObject* local_host, PyObject* local_port, PyObject* remote_host,
                       PyObject* remote_port);
Ref forward_thread(Frame, PyObject* self, PyObject* local_host, PyObject* local_port, PyObject* remote_host,
                   PyObject* remote_port);
Ref pipe(Frame, PyObject* self, PyObject* sock1, PyObject* sock2);

}  // namespace dornwick
