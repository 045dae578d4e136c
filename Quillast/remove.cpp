#include "sql.hpp"

#include "quillast.hpp"

namespace quillast {

using namespace bv;

namespace {

// name.lower().startswith(prefix): whether the marker target `name` lies
// below the table whose name in lower case, followed by "_", is `prefix`.
// Letter case does not count (a server may ignore it in table names), nor
// does what follows (a subclass may name child tables its own way).
// Mend: only markers naming tables below this one are followed; a value like "@users" drops nothing.
bool names_child_of(PyObject* name, PyObject* prefix) {
    const Py_ssize_t found = PyUnicode_Tailmatch(method<"lower">(name), prefix, 0, PY_SSIZE_T_MAX, -1);
    if (found < 0) raise();
    return found == 1;
}

}  // namespace

// Removes the table and, deepest first, every child table its markers name.
Ref CUF_RemoveJsonTable(Frame f, PyObject* self, PyObject* table_name) {
    Ref cursor = dict_cursor(f, self);
    const Conversion conv(self);
    Ref text_name, name;
    // Mend: want of room for the SELECT raises RecursionError, not taken for a table that cannot be read.
    check_exchange_room<"execute">();
    try {
        text_name = format(table_name);
        name = quoted_table(conv, text_name);
        exchange<"execute">(cursor, join({text<"SELECT * FROM ">(), name}));
    } catch (PyError&) {
        Handler any(nullptr);  // a table that cannot be read is not removed, and not reported
        return none();
    }
    Ref children = marked_tables(conv, exchange<"fetchall">(cursor));
    // Only a table below this one is followed: any other text that begins
    // with "@" is data, and its table is left alone.
    Ref prefix = add(method<"lower">(text_name), text<"_">());
    for_each(children, [&](PyObject* child) {
        if (names_child_of(child, prefix)) method<"CUF_RemoveJsonTable">(self, child);
    });
    f.print(add(text<"Deleting table: ">(), text_name));
    exchange<"execute">(cursor, join({text<"DROP TABLE IF EXISTS ">(), name}));
    exchange<"commit">(getattr<"CVobj_ZConn">(self));
    return none();
}

}  // namespace quillast
