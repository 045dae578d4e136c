#include "quillast.hpp"

#include <algorithm>
#include <vector>

namespace quillast {

using namespace bv;

namespace {

// The containers being decomposed on this thread, outermost first.  A value
// met again inside itself is a cycle, which would otherwise recurse without end.
thread_local std::vector<PyObject*> decomposing;

// Mend: data that contains itself raises ValueError instead of recursing without end.
class Decomposing {
public:
    explicit Decomposing(PyObject* container) {
        if (std::find(decomposing.begin(), decomposing.end(), container) != decomposing.end())
            raise(PyExc_ValueError, "Circular reference detected: the JSON data contains itself");
        decomposing.push_back(container);
    }
    ~Decomposing() { decomposing.pop_back(); }
    Decomposing(const Decomposing&) = delete;
    Decomposing& operator=(const Decomposing&) = delete;
};

// {k: self.process_value(table, k, v) for k, v in item.items()}
Ref processed_row(PyObject* self, PyObject* table, PyObject* item) {
    Ref row = new_dict();
    for_items(item, [&](PyObject* k, PyObject* v) { setitem(row, k, method<"process_value">(self, table, k, v)); });
    return row;
}

// The sample row of a list's table: for each key, in the order the rows
// first show it, the first value other than None that a row holds under it
// (None when there is none).
Ref sample_of(PyObject* rows) {
    Ref sample = new_dict();
    Ref sampled = check(PySet_New(nullptr));  // keys that have their value
    for_each(rows, [&](PyObject* row) {
        for_items(row, [&](PyObject* k, PyObject* v) {
            if (check(PySet_Contains(sampled, k))) return;
            if (v != Py_None) {
                setitem(sample, k, v);
                check(PySet_Add(sampled, k));
            } else if (!check(PyDict_Contains(sample, k))) {
                setitem(sample, k, Py_None);
            }
        });
    });
    return sample;
}

Ref marker(PyObject* table) { return add(text<"@">(), format(table)); }

// ---- the tables an import makes ----------------------------------------------
//
// A failed import drops the tables it made, which no marker would reach: their
// parents' rows were never inserted.  create_table reports each table its
// CREATE TABLE IF NOT EXISTS made, as the server tells: a table that existed
// already comes with the note "already exists", a new one with no warning.
// A table that existed before the import is never reported, so never dropped;
// nor is one that a replaced create_table makes without the class's own, nor
// one that another import, called from an override, made and kept.

// A table made by the import: the connection it was made on, and its name as
// the CREATE gave it.
struct Made {
    Ref conn;
    Ref table;
};

class Import {
public:
    explicit Import(PyObject* owner);
    ~Import();
    Import(const Import&) = delete;
    Import& operator=(const Import&) = delete;

    // note_created(), for the import of `owner` under way on this thread.
    static void note(PyObject* owner, PyObject* conn, PyObject* cursor, PyObject* table);

    // The import failed: drops its tables, the newest first.  A failure here
    // ends the clean-up and is dropped, so the import's own error goes on.
    void undo(Frame f);

private:
    PyObject* owner_;
    std::vector<Made> made_;
};

// The imports under way on this thread, the innermost last.
thread_local std::vector<Import*> imports;

Import::Import(PyObject* owner) : owner_(owner) { imports.push_back(this); }

Import::~Import() { imports.pop_back(); }

// Whether the server reported no warning for the statement `cursor` ran last.
// A count that cannot be read counts as a warning.
bool ran_clean(PyObject* cursor) {
    try {
        Ref count = getattr<"warning_count">(getattr<"_result">(cursor));
        int overflow = 0;
        return PyLong_Check(count.get()) && PyLong_AsLongAndOverflow(count, &overflow) == 0 && !overflow;
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        return false;
    }
}

void Import::note(PyObject* owner, PyObject* conn, PyObject* cursor, PyObject* table) {
    if (imports.empty() || imports.back()->owner_ != owner) return;  // first: outside an import, nothing is read
    if (ran_clean(cursor)) imports.back()->made_.push_back({ref(conn), ref(table)});
}

// Whether the tables made on `conn` can be dropped: its session reports notes
// (sql_notes), so a CREATE without a warning did make its table.  The rows the
// failed import left uncommitted are rolled back first; the DROP would commit
// them, with markers of tables that are then gone.
bool ready_to_drop(Frame f, PyObject* conn) {
    Ref cursor = dict_cursor_on(f, conn);
    exchange<"execute">(cursor, text<"SELECT @@session.sql_notes AS notes">());
    if (!eq(getitem<"notes">(exchange<"fetchone">(cursor)), integer<1>())) return false;
    exchange<"rollback">(conn);
    return true;
}

// Mend: a failed import drops the tables it made (never one that existed before), then its error goes on unchanged.
void Import::undo(Frame f) {
    std::vector<std::pair<Ref, bool>> ready;  // each connection, and whether its tables go
    auto ready_on = [&](PyObject* conn) {
        for (auto& [known, ok] : ready)
            if (known.get() == conn) return ok;
        ready.emplace_back(ref(conn), ready_to_drop(f, conn));
        return ready.back().second;
    };
    try {
        for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
            if (!ready_on(made->conn)) continue;
            Ref cursor = method<"cursor">(made->conn);
            exchange<"execute">(cursor, join({text<"DROP TABLE IF EXISTS ">(), made->table}));
        }
    } catch (PyError&) {
        Handler e(nullptr);  // the clean-up ends here; the import's own error goes on
    }
}

}  // namespace

void note_created(PyObject* self, PyObject* conn, PyObject* cursor, PyObject* table) {
    Import::note(self, conn, cursor, table);
}

// A scalar stays as it is; a dictionary or list becomes a child table, made
// and filled after every table below it, and the value becomes its marker.
Ref process_value(Frame, PyObject* self, PyObject* parent_table, PyObject*, PyObject* value) {
    const bool list = is_list(value);
    if (!list && !is_dict(value)) return ref(value);
    Decomposing on_path(value);
    Ref child_table = method<"gen_table_name">(self, parent_table);
    if (!list) {
        Ref row = processed_row(self, child_table, value);
        method<"create_table">(self, child_table, row);
        Ref rows = new_list();
        append(rows, row);
        method<"insert_rows">(self, child_table, rows);
        return marker(child_table);
    }
    if (!truthy(value)) {
        Ref sample = new_dict();
        setitem(sample, text<"value">(), Py_None);
        method<"create_table">(self, child_table, sample);
        return marker(child_table);
    }
    // dictionaries become rows; any other item is a row {"value": item}
    Ref rows = new_list();
    for_each(value, [&](PyObject* item) {
        if (is_dict(item)) {
            append(rows, processed_row(self, child_table, item));
            return;
        }
        Ref row = new_dict();
        setitem(row, text<"value">(), item);
        append(rows, row);
    });
    method<"create_table">(self, child_table, sample_of(rows));
    method<"insert_rows">(self, child_table, rows);
    return marker(child_table);
}

namespace {

// The root table from the first element's keys, every element decomposed in
// turn, then all root rows inserted.
void store(PyObject* self, PyObject* table_name, PyObject* json_data) {
    Ref rows = ref(json_data);
    if (!is_list(json_data)) {
        rows = new_list();
        append(rows, json_data);
    }
    if (!truthy(rows)) return;
    // {k: "VARCHAR(255)" if isinstance(v, (list, dict)) else v for k, v in rows[0].items()}
    Ref sample = new_dict();
    for_items(getitem(rows, integer<0>()), [&](PyObject* k, PyObject* v) {
        setitem(sample, k, is_list(v) || is_dict(v) ? text<"VARCHAR(255)">() : v);
    });
    method<"create_table">(self, table_name, sample);
    Ref final_rows = new_list();
    for_each(rows, [&](PyObject* item) {
        Decomposing on_path(item);
        append(final_rows, processed_row(self, table_name, item));
    });
    method<"insert_rows">(self, table_name, final_rows);
}

}  // namespace

// The document stored under the root table; when that fails, the tables made
// on the way are dropped and the error goes on.
Ref CUF_json_to_mysql(Frame f, PyObject* self, PyObject* table_name, PyObject* json_data) {
    Import import(self);
    try {
        store(self, table_name, json_data);
    } catch (PyError&) {
        Handler failed(nullptr);
        import.undo(f);
        failed.reraise();
    }
    return none();
}

// Checks the name and the text, repairs the text's encoding, parses it and
// stores the result under the name as given.
Ref CUF_jsonContent_to_mysql(Frame f, PyObject* self, PyObject* table_name, PyObject* content) {
    if (!is_str(table_name) || !truthy(method<"strip">(table_name)))
        raise(PyExc_ValueError, "Pms_TableName 必須為非空字串");
    if (!is_str(content)) raise(PyExc_ValueError, "Pms_Json_Content 必須為 JSON 字串");
    Ref repaired = method<"CUF_try_fix_encoding">(self, content);
    Ref parsed;
    try {
        check_json_loads_depth(repaired);
        parsed = method<"loads">(f.global<"json">(), repaired);
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        Ref message = add(text<"JSON 解析失敗: ">(), str(e.value()));
        PyErr_SetObject(PyExc_ValueError, message);
        raise();
    }
    return method<"CUF_json_to_mysql">(self, table_name, parsed);
}

}  // namespace quillast
