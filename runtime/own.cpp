#include "own.hpp"

#include "names.hpp"
#include "ops.hpp"

namespace bv {

namespace {

// [(weak reference to a function, role), ...] in the interpreter's own
// dictionary; nullptr when the interpreter keeps none (then nothing is taken
// for the classes' own).
PyObject* own_methods(bool create) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) return nullptr;
    PyObject* key = text<"Brevanto: the classes' own methods">();
    PyObject* methods = PyDict_GetItemWithError(state, key);
    if (!methods && PyErr_Occurred()) raise();
    if (methods || !create) return methods;
    Ref made = new_list();
    check(PyDict_SetItem(state, key, made));
    return made.get();  // the state dictionary holds it
}

PyObject* role_value(OwnMethod role) {
    switch (role) {
        case OwnMethod::carrier_write: return integer<0>();
        case OwnMethod::carrier_read: return integer<1>();
        case OwnMethod::send_converted: return integer<2>();
        case OwnMethod::send_as_is: return integer<3>();
    }
    return Py_None;
}

// The function an entry stands for, or None once it is gone.
PyObject* entry_function(PyObject* entry) { return PyWeakref_GetObject(PyTuple_GET_ITEM(entry, 0)); }

}  // namespace

void register_own_methods(PyObject* cls, OwnMethod role, std::initializer_list<const char*> names) {
    PyObject* methods = own_methods(true);
    if (!methods) return;
    for (Py_ssize_t i = PyList_GET_SIZE(methods); i-- > 0;)  // entries of collected classes go
        if (entry_function(PyList_GET_ITEM(methods, i)) == Py_None) check(PySequence_DelItem(methods, i));
    for (const char* name : names) {
        Ref function = check(PyObject_GetAttrString(cls, name));
        append(methods, tuple(check(PyWeakref_NewRef(function, nullptr)), role_value(role)));
    }
}

// By identity alone: no code of the object asked about runs.
bool is_own_method(PyObject* function, OwnMethod role) {
    PyObject* methods = own_methods(false);
    if (!methods) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods); ++i) {
        PyObject* entry = PyList_GET_ITEM(methods, i);
        PyObject* registered = entry_function(entry);
        if (registered == function && registered != Py_None) return PyTuple_GET_ITEM(entry, 1) == role_value(role);
    }
    return false;
}

}  // namespace bv
