/*
 * Keeps the controller's connection state on self, and opens, reconfigures and closes a pymysql
 * connection. init sets the defaults and the charset name list. CUF_OpenConnection fixes the
 * charset to utf8mb3 and delegates to CUF_OpenConnection_DBCS. That method stores the parameters,
 * connects with dict rows, then sends SET NAMES through CUF_SET_Charset. CUobj_Conn is the shared
 * handle, where None means no connection, and the other methods here read it from self.
 */
#include "tessulk.hpp"

namespace tessulk {

using namespace bv;

namespace {

// Order matters: position N holds the name for ENUM_DB_CHARSET value N, from ascii at 0 to utf8mb4
// at 14. CUF_SET_Charset relies on this when it indexes the list.
constexpr const char* kCharsets[] = {"ascii",  "big5",   "binary", "cp1250", "gb2312",
                                     "gbk",    "latin1", "latin2", "latin5", "latin7",
                                     "utf16",  "utf16le", "utf32", "utf8mb3", "utf8mb4"};

// Builds a fresh list on each call, so each instance gets its own CVmsa_DBCS.
Ref charset_names() {
    Ref names = new_list();
    for (const char* name : kCharsets) append(names, check(PyUnicode_FromString(name)));
    return names;
}

}  // namespace

Ref init(Frame, PyObject* self) {
    setattr<"CUms_DB_HostIP">(self, text<"127.0.0.1">());
    setattr<"CUmi_DB_Port">(self, integer<3306>());
    setattr<"CUms_DB_Name">(self, text<"">());
    setattr<"CUms_User">(self, text<"">());
    setattr<"CUms_Password">(self, text<"">());
    setattr<"CUobj_Conn">(self, Py_None);
    setattr<"CVmi_qryRECCNT">(self, integer<0>());
    setattr<"CVmsa_DBCS">(self, charset_names());
    return none();
}

// i = int(charset)
// if self.CUobj_Conn != None and i < len(self.CVmsa_DBCS):
//     self.CUF_DB_ExecSQL(self.CUobj_Conn, "SET NAMES " + self.CVmsa_DBCS[i])
Ref CUF_SET_Charset(Frame, PyObject* self, PyObject* charset) {
    // int() runs before the connection check, so a non-numeric charset raises even with no
    // connection. Example: cE_DBCS_utf8mb3 is 13, names[13] is "utf8mb3", and the statement
    // becomes "SET NAMES utf8mb3".
    Ref i = to_int(charset);
    if (!ne(getattr<"CUobj_Conn">(self), Py_None)) return none();
    Ref names = getattr<"CVmsa_DBCS">(self);
    // An index at or past the end of the list sends nothing.
    if (!lt(i, len(names))) return none();
    Ref statement = add(text<"SET NAMES ">(), getitem(names, i));
    method<"CUF_DB_ExecSQL">(self, getattr<"CUobj_Conn">(self), statement);
    return none();
}

Ref CUF_OpenConnection_DBCS(Frame f, PyObject* self, PyObject* host, PyObject* port, PyObject* db, PyObject* user,
                            PyObject* password, PyObject* charset) {
    setattr<"CUms_DB_HostIP">(self, host);
    setattr<"CUmi_DB_Port">(self, port);
    setattr<"CUms_DB_Name">(self, db);
    setattr<"CUms_User">(self, user);
    setattr<"CUms_Password">(self, password);
    // The five parameters are stored before connecting, so they stay on self even if connect
    // fails.
    try {
        Ref pymysql = f.global<"Gobj_pymysql">();
        // DictCursor makes fetched rows mappings keyed by column name, which the row[column]
        // lookups elsewhere depend on.
        Ref conn = call_kw(getattr<"connect">(pymysql), {},
                           {kw<"host">(getattr<"CUms_DB_HostIP">(self)), kw<"port">(getattr<"CUmi_DB_Port">(self)),
                            kw<"user">(getattr<"CUms_User">(self)), kw<"password">(getattr<"CUms_Password">(self)),
                            kw<"db">(getattr<"CUms_DB_Name">(self)),
                            kw<"cursorclass">(getattr<"DictCursor">(getattr<"cursors">(pymysql)))});
        setattr<"CUobj_Conn">(self, conn);
    } catch (PyError&) {
        Handler any(nullptr);  // a failed connect of any kind leaves no connection
        setattr<"CUobj_Conn">(self, Py_None);
    }
    // Runs even after a failed connect; with CUobj_Conn None it sends nothing, and the method then
    // returns None.
    method<"CUF_SET_Charset">(self, charset);
    return getattr<"CUobj_Conn">(self);
}

Ref CUF_OpenConnection(Frame f, PyObject* self, PyObject* host, PyObject* port, PyObject* db, PyObject* user,
                       PyObject* password) {
    Ref utf8mb3 = getattr<"cE_DBCS_utf8mb3">(f.global<"ENUM_DB_CHARSET">());
    return method_kw<"CUF_OpenConnection_DBCS">(self, {host, port, db, user, password},
                                                {kw<"PmE_DB_CHARSET">(utf8mb3)});
}

Ref CUF_DB_OpenConn(Frame, PyObject* self, PyObject* info) {
    // Commits on the current connection before the new one replaces it.
    exchange<"commit">(getattr<"CUobj_Conn">(self));
    Ref host = getattr<"ms_DB_HostIP">(info);
    Ref port = getattr<"mi_DB_Port">(info);
    Ref db = getattr<"ms_DB_Name">(info);
    Ref user = getattr<"ms_User">(info);
    Ref password = getattr<"ms_Password">(info);
    // Goes through CUF_OpenConnection, so the new connection always uses utf8mb3, whatever info
    // holds.
    return method<"CUF_OpenConnection">(self, host, port, db, user, password);
}

Ref CUF_DB_CloseConn(Frame f, PyObject* self, PyObject* conn) {
    // A connection passed in is closed on its own; CUobj_Conn is left as it is, and a close error
    // only prints a warning.
    if (conn != Py_None) {
        try {
            method<"close">(conn);
        } catch (PyError&) {
            Handler e(PyExc_Exception);
            f.print(add(text<"[WARN] Connection closed was failure: ">(), str(e.value())));
        }
        return none();
    }
    if (getattr<"CUobj_Conn">(self).get() == Py_None) return none();
    try {
        method<"close">(getattr<"CUobj_Conn">(self));
        // Cleared only after close succeeds; on failure the warning prints and CUobj_Conn keeps
        // the old handle.
        setattr<"CUobj_Conn">(self, Py_None);
        f.print(text<"[INFO] CUobj_Conn was closed。">());
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        f.print(add(text<"[WARN] Close CUobj_Conn failure: ">(), str(e.value())));
    }
    return none();
}

Ref CUF_DB_GetConnection(Frame, PyObject* self) { return getattr<"CUobj_Conn">(self); }

}  // namespace tessulk
