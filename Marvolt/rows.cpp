/*
 * Row helpers shared by the renderings. They close a cursor while swallowing errors, run a query
 * with its SQL passed through self.CUF_str_big5, and convert text columns. RowTools, made once per
 * Rendering, cleans rows and builds composite keys. It keeps lowered column labels in lowered_
 * across all the rows of that rendering.
 */
#include "marvolt.hpp"

namespace marvolt {

using namespace bv;

void close_quietly(PyObject* cursor) {
    try {
        exchange<"close">(cursor);
    } catch (PyError&) {
        Handler any(nullptr);
    }
}

Ref run_query(PyObject* self, PyObject* cursor, PyObject* sql) {
    exchange<"execute">(cursor, method<"CUF_str_big5">(self, sql));
    return exchange<"fetchall">(cursor);
}

Ref utf8_row(PyObject* self, PyObject* row) {
    Ref copy = new_dict();
    for_items(row, [&](PyObject* key, PyObject* value) {
        // isinstance also accepts str subclasses, and values that are not text are kept unchanged.
        Ref converted = isinstance(value, PyUnicode_Type) ? method<"CUF_utf8">(self, value) : ref(value);
        check(PyDict_SetItem(copy, key, converted));
    });
    return copy;
}

// if not isinstance(val, str): return val
// try: return self.CUF_utf8(val)
// except:
//     try: return val.encode("utf-8", errors="ignore").decode("utf-8")
//     except: return str(val)
Ref RowTools::safe_utf8(PyObject* val) {
    if (!isinstance(val, PyUnicode_Type)) return ref(val);
    try {
        return method<"CUF_utf8">(self_, val);
    } catch (PyError&) {
        Handler any(nullptr);
        try {
            // errors="ignore" drops characters that cannot be encoded, such as lone surrogates.
            // Only if this also fails does str(val) get used.
            Ref bytes = method_kw<"encode">(val, {text<"utf-8">()}, {kw<"errors">(text<"ignore">())});
            return method<"decode">(bytes, text<"utf-8">());
        } catch (PyError&) {
            Handler again(nullptr);
            return str(val);
        }
    }
}

Ref RowTools::clean(PyObject* row) {
    Ref copy = new_dict();
    for_items(row, [&](PyObject* key, PyObject* value) { check(PyDict_SetItem(copy, key, safe_utf8(value))); });
    return copy;
}

Ref RowTools::lower(PyObject* label) {
    // Labels that are not exact str are lowered again each time and never cached.
    if (!PyUnicode_CheckExact(label)) return method<"lower">(str(label));
    // Column names repeat from row to row, so each distinct label is lowered once per rendering.
    if (PyObject* known = PyDict_GetItemWithError(lowered_, label)) return ref(known);
    if (PyErr_Occurred()) raise();
    Ref low = method<"lower">(label);
    check(PyDict_SetItem(lowered_, label, low));
    return low;
}

Ref RowTools::lookup(PyObject* row, PyObject* name) {
    Ref found;
    for_items(row, [&](PyObject* key, PyObject* value) {
        const int order = PyUnicode_Compare(lower(key), name);  // both are plain text
        // PyUnicode_Compare also returns -1 on error, so the error indicator tells the two cases
        // apart.
        if (order == -1 && PyErr_Occurred()) raise();
        // There is no break, so the last matching column wins. With columns "ID" then "id", the
        // value of "id" is used.
        if (order == 0) found = ref(value);
    });
    return found;
}

// if not fields_list: return None
// lower_row_data = {str(k).lower(): v for k, v in row_data.items()}
// vals = []
// for fld in fields_list:
//     v = lower_row_data.get(str(fld).lower())
//     if v is None: return None
//     vals.append(str(v).strip())
// return tuple(vals)
Ref RowTools::composite_key(PyObject* row, PyObject* fields) {
    if (!truthy(fields)) return none();
    Ref vals = new_list();
    Ref it = check(PyObject_GetIter(fields));
    // PyIter_Next returns null both at the end and on an error, which the check after the loop
    // separates.
    while (Ref field = Ref::steal(PyIter_Next(it))) {
        Ref value = lookup(row, method<"lower">(str(field)));
        // Example: for fields ["a","b"], the row {"A": " 7 ", "b": 3} gives ("7","3"), while {"A":
        // 1, "B": None} gives None.
        if (!value || value.get() == Py_None) return none();
        append(vals, method<"strip">(str(value)));
    }
    if (PyErr_Occurred()) raise();
    // The key is a tuple so it can serve as a dict key in l1_map and l2_map.
    return check(PyList_AsTuple(vals));
}

}  // namespace marvolt
