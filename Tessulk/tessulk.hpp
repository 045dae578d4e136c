// CLASS_Tessulk's method bodies, grouped by topic; module.cpp puts them in
// class order.
#pragma once

#include "body.hpp"
#include "function.hpp"
#include "guard.hpp"
#include "ops.hpp"

namespace tessulk {

using bv::Frame;
using bv::Ref;

// big5.cpp: Big5 carrier text
Ref CUF_str_utf8(Frame, PyObject* self, PyObject* value);
Ref CUF_utf8(Frame, PyObject* self, PyObject* value);
Ref CUF_str_big5(Frame, PyObject* self, PyObject* value);
Ref CUF_big5(Frame, PyObject* self, PyObject* value);

// query.cpp: queries, statements, the cursor walk
Ref CUF_DB_OpenSQL(Frame, PyObject* self, PyObject* conn, PyObject* sql);
Ref CUF_DB_OpenSQL_utf8(Frame, PyObject* self, PyObject* conn, PyObject* sql);
Ref CUF_DB_CloseSQL(Frame, PyObject* self, PyObject* query);
Ref CUF_DB_FETCH(Frame, PyObject* self, PyObject* query);
Ref CUF_DB_Next(Frame, PyObject* self, PyObject* query);
Ref CUF_Next(Frame, PyObject* self, PyObject* query);
Ref CUF_DB_ExecSQL(Frame, PyObject* self, PyObject* conn, PyObject* sql);
Ref CUF_DB_ExecSQL_utf8(Frame, PyObject* self, PyObject* conn, PyObject* sql);
Ref CUF_DB_RecordCount(Frame, PyObject* self, PyObject* query);
Ref CUF_DB_RECCOUNT(Frame, PyObject* self, PyObject* query);
Ref CUF_DB_Eof(Frame, PyObject* self, PyObject* query);
Ref CUF_Eof(Frame, PyObject* self, PyObject* query);

// connection.cpp: connection lifecycle and session character set
Ref init(Frame, PyObject* self);
Ref CUF_SET_Charset(Frame, PyObject* self, PyObject* charset);
Ref CUF_OpenConnection_DBCS(Frame, PyObject* self, PyObject* host, PyObject* port, PyObject* db, PyObject* user,
                            PyObject* password, PyObject* charset);
Ref CUF_OpenConnection(Frame, PyObject* self, PyObject* host, PyObject* port, PyObject* db, PyObject* user,
                       PyObject* password);
Ref CUF_DB_OpenConn(Frame, PyObject* self, PyObject* info);
Ref CUF_DB_CloseConn(Frame, PyObject* self, PyObject* conn);
Ref CUF_DB_GetConnection(Frame, PyObject* self);

}  // namespace tessulk
