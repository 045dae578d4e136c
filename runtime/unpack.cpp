/*
 * Splits a value into a pair of Refs the way `a, b = value` does: an exact two-item tuple is read
 * directly, and anything else is iterated for two items and then probed for a third.
 */
#include "unpack.hpp"

namespace bv {

std::pair<Ref, Ref> unpack2(PyObject* value) {
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2)
        return {ref(PyTuple_GET_ITEM(value, 0)), ref(PyTuple_GET_ITEM(value, 1))};
    PyObject* it = PyObject_GetIter(value);
    if (!it) {
        // Only objects with neither tp_iter nor the sequence protocol get Python's own text; a
        // TypeError raised inside a real __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter && !PySequence_Check(value)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        }
        raise();
    }
    Ref iter = Ref::steal(it);
    Ref items[2];
    for (int got = 0; got < 2; ++got) {
        items[got] = Ref::steal(PyIter_Next(iter));
        if (!items[got]) {
            if (PyErr_Occurred()) raise();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
            raise();
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iter));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) raise();
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace bv
