// Loops over Python iterables with C++ bodies.
#pragma once

#include "ops.hpp"
#include "ref.hpp"
#include "unpack.hpp"

namespace bv {

// for item in iterable: fn(item)
template <class F>
void for_each(PyObject* iterable, F&& fn) {
    Ref it = check(PyObject_GetIter(iterable));
    while (Ref item = Ref::steal(PyIter_Next(it))) fn(item.get());
    if (PyErr_Occurred()) raise();
}

// for key, value in mapping.items(): fn(key, value)
// An exact dict is walked directly, with the checks of its items iterator:
// before each step, that its size is the one it had at the start; and, as
// each item is found, that no more items are found than it had then (its
// keys were replaced while the size stayed).
template <class F>
void for_items(PyObject* mapping, F&& fn) {
    if (PyDict_CheckExact(mapping)) {
        const Py_ssize_t size = PyDict_GET_SIZE(mapping);
        Py_ssize_t left = size, pos = 0;
        PyObject *k, *v;
        for (;;) {
            if (PyDict_GET_SIZE(mapping) != size)
                raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            if (!PyDict_Next(mapping, &pos, &k, &v)) return;
            if (left-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
            Ref key = ref(k), value = ref(v);  // fn may run Python code
            fn(key.get(), value.get());
        }
    }
    for_each(method<"items">(mapping), [&](PyObject* item) {
        auto [key, value] = unpack2(item);
        fn(key.get(), value.get());
    });
}

}  // namespace bv
