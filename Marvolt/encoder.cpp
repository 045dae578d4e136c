/*
 * Turns dates into ISO text for the JSON encoder, and renders data as indented JSON, using the
 * native writer when it returns text and json.dumps otherwise.
 */
#include "marvolt.hpp"

namespace marvolt {

using namespace bv;

// if isinstance(obj, (datetime, date)): return obj.isoformat()
// return super().default(obj)
Ref encoder_default(Frame f, PyObject* self, PyObject* obj) {
    Ref dates = tuple(f.global<"datetime">(), f.global<"date">());
    if (check(PyObject_IsInstance(obj, dates))) return method<"isoformat">(obj);
    return call(f.super<"default">(self), obj);
}

// json.dumps(data, cls=MySQLJSONEncoder, ensure_ascii=False, indent=4)
Ref render_json(Frame f, PyObject* data) {
    // An empty Ref from json_text means the writer gave up, so json.dumps renders the whole value.
    if (Ref text = json_text(f, data)) return text;
    Ref dumps = getattr<"dumps">(f.global<"json">());
    Ref encoder = f.global<"MySQLJSONEncoder">();
    return call_kw(dumps, {data}, {kw<"cls">(encoder), kw<"ensure_ascii">(Py_False), kw<"indent">(integer<4>())});
}

}  // namespace marvolt
