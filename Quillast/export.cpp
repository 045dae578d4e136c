#include "sql.hpp"

#include "quillast.hpp"

#include <algorithm>
#include <vector>

namespace quillast {

using namespace bv;

Ref dict_cursor_on(Frame f, PyObject* conn) {
    Ref cursor_class = getattr<"DictCursor">(getattr<"cursors">(f.global<"pymysql">()));
    return method<"cursor">(conn, cursor_class);
}

Ref dict_cursor(Frame f, PyObject* self) { return dict_cursor_on(f, getattr<"CVobj_ZConn">(self)); }

namespace {

// name.lower().startswith(parent.lower() + "_") for two texts of ASCII
// characters, whose lower() only lowers the letters A to Z.
bool ascii_lies_below(PyObject* name, PyObject* parent) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(parent);
    if (PyUnicode_GET_LENGTH(name) <= n) return false;
    const Py_UCS1* a = PyUnicode_1BYTE_DATA(name);
    const Py_UCS1* b = PyUnicode_1BYTE_DATA(parent);
    auto lower = [](Py_UCS1 c) { return c >= 'A' && c <= 'Z' ? static_cast<Py_UCS1>(c - 'A' + 'a') : c; };
    for (Py_ssize_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return a[n] == '_';
}

bool plain_ascii(PyObject* o) { return PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o); }

}  // namespace

// Mend: a marker is followed only into a table below the current one; a value like "@users" is data.
bool lies_below(PyObject* name, PyObject* parent) {
    if (plain_ascii(name) && plain_ascii(parent)) return ascii_lies_below(name, parent);
    Ref prefix = add(method<"lower">(format(parent)), text<"_">());
    const Py_ssize_t found = PyUnicode_Tailmatch(method<"lower">(name), prefix, 0, PY_SSIZE_T_MAX, -1);
    if (found < 0) raise();
    return found == 1;
}

Ref marked_tables(const Conversion& conv, PyObject* parent, PyObject* rows) {
    Ref tables = check(PySet_New(nullptr));
    for_each(rows, [&](PyObject* row) {
        for_items(row, [&](PyObject*, PyObject* value) {
            if (!is_marker(value)) return;
            Ref table = marker_table(conv, value);
            if (lies_below(table, parent)) check(PySet_Add(tables, table));
        });
    });
    return tables;
}

namespace {

// The tables being read on this thread, outermost first; the last one holds
// the row being restored.  A read that leads back to one of them (markers
// lead only below their table, so only an override can) is a cycle, which
// would otherwise be read without end.
thread_local std::vector<Ref> reading;

// Mend: a read that leads back to a table being read raises ValueError instead of reading without end.
class Reading {
public:
    explicit Reading(PyObject* table) {
        // By index: a name's __eq__ may read other tables, which grows (and
        // moves) the vector while it is being walked.
        for (std::size_t i = 0; i < reading.size(); ++i)
            if (eq(Ref(reading[i]), table)) {
                PyErr_Format(PyExc_ValueError, "Circular table reference detected: %R leads back to itself", table);
                raise();
            }
        reading.push_back(ref(table));
    }
    ~Reading() { reading.pop_back(); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
};

// One row gives its object; any other number of rows a list of them.
Ref restore_rows(PyObject* self, PyObject* rows) {
    if (PyObject_Size(rows) == 1) return method<"restore_row">(self, getitem(rows, integer<0>()));
    if (PyErr_Occurred()) raise();
    Ref restored = new_list();
    for_each(rows, [&](PyObject* row) { append(restored, method<"restore_row">(self, row)); });
    return restored;
}

// Whether a marker that names `table` leads into the tree being read: below
// the table whose row holds it.  restore_value called on its own, outside a
// read, has no such table: the caller's marker is followed as given.
bool leads_below(PyObject* table) {
    if (reading.empty()) return true;
    Ref current = reading.back();  // a copy: its text form may read tables, which moves the vector
    return lies_below(table, current);
}

Ref restore_table(PyObject* self, PyObject* table_name) {
    Reading on_path(table_name);
    return restore_rows(self, method<"load_table_rows">(self, table_name));
}

// Whether the whole-text read side would misread the rendering: there a
// Big5 character whose trail byte is a backslash reaches the text as a lead
// byte followed by the backslash that JSON writes to escape that byte.
// Mend: where the whole-text read side would misread the rendering, each text is read back on its own.
bool misread_by_whole_text(PyObject* rendered) {
    if (!PyUnicode_Check(rendered)) return false;
    if (PyUnicode_KIND(rendered) != PyUnicode_1BYTE_KIND || PyUnicode_IS_ASCII(rendered)) return false;
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(rendered);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(rendered);
    for (Py_ssize_t i = 1; i < n; ++i)
        if (s[i] == '\\' && s[i - 1] >= 0x81) return true;
    return false;
}

// The data with every text in it, keys included, read back from carrier text.
Ref readable(PyObject* self, PyObject* data) {
    RecursionGuard depth(" while reading JSON data back");
    if (PyUnicode_Check(data)) return method<"CUF_str_utf8">(self, data);
    if (PyDict_Check(data)) {
        Ref copy = new_dict();
        for_items(data, [&](PyObject* k, PyObject* v) {
            setitem(copy, PyUnicode_Check(k) ? method<"CUF_str_utf8">(self, k) : ref(k), readable(self, v));
        });
        return copy;
    }
    if (PyList_Check(data) || PyTuple_Check(data)) {
        Ref copy = new_list();
        for_each(data, [&](PyObject* item) { append(copy, readable(self, item)); });
        return copy;
    }
    return ref(data);
}

Ref dumps(Frame f, PyObject* data, PyObject* indent) {
    check_json_dumps_depth(data);
    return method_kw<"dumps">(f.global<"json">(), {data}, {kw<"indent">(indent), kw<"ensure_ascii">(Py_False)});
}

}  // namespace

// cursor = self.CVobj_ZConn.cursor(pymysql.cursors.DictCursor)
// cursor.execute(f"SELECT * FROM `{table_name}` ORDER BY id ASC"), the table
// named as the server knows it
// return cursor.fetchall()
Ref load_table_rows(Frame f, PyObject* self, PyObject* table_name) {
    Ref cursor = dict_cursor(f, self);
    Ref name = quoted_table(Conversion(self), table_name);
    exchange<"execute">(cursor, join({text<"SELECT * FROM ">(), name, text<" ORDER BY id ASC">()}));
    return exchange<"fetchall">(cursor);
}

// A marker of a table below the one being read comes back as that table's
// content; anything else as it is.
Ref restore_value(Frame, PyObject* self, PyObject* value) {
    if (!is_marker(value)) return ref(value);
    Ref table = marker_table(Conversion(self), value);
    if (!leads_below(table)) return ref(value);  // text that only looks like a marker
    return restore_table(self, table);
}

// The row without its `id`, json_id back as "id", every value restored.
Ref restore_row(Frame, PyObject* self, PyObject* row) {
    Ref result = new_dict();
    for_items(row, [&](PyObject* k, PyObject* v) {
        if (eq(k, text<"id">())) return;
        PyObject* json_key = eq(k, text<"json_id">()) ? text<"id">() : k;
        setitem(result, json_key, method<"restore_value">(self, v));
    });
    return result;
}

Ref CUF_mysql_to_json(Frame, PyObject* self, PyObject* table_name) { return restore_table(self, table_name); }

// json.dumps(data, indent=Pmi_Ident, ensure_ascii=False), read back from
// carrier text as one whole text.
Ref CUF_Export_json(Frame f, PyObject* self, PyObject* data, PyObject* indent) {
    Ref rendered = dumps(f, data, indent);
    // Where the whole text would be misread, the texts are read back one by
    // one and rendered again, which gives the same characters as valid JSON.
    if (misread_by_whole_text(rendered)) return dumps(f, readable(self, data), indent);
    return method<"CUF_str_utf8">(self, rendered);
}

}  // namespace quillast
