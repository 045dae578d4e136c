/*
 * Carries out a Python module's body from C++. ModuleBody works on the module's globals dict for
 * name lookup, binding and import statements. ClassBuilder follows a class statement: it picks the
 * metaclass, prepares the namespace, fills it with mangled names, annotations and functions, then
 * calls the metaclass and points each built function's klass at the new class. record and
 * enumeration build dataclass and integer-member classes on top of it. run_body readies the
 * function type, then runs the body.
 */
#include "body.hpp"

#include <cstring>
#include <string>

namespace bv {

namespace {

Ref from_utf8(const char* s) { return check(PyUnicode_FromString(s)); }

Ref interned(const char* s) { return check(PyUnicode_InternFromString(s)); }

// The most derived metaclass of `bases`, as a class statement without an
// explicit metaclass computes it.
Ref metaclass_of(PyObject* bases) {
    // Starts from type. A base whose metaclass is a supertype of the winner changes nothing and a
    // subtype replaces it, so bases with metaclasses M and type give M.
    PyTypeObject* winner = &PyType_Type;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        // Two metaclasses where neither derives from the other cannot be reconciled.
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// `from M import NAME`: the attribute, or the submodule of that name.
Ref import_one(PyObject* module, PyObject* name) {
    // Tries the attribute first. Only an AttributeError falls through to sys.modules under
    // "pkg.name", for example module a and name "b" give "a.b"; any other error propagates.
    PyObject* value = PyObject_GetAttr(module, name);
    if (value) return Ref::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    Ref pkgname = Ref::steal(PyObject_GetAttr(module, id<"__name__">()));
    if (!pkgname) PyErr_Clear();
    if (pkgname && PyUnicode_Check(pkgname)) {
        Ref full = check(PyUnicode_FromFormat("%U.%U", pkgname.get(), name));
        PyObject* sub = PyImport_GetModule(full);
        if (sub) return Ref::steal(sub);
        if (PyErr_Occurred()) raise();
    }
    // Builds the same ImportError text the interpreter gives, naming the file when the module has
    // one.
    Ref path = Ref::steal(PyModule_Check(module) ? PyModule_GetFilenameObject(module) : nullptr);
    if (!path) PyErr_Clear();
    Ref shown = pkgname ? pkgname : from_utf8("<unknown module name>");
    Ref message = path ? check(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, shown.get(),
                                                    path.get()))
                       : check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                                    shown.get()));
    PyErr_SetImportError(message, pkgname ? pkgname.get() : nullptr, path ? path.get() : nullptr);
    raise();
}

}  // namespace

// ---- module body ------------------------------------------------------------

ModuleBody::ModuleBody(PyObject* module) {
    // The dict is borrowed, so the module must outlive this body.
    globals_ = PyModule_GetDict(module);
    if (!globals_) raise();
    name_ = check(PyObject_GetAttr(module, id<"__name__">()));
}

// Looks in globals and then in the builtins; a name in neither raises NameError, as a global name
// lookup does.
Ref ModuleBody::global(const char* name) const {
    Ref key = interned(name);
    PyObject* v = PyDict_GetItemWithError(globals_, key);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) raise();
    v = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) raise();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    raise();
}

void ModuleBody::set(const char* name, PyObject* value) { check(PyDict_SetItem(globals_, interned(name), value)); }

Ref ModuleBody::import_module(PyObject* name, PyObject* fromlist, int level) {
    // __import__ is found through global(), so a module-level __import__ takes the place of the
    // builtin one; passing globals_ lets relative levels resolve against this module's package.
    Ref importer = global("__import__");
    Ref lvl = check(PyLong_FromLong(level));
    return call(importer, name, globals_, Py_None, fromlist, lvl);
}

void ModuleBody::import(const char* name, const char* as) {
    Ref full = interned(name);
    Ref top = import_module(full, Py_None, 0);
    // Without "as", "a.b.c" binds only "a", to the top-level package that __import__ returned.
    if (!as) {
        // `import a.b` binds `a`
        std::string first(name, std::strcspn(name, "."));
        set(first.c_str(), top);
        return;
    }
    // `import a.b as c` binds the module a.b itself
    Ref mod = top;
    // With "as", each dotted part is taken from the module before it: for "a.b.c", import_one(a,
    // "b") and then import_one(a.b, "c").
    for (const char* dot = std::strchr(name, '.'); dot; dot = std::strchr(dot + 1, '.')) {
        std::string part(dot + 1, std::strcspn(dot + 1, "."));
        mod = import_one(mod, interned(part.c_str()));
    }
    set(as, mod);
}

void ModuleBody::import_from(const char* module, std::initializer_list<const char*> names, int level) {
    Ref fromlist = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference that release() hands out.
    for (const char* n : names) PyTuple_SET_ITEM(fromlist.get(), i++, interned(n).release());
    Ref mod = import_module(interned(module), fromlist, level);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(fromlist.get()); ++k) {
        PyObject* n = PyTuple_GET_ITEM(fromlist.get(), k);
        // Each name is bound under itself, falling back to the submodule when the module lacks the
        // attribute.
        check(PyDict_SetItem(globals_, n, import_one(mod, n)));
    }
}

// ---- class statements -------------------------------------------------------

ClassBuilder::ClassBuilder(ModuleBody& module, const char* name, std::initializer_list<PyObject*> bases)
    : module_(module), name_(interned(name)) {
    bases_ = check(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    Py_ssize_t i = 0;
    for (PyObject* b : bases) PyTuple_SET_ITEM(bases_.get(), i++, Py_NewRef(b));
    meta_ = metaclass_of(bases_);
    // A metaclass without __prepare__ gets a plain dict; any other lookup error propagates.
    Ref prep = Ref::steal(PyObject_GetAttr(meta_, id<"__prepare__">()));
    if (!prep) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
        PyErr_Clear();
    }
    ns_ = prep ? call(prep, name_, bases_) : new_dict();
    // __module__ and __qualname__ go in before any member, as a class statement puts them.
    setitem(ns_, id<"__module__">(), module_.name());
    setitem(ns_, id<"__qualname__">(), name_);
}

Ref ClassBuilder::key(const char* name) const {
    const std::size_t len = std::strlen(name);
    // Names starting with two underscores and not ending with two are private: "__x" in class
    // "_Foo" becomes "_Foo__x", while "__init__" and "__" stay as they are.
    const bool is_private = len > 2 && name[0] == '_' && name[1] == '_' && !(name[len - 1] == '_' && name[len - 2] == '_');
    if (!is_private) return interned(name);
    // _ClassName__name, the class name stripped of its leading underscores
    const char* cls = PyUnicode_AsUTF8(name_);
    if (!cls) raise();
    while (*cls == '_') ++cls;
    // A class name made only of underscores leaves the name unmangled.
    if (!*cls) return interned(name);
    std::string mangled = "_";
    mangled.append(cls).append(name);
    return interned(mangled.c_str());
}

void ClassBuilder::set(const char* name, PyObject* value) { setitem(ns_, key(name), value); }

void ClassBuilder::annotate(const char* name, PyObject* annotation, PyObject* value) {
    // __annotations__ is created on the first annotated field only.
    if (!annotations_) {
        annotations_ = new_dict();
        setitem(ns_, id<"__annotations__">(), annotations_);
    }
    // A null value records the annotation alone, as "x: int" with no value does.
    if (value) set(name, value);
    setitem(annotations_, key(name), annotation);
}

void ClassBuilder::add_method(Body body, const char* name, std::span<const Param> params, PyObject* returns,
                              Doc doc) {
    const auto arity = static_cast<Py_ssize_t>(params.size());
    Ref varnames = check(PyTuple_New(arity));
    Ref annotations = new_dict();
    std::vector<PyObject*> defaults;
    Py_ssize_t i = 0;
    for (const Param& p : params) {
        Ref pname = interned(p.name);
        PyTuple_SET_ITEM(varnames.get(), i++, Py_NewRef(pname.get()));
        if (p.annotation) setitem(annotations, pname, p.annotation);
        // Defaults are gathered in parameter order.
        if (p.default_value) defaults.push_back(p.default_value);
    }
    if (returns) setitem(annotations, id<"return">(), returns);

    Ref fname = interned(name);
    Ref qualname = check(PyUnicode_FromFormat("%U.%U", name_.get(), fname.get()));
    Ref fn = new_function(body, arity, varnames, fname, qualname, module_.globals());
    Function* f = reinterpret_cast<Function*>(fn.get());
    if (!defaults.empty()) {
        Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(defaults.size())));
        for (std::size_t k = 0; k < defaults.size(); ++k)
            PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(k), Py_NewRef(defaults[k]));
        f->defaults = t.release();
    }
    f->annotations = annotations.release();
    f->doc = docstring(doc).release();
    set(name, fn);
    // Kept so that finish() can set each function's klass once the class exists.
    functions_.push_back(fn);
}

Ref ClassBuilder::finish() {
    Ref cls = call(meta_, name_, bases_, ns_);
    for (Ref& fn : functions_) {
        Function* f = reinterpret_cast<Function*>(fn.get());
        // Py_XSETREF drops any klass the function held before.
        Py_XSETREF(f->klass, Py_NewRef(cls.get()));
    }
    return cls;
}

// ---- records and enumerations -------------------------------------------

Ref record(ModuleBody& module, const char* name, std::initializer_list<Field> fields) {
    // "dataclass" is looked up in the module's globals and the builtins, so the module must have
    // bound it first.
    Ref decorator = module.global("dataclass");
    ClassBuilder c(module, name);
    for (const Field& f : fields) c.annotate(f.name, f.annotation, f.default_value);
    return call(decorator, c.finish());
}

Ref enumeration(ModuleBody& module, const char* name, PyObject* base, std::initializer_list<Member> members) {
    ClassBuilder c(module, name, {base});
    // Each member becomes an int attribute of a class built on `base`.
    for (const Member& m : members) c.set(m.name, check(PyLong_FromLong(m.value)));
    return c.finish();
}

Ref docstring(Doc doc) {
    // An empty doc gives None. Each line is indented eight spaces between a leading newline and a
    // trailing indent, so {"a"} gives "\n        a\n        ".
    if (doc.size() == 0) return none();
    std::string s = "\n";
    for (const char* line : doc) {
        s += "        ";
        s += line;
        s += "\n";
    }
    s += "        ";
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

int run_body(PyObject* module, void (*body)(ModuleBody&)) {
    const int status = bridged(-1, [&] {
        ready_function_type();
        ModuleBody m(module);
        body(m);
        return 0;
    });
    // Runs after bridged whether the body succeeded or not.
    release_held_back();
    return status;
}

}  // namespace bv
