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

}  // namespace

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

// The root table from the first element's keys, every element decomposed in
// turn, then all root rows inserted.
Ref CUF_json_to_mysql(Frame, PyObject* self, PyObject* table_name, PyObject* json_data) {
    Ref rows = ref(json_data);
    if (!is_list(json_data)) {
        rows = new_list();
        append(rows, json_data);
    }
    if (!truthy(rows)) return none();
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
