// CLASS_Marvolt's method bodies and the row helpers they share; module.cpp
// puts the methods in class order.
#pragma once

#include "body.hpp"
#include "exchange.hpp"
#include "function.hpp"
#include "guard.hpp"
#include "ops.hpp"
#include "iterate.hpp"

namespace marvolt {

using bv::Frame;
using bv::Ref;
using bv::for_each;
using bv::for_items;

// encoder.cpp: MySQLJSONEncoder.default, and the one json.dumps call both
// renderings end in
Ref encoder_default(Frame, PyObject* self, PyObject* obj);
Ref render_json(Frame f, PyObject* data);

// jsontext.cpp: the text of that json.dumps call written natively, or an
// empty Ref when the host's json.dumps must write it (the call is not the
// standard library's own, unchanged, or `data` holds a value the writer
// leaves to it); RecursionError when the host's encoder would run out of
// stack on `data`.  prepare_json_text readies the writer once the encoder
// class exists.
void prepare_json_text(bv::ModuleBody& m);
Ref json_text(Frame f, PyObject* data);

// stdjson.cpp: whether everything that json.dumps call runs and reads is the
// standard library's own and unchanged, right now; remember_encoder notes the
// encoder class the module body made.
void remember_encoder(bv::ModuleBody& m);
bool standard_json_call(Frame f);

// flat.cpp
Ref init(Frame, PyObject* self);
Ref CUF_DataSetToJSON(Frame, PyObject* self, PyObject* sql);

// levels.cpp
Ref CUF_HierarchyToJSON(Frame, PyObject* self, PyObject* mode, PyObject* sqls, PyObject* key_fields,
                        PyObject* parent_fields, PyObject* children_names, PyObject* root_value,
                        PyObject* hide_fields);

// ---- rows.cpp: what the renderings do with fetched rows --------------------

// try: cursor.close()
// except: pass
// The renderings' `finally:` step, run through bv::finally.
void close_quietly(PyObject* cursor);

// cursor.execute(self.CUF_str_big5(sql)); return cursor.fetchall()
Ref run_query(PyObject* self, PyObject* cursor, PyObject* sql);

// {k: self.CUF_utf8(v) if isinstance(v, str) else v for k, v in row.items()}
Ref utf8_row(PyObject* self, PyObject* row);

// The steps of a hierarchical rendering that work on rows: clean rows and
// composite keys.
class RowTools {
public:
    explicit RowTools(PyObject* self) : self_(self), lowered_(bv::new_dict()) {}

    // _safe_utf8(val): self.CUF_utf8 for text, with two fallbacks
    Ref safe_utf8(PyObject* val);
    // {k: _safe_utf8(v) for k, v in row.items()}
    Ref clean(PyObject* row);
    // _get_composite_tuple(row, fields): the trimmed texts of the named
    // columns (names compared case-blind), or None
    Ref composite_key(PyObject* row, PyObject* fields);

private:
    // str(label).lower(), remembered for plain text labels
    Ref lower(PyObject* label);
    // lower_row_data.get(name): the value of the last column named `name`
    // case-blind, or nullptr
    Ref lookup(PyObject* row, PyObject* name);

    PyObject* self_;
    Ref lowered_;
};

// obj[I]
template <long I>
Ref at(PyObject* obj) {
    return bv::getitem(obj, bv::integer<I>());
}

// len(obj)
inline Py_ssize_t length(PyObject* obj) {
    const Py_ssize_t n = PyObject_Size(obj);
    if (n < 0) bv::raise();
    return n;
}

// One hierarchical rendering: its instance, its cursor and its row tools.
struct Rendering {
    Frame f;
    PyObject* self;
    PyObject* cursor;
    RowTools rows;

    // the rows of query I of `sqls`
    template <long I>
    Ref query(PyObject* sqls) {
        return run_query(self, cursor, at<I>(sqls));
    }
};

// levels.cpp: the two- and three-level modes
Ref assemble_levels(Rendering& r, PyObject* mode, PyObject* sqls, PyObject* key_fields, PyObject* parent_fields,
                    PyObject* children_names, PyObject* hide_fields);

// tree.cpp: the tree mode.  prepare_tree readies, at import, what the tree
// needs to tell rows it may read once.
void prepare_tree(bv::ModuleBody& m);
Ref assemble_tree(Rendering& r, PyObject* sqls, PyObject* key_fields, PyObject* parent_fields,
                  PyObject* children_names, PyObject* root_value);

}  // namespace marvolt
