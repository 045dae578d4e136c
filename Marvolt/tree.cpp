#include "marvolt.hpp"

#include <vector>

namespace marvolt {

using namespace bv;

namespace {

// The walk of _build_tree over the rows of the tree query.  Every call scans
// all rows, cleaning each anew, and builds a node's whole subtree before
// placing the node.  `path` holds the parent values of the calls under way,
// from the root value down: a node whose id equals one of them would lead
// back into the same rows for ever, so the walk stops there with an error.
class TreeWalk {
public:
    TreeWalk(RowTools& rows, PyObject* all_rows, PyObject* key_fields, PyObject* parent_fields, PyObject* label)
        : rows_(rows), all_rows_(all_rows), key_fields_(key_fields), parent_fields_(parent_fields), label_(label) {}

    // _build_tree(parent_tuple_or_val)
    Ref build(PyObject* parent) {
        RecursionGuard guard(" while calling a Python object");
        path_.push_back(parent);
        struct Pop {
            std::vector<PyObject*>& path;
            ~Pop() { path.pop_back(); }
        } pop{path_};

        Ref node_list = new_list();
        for_each(all_rows_, [&](PyObject* row) {
            Ref clean_row = rows_.clean(row);
            Ref curr_parent = field_value(clean_row, parent_fields_);
            if (!eq(curr_parent, parent)) return;
            Ref curr_id = field_value(clean_row, key_fields_);
            refuse_cycle(curr_id);
            Ref children = build(curr_id);
            setitem(clean_row, label_, children);
            append(node_list, clean_row);
        });
        return node_list;
    }

private:
    // _get_composite_tuple(row, fields) if len(fields) > 1 else row.get(fields[0])
    Ref field_value(PyObject* row, PyObject* fields) {
        if (length(fields) > 1) return rows_.composite_key(row, fields);
        Ref name = at<0>(fields);
        PyObject* value = PyDict_GetItemWithError(row, name);
        if (!value && PyErr_Occurred()) raise();
        return ref(value ? value : Py_None);
    }

    void refuse_cycle(PyObject* id) {
        for (PyObject* ancestor : path_) {
            if (!eq(id, ancestor)) continue;
            Ref shown = check(PyObject_Repr(id));
            PyErr_Format(PyExc_RecursionError, "cycle in the tree: id %U leads back to its own ancestors",
                         shown.get());
            raise();
        }
    }

    RowTools& rows_;
    PyObject* all_rows_;
    PyObject* key_fields_;
    PyObject* parent_fields_;
    PyObject* label_;
    std::vector<PyObject*> path_;
};

}  // namespace

Ref assemble_tree(Rendering& r, PyObject* sqls, PyObject* key_fields, PyObject* parent_fields,
                  PyObject* children_names, PyObject* root_value) {
    Ref all_rows = r.query<0>(sqls);
    if (!truthy(all_rows)) return ref(text<"[]">());
    Ref tree_label = truthy(children_names) ? at<0>(children_names) : ref(text<"DETAILS">());
    Ref tree_key_fields = at<0>(key_fields);
    Ref tree_parent_fields = at<0>(parent_fields);
    TreeWalk walk(r.rows, all_rows, tree_key_fields, tree_parent_fields, tree_label);
    Ref tree_data = walk.build(root_value);
    return render_json(r.f, tree_data);
}

}  // namespace marvolt
