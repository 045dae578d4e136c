#include "sql.hpp"

#include "quillast.hpp"

namespace quillast {

using namespace bv;

// Removes the table and, deepest first, every table below it that its markers name.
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
    // Only a table below this one is followed: any other text that begins
    // with "@" is data, and its table is left alone.
    // Mend: only markers naming tables below this one are followed; a value like "@users" drops nothing.
    Ref children = marked_tables(conv, text_name, exchange<"fetchall">(cursor));
    for_each(children, [&](PyObject* child) { method<"CUF_RemoveJsonTable">(self, child); });
    f.print(add(text<"Deleting table: ">(), text_name));
    exchange<"execute">(cursor, join({text<"DROP TABLE IF EXISTS ">(), name}));
    exchange<"commit">(getattr<"CVobj_ZConn">(self));
    return none();
}

}  // namespace quillast
