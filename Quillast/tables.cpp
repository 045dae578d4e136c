#include "sql.hpp"

#include "quillast.hpp"

namespace quillast {

using namespace bv;

namespace {

// Column names made unique within one table: the sanitised key, or, when
// that is taken, the sanitised key, "_" and the first free counter from 1.
class ColumnNamer {
public:
    ColumnNamer() : used_(check(PySet_New(nullptr))) {}

    // base = self._sanitize_colname(key); name = base; i = 1
    // while name in used: name = f"{base}_{i}"; i += 1
    // used.add(name)
    Ref next(PyObject* self, PyObject* key) { return unique(method<"_sanitize_colname">(self, key)); }

    Ref unique(Ref base) {
        Ref name = base;
        for (long i = 1; check(PySet_Contains(used_, name)); ++i)
            name = join({format(base), text<"_">(), check(PyUnicode_FromFormat("%ld", i))});
        check(PySet_Add(used_, name));
        return name;
    }

private:
    Ref used_;
};

// The columns of the rows of one insert_rows call.  A key keeps the column it
// got where the rows first showed it, so keys that compete for one name (the
// key "id" and a key "json_id") land in the same column in every row, whatever
// each row's own key order.  Keys named in the order the rows first show them
// get the columns that create_table made from a sample row in that order,
// which is how the import samples every table it fills.
// Mend: a key keeps one column across the rows of a call, whatever each row's key order (id / json_id).
class RowColumns {
public:
    RowColumns() : columns_(new_dict()) {}

    Ref column(PyObject* self, PyObject* key) {
        Ref base = method<"_sanitize_colname">(self, key);
        if (PyObject* known = PyDict_GetItemWithError(columns_, key)) return Ref::borrow(known);
        if (PyErr_Occurred()) raise();
        Ref name = namer_.unique(base);
        setitem(columns_, key, name);
        return name;
    }

private:
    Ref columns_;  // key -> column name
    ColumnNamer namer_;
};

// "`" + name + "`" in an INSERT, which reaches the server through the conversion.
Ref pasted_name(const SqlPath& path, PyObject* name, const char* what) {
    return join({text<"`">(), path.paste(format(name), SqlPlace::identifier, {what}), text<"`">()});
}

// None as NULL, a text quoted, anything else as its plain text form.
// Mend: backslashes escaped as well as quotes, so every text is stored as given.
Ref sql_value(const SqlPath& path, PyObject* key, PyObject* value) {
    if (value == Py_None) return ref(text<"NULL">());
    if (is_str(value))
        return join({text<"'">(), path.paste(value, SqlPlace::literal, {"value", key}), text<"'">()});
    return str(value);
}

Ref join_with(PyObject* separator, PyObject* pieces) { return check(PyUnicode_Join(separator, pieces)); }

}  // namespace

// CREATE TABLE IF NOT EXISTS with `id` first and one column per key of the
// sample row, typed from its value.
Ref create_table(Frame, PyObject* self, PyObject* table_name, PyObject* sample_row) {
    const Conversion conv(self);
    Ref conn = getattr<"CVobj_ZConn">(self);
    Ref cursor = method<"cursor">(conn);
    Ref columns = new_list();
    append(columns, text<"id INT AUTO_INCREMENT PRIMARY KEY">());
    Ref pairs = new_list();
    ColumnNamer namer;
    for_items(sample_row, [&](PyObject* key, PyObject* value) { append(pairs, tuple(namer.next(self, key), value)); });
    for_each(pairs, [&](PyObject* pair) {
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        Ref type = method<"infer_mysql_type">(self, PyTuple_GET_ITEM(pair, 1));
        append(columns, join({quoted_column(conv, name), text<" ">(), format(type)}));
    });
    // The statement is sent as written, with the names as the INSERTs, which
    // are converted, give them to the server.
    Ref table = quoted_table(conv, table_name);
    Ref sql = join({text<"\n            CREATE TABLE IF NOT EXISTS ">(), table,
                    text<" (\n                ">(), join_with(text<",">(), columns),
                    text<"\n            ) ENGINE=InnoDB DEFAULT CHARSET=">(), format(getattr<"CHARSET">(self)),
                    text<";\n        ">()});
    exchange<"execute">(cursor, sql);
    note_created(self, conn, cursor, table);  // Mend: a failed import drops what this CREATE made.
    exchange<"commit">(getattr<"CVobj_ZConn">(self));
    return none();
}

// One literal INSERT per row, sent in Big5 carrier form; one commit at the end.
Ref insert_rows(Frame, PyObject* self, PyObject* table, PyObject* rows) {
    if (!truthy(rows)) return none();
    Ref cursor = method<"cursor">(getattr<"CVobj_ZConn">(self));
    const SqlPath path = SqlPath::converted(self, getattr<"CVobj_ZConn">(self));
    server_table(Conversion(self), table);  // a name the conversion cannot carry exactly is refused
    Ref target = join({text<"INSERT INTO ">(), pasted_name(path, table, "table name"), text<" (">()});
    RowColumns named;
    for_each(rows, [&](PyObject* row) {
        Ref columns = new_list(), values = new_list();
        for_items(row, [&](PyObject* key, PyObject* value) {
            append(columns, pasted_name(path, named.column(self, key), "column name"));
            append(values, sql_value(path, key, value));
        });
        Ref sql = join({target, join_with(text<", ">(), columns), text<") VALUES (">(),
                        join_with(text<", ">(), values), text<")">()});
        exchange<"execute">(cursor, method<"CUF_str_big5">(self, sql));
    });
    exchange<"commit">(getattr<"CVobj_ZConn">(self));
    return none();
}

}  // namespace quillast
