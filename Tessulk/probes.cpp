#include "sql.hpp"
#include "tessulk.hpp"
#include "unpack.hpp"

namespace tessulk {

using namespace bv;

SqlPath statement_path(PyObject* self, PyObject* send) {
    return SqlPath::sent_by(self, send, self, id<"CUobj_Conn">());
}

Ref pasted(const SqlPath& path, PyObject* value, SqlPlace place, const char* what) {
    return path.paste(format(value), place, {what});
}

// sql = "SHOW TABLES LIKE '" + <name as an exact LIKE pattern> + "'"
// try:
//     cursor, row = self.CUF_DB_OpenSQL(self.CUobj_Conn, sql)
//     return row is not None
// except: return False
// The empty name names no table (the server would take LIKE '' as no filter
// at all), so it is not asked.
// Mend: the name is an exact LIKE pattern (\, _ and % escaped) and the empty name finds nothing.
Ref CUF_Table_Find(Frame, PyObject* self, PyObject* name) {
    Ref pattern = pasted(statement_path(self, id<"CUF_DB_OpenSQL">()), name, SqlPlace::like, "Pms_TableName");
    if (PyUnicode_GET_LENGTH(pattern.get()) == 0) return boolean(false);
    Ref statement = join({text<"SHOW TABLES LIKE '">(), pattern, text<"'">()});
    try {
        auto [cursor, row] = unpack2(method<"CUF_DB_OpenSQL">(self, getattr<"CUobj_Conn">(self), statement));
        return boolean(row.get() != Py_None);
    } catch (PyError&) {
        Handler any(nullptr);
        return boolean(false);
    }
}

// sql = "DROP TABLE IF EXISTS `" + <name> + "`"
// try: self.CUF_DB_ExecSQL(self.CUobj_Conn, sql); return True
// except: return False
// Mend: back-quotes in the name are doubled, so it names one table only.
Ref CUF_Table_Drop(Frame, PyObject* self, PyObject* name) {
    Ref quoted = pasted(statement_path(self, id<"CUF_DB_ExecSQL">()), name, SqlPlace::identifier, "Pms_TableName");
    Ref statement = join({text<"DROP TABLE IF EXISTS `">(), quoted, text<"`">()});
    try {
        method<"CUF_DB_ExecSQL">(self, getattr<"CUobj_Conn">(self), statement);
        return boolean(true);
    } catch (PyError&) {
        Handler any(nullptr);
        return boolean(false);
    }
}

namespace {

// list(row.values())[0]
Ref first_value(PyObject* row) {
    if (PyDict_CheckExact(row)) {
        Py_ssize_t at = 0;
        PyObject *key, *value;
        if (PyDict_Next(row, &at, &key, &value)) return ref(value);
    }
    Ref values = check(PySequence_List(method<"values">(row)));
    return getitem(values, integer<0>());
}

}  // namespace

// try:
//     cursor, row = self.CUF_DB_OpenSQL(self.CUobj_Conn, "SHOW TABLES")
//     names.clear()
//     while not self.CUF_DB_Eof(cursor):
//         names.append(list(row.values())[0])
//         row = self.CUF_DB_Next(cursor)
//     return True
// except: return False
Ref CUF_Table_List(Frame, PyObject* self, PyObject* names) {
    try {
        auto [cursor, row] =
            unpack2(method<"CUF_DB_OpenSQL">(self, getattr<"CUobj_Conn">(self), text<"SHOW TABLES">()));
        method<"clear">(names);
        while (!truthy(method<"CUF_DB_Eof">(self, cursor))) {
            method<"append">(names, first_value(row));
            row = method<"CUF_DB_Next">(self, cursor);
        }
        return boolean(true);
    } catch (PyError&) {
        Handler any(nullptr);
        return boolean(false);
    }
}

}  // namespace tessulk
