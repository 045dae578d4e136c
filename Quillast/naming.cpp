#include "quillast.hpp"

#include "sql.hpp"

namespace quillast {

using namespace bv;

namespace {

// o[start:stop]
Ref slice(PyObject* o, PyObject* start, PyObject* stop) {
    Ref s = check(PySlice_New(start, stop, nullptr));
    return getitem(o, s);
}

}  // namespace

// raw = base64.b64encode(os.urandom(8)).decode("ascii")
// raw = raw.replace("/", "").replace("+", "").replace("=", "")
// return raw[:length]
Ref gen_base62_id(Frame f, PyObject*, PyObject* length) {
    Ref random = method<"urandom">(f.global<"os">(), integer<8>());
    Ref raw = method<"decode">(method<"b64encode">(f.global<"base64">(), random), text<"ascii">());
    for (PyObject* c : {text<"/">(), text<"+">(), text<"=">()}) raw = method<"replace">(raw, c, text<"">());
    return slice(raw, Py_None, length);
}

// return ulid.new().str[-length:]
Ref gen_ulid_short(Frame f, PyObject*, PyObject* length) {
    Ref text = getattr<"str">(method<"new">(f.global<"ulid">()));
    return slice(text, check(PyNumber_Negative(length)), Py_None);
}

// if self.USE_ID_MODE == "base62": suffix = self._gen_base62_id(10)
// else: suffix = self._gen_ulid_short(10)
// return f"{base}_{suffix}"
Ref gen_table_name(Frame, PyObject* self, PyObject* base) {
    Ref suffix = eq(getattr<"USE_ID_MODE">(self), text<"base62">()) ? method<"_gen_base62_id">(self, integer<10>())
                                                                     : method<"_gen_ulid_short">(self, integer<10>());
    return join({format(base), text<"_">(), format(suffix)});
}

// bool, then int, then float; everything else is text
Ref infer_mysql_type(Frame, PyObject*, PyObject* value) {
    if (isinstance(value, PyBool_Type)) return ref(text<"TINYINT(1)">());
    if (isinstance(value, PyLong_Type)) return ref(text<"INT">());
    if (isinstance(value, PyFloat_Type)) return ref(text<"DOUBLE">());
    return ref(text<"VARCHAR(255)">());
}

// every data table has its own `id`: a key "id" is stored as json_id
Ref sanitize_colname(Frame, PyObject*, PyObject* name) {
    if (eq(name, text<"id">())) return ref(text<"json_id">());
    return ref(name);
}

// Mend: one form of a table name in every statement; a name the conversion cannot carry exactly is refused.
Ref server_table(const Conversion& conv, PyObject* name) {
    Ref given = format(name);
    Ref form = sql_form(conv, given, {"table name"});
    Ref back = conv.source_of(form, given);
    if (!back || !eq(back, given)) {
        PyErr_Format(PyExc_ValueError, "the table name %R cannot be carried exactly by CUF_str_big5: it becomes %R",
                     given.get(), form.get());
        raise();
    }
    return form;
}

Ref quoted_table(const Conversion& conv, PyObject* name) {
    return join({text<"`">(), sql_escape(server_table(conv, name), SqlPlace::identifier), text<"`">()});
}

Ref quoted_column(const Conversion& conv, PyObject* name) {
    Ref form = sql_form(conv, format(name), {"column name"});
    return join({text<"`">(), sql_escape(form, SqlPlace::identifier), text<"`">()});
}

Ref marker_table(const Conversion& conv, PyObject* marker) {
    Ref form = check(PyUnicode_Substring(marker, 1, PyUnicode_GET_LENGTH(marker)));
    Ref name = conv.source_of(form);
    return name ? name : form;
}

}  // namespace quillast
