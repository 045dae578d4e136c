// The function type of the package's methods.
//
// A method written in C++ is exposed as an object that behaves like a Python
// function: it has __name__, __qualname__, __module__, __doc__, __defaults__,
// __kwdefaults__, __annotations__, __globals__, __builtins__, __closure__,
// __dict__ and a __code__ that describes its parameters (so inspect.signature
// and help() work), its __class__ is the interpreter's function type, binds to
// instances through __get__, binds positional and keyword arguments against
// its parameter list with defaults read at call time, and raises Python's own
// TypeError texts for wrong calls.
//
// A body is a plain C++ function taking a Frame and one PyObject* (borrowed)
// per parameter, and returning a new reference:
//
//     Ref CUF_DB_GetConnection(Frame f, PyObject* self);
//
// Errors are reported by throwing PyError with the Python exception set.
#pragma once

#include "names.hpp"
#include "ops.hpp"
#include "ref.hpp"

#include <cstddef>
#include <utility>

namespace bv {

struct Function;

// What a running body knows of its function: the module namespace it was
// defined in and the builtins it was defined with, for global lookups and
// print.
struct Frame {
    Function* fn;

    PyObject* globals() const;

    // A module global (then a builtin), looked up now, as LOAD_GLOBAL does:
    // the builtins are the function's own, never those of its caller.
    template <Lit Name>
    Ref global() const {
        return lookup_global(id<Name>());
    }
    Ref lookup_global(PyObject* name) const;

    // super().name: the attribute `Name` of the defining class's parent,
    // bound to `self`.
    template <Lit Name>
    Ref super(PyObject* self) const {
        return getattr<Name>(super_object(self));
    }
    Ref super_object(PyObject* self) const;

    // print(a, b, ...) through the print this module sees.
    template <class... A>
    void print(const A&... a) const {
        call(global<"print">(), a...);
    }
};

using Body = PyObject* (*)(Function*, PyObject* const*);

// The most parameters a method may have, self included.
inline constexpr Py_ssize_t kMaxParams = 16;

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    Py_ssize_t argcount;   // parameters, self included
    PyObject* varnames;    // tuple of interned parameter names
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;    // tuple or NULL
    PyObject* kwdefaults;  // dict or NULL
    PyObject* annotations; // dict or NULL
    PyObject* globals;
    PyObject* builtins;    // the builtins namespace it was defined with
    PyObject* dict;
    PyObject* code;        // made on first use
    PyObject* klass;       // the class whose body defined it (what super() needs)
    PyObject* closure;     // always NULL: a method has no free variables
    PyObject* weakrefs;
};

extern PyTypeObject* FunctionType;

// Readies the type; called by every module's execution step.
void ready_function_type();

inline PyObject* Frame::globals() const { return fn->globals; }

namespace detail {

template <class>
struct BodyTraits;
template <class... A>
struct BodyTraits<Ref (*)(Frame, A...)> {
    static constexpr std::size_t arity = sizeof...(A);
};

template <auto F, std::size_t... I>
Ref invoke(Function* fn, PyObject* const* args, std::index_sequence<I...>) {
    return F(Frame{fn}, args[I]...);
}

// The boundary between C++ and the interpreter.
template <auto F>
PyObject* boundary(Function* fn, PyObject* const* args) {
    return bridged<PyObject*>(nullptr, [&] {
        return invoke<F>(fn, args, std::make_index_sequence<BodyTraits<decltype(F)>::arity>{}).release();
    });
}

}  // namespace detail

// The parameter count of a body, self included.
template <auto F>
constexpr Py_ssize_t arity_of() {
    return static_cast<Py_ssize_t>(detail::BodyTraits<decltype(F)>::arity);
}

template <auto F>
constexpr Body body_of() {
    return &detail::boundary<F>;
}

// A new function object. `varnames` is a tuple of `argcount` names.
Ref new_function(Body body, Py_ssize_t argcount, PyObject* varnames, PyObject* name, PyObject* qualname,
                 PyObject* globals);

}  // namespace bv
