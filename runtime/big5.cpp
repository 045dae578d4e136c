#include "big5.hpp"

#include "guard.hpp"

#include <cstring>

namespace bv {

namespace {

// The big5 codec's functions, looked up in the codec registry once: the
// registry keeps what a lookup found, so a later lookup finds the same.
struct Codec {
    PyObject* encode;
    PyObject* decode;
    bool decode_reads_in_place;  // the built-in decoder: it keeps nothing it is given
};

// Whether `decode` is the decode method of a built-in multibyte codec, which
// reads its argument during the call only.  Any other decoder (a codec
// registered from Python) may keep its argument, so it gets bytes of its own.
bool builtin_decoder(PyObject* decode) {
    if (!PyCFunction_Check(decode)) return false;
    PyObject* owner = PyCFunction_GET_SELF(decode);
    if (!owner || std::strcmp(reinterpret_cast<PyCFunctionObject*>(decode)->m_ml->ml_name, "decode") != 0)
        return false;
    Ref tw = check(PyImport_ImportModule("_codecs_tw"));
    Ref builtin = method<"getcodec">(tw, text<"big5">());
    return Py_TYPE(owner) == Py_TYPE(builtin.get());
}

// Filled on first use under the GIL alone.  A function-local static would
// hold its C++ initialisation lock while the lookup runs Python code (it
// imports the codec's module), which lets the interpreter switch threads: a
// second thread would then wait for that lock holding the GIL, and neither
// could go on.
const Codec& big5() {
    static Codec codec{};
    if (!codec.decode) {
        Ref encode = check(PyCodec_Encoder("big5"));
        Ref decode = check(PyCodec_Decoder("big5"));
        const bool in_place = builtin_decoder(decode);
        if (!codec.decode)  // else another thread got here first
            codec = Codec{encode.release(), decode.release(), in_place};
    }
    return codec;
}

// The text of a codec function's (text, length consumed) result.
Ref first_of(Ref result) {
    if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2)
        raise(PyExc_TypeError, "codec must return a tuple (object, integer)");
    return ref(PyTuple_GET_ITEM(result.get(), 0));
}

}  // namespace

// ASCII text is its own carrier form, and carrier text in ASCII its own real
// text: Big5 keeps bytes below 0x80 as they are.

Ref big5_carrier(PyObject* real) {
    if (PyUnicode_IS_ASCII(real)) return ref(real);
    Ref bytes = first_of(call(big5().encode, real, text<"replace">()));
    if (!PyBytes_Check(bytes.get())) raise(PyExc_TypeError, "the big5 encoder must return bytes");
    return check(PyUnicode_DecodeLatin1(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()), nullptr));
}

Ref big5_text(PyObject* carrier) {
    if (PyUnicode_IS_ASCII(carrier)) return ref(carrier);
    if (!big5().decode_reads_in_place)
        return first_of(call(big5().decode, check(PyUnicode_AsLatin1String(carrier)), text<"ignore">()));
    // Text of characters up to U+00FF is stored one byte a character: its
    // Latin-1 bytes, read in place.  Wider text fails the Latin-1 step.
    if (PyUnicode_KIND(carrier) != PyUnicode_1BYTE_KIND) {
        check(PyUnicode_AsLatin1String(carrier));
        raise(PyExc_SystemError, "wide text passed the Latin-1 step");
    }
    Ref bytes = check(PyMemoryView_FromMemory(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(carrier)),
                                              PyUnicode_GET_LENGTH(carrier), PyBUF_READ));
    return first_of(call(big5().decode, bytes, text<"ignore">()));
}

bool big5_text_is_native() {
    try {
        return big5().decode_reads_in_place;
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
