#include "sql.hpp"

#include "quillast.hpp"

namespace quillast {

using namespace bv;

namespace {

bool is_alnum_ascii(Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether `name` is a child of `table` by the import's naming rule: the
// table's name, "_", then 1 to 10 letters or digits.
bool names_child_of(PyObject* name, PyObject* table) {
    const Py_ssize_t base = PyUnicode_GET_LENGTH(table);
    const Py_ssize_t suffix = PyUnicode_GET_LENGTH(name) - base - 1;
    if (suffix < 1 || suffix > 10) return false;
    if (PyUnicode_Tailmatch(name, table, 0, base, -1) != 1 || PyUnicode_READ_CHAR(name, base) != '_') return false;
    for (Py_ssize_t i = base + 1; i < PyUnicode_GET_LENGTH(name); ++i)
        if (!is_alnum_ascii(PyUnicode_READ_CHAR(name, i))) return false;
    return true;
}

}  // namespace

// Removes the table and, deepest first, every child table its markers name.
Ref CUF_RemoveJsonTable(Frame f, PyObject* self, PyObject* table_name) {
    RecursionGuard depth(" while removing a table tree");
    Ref cursor = dict_cursor(f, self);
    const Conversion conv(self);
    Ref text_name = format(table_name);
    Ref name;
    try {
        name = quoted_table(conv, text_name);
        method<"execute">(cursor, join({text<"SELECT * FROM ">(), name}));
    } catch (PyError&) {
        Handler any(nullptr);  // a table that cannot be read is not removed, and not reported
        return none();
    }
    Ref children = marked_tables(conv, method<"fetchall">(cursor));
    // Only a name the import gives a child of this table is followed: any
    // other text that begins with "@" is data, and its table is left alone.
    for_each(children, [&](PyObject* child) {
        if (names_child_of(child, text_name)) method<"CUF_RemoveJsonTable">(self, child);
    });
    f.print(add(text<"Deleting table: ">(), text_name));
    method<"execute">(cursor, join({text<"DROP TABLE IF EXISTS ">(), name}));
    method<"commit">(getattr<"CVobj_ZConn">(self));
    return none();
}

}  // namespace quillast
