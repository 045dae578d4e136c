// The tree mode: the rows of one query nested by the values that name their
// parent row.
//
// _build_tree scans every row for every node and cleans each row anew on
// every scan, so its work grows with rows x nodes and a conversion's warning
// comes once per scan.  When none of that can be seen (the instance converts
// with the controller's own CUF_utf8, every text converts without a warning,
// and every parent and id value is found by a dictionary exactly where `==`
// finds it), the rows are read once instead, grouped by parent value, and the
// same walk takes a node's children from its group: the same nodes in the
// same order, the same failures at the same point.
#include "marvolt.hpp"

#include "big5.hpp"
#include "own.hpp"

#include <datetime.h>

#include <cmath>
#include <span>
#include <vector>

namespace marvolt {

using namespace bv;

namespace {

// ---- when the rows may be read once -------------------------------------

// Whether the datetime module's C interface was found at import; without it
// no row is taken for plain and the rows are always rescanned.
bool datetime_ready = false;

// Does self.CUF_utf8 find the classes' own conversion, with no attribute
// hook of the class and nothing on the instance in the way?  Runs no Python
// code.
bool converts_as_controller(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    if (!datetime_ready || t->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* found = compat::type_lookup(t, id<"CUF_utf8">());
    if (!found || !is_own_method(found, OwnMethod::carrier_read)) return false;
    try {
        Ref bound = getattr<"CUF_utf8">(self);  // the instance's own entry, or the function bound to it
        return PyMethod_Check(bound.get()) && PyMethod_GET_FUNCTION(bound.get()) == found &&
               PyMethod_GET_SELF(bound.get()) == self;
    } catch (PyError&) {
        Handler unreadable(PyExc_Exception);
        return false;
    }
}

// A value that a dictionary finds exactly where `==` finds it, running no
// Python code: None, an exact bool, int or str, a float other than NaN, or
// (at the top) a tuple of these.
bool plain_key(PyObject* v, bool top = true) {
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v)) return true;
    if (PyFloat_CheckExact(v)) return !std::isnan(PyFloat_AS_DOUBLE(v));
    if (!top || !PyTuple_CheckExact(v)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i)
        if (!plain_key(PyTuple_GET_ITEM(v, i), false)) return false;
    return true;
}

// A date-time or a time of day without a time zone.
bool no_time_zone(PyObject* v) {
    return (PyDateTime_CheckExact(v) ? PyDateTime_DATE_GET_TZINFO(v) : PyDateTime_TIME_GET_TZINFO(v)) == Py_None;
}

// A column value that cleaning passes on unchanged and whose text form runs
// no Python code: None, an exact bool, int or float, a date or a time span,
// a date-time or a time of day without a time zone.
bool plain_value(PyObject* v) {
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return true;
    if (PyDate_CheckExact(v) || PyDelta_CheckExact(v)) return true;
    return (PyDateTime_CheckExact(v) || PyTime_CheckExact(v)) && no_time_zone(v);
}

// A list or tuple of one or more exact texts.
bool plain_fields(PyObject* fields) {
    if (!PyList_CheckExact(fields) && !PyTuple_CheckExact(fields)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fields);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PySequence_Fast_GET_ITEM(fields, i))) return false;
    return n > 0;
}

// _get_composite_tuple(row, fields) if len(fields) > 1 else row.get(fields[0])
Ref field_value(RowTools& rows, PyObject* row, PyObject* fields) {
    if (length(fields) > 1) return rows.composite_key(row, fields);
    Ref name = at<0>(fields);
    PyObject* value = PyDict_GetItemWithError(row, name);
    if (!value && PyErr_Occurred()) raise();
    return ref(value ? value : Py_None);
}

// ---- the rows read once ----------------------------------------------------

// Each row cleaned, its parent and id values worked out, and the rows grouped
// by parent value.  Parent and id values are numbered, equal values (by `==`)
// alike, and the walk's path is kept as a count per number.
class TreeIndex {
public:
    // Reads the rows; false, with nothing printed and no error set, when only
    // rescanning gives the result exactly.
    bool read(Rendering& r, PyObject* all_rows, PyObject* key_fields, PyObject* parent_fields, PyObject* label,
              PyObject* root);

    Py_ssize_t root() const { return root_; }
    // the rows whose parent value has the number `key`, in query order
    std::span<const Py_ssize_t> under(Py_ssize_t key) const {
        return std::span<const Py_ssize_t>(members_).subspan(starts_[key], starts_[key + 1] - starts_[key]);
    }
    // A node of row i: the clean row itself where it is placed first, a copy
    // of it wherever else it stands (each place is an object of its own).
    Ref node(Py_ssize_t i) {
        if (!placed_[i]) {
            placed_[i] = true;
            return rows_[i];
        }
        return check(PyDict_Copy(rows_[i]));
    }
    PyObject* id(Py_ssize_t i) const { return ids_[i].get(); }
    Py_ssize_t id_key(Py_ssize_t i) const { return id_keys_[i]; }

    void enter(Py_ssize_t key) noexcept { ++on_path_[key]; }
    void leave(Py_ssize_t key) noexcept { --on_path_[key]; }
    bool on_path(Py_ssize_t key) const noexcept { return on_path_[key] > 0; }

private:
    Ref clean(PyObject* row);
    bool text_is_native();
    Py_ssize_t number(PyObject* value);
    void group();

    Ref numbers_;  // value -> its number
    std::vector<Ref> rows_, ids_;
    std::vector<Py_ssize_t> parent_keys_, id_keys_;
    std::vector<Py_ssize_t> starts_, members_;  // the rows under number k: members_[starts_[k] .. starts_[k + 1]]
    std::vector<int> on_path_;
    std::vector<bool> placed_;
    Py_ssize_t root_ = -1;
    int native_ = -1;  // whether text converts without Python code; -1 until asked
};

bool TreeIndex::read(Rendering& r, PyObject* all_rows, PyObject* key_fields, PyObject* parent_fields,
                     PyObject* label, PyObject* root) {
    if ((!PyList_CheckExact(all_rows) && !PyTuple_CheckExact(all_rows)) || !plain_fields(key_fields) ||
        !plain_fields(parent_fields) || !PyUnicode_CheckExact(label) || !plain_key(root) ||
        !converts_as_controller(r.self))
        return false;
    try {
        numbers_ = new_dict();
        root_ = number(root);
        // An allocation may let the collector run a finalizer, so nothing
        // read here is borrowed across one.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(all_rows); ++i) {
            Ref row = clean(ref(PySequence_Fast_GET_ITEM(all_rows, i)));
            if (!row) return false;
            Ref parent = field_value(r.rows, row, parent_fields);
            Ref id = field_value(r.rows, row, key_fields);
            if (!plain_key(parent) || !plain_key(id)) return false;
            parent_keys_.push_back(number(parent));
            id_keys_.push_back(number(id));
            rows_.push_back(std::move(row));
            ids_.push_back(std::move(id));
        }
    } catch (PyError&) {
        // A conversion that would have printed its warning, or any other
        // failure: the rescanning walk meets it where it comes.
        Handler failed(PyExc_Exception);
        return false;
    }
    group();
    return true;
}

// {k: _safe_utf8(v) for k, v in row.items()} for a dictionary with text
// labels whose values are texts or plain values; nullptr for any other row.
// Raises where CUF_utf8 would print its warning.
Ref TreeIndex::clean(PyObject* row) {
    if (!PyDict_CheckExact(row)) return Ref();
    const Py_ssize_t size = PyDict_GET_SIZE(row);
    Ref copy = new_dict();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(row, &pos, &k, &v)) {
        Ref label = ref(k), value = ref(v);
        if (!PyUnicode_CheckExact(label.get())) return Ref();
        if (PyUnicode_CheckExact(value.get())) {
            if (!text_is_native()) return Ref();
            check(PyDict_SetItem(copy, label, big5_text(value)));
        } else if (plain_value(value)) {
            check(PyDict_SetItem(copy, label, value));
        } else {
            return Ref();
        }
        if (PyDict_GET_SIZE(row) != size) return Ref();
    }
    return copy;
}

bool TreeIndex::text_is_native() {
    if (native_ < 0) native_ = big5_text_is_native();
    return native_ != 0;
}

Py_ssize_t TreeIndex::number(PyObject* value) {
    if (PyObject* known = PyDict_GetItemWithError(numbers_, value)) return PyLong_AsSsize_t(known);
    if (PyErr_Occurred()) raise();
    const Py_ssize_t next = PyDict_GET_SIZE(numbers_.get());
    check(PyDict_SetItem(numbers_, value, check(PyLong_FromSsize_t(next))));
    return next;
}

// The rows under each number, in query order.
void TreeIndex::group() {
    const std::size_t keys = static_cast<std::size_t>(PyDict_GET_SIZE(numbers_.get()));
    starts_.assign(keys + 1, 0);
    for (Py_ssize_t k : parent_keys_) ++starts_[k + 1];
    for (std::size_t k = 0; k < keys; ++k) starts_[k + 1] += starts_[k];
    std::vector<Py_ssize_t> fill(starts_.begin(), starts_.end() - 1);
    members_.resize(parent_keys_.size());
    for (std::size_t i = 0; i < parent_keys_.size(); ++i)
        members_[fill[parent_keys_[i]]++] = static_cast<Py_ssize_t>(i);
    on_path_.assign(keys, 0);
    placed_.assign(parent_keys_.size(), false);
}

// ---- the walk ----------------------------------------------------------------

// Thrown when the walk over read rows comes close to the recursion limit.
// There a scan's own nested calls (a conversion and its codec, a comparison
// of tuples and of their items) could fail where reading once makes none, so
// only rescanning tells what happens.
struct Rescan {};

// The calls that a scan nests inside one level of the walk fit many times.
constexpr int kSpareLevels = 16;

// A parent value as a call of the walk gets it; over read rows, with its
// number as well.
struct Key {
    Ref value;
    Py_ssize_t number = -1;
};

// The walk of _build_tree, which builds a node's whole subtree before placing
// the node.  Without an index it scans all rows on every call, cleaning each
// anew; with one it takes a call's children from the index.  Both go through
// the same frames, so the recursion guard stops both at the same depth.
class TreeWalk {
public:
    TreeWalk(RowTools& rows, PyObject* all_rows, PyObject* key_fields, PyObject* parent_fields, PyObject* label,
             TreeIndex* index)
        : rows_(rows), all_rows_(all_rows), key_fields_(key_fields), parent_fields_(parent_fields), label_(label),
          index_(index) {}

    // _build_tree(parent_tuple_or_val)
    Ref build(const Key& parent) {
        // Where the stack runs short, rescanning would stop at the same
        // level with the same error: the walk over read rows ends there.
        if (index_ && stack_exhausted()) {
            stack_short_ = true;
            raise_recursion_error(kWhere);
        }
        RecursionGuard guard(kWhere);
        if (index_ && compat::recursive_call_headroom() < kSpareLevels) throw Rescan{};
        OnPath on_path(*this, parent);
        Ref node_list = new_list();
        Children children(*this, parent);
        while (children.next()) {
            refuse_cycle(children.id);
            Ref nested = build(children.id);
            setitem(children.node, label_, nested);
            append(node_list, children.node);
        }
        return node_list;
    }

    // The walk over read rows ended as rescanning would: at a cycle, or
    // where the stack ran short.
    bool ended_as_rescanning_would() const { return found_cycle_ || stack_short_; }

private:
    // The rows that stand under one parent value, one at a time: the node
    // (a clean row of its own) and its id.
    class Children {
    public:
        Children(TreeWalk& walk, const Key& parent) : walk_(walk), parent_(parent) {
            if (walk.index_)
                group_ = walk.index_->under(parent.number);
            else
                scan_ = check(PyObject_GetIter(walk.all_rows_));
        }

        bool next() {
            if (TreeIndex* index = walk_.index_) {
                if (pos_ == group_.size()) return false;
                const Py_ssize_t i = group_[pos_++];
                node = index->node(i);
                id = Key{ref(index->id(i)), index->id_key(i)};
                return true;
            }
            while (Ref row = Ref::steal(PyIter_Next(scan_))) {
                Ref clean_row = walk_.rows_.clean(row);
                Ref curr_parent = field_value(walk_.rows_, clean_row, walk_.parent_fields_);
                if (!eq(curr_parent, parent_.value)) continue;
                id = Key{field_value(walk_.rows_, clean_row, walk_.key_fields_)};
                node = std::move(clean_row);
                return true;
            }
            if (PyErr_Occurred()) raise();
            return false;
        }

        Ref node;
        Key id;

    private:
        TreeWalk& walk_;
        const Key& parent_;
        Ref scan_;  // rescanning: the rows not yet looked at
        std::span<const Py_ssize_t> group_;  // over read rows: the parent's group, and how far
        std::size_t pos_ = 0;
    };

    // The parent values of the calls under way, from the root value down.
    class OnPath {
    public:
        OnPath(TreeWalk& walk, const Key& parent) : walk_(walk), number_(parent.number) {
            walk_.path_.push_back(parent.value.get());
            if (walk_.index_) walk_.index_->enter(number_);
        }
        ~OnPath() {
            walk_.path_.pop_back();
            if (walk_.index_) walk_.index_->leave(number_);
        }
        OnPath(const OnPath&) = delete;
        OnPath& operator=(const OnPath&) = delete;

    private:
        TreeWalk& walk_;
        Py_ssize_t number_;
    };

    // A node whose id equals a parent value on the path would lead back into
    // the same rows for ever: the walk stops there with an error.
    // Mend: a cycle in the rows ends in the failure line and "[]" instead of recursing without end.
    void refuse_cycle(const Key& id) {
        if (index_ ? index_->on_path(id.number) : on_path(id.value)) cycle(id.value);
    }

    bool on_path(PyObject* id) {
        for (PyObject* ancestor : path_)
            if (eq(id, ancestor)) return true;
        return false;
    }

    [[noreturn]] void cycle(PyObject* id) {
        found_cycle_ = true;
        Ref shown = check(PyObject_Repr(id));
        PyErr_Format(PyExc_RecursionError, "cycle in the tree: id %U leads back to its own ancestors", shown.get());
        raise();
    }

    RowTools& rows_;
    PyObject* all_rows_;
    PyObject* key_fields_;
    PyObject* parent_fields_;
    PyObject* label_;
    TreeIndex* index_;
    std::vector<PyObject*> path_;
    bool found_cycle_ = false;
    bool stack_short_ = false;
    static constexpr const char* kWhere = " while calling a Python object";
};

// _build_tree(root): over the rows read once where that cannot show, else by
// rescanning.  A cycle met over read rows is the one rescanning would meet,
// and so is the end of the stack; anything else that stops that walk (the
// recursion limit near) leaves the tree to rescanning.
Ref tree_of(Rendering& r, PyObject* all_rows, PyObject* key_fields, PyObject* parent_fields, PyObject* label,
            PyObject* root) {
    TreeIndex index;
    if (index.read(r, all_rows, key_fields, parent_fields, label, root)) {
        TreeWalk walk(r.rows, all_rows, key_fields, parent_fields, label, &index);
        try {
            return walk.build(Key{ref(root), index.root()});
        } catch (Rescan&) {
        } catch (PyError&) {
            Handler stopped(PyExc_Exception);
            if (walk.ended_as_rescanning_would()) stopped.reraise();
        }
    }
    TreeWalk walk(r.rows, all_rows, key_fields, parent_fields, label, nullptr);
    return walk.build(Key{ref(root)});
}

}  // namespace

void prepare_tree(ModuleBody&) {
    PyDateTime_IMPORT;
    datetime_ready = PyDateTimeAPI != nullptr;
    if (!datetime_ready) PyErr_Clear();  // the rows are then always rescanned
}

Ref assemble_tree(Rendering& r, PyObject* sqls, PyObject* key_fields, PyObject* parent_fields,
                  PyObject* children_names, PyObject* root_value) {
    Ref all_rows = r.query<0>(sqls);
    if (!truthy(all_rows)) return ref(text<"[]">());
    Ref tree_label = truthy(children_names) ? at<0>(children_names) : ref(text<"DETAILS">());
    Ref tree_key_fields = at<0>(key_fields);
    Ref tree_parent_fields = at<0>(parent_fields);
    Ref tree_data = tree_of(r, all_rows, tree_key_fields, tree_parent_fields, tree_label, root_value);
    return render_json(r.f, tree_data);
}

}  // namespace marvolt
