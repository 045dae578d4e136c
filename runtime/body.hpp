// Module bodies: the statements a module runs once, at import.
//
// A module's execution step builds its namespace with the statements of a
// Python module body: imports, class statements, decorated records and
// enumerations.  Each is done the way the interpreter does it, so the host
// sees ordinary classes, enumerations and data classes.
//
//     void body(bv::ModuleBody& m) {
//         m.import("os");                                   // import os
//         m.import_from("enum", {"IntEnum"});               // from enum import IntEnum
//         bv::ClassBuilder c(m, "CLASS_X");                 // class CLASS_X:
//         c.def<init>("__init__", {"self"});                //     def __init__(self): ...
//         m.set("CLASS_X", c.finish());
//     }
//     BV_MODULE(X, body)
#pragma once

#include "function.hpp"
#include "ops.hpp"
#include "ref.hpp"

#include <cstddef>
#include <initializer_list>
#include <new>
#include <span>
#include <vector>

namespace bv {

class ModuleBody {
public:
    explicit ModuleBody(PyObject* module);

    PyObject* globals() const { return globals_; }
    PyObject* name() const { return name_; }

    // A global of the module, or a builtin, as a module-level name lookup.
    Ref global(const char* name) const;
    void set(const char* name, PyObject* value);

    // import NAME [as AS]
    void import(const char* name, const char* as = nullptr);
    // from MODULE import NAME, ...   (level > 0: relative, as `from .MODULE`)
    void import_from(const char* module, std::initializer_list<const char*> names, int level = 0);

private:
    Ref import_module(PyObject* name, PyObject* fromlist, int level);

    PyObject* globals_;  // borrowed: the module's own dict
    Ref name_;
};

// One parameter of a method: its name, and optionally its annotation and
// default value (both borrowed for the duration of the def).
struct Param {
    Param(const char* n) : name(n) {}
    Param(const char* n, PyObject* a) : name(n), annotation(a) {}
    Param(const char* n, PyObject* a, PyObject* d) : name(n), annotation(a), default_value(d) {}
    const char* name;
    PyObject* annotation = nullptr;
    PyObject* default_value = nullptr;
};

// A docstring as written in an indented class body: each line on its own,
// indented by eight blanks, between a leading line break and eight
// trailing blanks.  No lines: no docstring.
using Doc = std::initializer_list<const char*>;

// A class statement: the metaclass is computed from the bases, its
// __prepare__ gives the namespace, and the namespace is filled in body order
// with item assignment (so an enumeration's namespace sees every member).
class ClassBuilder {
public:
    ClassBuilder(ModuleBody& module, const char* name, std::initializer_list<PyObject*> bases = {});

    // NAME = value
    void set(const char* name, PyObject* value);
    // NAME: annotation [= value]
    void annotate(const char* name, PyObject* annotation, PyObject* value = nullptr);

    // def NAME(params) -> returns: """doc"""
    // The body F takes one argument per parameter, self included: a list of
    // another length does not compile.
    template <auto F, std::size_t N>
    void def(const char* name, const Param (&params)[N], PyObject* returns = nullptr, Doc doc = {}) {
        constexpr auto count = static_cast<Py_ssize_t>(N);
        static_assert(count == arity_of<F>(), "the parameter list and the method body differ in length");
        static_assert(count <= kMaxParams, "more parameters than a method may have");
        add_method(body_of<F>(), name, params, returns, doc);
    }

    // Creates the class from the namespace.
    Ref finish();

private:
    void add_method(Body body, const char* name, std::span<const Param> params, PyObject* returns, Doc doc);
    Ref key(const char* name) const;  // the namespace key: private names mangled

    ModuleBody& module_;
    Ref name_;
    Ref bases_;
    Ref meta_;
    Ref ns_;
    Ref annotations_;
    std::vector<Ref> functions_;
};

// A field of a record: name: annotation [= default]
struct Field {
    Field(const char* n, PyObject* a) : name(n), annotation(a) {}
    Field(const char* n, PyObject* a, PyObject* d) : name(n), annotation(a), default_value(d) {}
    const char* name;
    PyObject* annotation;
    PyObject* default_value = nullptr;
};

// @dataclass
// class NAME:
//     field: annotation [= default] ...
Ref record(ModuleBody& module, const char* name, std::initializer_list<Field> fields);

// A member of an enumeration: NAME = value
struct Member {
    const char* name;
    long value;
};

// class NAME(BASE):
//     member = value ...
Ref enumeration(ModuleBody& module, const char* name, PyObject* base, std::initializer_list<Member> members);

// The docstring text of `doc`, or None.
Ref docstring(Doc doc);

// Runs `body` on the module as its execution step: 0, or -1 with the
// exception set.
int run_body(PyObject* module, void (*body)(ModuleBody&));

}  // namespace bv

// The module entry: PyInit_NAME returns a multi-phase definition whose one
// slot, the execution step, runs BODY.
#define BV_MODULE(NAME, BODY)                                                          \
    namespace {                                                                        \
    int bv_exec_##NAME(PyObject* module) { return ::bv::run_body(module, BODY); }      \
    PyModuleDef_Slot bv_slots_##NAME[] = {                                             \
        {Py_mod_exec, reinterpret_cast<void*>(bv_exec_##NAME)},                        \
        {0, nullptr},                                                                  \
    };                                                                                 \
    PyModuleDef bv_def_##NAME = {                                                      \
        PyModuleDef_HEAD_INIT, #NAME, nullptr, 0, nullptr, bv_slots_##NAME, nullptr,   \
        nullptr, nullptr,                                                              \
    };                                                                                 \
    }                                                                                  \
    PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&bv_def_##NAME); }
