#include "felsprit.hpp"
#include "sql.hpp"
#include "unpack.hpp"

#include <algorithm>

namespace felsprit {

using namespace bv;

namespace {

// A text as it is pasted between the quotes of a literal: escaped for the way
// the controller's CUF_DB_OpenSQL sends the statement over the codec's
// connection; anything else as it is, for the concatenation to refuse as
// Python's + does.
// Mend: the text is escaped, so quotes, backslashes and 許功蓋 round-trip instead of breaking the statement.
Ref literal(const SqlPath& path, PyObject* value, const char* what) {
    if (!PyUnicode_Check(value)) return ref(value);
    return path.paste(value, SqlPlace::literal, {what});
}

// The key as the server read it pasted unescaped, so that a key gives the
// cipher texts it always gave; a key that would end its literal stands for
// itself.
Ref key_literal(const SqlPath& path, PyObject* key) {
    if (!PyUnicode_Check(key)) return ref(key);
    return path.paste_as_read(key, {"Pms_AES_CODE"});
}

// value.replace("\n", "").replace("\r", "") for text; anything else as it is.
// The server's TO_BASE64 breaks its output into lines of 76 characters.
// Mend: the cipher text holds no line breaks, and a token's line breaks do not upset its padding count.
Ref without_line_breaks(PyObject* value) {
    if (!PyUnicode_Check(value)) return ref(value);
    Ref out = ref(value);
    for (PyObject* line_break : {text<"\n">(), text<"\r">()}) {
        if (check(PyUnicode_Contains(out, line_break))) out = check(PyUnicode_Replace(out, line_break, text<"">(), -1));
    }
    return out;
}

// a + b + c + ...: one join when every piece is a str, else Python's + from
// the left, with its TypeError for a piece that is not text.
Ref concat(std::initializer_list<PyObject*> pieces) {
    if (std::all_of(pieces.begin(), pieces.end(), [](PyObject* p) { return PyUnicode_CheckExact(p); })) {
        return join(pieces);
    }
    auto piece = pieces.begin();
    Ref out = ref(*piece);
    for (++piece; piece != pieces.end(); ++piece) out = add(out, *piece);
    return out;
}

// obj_ZQuery, obj_DataSet = obj_Tessulk.CUF_DB_OpenSQL(self.CVobj_ZConn, ms_SQL)
// if obj_ZQuery: ms_RetVal = obj_DataSet["_AES_RESULT"]
// return ms_RetVal            (starting as "")
Ref aes_result(PyObject* self, PyObject* controller, PyObject* sql) {
    Ref open_sql = getattr<"CUF_DB_OpenSQL">(controller);
    auto [query, row] = unpack2(call(open_sql, getattr<"CVobj_ZConn">(self), sql));
    if (!truthy(query)) return ref(text<"">());
    return getitem<"_AES_RESULT">(row);
}

}  // namespace

// self.CVobj_Tessulk = Pobj_Tessulk
// self.CVobj_ZConn = self.CVobj_Tessulk.CUobj_Conn
Ref init(Frame, PyObject* self, PyObject* controller) {
    setattr<"CVobj_Tessulk">(self, controller);
    setattr<"CVobj_ZConn">(self, getattr<"CUobj_Conn">(getattr<"CVobj_Tessulk">(self)));
    return none();
}

// The cipher text: the server's AES_ENCRYPT in Base64, with "+" as "-", "/"
// as "_", no "=" and no line breaks.
Ref CUF_AESb64_Encrypt(Frame, PyObject* self, PyObject* content, PyObject* key) {
    Ref controller = getattr<"CVobj_Tessulk">(self);
    const SqlPath path = SqlPath::sent_by(controller, id<"CUF_DB_OpenSQL">(), self, id<"CVobj_ZConn">());
    Ref sql = concat({text<"SELECT REPLACE(REPLACE(REPLACE(TO_BASE64(AES_ENCRYPT('">(),
                      literal(path, content, "Pms_Content"), text<"', '">(), key_literal(path, key),
                      text<"')), '+', '-'), '/', '_'), '=', '')  AS _AES_RESULT">()});
    return without_line_breaks(aes_result(self, controller, sql));
}

// The plain text of a cipher text: its alphabet restored and its padding
// counted without the line breaks it may hold, then the server's AES_DECRYPT.
Ref CUF_AESb64_Decrypt(Frame, PyObject* self, PyObject* content, PyObject* key) {
    Ref controller = getattr<"CVobj_Tessulk">(self);
    const SqlPath path = SqlPath::sent_by(controller, id<"CUF_DB_OpenSQL">(), self, id<"CVobj_ZConn">());
    Ref token = literal(path, without_line_breaks(content), "Pms_Content");
    Ref sql = concat({text<"SELECT CAST(AES_DECRYPT(FROM_BASE64(CONCAT(REPLACE(REPLACE('">(), token,
                      text<"', '-', '+'), '_', '/'),REPEAT('=', (4 - LENGTH('">(), token,
                      text<"') % 4) % 4))),'">(), key_literal(path, key), text<"') AS CHAR) AS _AES_RESULT">()});
    return aes_result(self, controller, sql);
}

}  // namespace felsprit
