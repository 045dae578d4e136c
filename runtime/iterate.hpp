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
// An exact dict is walked directly, with the same size check as its items
// iterator; anything else through its own items().
template <class F>
void for_items(PyObject* mapping, F&& fn) {
    if (PyDict_CheckExact(mapping)) {
        const Py_ssize_t size = PyDict_GET_SIZE(mapping);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping, &pos, &k, &v)) {
            Ref key = ref(k), value = ref(v);  // fn may run Python code
            fn(key.get(), value.get());
            if (PyDict_GET_SIZE(mapping) != size)
                raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        return;
    }
    for_each(method<"items">(mapping), [&](PyObject* item) {
        auto [key, value] = unpack2(item);
        fn(key.get(), value.get());
    });
}

}  // namespace bv
