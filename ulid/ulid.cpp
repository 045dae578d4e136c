// The module ulid: new() gives a ULID whose `str` is its 26-character text.
//
// A ULID is 128 bits: a 48-bit time in milliseconds since the Unix epoch,
// then 80 random bits from the operating system.  Its text is those bits in
// Crockford's Base32, most significant first: 10 characters of time (the first
// one carrying only 3 bits) and 16 of randomness.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int kTextLength = 26;

struct Ulid {
    PyObject_HEAD
    PyObject* text;  // the 26-character str, exposed as `str`
};

struct State {
    PyObject* type;
};

State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// Fills `out` with random bytes from the kernel; false with OSError set.
bool random_bytes(unsigned char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) return false;
                continue;
            }
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The 16 bytes of a new ULID: 6 of time (big-endian), 10 random.
bool new_ulid_bytes(unsigned char (&bytes)[16]) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
    return random_bytes(bytes + 6, 10);
}

// Crockford Base32 of 128 bits: 26 digits of 5 bits, the first holding the top 3.
void encode(const unsigned char (&bytes)[16], char (&out)[kTextLength]) {
    unsigned __int128 value = 0;
    for (unsigned char b : bytes) value = (value << 8) | b;
    for (int i = kTextLength - 1; i >= 0; --i) {
        out[i] = kAlphabet[static_cast<unsigned>(value & 0x1F)];
        value >>= 5;
    }
}

PyObject* ulid_new(PyObject* module, PyObject*) {
    unsigned char bytes[16];
    if (!new_ulid_bytes(bytes)) return nullptr;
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
    return PyModule_AddObjectRef(module, "ULID", type);
}

int ulid_traverse(PyObject* module, visitproc visit, void* arg) {
    State* s = state_of(module);
    Py_VISIT(s ? s->type : nullptr);
    return 0;
}

int ulid_clear(PyObject* module) {
    State* s = state_of(module);
    if (s) Py_CLEAR(s->type);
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
