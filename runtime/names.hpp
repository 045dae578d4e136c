// Constants made once per process: interned identifiers and text literals.
//
//   id<"commit">()           the interned str 'commit' (attribute and global names)
//   text<"SET NAMES ">()     the str 'SET NAMES ' (UTF-8 source text)
//
// Both return borrowed references that live as long as the process.
#pragma once

#include "ref.hpp"

#include <algorithm>
#include <cstddef>

namespace bv {

// A string literal usable as a template argument.
template <std::size_t N>
struct Lit {
    char s[N];
    constexpr Lit(const char (&v)[N]) { std::copy_n(v, N, s); }
    static constexpr std::size_t size = N - 1;
};

namespace detail {
inline PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) raise();
    return o;
}
inline PyObject* utf8(const char* s, std::size_t n) {
    PyObject* o = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), nullptr);
    if (!o) raise();
    return o;
}
}  // namespace detail

template <Lit L>
PyObject* id() {
    static PyObject* const o = detail::intern(L.s);
    return o;
}

template <Lit L>
PyObject* text() {
    static PyObject* const o = detail::utf8(L.s, L.size);
    return o;
}

// The Python int `V`, made once.  64 bits on every platform (a C long has
// only 32 on some).
template <long long V>
PyObject* integer() {
    static PyObject* const o = [] {
        PyObject* r = PyLong_FromLongLong(V);
        if (!r) raise();
        return r;
    }();
    return o;
}

}  // namespace bv
