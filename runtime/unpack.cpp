#include "unpack.hpp"

namespace bv::detail {

void unpack_into(PyObject* value, Ref* out, Py_ssize_t n) {
    if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && Py_SIZE(value) == n) {
        PyObject** items = PySequence_Fast_ITEMS(value);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = ref(items[i]);
        return;
    }
    PyObject* it = PyObject_GetIter(value);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter && !PySequence_Check(value)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        }
        raise();
    }
    Ref iter = Ref::steal(it);
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(iter));
        if (out[i]) continue;
        if (PyErr_Occurred()) raise();
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
        raise();
    }
    Ref extra = Ref::steal(PyIter_Next(iter));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        raise();
    }
    if (PyErr_Occurred()) raise();
}

}  // namespace bv::detail
