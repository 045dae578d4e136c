// CLASS_Tessulk's method bodies, grouped by topic; module.cpp puts them in
// class order.
#pragma once

#include "body.hpp"
#include "exchange.hpp"
#include "function.hpp"
#include "guard.hpp"
#include "ops.hpp"
#include "sql.hpp"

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

// blob.cpp: BLOB transfer between columns and files
Ref CUF_GetBlobField(Frame, PyObject* self, PyObject* row, PyObject* field, PyObject* filename);
Ref CUF_GET_BLOB(Frame, PyObject* self, PyObject* row, PyObject* field, PyObject* filename);
Ref CUF_SetBlobField(Frame, PyObject* self, PyObject* cursor, PyObject* table, PyObject* condition, PyObject* field,
                     PyObject* filename);
Ref CUF_SET_BLOB(Frame, PyObject* self, PyObject* cursor, PyObject* table, PyObject* condition, PyObject* field,
                 PyObject* filename);

// probes.cpp: table probes
Ref CUF_Table_Find(Frame, PyObject* self, PyObject* name);
Ref CUF_Table_Drop(Frame, PyObject* self, PyObject* name);
Ref CUF_Table_List(Frame, PyObject* self, PyObject* names);
// The way to the server of a statement that self.<send>(self.CUobj_Conn, sql)
// sends, `send` being CUF_DB_OpenSQL or CUF_DB_ExecSQL.
bv::SqlPath statement_path(PyObject* self, PyObject* send);
// f"{value}" escaped for `place` of a statement on `path`; `what` names the
// value for the error that refuses it.
Ref pasted(const bv::SqlPath& path, PyObject* value, bv::SqlPlace place, const char* what);

// ddl.cpp: table and index DDL
Ref CUF_TABLE_Create(Frame, PyObject* self, PyObject* table_type, PyObject* table, PyObject* fields, PyObject* exec,
                     PyObject* force);
Ref CUF_INDEX_Create(Frame, PyObject* self, PyObject* table, PyObject* indexes, PyObject* exec);
Ref CUF_INDEX_Drop(Frame, PyObject* self, PyObject* table, PyObject* names, PyObject* exec);

// clock.cpp: the server's clock
Ref CUF_GetServerDateTime(Frame, PyObject* self, PyObject* date_sep, PyObject* time_sep, PyObject* middle);
Ref CUF_GetServerDateTime1(Frame, PyObject* self, PyObject* delimiter);
Ref CUF_GetServerDateTime2(Frame, PyObject* self);
Ref CUF_GetServerDate(Frame, PyObject* self, PyObject* delimiter);
Ref CUF_GetServerTime(Frame, PyObject* self, PyObject* delimiter);
Ref CUF_AddTime(Frame, PyObject* self, PyObject* moment, PyObject* seconds);
Ref CUF_AddTime_Current(Frame, PyObject* self, PyObject* seconds);

}  // namespace tessulk
