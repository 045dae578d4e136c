// Is the renderings' call json.dumps(data, cls=MySQLJSONEncoder,
// ensure_ascii=False, indent=4) the standard library's own, unchanged?
//
// Only then may its text be written natively.  The answer looks at
// everything that call runs and reads, as it stands at the moment of the
// call: the functions (their code compared with code compiled here from the
// standard library's own source files, their defaults, their closures), the
// attributes and hooks of both encoder classes along their method
// resolution order, and the names the encoder's functions look up in their
// module and in their builtins.  Nothing is taken on trust from the time
// this module was imported, so a change the host program made before the
// import is caught as well as one made since.  The answer comes from reading
// objects: nothing here calls any of them.
#include "marvolt.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace marvolt {

using namespace bv;

namespace {

// ---- the standard library's own code -------------------------------------

// One function's code as the standard library's source defines it, and the
// code object last found equal to it (code objects never change, so the same
// object needs no second comparison).
struct Code {
    Ref reference;
    Ref accepted;

    bool matches(PyObject* code) {
        if (code == accepted.get()) return true;
        const int same = PyObject_RichCompareBool(code, reference, Py_EQ);
        if (same < 0) PyErr_Clear();
        if (same != 1) return false;
        accepted = ref(code);
        return true;
    }
};

struct Reference {
    Code dumps;                                   // json.dumps
    Code init, default_, encode, iterencode;      // json.JSONEncoder's methods
    Code make_iterencode;                         // json.encoder._make_iterencode
};

// The interpreter's standard library directory, as it was set up at start;
// nothing the host program does afterwards changes it.
std::string stdlib_dir() {
    const std::wstring wide = compat::stdlib_dir();
    if (wide.empty()) return {};
    char* bytes = Py_EncodeLocale(wide.c_str(), nullptr);
    if (!bytes) return {};
    std::string path = bytes;
    PyMem_Free(bytes);
    return path;
}

// The module code of a source file of the json package, compiled as the
// import system compiles it; an empty Ref when the file is not there.  A file
// that is there but cannot be read raises OSError.
Ref compile_json_file(const std::string& dir, const char* name) {
    const std::string path = dir + "/json/" + name;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        if (errno == ENOENT || errno == ENOTDIR) return Ref();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        raise();
    }
    std::string source;
    char buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) source.append(buf, n);
    const bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) raise(PyExc_OSError, "reading the json package's source failed");
    return check(Py_CompileStringExFlags(source.c_str(), path.c_str(), Py_file_input, nullptr, -1));
}

// The code object named `name` among the constants of `code`, or nullptr.
PyObject* inner_code(PyObject* code, const char* name) {
    PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* c = PyTuple_GET_ITEM(consts, i);
        if (!PyCode_Check(c)) continue;
        if (PyUnicode_CompareWithASCIIString(reinterpret_cast<PyCodeObject*>(c)->co_name, name) == 0) return c;
    }
    return nullptr;
}

// The library's code to compare with; nullptr when its source is not there
// or does not define what the call runs.  A failure to compile it (no
// memory, say) raises.
std::unique_ptr<Reference> load_reference() {
    const std::string dir = stdlib_dir();
    if (dir.empty()) return nullptr;
    Ref package = compile_json_file(dir, "__init__.py");
    Ref encoder = compile_json_file(dir, "encoder.py");
    if (!package || !encoder) return nullptr;
    PyObject* encoder_class = inner_code(encoder, "JSONEncoder");
    if (!encoder_class) return nullptr;
    auto r = std::make_unique<Reference>();
    const std::pair<Code*, PyObject*> parts[] = {
        {&r->dumps, inner_code(package, "dumps")},
        {&r->init, inner_code(encoder_class, "__init__")},
        {&r->default_, inner_code(encoder_class, "default")},
        {&r->encode, inner_code(encoder_class, "encode")},
        {&r->iterencode, inner_code(encoder_class, "iterencode")},
        {&r->make_iterencode, inner_code(encoder, "_make_iterencode")},
    };
    for (const auto& [part, code] : parts) {
        if (!code) return nullptr;
        part->reference = ref(code);
    }
    return r;
}

// The compiler recurses in C over the source's syntax: some 18 KiB of stack
// for these files.  It runs only where this much is left above the reserve.
constexpr std::size_t kCompileStack = 32 * 1024;

// Made by the first rendering that has the stack for it, and kept for the
// life of the process; nullptr until then, and for good when the library's
// source is not there to compare with (the host then always writes the
// text).  A load that fails leaves it to a later rendering.
Reference* reference() {
    static Reference* loaded = nullptr;
    static bool settled = false;
    if (settled || !stack_room_for(kCompileStack)) return loaded;
    std::unique_ptr<Reference> r;
    try {
        r = load_reference();
    } catch (PyError&) {
        Handler failed(PyExc_Exception);
        return nullptr;
    }
    // The compiler may have let another thread run, and load it first.
    if (!settled) {
        settled = true;
        loaded = r.release();
    }
    return loaded;
}

// ---- what the standard call finds ----------------------------------------

// The encoder class this module defined and its `default`: what the module
// global MySQLJSONEncoder must still be.
struct OwnEncoder {
    Ref cls;
    Ref default_;
};

OwnEncoder* own = nullptr;  // kept for the life of the process

// A builtin function of a C module: `name` from the method table of the
// module named `module`, bound to that module.  Python code cannot make one.
bool c_function(PyObject* f, const char* module, const char* name) {
    if (!PyCFunction_Check(f)) return false;
    PyObject* owner = PyCFunction_GET_SELF(f);
    if (!owner || !PyModule_Check(owner)) return false;
    PyModuleDef* def = PyModule_GetDef(owner);
    if (!def || !def->m_name || std::strcmp(def->m_name, module) != 0 || !def->m_methods) return false;
    const PyMethodDef* ml = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    for (const PyMethodDef* m = def->m_methods; m->ml_name; ++m)
        if (m == ml) return std::strcmp(m->ml_name, name) == 0;
    return false;
}

PyObject* object(PyTypeObject& type) { return reinterpret_cast<PyObject*>(&type); }

bool is(PyObject* o, PyTypeObject& type) { return o == object(type); }

bool exact_text(PyObject* o, const char* value) {
    return o && PyUnicode_CheckExact(o) && PyUnicode_CompareWithASCIIString(o, value) == 0;
}

// A keyword default: name and value (True, False or None).
using Kw = std::pair<PyObject*, PyObject*>;

// A plain Python function with the library's code, no closure, exactly
// these positional and keyword defaults.
bool standard_function(PyObject* f, Code& code, std::initializer_list<PyObject*> defaults,
                       std::initializer_list<Kw> kwdefaults) {
    if (!PyFunction_Check(f)) return false;
    auto* fn = reinterpret_cast<PyFunctionObject*>(f);
    if (fn->func_closure || !code.matches(fn->func_code)) return false;
    PyObject* d = fn->func_defaults;
    if (defaults.size() ? !d || PyTuple_GET_SIZE(d) != static_cast<Py_ssize_t>(defaults.size()) : d != nullptr)
        return false;
    Py_ssize_t i = 0;
    for (PyObject* expected : defaults)
        if (PyTuple_GET_ITEM(d, i++) != expected) return false;
    PyObject* kw = fn->func_kwdefaults;
    if (!kwdefaults.size()) return kw == nullptr;
    if (!kw || PyDict_GET_SIZE(kw) != static_cast<Py_ssize_t>(kwdefaults.size())) return false;
    for (const auto& [name, expected] : kwdefaults)
        if (PyDict_GetItemWithError(kw, name) != expected) return false;
    return true;
}

// What `name` is where function `f` looks it up: its module's globals, then
// its builtins; nullptr when neither has it, or when either is a dictionary
// that could run code of its own on a lookup.
PyObject* global_of(PyObject* f, PyObject* name) {
    auto* fn = reinterpret_cast<PyFunctionObject*>(f);
    if (!PyDict_CheckExact(fn->func_globals) || !PyDict_CheckExact(fn->func_builtins)) return nullptr;
    if (PyObject* v = PyDict_GetItemWithError(fn->func_globals, name)) return v;
    return PyDict_GetItemWithError(fn->func_builtins, name);
}

// `name` in the namespace of class `cls` (not its bases), or nullptr.
PyObject* own_attribute(PyObject* cls, PyObject* name) {
    return PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, name);
}

Py_ssize_t namespace_size(PyObject* cls) { return PyDict_GET_SIZE(reinterpret_cast<PyTypeObject*>(cls)->tp_dict); }

// A class made by `type` itself whose method resolution order is exactly
// `classes`.
bool plain_class(PyObject* cls, std::initializer_list<PyObject*> classes) {
    if (!Py_IS_TYPE(cls, &PyType_Type)) return false;
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls)->tp_mro;
    if (!mro || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) != static_cast<Py_ssize_t>(classes.size()))
        return false;
    Py_ssize_t i = 0;
    for (PyObject* c : classes)
        if (PyTuple_GET_ITEM(mro, i++) != c) return false;
    return true;
}

// _make_iterencode, as json.encoder defines it: its defaults are the
// builtins it turns into locals when it is defined (ValueError, dict, float,
// id, int, isinstance, list, str, tuple, and int.__repr__ as _intstr).
bool standard_make_iterencode(PyObject* f, Reference& r) {
    if (!PyFunction_Check(f)) return false;
    PyObject* d = reinterpret_cast<PyFunctionObject*>(f)->func_defaults;
    if (!d || PyTuple_GET_SIZE(d) != 10) return false;
    PyObject* id_ = PyTuple_GET_ITEM(d, 3);
    PyObject* isinstance = PyTuple_GET_ITEM(d, 5);
    PyObject* int_repr = compat::type_lookup(&PyLong_Type, id<"__repr__">());
    return c_function(id_, "builtins", "id") && c_function(isinstance, "builtins", "isinstance") &&
           standard_function(f, r.make_iterencode,
                             {PyExc_ValueError, object(PyDict_Type), object(PyFloat_Type), id_, object(PyLong_Type),
                              isinstance, object(PyList_Type), object(PyUnicode_Type), object(PyTuple_Type), int_repr},
                             {});
}

// JSONEncoder.encode and what it looks up: isinstance, str, list, tuple.
bool standard_encode(PyObject* f, Reference& r) {
    if (!standard_function(f, r.encode, {}, {})) return false;
    PyObject* isinstance = global_of(f, id<"isinstance">());
    return isinstance && c_function(isinstance, "builtins", "isinstance") &&
           is(global_of(f, id<"str">()), PyUnicode_Type) && is(global_of(f, id<"list">()), PyList_Type) &&
           is(global_of(f, id<"tuple">()), PyTuple_Type);
}

// JSONEncoder.iterencode and what it looks up: encode_basestring (the C
// accelerator's), float, INFINITY, c_make_encoder and _make_iterencode.
bool standard_iterencode(PyObject* f, Reference& r) {
    if (!standard_function(f, r.iterencode, {Py_False}, {})) return false;
    PyObject* encode_basestring = global_of(f, id<"encode_basestring">());
    PyObject* infinity = global_of(f, id<"INFINITY">());
    PyObject* make_iterencode = global_of(f, id<"_make_iterencode">());
    return encode_basestring && c_function(encode_basestring, "_json", "encode_basestring") &&
           is(global_of(f, id<"float">()), PyFloat_Type) && infinity && PyFloat_CheckExact(infinity) &&
           PyFloat_AS_DOUBLE(infinity) == HUGE_VAL && global_of(f, id<"c_make_encoder">()) && make_iterencode &&
           standard_make_iterencode(make_iterencode, r);
}

// json.JSONEncoder: its namespace holds exactly what the library defines
// (no property, no __setattr__, __getattribute__, __del__, __new__ or any
// other hook), and its methods are the library's.
bool standard_base_encoder(PyObject* cls, Reference& r) {
    if (!plain_class(cls, {cls, object(PyBaseObject_Type)})) return false;
    PyObject* init = own_attribute(cls, id<"__init__">());
    PyObject* default_ = own_attribute(cls, id<"default">());
    PyObject* encode = own_attribute(cls, id<"encode">());
    PyObject* iterencode = own_attribute(cls, id<"iterencode">());
    PyObject* dict = own_attribute(cls, id<"__dict__">());
    PyObject* weakref = own_attribute(cls, id<"__weakref__">());
    return namespace_size(cls) == 10 && own_attribute(cls, id<"__module__">()) &&
           own_attribute(cls, id<"__doc__">()) && dict && Py_IS_TYPE(dict, &PyGetSetDescr_Type) && weakref &&
           Py_IS_TYPE(weakref, &PyGetSetDescr_Type) &&
           exact_text(own_attribute(cls, id<"item_separator">()), ", ") &&
           exact_text(own_attribute(cls, id<"key_separator">()), ": ") && init &&
           standard_function(init, r.init, {},
                             {{id<"skipkeys">(), Py_False}, {id<"ensure_ascii">(), Py_True},
                              {id<"check_circular">(), Py_True}, {id<"allow_nan">(), Py_True},
                              {id<"sort_keys">(), Py_False}, {id<"indent">(), Py_None},
                              {id<"separators">(), Py_None}, {id<"default">(), Py_None}}) &&
           default_ && standard_function(default_, r.default_, {}, {}) && encode && standard_encode(encode, r) &&
           iterencode && standard_iterencode(iterencode, r);
}

// MySQLJSONEncoder: the class this module made, still holding only its own
// `default` on top of json.JSONEncoder, and made by object.__new__.
bool standard_encoder(PyObject* cls, Reference& r) {
    if (!own || cls != own->cls.get()) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) != 3) return false;
    PyObject* base = PyTuple_GET_ITEM(mro, 1);
    // (a __new__ once set stays in the type's slot even when set back)
    return plain_class(cls, {cls, base, object(PyBaseObject_Type)}) &&
           type->tp_new == PyBaseObject_Type.tp_new && !(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) &&
           namespace_size(cls) == 3 && own_attribute(cls, id<"__module__">()) &&
           own_attribute(cls, id<"__doc__">()) && own_attribute(cls, id<"default">()) == own->default_.get() &&
           standard_base_encoder(base, r);
}

// json.dumps: the library's function with its own keyword defaults (with
// `cls` given, it reads nothing else).
bool standard_dumps(PyObject* f, Reference& r) {
    return standard_function(f, r.dumps, {},
                             {{id<"skipkeys">(), Py_False}, {id<"ensure_ascii">(), Py_True},
                              {id<"check_circular">(), Py_True}, {id<"allow_nan">(), Py_True},
                              {id<"cls">(), Py_None}, {id<"indent">(), Py_None}, {id<"separators">(), Py_None},
                              {id<"default">(), Py_None}, {id<"sort_keys">(), Py_False}});
}

// A global of this module, as the call's own lookup finds it.
PyObject* module_global(Frame f, PyObject* name) { return PyDict_GetItemWithError(f.globals(), name); }

bool standard_call(Frame f) {
    Reference* r = reference();
    if (!r) return false;
    PyObject* json = module_global(f, id<"json">());
    PyObject* encoder = module_global(f, id<"MySQLJSONEncoder">());
    if (!json || !encoder || !Py_IS_TYPE(json, &PyModule_Type)) return false;
    PyObject* names = PyModule_GetDict(json);
    PyObject* dumps = names ? PyDict_GetItemWithError(names, id<"dumps">()) : nullptr;
    return dumps && standard_dumps(dumps, *r) && standard_encoder(encoder, *r);
}

}  // namespace

void remember_encoder(ModuleBody& m) {
    Ref cls = m.global("MySQLJSONEncoder");  // just made by the class statement
    Ref default_ = getitem(reinterpret_cast<PyTypeObject*>(cls.get())->tp_dict, id<"default">());
    delete own;
    own = new OwnEncoder{std::move(cls), std::move(default_)};
}

bool standard_json_call(Frame f) {
    const bool yes = standard_call(f);
    if (!PyErr_Occurred()) return yes;
    PyErr_Clear();
    return false;
}

}  // namespace marvolt
