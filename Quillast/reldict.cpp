#include "sql.hpp"

#include "quillast.hpp"

namespace quillast {

using namespace bv;

namespace {

// try: step() except Exception: return False
template <class F>
bool attempt(F&& step) {
    try {
        step();
        return true;
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        return false;
    }
}

// "'" + value + "'" for statements sent as written
// Mend: parent names and keys are escaped literals, so a quote in them stays text.
Ref literal(const SqlPath& path, PyObject* value, const char* what) {
    return join({text<"'">(), path.paste(format(value), SqlPlace::literal, {what}), text<"'">()});
}

// A text pasted into a statement that is run with parameters, which the
// client library formats with "%": every "%" of it doubled, so that the
// server gets it as it is.
// Mend: "%" in a pasted name is doubled where the statement runs with parameters, so rows land in the named table.
Ref percent_doubled(PyObject* pasted) {
    return check(PyUnicode_Replace(pasted, text<"%">(), text<"%%">(), -1));
}

// The dictionary's name: the given one, or the root's name and "_dict" when it is blank.
Ref dictionary_name(PyObject* json_table, PyObject* dict_table) {
    if (eq(method<"strip">(dict_table), text<"">())) return add(format(json_table), text<"_dict">());
    return ref(dict_table);
}

// One walk of CUF_RelDict_Build: the statements and the two cursors it shares.
class Walk {
public:
    Walk(Frame f, PyObject* self, const Conversion& conv, PyObject* dict_name)
        : conv_(conv),
          conn_(getattr<"CVobj_ZConn">(self)),
          cursor_(method<"cursor">(getattr<"CVobj_ZConn">(self))),
          cursor_dict_(dict_cursor(f, self)),
          insert_(join({text<"INSERT INTO ">(), percent_doubled(quoted_table(conv, dict_name)),
                        text<" (TableName_Parent, TableName_Child, KeyFieldName) VALUES (%s, %s, %s)">()})) {}

    PyObject* cursor() const { return cursor_; }

    // cursor.execute("SHOW TABLES LIKE %s", (table,)); a row back means it exists
    // Mend: "_" and "%" are escaped, so only the table itself counts as existing.
    bool exists(PyObject* table) {
        bool found = false;
        attempt([&] {
            // The name the server knows, matching itself alone: "_" and "%" are no wildcards here.
            Ref pattern = PyUnicode_Check(table) ? sql_escape(server_table(conv_, table), SqlPlace::like_param)
                                                 : ref(table);
            exchange<"execute">(cursor_, text<"SHOW TABLES LIKE %s">(), tuple(pattern));
            found = truthy(exchange<"fetchone">(cursor_));
        });
        return found;
    }

    // cursor_dict.execute(f"SELECT * FROM `{table}` LIMIT n")
    bool select(PyObject* table, PyObject* limit) {
        return attempt([&] {
            exchange<"execute">(cursor_dict_, join({text<"SELECT * FROM ">(), quoted_table(conv_, table), limit}));
        });
    }

    // A dictionary row, "id" skipped and "json_id" recorded as "id"; a failed INSERT is skipped.
    void record(PyObject* parent, PyObject* child, PyObject* column) {
        if (eq(column, text<"id">())) return;
        PyObject* key = eq(column, text<"json_id">()) ? text<"id">() : column;
        attempt([&] { exchange<"execute">(cursor_, insert_, tuple(parent, child, key)); });
    }

    void commit_quietly() {
        attempt([&] { exchange<"commit">(conn_); });
    }

    // Records the parent's own columns; returns the tables below it that its markers name.
    Ref visit(PyObject* parent) {
        Ref rows = new_list();
        if (select(parent, text<" LIMIT 1000">())) attempt([&] { rows = exchange<"fetchall">(cursor_dict_); });
        Ref children = marked_tables(conv_, parent, rows);
        Ref columns = new_list();
        attempt([&] {
            exchange<"execute">(cursor_, join({text<"SHOW COLUMNS FROM ">(), quoted_table(conv_, parent)}));
            columns = exchange<"fetchall">(cursor_);
        });
        for_each(columns, [&](PyObject* column) {
            Ref name;
            if (attempt([&] { name = getitem(column, integer<0>()); })) record(parent, Py_None, name);
        });
        return children;
    }

    // The child's keys, from its first row, under the parent.
    void sample(PyObject* parent, PyObject* child) {
        Ref row = none();
        if (select(child, text<" LIMIT 1">())) attempt([&] { row = exchange<"fetchone">(cursor_dict_); });
        if (!truthy(row)) return;
        for_each(row, [&](PyObject* key) { record(parent, child, key); });
    }

private:
    const Conversion& conv_;
    Ref conn_;
    Ref cursor_;
    Ref cursor_dict_;
    Ref insert_;
};

void create_dictionary(PyObject* self, const Conversion& conv, Walk& walk, PyObject* name, PyObject* engine) {
    // The one statement of the dictionary that is sent through the conversion.
    server_table(conv, name);  // a name the conversion cannot carry exactly is refused
    const SqlPath path = SqlPath::converted(self, getattr<"CVobj_ZConn">(self));
    Ref quoted_name = path.paste(format(name), SqlPlace::identifier, {"dictionary name"});
    Ref sql = join({text<"\n            CREATE TABLE IF NOT EXISTS `">(), quoted_name,
                    text<"` (\n                INFOSID INT AUTO_INCREMENT PRIMARY KEY,\n"
                         "                TableName_Parent VARCHAR(255),\n"
                         "                TableName_Child  VARCHAR(255),\n"
                         "                KeyFieldName     VARCHAR(512)\n"
                         "            ) ENGINE=">(),
                    engine, text<" DEFAULT CHARSET=">(), format(getattr<"CHARSET">(self)), text<";\n        ">()});
    exchange<"execute">(walk.cursor(), method<"CUF_str_big5">(self, sql));
    exchange<"commit">(getattr<"CVobj_ZConn">(self));
    for (PyObject* index : {text<" ADD INDEX idx_parent (TableName_Parent)">(),
                            text<" ADD INDEX idx_child (TableName_Child)">(),
                            text<" ADD INDEX idx_key (KeyFieldName)">()})
        attempt([&] {
            exchange<"execute">(walk.cursor(), join({text<"ALTER TABLE ">(), quoted_table(conv, name), index}));
        });
    exchange<"commit">(getattr<"CVobj_ZConn">(self));
}

void empty_dictionary(PyObject* self, const Conversion& conv, Walk& walk, PyObject* name) {
    auto empty_with = [&](PyObject* statement) {
        return attempt([&] {
            exchange<"execute">(walk.cursor(), join({statement, quoted_table(conv, name)}));
            exchange<"commit">(getattr<"CVobj_ZConn">(self));
        });
    };
    if (!empty_with(text<"TRUNCATE TABLE ">())) empty_with(text<"DELETE FROM ">());
}

}  // namespace

// Creates the dictionary when missing, empties it, and walks the tree from
// the root breadth first, recording each table's columns and its children's keys.
Ref CUF_RelDict_Build(Frame f, PyObject* self, PyObject* json_table, PyObject* dict_table, PyObject* in_memory) {
    Ref name = (!truthy(dict_table) || !truthy(method<"strip">(dict_table)))
                   ? add(format(json_table), text<"_dict">())
                   : ref(dict_table);
    Ref engine = ref(truthy(in_memory) ? text<"MEMORY">() : text<"InnoDB">());
    const Conversion conv(self);
    Walk walk(f, self, conv, name);
    create_dictionary(self, conv, walk, name, engine);
    empty_dictionary(self, conv, walk, name);

    Ref visited = check(PySet_New(nullptr));
    Ref queue = new_list();
    append(queue, json_table);
    for (Py_ssize_t head = 0; head < PyList_GET_SIZE(queue.get()); ++head) {
        Ref parent = ref(PyList_GET_ITEM(queue.get(), head));
        if (check(PySet_Contains(visited, parent))) continue;
        check(PySet_Add(visited, parent));
        if (!walk.exists(parent)) continue;
        Ref children = walk.visit(parent);
        for_each(children, [&](PyObject* child) {
            if (!walk.exists(child)) return;
            walk.sample(parent, child);
            if (!check(PySet_Contains(visited, child))) append(queue, child);
        });
        walk.commit_quietly();
    }
    walk.commit_quietly();
    return none();
}

// DROP TABLE IF EXISTS the dictionary, then commit.
Ref CUF_RelDict_Remove(Frame, PyObject* self, PyObject* dict_table) {
    Ref cursor = method<"cursor">(getattr<"CVobj_ZConn">(self));
    exchange<"execute">(cursor, join({text<"DROP TABLE IF EXISTS ">(), quoted_table(Conversion(self), dict_table)}));
    exchange<"commit">(getattr<"CVobj_ZConn">(self));
    return none();
}

// The children of the parent that hold the key (None for the parent's own column).
Ref CUF_RelDict_FindTable(Frame f, PyObject* self, PyObject* json_table, PyObject* key, PyObject* dict_table) {
    Ref name = quoted_table(Conversion(self), dictionary_name(json_table, dict_table));
    Ref cursor = dict_cursor(f, self);
    const SqlPath path = SqlPath::as_written(getattr<"CVobj_ZConn">(self));
    Ref parent = literal(path, json_table, "Pms_Json_TableName"), key_name = literal(path, key, "Pms_KeyName");
    Ref sql = join({text<"\n            SELECT TableName_Child\n            FROM ">(), name,
                    text<"\n            WHERE TableName_Parent = ">(), parent,
                    text<"\n              AND KeyFieldName = ">(), key_name, text<"\n        ">()});
    exchange<"execute">(cursor, sql);
    Ref found = new_list();
    for_each(exchange<"fetchall">(cursor), [&](PyObject* row) { append(found, getitem<"TableName_Child">(row)); });
    return found;
}

// The distinct keys recorded for the parent.
Ref CUF_RelDict_FindKeys(Frame f, PyObject* self, PyObject* json_table, PyObject* dict_table) {
    Ref name = quoted_table(Conversion(self), dictionary_name(json_table, dict_table));
    Ref cursor = dict_cursor(f, self);
    const SqlPath path = SqlPath::as_written(getattr<"CVobj_ZConn">(self));
    Ref sql = join({text<"\n            SELECT DISTINCT KeyFieldName\n            FROM ">(), name,
                    text<"\n            WHERE TableName_Parent = ">(), literal(path, json_table, "Pms_Json_TableName"),
                    text<"\n        ">()});
    exchange<"execute">(cursor, sql);
    Ref found = new_list();
    for_each(exchange<"fetchall">(cursor), [&](PyObject* row) { append(found, getitem<"KeyFieldName">(row)); });
    return found;
}

}  // namespace quillast
