// The module ulid: new() gives a ULID whose `str` is its 26-character text.
//
// A ULID is 128 bits: a 48-bit time in milliseconds since the Unix epoch,
// then 80 random bits from the operating system's source, as os.urandom()
// reads it on every platform.  Its text is those bits in
// Crockford's Base32, most significant first: 10 characters of time (the first
// one carrying only 3 bits) and 16 of randomness.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int kTextLength = 26;

struct Ulid {
    PyObject_HEAD
    PyObject* text;  // the 26-character str, exposed as `str`
};

struct State {
    PyObject* type;
    PyObject* os;  // the os module; urandom is looked up on it at each use
};

State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

constexpr Py_ssize_t kRandomBytes = 10;

// Puts os.urandom(10) at `out`; false with an exception set.
bool random_bytes(PyObject* os, unsigned char* out) {
    PyObject* random = PyObject_CallMethod(os, "urandom", "n", kRandomBytes);
    if (!random) return false;
    const bool fits = PyBytes_Check(random) && PyBytes_GET_SIZE(random) == kRandomBytes;
    if (fits)
        std::memcpy(out, PyBytes_AS_STRING(random), kRandomBytes);
    else
        PyErr_Format(PyExc_TypeError, "os.urandom(%zd) returned %R, not %zd bytes", kRandomBytes, random,
                     kRandomBytes);
    Py_DECREF(random);
    return fits;
}

// The 16 bytes of a new ULID: 6 of time (big-endian), 10 random.
bool new_ulid_bytes(PyObject* os, unsigned char (&bytes)[16]) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
    return random_bytes(os, bytes + 6);
}

// Crockford Base32 of 128 bits: 26 digits of 5 bits, the first holding the top 3.
void encode(const unsigned char (&bytes)[16], char (&out)[kTextLength]) {
    for (int i = 0; i < kTextLength; ++i) {
        // digit i: bits 5i-2 to 5i+2 of the 128, counted from the top (the first two are padding)
        unsigned digit = 0;
        for (int bit = 5 * i - 2; bit < 5 * i + 3; ++bit)
            digit = (digit << 1) | (bit < 0 ? 0u : (bytes[bit / 8] >> (7 - bit % 8)) & 1u);
        out[i] = kAlphabet[digit];
    }
}

PyObject* ulid_new(PyObject* module, PyObject*) {
    unsigned char bytes[16];
    if (!new_ulid_bytes(state_of(module)->os, bytes)) return nullptr;
    char digits[kTextLength];
    encode(bytes, digits);
    PyObject* text = PyUnicode_FromStringAndSize(digits, kTextLength);
    if (!text) return nullptr;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(state_of(module)->type);
    Ulid* self = PyObject_New(Ulid, type);
    if (!self) {
        Py_DECREF(text);
        return nullptr;
    }
    self->text = text;
    return reinterpret_cast<PyObject*>(self);
}

void ulid_dealloc(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    Py_XDECREF(reinterpret_cast<Ulid*>(o)->text);
    PyObject_Free(o);
    Py_DECREF(type);
}

PyObject* ulid_str(PyObject* o) { return Py_NewRef(reinterpret_cast<Ulid*>(o)->text); }

PyObject* ulid_repr(PyObject* o) { return PyUnicode_FromFormat("<ULID('%U')>", reinterpret_cast<Ulid*>(o)->text); }

PyMemberDef ulid_members[] = {
    {"str", T_OBJECT_EX, offsetof(Ulid, text), READONLY, "The 26-character text of the ULID."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot ulid_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ulid_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(ulid_str)},
    {Py_tp_repr, reinterpret_cast<void*>(ulid_repr)},
    {Py_tp_members, ulid_members},
    {Py_tp_doc, const_cast<char*>("A ULID: 48-bit millisecond time and 80 random bits.")},
    {0, nullptr},
};

PyType_Spec ulid_spec = {"ulid.ULID", sizeof(Ulid), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, ulid_slots};

int ulid_exec(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &ulid_spec, nullptr);
    if (!type) return -1;
    state_of(module)->type = type;
    if (!(state_of(module)->os = PyImport_ImportModule("os"))) return -1;
    return PyModule_AddObjectRef(module, "ULID", type);
}

int ulid_traverse(PyObject* module, visitproc visit, void* arg) {
    State* s = state_of(module);
    if (!s) return 0;
    Py_VISIT(s->type);
    Py_VISIT(s->os);
    return 0;
}

int ulid_clear(PyObject* module) {
    State* s = state_of(module);
    if (!s) return 0;
    Py_CLEAR(s->type);
    Py_CLEAR(s->os);
    return 0;
}

void ulid_free(void* module) { ulid_clear(static_cast<PyObject*>(module)); }

PyMethodDef ulid_methods[] = {
    {"new", ulid_new, METH_NOARGS, "Return a new ULID made from the current time and fresh random bits."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot ulid_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(ulid_exec)},
    {0, nullptr},
};

PyModuleDef ulid_module = {
    PyModuleDef_HEAD_INIT, "ulid", "ULIDs: sortable 128-bit identifiers in Crockford Base32 text.", sizeof(State),
    ulid_methods, ulid_module_slots, ulid_traverse, ulid_clear, ulid_free,
};

}  // namespace

PyMODINIT_FUNC PyInit_ulid(void) { return PyModuleDef_Init(&ulid_module); }
