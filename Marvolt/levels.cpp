/*
 * Builds the two- and three-level JSON hierarchies and runs CUF_HierarchyToJSON, which chooses
 * between them and the tree mode. Rows of the first query become top-level objects. Each one gets
 * an empty child list and is indexed in l1_map by its composite key. Rows of the second query join
 * the parent whose key equals their parent-field key and are indexed in l2_map. Third-query rows
 * join l2_map entries the same way. Hidden columns are removed only after all linking, and the
 * result goes through render_json.
 */
#include "marvolt.hpp"

namespace marvolt {

using namespace bv;

namespace {

// if key in objects: objects[key][name].append(obj)
void attach(PyObject* objects, PyObject* key, PyObject* name, PyObject* obj) {
    // A row whose parent key is None or matches no indexed parent is dropped without error,
    // because only truthy keys are ever stored in the maps.
    if (!check(PyDict_Contains(objects, key))) return;
    Ref children = getitem(getitem(objects, key), name);
    // Exact lists take the direct append; any other container goes through its own append method.
    if (PyList_CheckExact(children.get()))
        append(children, obj);
    else
        method<"append">(children, obj);
}

// obj.get(name, []): the array an object holds under `name`, or nullptr
Ref array_of(PyObject* obj, PyObject* name) {
    if (!PyDict_CheckExact(obj)) return method<"get">(obj, name, new_list());
    PyObject* found = PyDict_GetItemWithError(obj, name);
    // A null result means either a missing key or an error, so only an error already set raises.
    if (!found && PyErr_Occurred()) raise();
    return found ? ref(found) : new_list();
}

// for fld in fields: obj.pop(fld, None)
void hide(PyObject* obj, PyObject* fields) {
    for_each(fields, [&](PyObject* field) {
        if (!PyDict_CheckExact(obj))
            method<"pop">(obj, field, Py_None);
        else if (check(PyDict_Contains(obj, field)))
            check(PyDict_DelItem(obj, field));
    });
}

// The hidden columns leave every object of every level, after all linking.
void hide_everywhere(PyObject* result, PyObject* fields, PyObject* l2_name, PyObject* l3_name, bool three) {
    for_each(result, [&](PyObject* main_item) {
        hide(main_item, fields);
        for_each(array_of(main_item, l2_name), [&](PyObject* sub_item) { hide(sub_item, fields); });
        if (!three) return;
        for_each(array_of(main_item, l2_name), [&](PyObject* sub_item) {
            if (!l3_name)  // three levels asked of a single query: no second-level object ever gets here
                raise(PyExc_UnboundLocalError,
                      "cannot access local variable 'l3_name' where it is not associated with a value");
            for_each(array_of(sub_item, l3_name), [&](PyObject* sub3_item) { hide(sub3_item, fields); });
        });
    });
}

// names[I] if len(names) > I else fallback
template <long I>
Ref name_or(PyObject* names, PyObject* fallback) {
    // Example: with children_names ["A"], name_or<0> gives "A" and name_or<1> gives the fallback
    // "SUB_DETAILS".
    return length(names) > I ? at<I>(names) : ref(fallback);
}

}  // namespace

Ref assemble_levels(Rendering& r, PyObject* mode, PyObject* sqls, PyObject* key_fields, PyObject* parent_fields,
                    PyObject* children_names, PyObject* hide_fields) {
    const bool three = eq(mode, getattr<"cE_HIER_ThreeLevel">(r.f.global<"ENUM_HierarchyMode">()));
    Ref result = new_list();
    Ref l1_rows = r.query<0>(sqls);
    // An empty first query returns "[]" at once, and the later queries never run.
    if (!truthy(l1_rows)) return ref(text<"[]">());
    Ref l1_map = new_dict();
    Ref l2_name = name_or<0>(children_names, text<"DETAILS">());
    Ref l1_key_fields = at<0>(key_fields);
    for_each(l1_rows, [&](PyObject* row) {
        Ref clean_r1 = r.rows.clean(row);
        // Every top-level object carries the child key, even when no rows join it.
        setitem(clean_r1, l2_name, new_list());
        append(result, clean_r1);
        Ref k1 = r.rows.composite_key(clean_r1, l1_key_fields);
        // Rows whose key is None stay in the result but can take no children. With duplicate keys
        // the later row replaces the earlier one in the map, so children join only the last
        // duplicate.
        if (truthy(k1)) setitem(l1_map, k1, clean_r1);
    });

    // With one query both stay empty, and a null l3_name is the case hide_everywhere guards
    // against.
    Ref l2_map, l3_name;
    if (length(sqls) > 1) {
        Ref l2_rows = r.query<1>(sqls);
        l2_map = new_dict();
        l3_name = name_or<1>(children_names, text<"SUB_DETAILS">());
        Ref l2_parent_fields = at<1>(parent_fields);
        // Without level-two key fields every k2 is None, l2_map stays empty, and no third-level
        // row can join.
        Ref l2_key_fields = length(key_fields) > 1 ? at<1>(key_fields) : new_list();
        if (truthy(l2_rows)) for_each(l2_rows, [&](PyObject* row) {
            Ref clean_r2 = r.rows.clean(row);
            // Two-level mode gives second-level objects no child list.
            if (three) setitem(clean_r2, l3_name, new_list());
            attach(l1_map, r.rows.composite_key(clean_r2, l2_parent_fields), l2_name, clean_r2);
            Ref k2 = r.rows.composite_key(clean_r2, l2_key_fields);
            if (truthy(k2)) setitem(l2_map, k2, clean_r2);
        });
    }

    // In two-level mode a third SQL is never run.
    if (three && length(sqls) > 2) {
        Ref l3_rows = r.query<2>(sqls);
        Ref l3_parent_fields = at<2>(parent_fields);
        if (truthy(l3_rows) && truthy(l2_map)) for_each(l3_rows, [&](PyObject* row) {
            Ref clean_r3 = r.rows.clean(row);
            attach(l2_map, r.rows.composite_key(clean_r3, l3_parent_fields), l3_name, clean_r3);
        });
    }

    // Hiding comes last because composite keys may read the very columns being hidden.
    if (truthy(hide_fields)) hide_everywhere(result, hide_fields, l2_name, l3_name, three);
    return render_json(r.f, result);
}

// if self.CUobj_Conn is None: print(...); return "[]"
// if not Pmsa_SQLs: return "[]"
// self.CUobj_Conn.commit(); obj_Query = self.CUobj_Conn.cursor()
// try:
//     if PmE_Mode in [TwoLevel, ThreeLevel]: ...levels...
//     elif PmE_Mode == InfiniteTree: ...tree...
// except Exception as e: print(f"[ERROR] Composite CUF_HierarchyToJSON failed: {e}"); return "[]"
// finally: close obj_Query, ignoring any error
Ref CUF_HierarchyToJSON(Frame f, PyObject* self, PyObject* mode, PyObject* sqls, PyObject* key_fields,
                        PyObject* parent_fields, PyObject* children_names, PyObject* root_value,
                        PyObject* hide_fields) {
    if (getattr<"CUobj_Conn">(self).get() == Py_None) {
        f.print(text<"[ERROR] Database connection is None!">());
        return ref(text<"[]">());
    }
    if (!truthy(sqls)) return ref(text<"[]">());
    // This commit runs outside the try, so its failure reaches the caller directly and no cursor
    // exists yet.
    exchange<"commit">(getattr<"CUobj_Conn">(self));
    Ref cursor = method<"cursor">(getattr<"CUobj_Conn">(self));
    auto block = [&]() -> Ref {
        try {
            Rendering r{f, self, cursor, RowTools(self)};
            Ref modes = f.global<"ENUM_HierarchyMode">();
            Ref levels = check(PyList_New(0));
            append(levels, getattr<"cE_HIER_TwoLevel">(modes));
            append(levels, getattr<"cE_HIER_ThreeLevel">(modes));
            // As with Python's `in`, the test uses equality, so a plain int equal to a member also
            // matches.
            if (check(PySequence_Contains(levels, mode)))
                return assemble_levels(r, mode, sqls, key_fields, parent_fields, children_names, hide_fields);
            if (eq(mode, getattr<"cE_HIER_InfiniteTree">(f.global<"ENUM_HierarchyMode">())))
                return assemble_tree(r, sqls, key_fields, parent_fields, children_names, root_value);
            // Any other mode gives None, not "[]".
            return none();
        } catch (PyError&) {
            Handler e(PyExc_Exception);
            f.print(add(text<"[ERROR] Composite CUF_HierarchyToJSON failed: ">(), str(e.value())));
            // A failure prints the error text and returns the same "[]" an empty first query
            // gives.
            return ref(text<"[]">());
        }
    };
    // The cursor is closed whether the block returns or raises, and errors from closing are
    // discarded.
    return finally(block, [&] { close_quietly(cursor); });
}

}  // namespace marvolt
