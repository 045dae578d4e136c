// The Python operations that method bodies are written in: calls, attribute
// and item access, text and comparison.  Each is the C-API call that the
// interpreter itself makes for the same Python expression, so results and
// error texts are the interpreter's own.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#include <initializer_list>
#include <utility>

namespace bv {

// ---- calls -------------------------------------------------------------
//
// A call runs Python code, so what destructors held back (ref.hpp) is
// released first: the finalizers run there, as the interpreter runs a
// dropped local's when the statement that dropped it ends, and the pile
// stays small in a loop that calls Python on every round.

// f(a, b, ...)
template <class... A>
Ref call(PyObject* f, const A&... a) {
    release_held_back();
    PyObject* args[] = {nullptr, static_cast<PyObject*>(a)...};
    return check(PyObject_Vectorcall(f, args + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A keyword argument of call_kw / method_kw: kw<"name">(value).
struct Kw {
    PyObject* name;
    PyObject* value;
};
template <Lit L>
Kw kw(PyObject* value) {
    return Kw{id<L>(), value};
}

namespace detail {
Ref vectorcall_kw(PyObject* f, PyObject* self, std::initializer_list<PyObject*> pos,
                  std::initializer_list<Kw> kws);
}

// f(a, b, name=value, ...)
inline Ref call_kw(PyObject* f, std::initializer_list<PyObject*> pos, std::initializer_list<Kw> kws) {
    return detail::vectorcall_kw(f, nullptr, pos, kws);
}

// obj.name(a, b, ...): the attribute is looked up on the object at each
// call, so an override in a subclass or on the instance wins.
template <Lit Name, class... A>
Ref method(PyObject* obj, const A&... a) {
    release_held_back();
    PyObject* args[] = {nullptr, obj, static_cast<PyObject*>(a)...};
    return check(PyObject_VectorcallMethod(id<Name>(), args + 1,
                                           (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(a, b, key=value, ...)
template <Lit Name>
Ref method_kw(PyObject* obj, std::initializer_list<PyObject*> pos, std::initializer_list<Kw> kws) {
    return detail::vectorcall_kw(id<Name>(), obj, pos, kws);
}

// ---- attributes and items ---------------------------------------------

template <Lit Name>
Ref getattr(PyObject* obj) {
    return check(PyObject_GetAttr(obj, id<Name>()));
}

template <Lit Name>
void setattr(PyObject* obj, PyObject* value) {
    check(PyObject_SetAttr(obj, id<Name>(), value));
}

inline Ref getitem(PyObject* obj, PyObject* key) { return check(PyObject_GetItem(obj, key)); }

template <Lit Key>
Ref getitem(PyObject* obj) {
    return getitem(obj, text<Key>());
}

inline void setitem(PyObject* obj, PyObject* key, PyObject* value) { check(PyObject_SetItem(obj, key, value)); }

// ---- text ---------------------------------------------------------------

// str(o)
inline Ref str(PyObject* o) { return check(PyObject_Str(o)); }

// f"{o}": the text that formatting with an empty format specification gives.
inline Ref format(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return Ref::borrow(o);
    return check(PyObject_Format(o, nullptr));
}

// a + b, with the interpreter's own TypeError for a non-text operand.
inline Ref add(PyObject* a, PyObject* b) { return check(PyNumber_Add(a, b)); }

// "".join of already-formatted pieces; every piece must be a str.
Ref join(std::initializer_list<PyObject*> pieces);

// ---- numbers and comparison --------------------------------------------

inline Ref to_int(PyObject* o) { return check(PyNumber_Long(o)); }

// len(o), as a Python int
inline Ref len(PyObject* o) {
    const Py_ssize_t n = PyObject_Size(o);
    if (n < 0) raise();
    return check(PyLong_FromSsize_t(n));
}

inline bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }

// isinstance(o, type) for a builtin type: true also for an object whose
// __class__ claims the type (a proxy, a mock made with spec=str).
inline bool isinstance(PyObject* o, PyTypeObject& type) {
    if (PyObject_TypeCheck(o, &type)) return true;
    // these report their real class: nothing more to ask
    if (o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o)) return false;
    return check(PyObject_IsInstance(o, reinterpret_cast<PyObject*>(&type))) != 0;
}

// a == b and friends, through the operands' own comparison methods (so
// `x == None` may differ from `x is None`, as in Python).  Where the
// interpreter's answer cannot depend on any Python code it is computed here.
namespace detail {

// `o == None` is `o is None` for these: their comparison with None never
// runs Python code.
inline bool plain_equality_with_none(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    return t->tp_richcompare == PyBaseObject_Type.tp_richcompare || t == &PyLong_Type || t == &PyUnicode_Type ||
           t == &PyFloat_Type || t == &PyBool_Type || t == &PyTuple_Type || t == &PyList_Type || t == &PyDict_Type;
}

// Both exact ints that fit 64 bits.
inline bool small_ints(PyObject* a, PyObject* b, long long& x, long long& y) {
    if (!PyLong_CheckExact(a) || !PyLong_CheckExact(b)) return false;
    int overflow_a = 0, overflow_b = 0;
    x = PyLong_AsLongLongAndOverflow(a, &overflow_a);
    y = PyLong_AsLongLongAndOverflow(b, &overflow_b);
    return !overflow_a && !overflow_b;
}

inline bool rich(PyObject* a, PyObject* b, int op) { return truthy(check(PyObject_RichCompare(a, b, op))); }

}  // namespace detail

inline bool eq(PyObject* a, PyObject* b) {
    if (b == Py_None && detail::plain_equality_with_none(a)) return a == Py_None;
    // Two exact texts compare by their characters: no __eq__ of theirs can run.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return a == b || PyUnicode_Compare(a, b) == 0;
    return detail::rich(a, b, Py_EQ);
}
inline bool ne(PyObject* a, PyObject* b) {
    if (b == Py_None && detail::plain_equality_with_none(a)) return a != Py_None;
    return detail::rich(a, b, Py_NE);
}
inline bool lt(PyObject* a, PyObject* b) {
    long long x, y;
    if (detail::small_ints(a, b, x, y)) return x < y;
    return detail::rich(a, b, Py_LT);
}
inline bool gt(PyObject* a, PyObject* b) {
    long long x, y;
    if (detail::small_ints(a, b, x, y)) return x > y;
    return detail::rich(a, b, Py_GT);
}

// ---- containers -----------------------------------------------------------

template <class... A>
Ref tuple(const A&... a) {
    PyObject* t = PyTuple_Pack(sizeof...(A), static_cast<PyObject*>(a)...);
    return check(t);
}

inline Ref new_list() { return check(PyList_New(0)); }
inline void append(PyObject* list, PyObject* item) { check(PyList_Append(list, item)); }
inline Ref new_dict() { return check(PyDict_New()); }

}  // namespace bv
