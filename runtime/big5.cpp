#include "big5.hpp"

#include "guard.hpp"

#include <cstring>
#include <utility>

namespace bv {

namespace {

// ---- the codec that "big5" names ------------------------------------------
//
// The registry keeps what a lookup found, but codecs.unregister empties what
// it keeps, and a search function the host registered ahead of the built-in
// one may answer the next lookup.  So each conversion looks the codec up, as
// str.encode and bytes.decode do, and takes a shortcut only while it finds
// the interpreter's own.

// What a codec function found for "big5" is.
struct Kind {
    bool builtin;  // a built-in multibyte codec's: runs no Python code and keeps nothing it is given
    bool own;      // the interpreter's own big5 codec's
};

// The codec function last found for a side, and its kind.  The function is
// held for the life of the process, so its address is never another's.
struct Last {
    PyObject* function;
    Kind kind;
};

Last last_encode{}, last_decode{};

// Whether `function` is the method `name` of a built-in multibyte codec, and
// whether that codec codes the interpreter's own big5.
Kind examine(PyObject* function, const char* name) {
    if (!PyCFunction_Check(function)) return {false, false};
    PyObject* owner = PyCFunction_GET_SELF(function);
    if (!owner || std::strcmp(reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_name, name) != 0)
        return {false, false};
    Ref tw = check(PyImport_ImportModule("_codecs_tw"));
    Ref builtin = method<"getcodec">(tw, text<"big5">());
    const bool multibyte = Py_TYPE(owner) == Py_TYPE(builtin.get());
    return {multibyte, multibyte && compat::multibyte_codec_table(owner) == compat::multibyte_codec_table(builtin)};
}

// A side's codec function, as the registry gives it now, and its kind.
struct Codec {
    Ref function;
    Kind kind;
};

Codec look_up(PyObject* (*lookup)(const char*), Last& last, const char* name) {
    Ref function = check(lookup("big5"));
    if (function.get() == last.function) return {std::move(function), last.kind};
    const Kind kind = examine(function, name);  // may let another thread run
    PyObject* before = std::exchange(last.function, Py_NewRef(function.get()));
    last.kind = kind;
    Py_XDECREF(before);
    return {std::move(function), kind};
}

Codec encoder() { return look_up(PyCodec_Encoder, last_encode, "encode"); }
Codec decoder() { return look_up(PyCodec_Decoder, last_decode, "decode"); }

// The text of a codec function's (text, length consumed) result.
Ref first_of(Ref result) {
    if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2)
        raise(PyExc_TypeError, "codec must return a tuple (object, integer)");
    return ref(PyTuple_GET_ITEM(result.get(), 0));
}

}  // namespace

// With the interpreter's own codec, ASCII text is its own carrier form, and
// carrier text in ASCII its own real text: Big5 keeps bytes below 0x80 as
// they are.

Ref big5_carrier(PyObject* real) {
    if (PyUnicode_IS_ASCII(real) && encoder().kind.own) return ref(real);
    Ref bytes = check(PyUnicode_AsEncodedString(real, "big5", "replace"));
    return check(PyUnicode_DecodeLatin1(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), nullptr));
}

Ref big5_text(PyObject* carrier) {
    const Codec codec = decoder();
    if (PyUnicode_IS_ASCII(carrier) && codec.kind.own) return ref(carrier);
    // A decoder registered from Python may keep its argument: bytes of its own.
    if (!codec.kind.builtin)
        return first_of(call(codec.function, check(PyUnicode_AsLatin1String(carrier)), text<"ignore">()));
    // Text of characters up to U+00FF is stored one byte a character: its
    // Latin-1 bytes, read in place.  Wider text fails the Latin-1 step.
    if (PyUnicode_KIND(carrier) != PyUnicode_1BYTE_KIND) {
        check(PyUnicode_AsLatin1String(carrier));
        raise(PyExc_SystemError, "wide text passed the Latin-1 step");
    }
    Ref bytes = check(PyMemoryView_FromMemory(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(carrier)),
                                              PyUnicode_GET_LENGTH(carrier), PyBUF_READ));
    return first_of(call(codec.function, bytes, text<"ignore">()));
}

bool big5_text_is_native() {
    try {
        return decoder().kind.builtin;
    } catch (PyError&) {
        Handler lookup_failed(PyExc_Exception);
        return false;
    }
}

namespace {

Ref convert_or_warn(const Frame& f, PyObject* value, Ref (*convert)(PyObject*), PyObject* warning) {
    if (value == Py_None) return ref(text<"">());
    try {
        return convert(str(value));
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        f.print(add(warning, str(e.value())));
        return str(value);
    }
}

}  // namespace

Ref to_carrier(const Frame& f, PyObject* value) {
    return convert_or_warn(f, value, big5_carrier, text<"[WARN] CUF_str_big5 failed: ">());
}

Ref from_carrier(const Frame& f, PyObject* value) {
    return convert_or_warn(f, value, big5_text, text<"[WARN] decode failed: ">());
}

}  // namespace bv
