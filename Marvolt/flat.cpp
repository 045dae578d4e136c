#include "marvolt.hpp"

namespace marvolt {

using namespace bv;

// super().__init__()
Ref init(Frame f, PyObject* self) {
    call(f.super<"__init__">(self));
    return none();
}

namespace {

// The query block: commit, run the text, commit, copy every row with its
// text values through self.CUF_utf8.  The cursor is closed on the way out,
// after the handler's line.  A failure gives no list.
Ref fetch_rows(Frame f, PyObject* self, PyObject* sql) {
    Ref cursor;
    auto block = [&]() -> Ref {
        Ref result = new_list();
        try {
            exchange<"commit">(getattr<"CUobj_Conn">(self));
            cursor = method<"cursor">(getattr<"CUobj_Conn">(self));
            Ref converted = method<"CUF_str_big5">(self, sql);
            exchange<"execute">(cursor, converted);
            exchange<"commit">(getattr<"CUobj_Conn">(self));
            Ref rows = exchange<"fetchall">(cursor);
            if (truthy(rows)) for_each(rows, [&](PyObject* row) { append(result, utf8_row(self, row)); });
        } catch (PyError&) {
            Handler e(PyExc_Exception);
            f.print(add(text<"[ERROR] Execute SQL or Fetch failed: ">(), str(e.value())));
            return Ref();
        }
        return result;
    };
    return finally(block, [&] {
        if (cursor) close_quietly(cursor);
    });
}

}  // namespace

Ref CUF_DataSetToJSON(Frame f, PyObject* self, PyObject* sql) {
    if (getattr<"CUobj_Conn">(self).get() == Py_None) {
        f.print(text<"[ERROR] Database connection is None!">());
        return ref(text<"[]">());
    }
    Ref result = fetch_rows(f, self, sql);
    if (!result) return ref(text<"[]">());
    try {
        return render_json(f, result);
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        f.print(add(text<"[ERROR] json.dumps failed: ">(), str(e.value())));
        return ref(text<"[]">());
    }
}

}  // namespace marvolt
