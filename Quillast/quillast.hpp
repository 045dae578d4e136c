// CLASS_Quillast's method bodies, grouped by topic; module.cpp puts them in
// class order.
#pragma once

#include "body.hpp"
#include "exchange.hpp"
#include "function.hpp"
#include "guard.hpp"
#include "iterate.hpp"
#include "ops.hpp"
#include "sql.hpp"
#include "unpack.hpp"

#include <utility>

namespace quillast {

using bv::Frame;
using bv::Ref;
using bv::for_each;
using bv::for_items;

// text.cpp: constructor, Big5 pair, text repair
Ref init(Frame, PyObject* self, PyObject* conn, PyObject* charset);
Ref CUF_str_big5(Frame, PyObject* self, PyObject* value);
Ref CUF_str_utf8(Frame, PyObject* self, PyObject* value);
Ref CUF_is_utf8(Frame, PyObject* self, PyObject* text);
Ref CUF_try_fix_encoding(Frame, PyObject* self, PyObject* text);

// naming.cpp: table names, column types, column names
Ref gen_base62_id(Frame, PyObject* self, PyObject* length);
Ref gen_ulid_short(Frame, PyObject* self, PyObject* length);
Ref gen_table_name(Frame, PyObject* self, PyObject* base);
Ref infer_mysql_type(Frame, PyObject* self, PyObject* value);
Ref sanitize_colname(Frame, PyObject* self, PyObject* name);

// tables.cpp: table creation and row insertion
Ref create_table(Frame, PyObject* self, PyObject* table_name, PyObject* sample_row);
Ref insert_rows(Frame, PyObject* self, PyObject* table, PyObject* rows);

// import.cpp: JSON import
Ref process_value(Frame, PyObject* self, PyObject* parent_table, PyObject* key, PyObject* value);
Ref CUF_json_to_mysql(Frame, PyObject* self, PyObject* table_name, PyObject* json_data);
Ref CUF_jsonContent_to_mysql(Frame, PyObject* self, PyObject* table_name, PyObject* content);

// create_table's report that the CREATE TABLE IF NOT EXISTS which `cursor` of
// `conn` just ran for `table` (the name as the statement gave it) may have
// made it.  An import of `self` under way on this thread drops the table again
// if it fails, when the server said it made it.
void note_created(PyObject* self, PyObject* conn, PyObject* cursor, PyObject* table);

// export.cpp: JSON export
Ref load_table_rows(Frame, PyObject* self, PyObject* table_name);
Ref restore_value(Frame, PyObject* self, PyObject* value);
Ref restore_row(Frame, PyObject* self, PyObject* row);
Ref CUF_mysql_to_json(Frame, PyObject* self, PyObject* table_name);
Ref CUF_Export_json(Frame, PyObject* self, PyObject* data, PyObject* indent);

// reldict.cpp: relation dictionary
Ref CUF_RelDict_Build(Frame, PyObject* self, PyObject* json_table, PyObject* dict_table, PyObject* in_memory);
Ref CUF_RelDict_Remove(Frame, PyObject* self, PyObject* dict_table);
Ref CUF_RelDict_FindTable(Frame, PyObject* self, PyObject* json_table, PyObject* key, PyObject* dict_table);
Ref CUF_RelDict_FindKeys(Frame, PyObject* self, PyObject* json_table, PyObject* dict_table);

// remove.cpp: table-tree removal
Ref CUF_RemoveJsonTable(Frame, PyObject* self, PyObject* table_name);

// ---- helpers shared by the topics ----------------------------------------

// isinstance(o, list) / isinstance(o, dict)
inline bool is_list(PyObject* o) { return bv::isinstance(o, PyList_Type); }
inline bool is_dict(PyObject* o) { return bv::isinstance(o, PyDict_Type); }
inline bool is_str(PyObject* o) { return PyUnicode_Check(o); }

// A child-table marker: a text that begins with "@".
inline bool is_marker(PyObject* value) {
    return PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) > 0 && PyUnicode_READ_CHAR(value, 0) == '@';
}

// ---- table names -------------------------------------------------------------
//
// The methods take and pass on tables by the names the caller knows them by
// (the root's name as given, and what gen_table_name makes of it).  Every
// statement names a table by one form of that name, the one the mapper's
// conversion gives it (self.CUF_str_big5), whether the statement itself is
// converted or sent as written; a marker, stored through the conversion,
// holds that form.

// The name the server knows the table `name` by: f"{name}" as `conv` carries
// it.  A name the conversion cannot carry exactly, so that the table would
// also be another name's, raises ValueError.
Ref server_table(const bv::Conversion& conv, PyObject* name);

// "`" + server_table(name) + "`", for a statement sent as written.
Ref quoted_table(const bv::Conversion& conv, PyObject* name);

// "`" + the name the server knows the column `name` by + "`", for a
// statement sent as written.
Ref quoted_column(const bv::Conversion& conv, PyObject* name);

// The name the caller knows the table by that `marker` names: the text after
// "@" is its name on the server.
Ref marker_table(const bv::Conversion& conv, PyObject* marker);

// Whether the table `name` (a str) lies below the table `parent` in a tree:
// name.lower().startswith(f"{parent}".lower() + "_").  A marker is followed
// only into such a table; any other text that begins with "@" is data.
// Letter case does not count (a server may ignore it in table names), nor
// does what follows (a subclass may name child tables its own way).
bool lies_below(PyObject* name, PyObject* parent);

// The distinct tables below `parent` that the markers in `rows`
// (dictionaries) name.
Ref marked_tables(const bv::Conversion& conv, PyObject* parent, PyObject* rows);

// conn.cursor(pymysql.cursors.DictCursor)
Ref dict_cursor_on(Frame f, PyObject* conn);

// self.CVobj_ZConn.cursor(pymysql.cursors.DictCursor)
Ref dict_cursor(Frame f, PyObject* self);

}  // namespace quillast
