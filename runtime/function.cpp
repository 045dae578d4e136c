/*
 * Implements the package's own function type: a garbage-collected object that wraps a C++ body and
 * behaves, seen from Python, like a function made by a def statement. A call enters through
 * function_vectorcall, which passes the arguments straight through when they already match the
 * parameters, and otherwise binds positionals, keywords and defaults into a fixed array of slots
 * before call_body runs the body as one recursion level. The getters and setters keep the
 * Python-visible fields in the Function record, building __code__ lazily from a compiled lambda.
 * ready_function_type must run once before new_function creates instances; the file also holds a
 * Frame's global lookup and super, a keyword call helper and a one-allocation str join.
 */
#include "function.hpp"

#include "stack.hpp"

#include <structmember.h>

#include <cstddef>

namespace bv {

// Null until ready_function_type has readied the static type; new_function allocates from it, so
// it must be set first.
PyTypeObject* FunctionType = nullptr;

namespace {

Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }

// ---- argument binding, with the interpreter's own error texts ------------

void too_many_positional(Function* f, Py_ssize_t given, Py_ssize_t defcount) {
    // With defaults the range is always plural: argcount 3 with one default and 4 given reads
    // "takes from 2 to 3 positional arguments but 4 were given".
    const Py_ssize_t n = f->argcount;
    Ref sig = defcount ? check(PyUnicode_FromFormat("from %zd to %zd", n - defcount, n))
                       : check(PyUnicode_FromFormat("%zd", n));
    const bool plural = defcount ? true : n != 1;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname, sig.get(),
                 plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
Ref name_list(PyObject* names) {
    // Each entry of `names` is replaced in place by its repr, so the caller's list is consumed.
    // Three names 'a', 'b', 'c' give a tail "'b', and 'c'", then the head ['a'] plus the tail
    // joined by ", ".
    const Py_ssize_t len = PyList_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < len; ++i) {
        Ref r = check(PyObject_Repr(PyList_GET_ITEM(names, i)));
        check(PyList_SetItem(names, i, r.release()));
    }
    // With one name the repr already stored in the list is the whole text.
    if (len == 1) return Ref::borrow(PyList_GET_ITEM(names, 0));
    Ref tail = check(PyUnicode_FromFormat(len == 2 ? "%U and %U" : "%U, and %U", PyList_GET_ITEM(names, len - 2),
                                          PyList_GET_ITEM(names, len - 1)));
    if (len == 2) return tail;
    Ref head = check(PyList_GetSlice(names, 0, len - 2));
    check(PyList_Append(head, tail));
    return check(PyUnicode_Join(text<", ">(), head));
}

// Only the slots in [from, to) that are still empty are named, in parameter order; bind calls this
// only after finding one such slot, so the list is never empty.
void missing_arguments(Function* f, PyObject* const* slots, Py_ssize_t from, Py_ssize_t to) {
    Ref names = check(PyList_New(0));
    for (Py_ssize_t i = from; i < to; ++i)
        if (!slots[i]) check(PyList_Append(names, PyTuple_GET_ITEM(f->varnames, i)));
    const Py_ssize_t count = PyList_GET_SIZE(names.get());
    Ref listed = name_list(names);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname, count,
                 count == 1 ? "" : "s", listed.get());
}

// The parameter index of keyword `key`, or -1 with an exception set.
Py_ssize_t keyword_index(Function* f, PyObject* key) {
    // Keyword names are compared only with str parameter names, so any other key is refused here
    // before a comparison could run its __eq__.
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
        return -1;
    }
    // A first pass by identity finds the usual case, where the call's keyword and the stored name
    // are the same interned str, without running a comparison.
    for (Py_ssize_t j = 0; j < f->argcount; ++j)
        if (PyTuple_GET_ITEM(f->varnames, j) == key) return j;
    // The second pass compares by value; a comparison that raises ends the lookup with its
    // exception.
    for (Py_ssize_t j = 0; j < f->argcount; ++j) {
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->varnames, j), key, Py_EQ);
        if (same < 0) return -1;
        if (same) return j;
    }
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
    return -1;
}

// Fills `slots` from the call's arguments and the defaults; false with an
// exception set when the call does not fit the parameters.
bool bind(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* defaults,
          PyObject** slots) {
    const Py_ssize_t n = f->argcount;
    // Slots receive borrowed references: the caller's arguments and, below, items of the defaults
    // tuple the caller holds for the call.
    for (Py_ssize_t i = 0; i < n; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keyword values follow the nargs positional arguments in the same args array, so keyword k is
    // args[nargs + k].
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t j = keyword_index(f, key);
        if (j < 0) return false;
        // A keyword that names a slot already filled, positionally or by an earlier keyword, is
        // refused before the slot is overwritten.
        if (slots[j]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            return false;
        }
        slots[j] = args[nargs + k];
    }
    const Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    // Keywords are bound before the positional count is checked, so an unknown or repeated keyword
    // is reported ahead of too many positionals.
    if (nargs > n) {
        too_many_positional(f, nargs, defcount);
        return false;
    }
    // Parameters from first_default on take defaults; those before it must have come from the
    // call.
    const Py_ssize_t first_default = n - defcount;
    for (Py_ssize_t i = nargs; i < first_default; ++i) {
        if (!slots[i]) {
            missing_arguments(f, slots, nargs, first_default);
            return false;
        }
    }
    // Start at whichever is later of nargs and first_default: with 4 parameters, 2 defaults and 3
    // positionals, only slot 3 is filled, from defaults[1].
    for (Py_ssize_t i = first_default < nargs ? nargs : first_default; i < n; ++i)
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(defaults, i - first_default);
    return true;
}

// Runs the body as one level of the interpreter's recursion count, as a call
// of a Python function is: methods that reach each other through overrides
// without end raise RecursionError instead of overflowing the C stack, at the
// recursion limit or where the stack runs short.  What the body's references
// held back is released once it has returned.
// Mend: each call counts one recursion level and checks the stack: recursing overrides end in RecursionError.
PyObject* call_body(Function* f, PyObject* const* args) {
    // On failure the interpreter has already set RecursionError and no level was entered, so
    // nothing needs leaving.
    if (Py_EnterRecursiveCall("")) return nullptr;
    PyObject* result = nullptr;
    // The stack check runs inside the entered level, so the leave below pairs with the enter on
    // every path.
    if (stack_exhausted())
        set_recursion_error("");
    else
        result = f->body(f, args);
    Py_LeaveRecursiveCall();
    // Runs after the level is left, whether the body returned a result or nullptr.
    release_held_back();
    return result;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* f = as_function(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // An exact positional count without keywords needs no binding: the caller's array is handed to
    // the body as is.
    if (!kwnames && nargs == f->argcount) return call_body(f, args);
    // The defaults are read now and held for the call, as Python does.
    Ref defaults = Ref::borrow(f->defaults);
    // new_function refuses argcount above kMaxParams, so the fixed array always has a slot per
    // parameter.
    PyObject* slots[kMaxParams];
    // A binding failure ends the call with nullptr and the exception set, before any recursion
    // level is entered.
    if (!bridged(false, [&] { return bind(f, args, nargs, kwnames, defaults, slots); })) return nullptr;
    return call_body(f, slots);
}

// ---- attributes ----------------------------------------------------------

// A code object that describes the parameters: a lambda of the same
// parameter names, renamed after the function.
Ref make_code(Function* f) {
    // Parameter names ('self', 'x') give the source "lambda self, x: None"; compiled in eval mode,
    // the lambda's own code object is a constant of the outer code.
    Ref names = check(PyUnicode_Join(text<", ">(), f->varnames));
    Ref source = check(PyUnicode_FromFormat("lambda %U: None", names.get()));
    PyObject* file = PyDict_GetItemWithError(f->globals, id<"__file__">());
    if (!file && PyErr_Occurred()) raise();
    // The module's file, else the function's module name; both can be
    // deleted or replaced from Python, and the compiler needs a str.
    PyObject* module = f->module && PyUnicode_Check(f->module) ? f->module : text<"<unknown>">();
    // Falls back to the module name, then to "<unknown>", whenever the found value is missing or
    // not a str.
    Ref filename = Ref::borrow(file && PyUnicode_Check(file) ? file : module);
    const char* src = PyUnicode_AsUTF8(source);
    if (!src) raise();
    Ref outer = check(Py_CompileStringObject(src, filename, Py_eval_input, nullptr, 0));
    PyObject* consts = reinterpret_cast<PyCodeObject*>(outer.get())->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* c = PyTuple_GET_ITEM(consts, i);
        if (!PyCode_Check(c)) continue;
        // Only code objects from 3.11 on have co_qualname to replace.
        if constexpr (compat::code_has_qualname)
            return method_kw<"replace">(c, {}, {kw<"co_name">(f->name), kw<"co_qualname">(f->qualname)});
        else
            return method_kw<"replace">(c, {}, {kw<"co_name">(f->name)});
    }
    // Reached only when the compiled expression holds no code constant.
    raise(PyExc_SystemError, "no code object for the function's parameters");
}

PyObject* get_code(PyObject* self, void*) {
    Function* f = as_function(self);
    if (!f->code) {
        // The code object is built once and cached; a failure leaves the cache empty, so the next
        // access tries again.
        f->code = bridged<PyObject*>(nullptr, [&] { return make_code(f).release(); });
        release_held_back();
        if (!f->code) return nullptr;
    }
    return Py_NewRef(f->code);
}

PyObject* get_or_none(PyObject* o) { return Py_NewRef(o ? o : Py_None); }

// Sets an optional slot: None clears it, `Check` admits a value.
template <int (*Check)(PyObject*)>
int set_optional(PyObject*& slot, PyObject* value, const char* message) {
    // Both None and deletion (value nullptr) clear the slot.
    if (value == Py_None) value = nullptr;
    if (value && !Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // The old value is released only after the new one is stored.
    Py_XSETREF(slot, Py_XNewRef(value));
    return 0;
}

int is_tuple(PyObject* o) { return PyTuple_Check(o); }
int is_dict(PyObject* o) { return PyDict_Check(o); }

PyObject* get_defaults(PyObject* self, void*) { return get_or_none(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_optional<is_tuple>(as_function(self)->defaults, value, "__defaults__ must be set to a tuple object");
}

PyObject* get_kwdefaults(PyObject* self, void*) { return get_or_none(as_function(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_optional<is_dict>(as_function(self)->kwdefaults, value,
                                 "__kwdefaults__ must be set to a dict object");
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    // An empty dict is created and kept on first read, so entries added to the returned dict
    // persist.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    return set_optional<is_dict>(as_function(self)->annotations, value,
                                 "__annotations__ must be set to a dict object");
}

int set_text(PyObject*& slot, PyObject* value, const char* message) {
    // Deletion arrives as nullptr and is refused, so name and qualname are never empty.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(as_function(self)->name, value, "__name__ must be set to a string object");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(as_function(self)->qualname, value, "__qualname__ must be set to a string object");
}

// A Python function's class, which its __class__ reports; type() tells the
// truth.  So isinstance(f, types.FunctionType) holds, and what inspects a
// function by its class (inspect.isfunction, dir()) finds one.  Assigning
// to it fails as it does on a Python function.
PyObject* get_class(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(&PyFunction_Type)); }
int set_class(PyObject* self, PyObject* value, void*) {
    // Assignment is delegated to object's own __class__ descriptor, so its checks and error texts
    // apply unchanged.
    PyObject* descriptor = PyDict_GetItemWithError(PyBaseObject_Type.tp_dict, id<"__class__">());
    if (!descriptor) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "object.__class__ not found");
        return -1;
    }
    return Py_TYPE(descriptor)->tp_descr_set(descriptor, self, value);
}

PyGetSetDef function_getset[] = {
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__class__", get_class, set_class, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null field as None; __doc__ and __module__ are writable, the rest read-only.
PyMemberDef function_members[] = {
    {"__closure__", T_OBJECT, offsetof(Function, closure), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__builtins__", T_OBJECT, offsetof(Function, builtins), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled by reference, like a Python function.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- the type -------------------------------------------------------------

PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on the class (no instance, or None) the function itself is returned; on an
    // instance it becomes a bound method.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->varnames);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    Py_VISIT(f->klass);
    return 0;
}

// varnames, name and qualname stay until dealloc, so repr and the binding error texts, which read
// them without a null check, still work on a cleared function.
int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->code);
    Py_CLEAR(f->klass);
    return 0;
}

void function_dealloc(PyObject* self) {
    Function* f = as_function(self);
    // Untracked first, so the collector never visits the object while its fields are being
    // released.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_TYPE(self)->tp_free(self);
}

// A static type, as the interpreter's own function type is: its __module__
// is "builtins" and its instances show no attribute of how they are laid out
// (a type made by PyType_FromSpec shows __vectorcalloffset__).
PyTypeObject function_type;

}  // namespace

void ready_function_type() {
    // Readied once; a failed PyType_Ready raises before FunctionType is set, leaving a later call
    // to try again.
    if (FunctionType) return;
    PyTypeObject& t = function_type;
    Py_SET_TYPE(&t, &PyType_Type);
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "function";
    t.tp_basicsize = sizeof(Function);
    // Py_TPFLAGS_METHOD_DESCRIPTOR lets method calls pass the instance as the first argument
    // without creating a bound method.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_IMMUTABLETYPE;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_weaklistoffset = offsetof(Function, weakrefs);
    t.tp_dictoffset = offsetof(Function, dict);
    // Calls that do not use vectorcall are routed to the same function_vectorcall through the
    // per-instance pointer.
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = function_get;
    t.tp_repr = function_repr;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_dealloc = function_dealloc;
    t.tp_free = PyObject_GC_Del;
    t.tp_getset = function_getset;
    t.tp_members = function_members;
    t.tp_methods = function_methods;
    check(PyType_Ready(&t));
    FunctionType = &t;
}

Ref new_function(Body body, Py_ssize_t argcount, PyObject* varnames, PyObject* name, PyObject* qualname,
                 PyObject* globals) {
    // The varnames tuple must have exactly one name per parameter, as bind and the error texts
    // index it by parameter.
    if (argcount > kMaxParams || PyTuple_GET_SIZE(varnames) != argcount)
        raise(PyExc_SystemError, "bad parameter list for a function");
    // The new object is not yet tracked by the collector, so its fields may be filled one by one.
    Function* f = PyObject_GC_New(Function, FunctionType);
    if (!f) raise();
    f->vectorcall = function_vectorcall;
    f->body = body;
    f->argcount = argcount;
    f->varnames = Py_NewRef(varnames);
    f->name = Py_NewRef(name);
    f->qualname = Py_NewRef(qualname);
    f->module = nullptr;
    f->doc = nullptr;
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    f->globals = Py_NewRef(globals);
    // A function made by a def statement keeps the builtins of the code that
    // ran the def (for a module body: the import system's, the builtins
    // module's own namespace), so its callers' builtins never reach it.
    f->builtins = Py_NewRef(PyEval_GetBuiltins());
    f->dict = nullptr;
    f->code = nullptr;
    f->klass = nullptr;
    f->closure = nullptr;
    f->weakrefs = nullptr;
    // From here a raise frees the object through dealloc; every field is already initialised.
    Ref fn = Ref::steal(reinterpret_cast<PyObject*>(f));
    // __module__ is the defining module's __name__, as for a def statement.
    PyObject* module = PyDict_GetItemWithError(globals, id<"__name__">());
    if (!module && PyErr_Occurred()) raise();
    // Without a __name__ in globals, __module__ stays null and reads as None.
    f->module = Py_XNewRef(module);
    // Tracked only once every field holds a valid value.
    PyObject_GC_Track(f);
    return fn;
}

Ref Frame::lookup_global(PyObject* name) const {
    // Globals first, then the builtins captured when the function was made; a lookup error raises
    // rather than falling through.
    PyObject* v = PyDict_GetItemWithError(fn->globals, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) raise();
    v = PyDict_GetItemWithError(fn->builtins, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) raise();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    raise();
}

Ref Frame::super_object(PyObject* self) const {
    if (!fn->klass) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    // The same as super(__class__, self) in a Python method; klass must have been set for the
    // method.
    return call(reinterpret_cast<PyObject*>(&PySuper_Type), fn->klass, self);
}

namespace detail {

Ref vectorcall_kw(PyObject* f, PyObject* self, std::initializer_list<PyObject*> pos, std::initializer_list<Kw> kws) {
    release_held_back();
    // self, positionals and keyword values all share one stack; self, 2 positionals and 1 keyword
    // give 4 entries, npos 3 and a one-name kwnames.
    const std::size_t total = (self ? 1 : 0) + pos.size() + kws.size();
    // Entry 0 stays free: PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use it, so arguments
    // start at stack + 1.
    PyObject* stack[1 + kMaxParams];
    if (total > static_cast<std::size_t>(kMaxParams)) raise(PyExc_SystemError, "too many call arguments");
    std::size_t i = 1;
    if (self) stack[i++] = self;
    for (PyObject* p : pos) stack[i++] = p;
    Ref names = check(PyTuple_New(static_cast<Py_ssize_t>(kws.size())));
    Py_ssize_t k = 0;
    for (const Kw& w : kws) {
        PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(w.name));
        stack[i++] = w.value;
    }
    const std::size_t npos = (self ? 1 : 0) + pos.size();
    PyObject* kwnames = kws.size() ? names.get() : nullptr;
    // With self, `f` is the method name passed to PyObject_VectorcallMethod and self is the first
    // argument; otherwise `f` is the callable itself.
    if (self)
        return check(PyObject_VectorcallMethod(f, stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    return check(PyObject_Vectorcall(f, stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace detail

Ref join(std::initializer_list<PyObject*> pieces) {
    Py_ssize_t length = 0;
    // Starting at 0x7f makes an all-ASCII join compact ASCII; "ab" and "é" give length 3 with
    // widest 0xff, a one-byte-per-character result.
    Py_UCS4 widest = 0x7f;
    for (PyObject* p : pieces) {
        if (!PyUnicode_Check(p)) raise(PyExc_TypeError, "can only join str pieces");
        length += PyUnicode_GET_LENGTH(p);
        const Py_UCS4 w = PyUnicode_MAX_CHAR_VALUE(p);
        if (w > widest) widest = w;
    }
    // One allocation of the final length and width; pieces are copied in order, and no pieces
    // gives an empty str.
    Ref out = check(PyUnicode_New(length, widest));
    Py_ssize_t at = 0;
    for (PyObject* p : pieces) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
        // Empty pieces are skipped, since only a nonzero count needs copying.
        if (n && PyUnicode_CopyCharacters(out, at, p, 0, n) < 0) raise();
        at += n;
    }
    return out;
}

}  // namespace bv
