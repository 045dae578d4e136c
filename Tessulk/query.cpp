/*
 * Runs SQL on a DB-API style connection for the class and walks the rows with a counter kept on
 * self. The two "open" and "exec" bodies differ only in whether the text goes out in its Big5
 * carrier form. Opening a query sets self.CVmi_qryRECCNT to the cursor's rowcount and fetches the
 * first row. Each fetch lowers the counter, and Eof turns true once it goes below zero. The
 * counter is held on self, not on the cursor, so it follows whichever cursor was opened or fetched
 * from last.
 */
#include "tessulk.hpp"

namespace tessulk {

using namespace bv;

namespace {

// The body of CUF_DB_OpenSQL and its _utf8 twin; `convert` sends the Big5
// carrier form of the text.
Ref open_query(PyObject* self, PyObject* conn, PyObject* sql, bool convert) {
    // Ends any open transaction on conn before the query runs, and the commit after execute ends
    // the one the query opened.
    exchange<"commit">(conn);
    Ref cursor = method<"cursor">(conn);
    exchange<"execute">(cursor, convert ? method<"CUF_str_big5">(self, sql) : ref(sql));
    exchange<"commit">(conn);
    // The count is read back through self, so a class that overrides CUF_DB_RecordCount sets the
    // counter.
    setattr<"CVmi_qryRECCNT">(self, method<"CUF_DB_RecordCount">(self, cursor));
    // A rowcount of 0, or -1 when the driver cannot tell, gives (None, None), and CUF_DB_Eof(None)
    // is then true.
    if (gt(getattr<"CVmi_qryRECCNT">(self), integer<0>())) {
        // This fetch lowers the counter at once: with rowcount 2 it holds 1 after this row, 0
        // after the second and -1 after the next fetch returns None, so Eof first holds after two
        // rows.
        Ref row = method<"CUF_DB_Next">(self, cursor);
        return tuple(cursor, row);
    }
    return tuple(Py_None, Py_None);
}

// The body of CUF_DB_ExecSQL and its _utf8 twin.
Ref exec_statement(PyObject* self, PyObject* conn, PyObject* sql, bool convert) {
    Ref cursor = method<"cursor">(conn);
    exchange<"execute">(cursor, convert ? method<"CUF_str_big5">(self, sql) : ref(sql));
    exchange<"commit">(conn);
    return cursor;
}

}  // namespace

Ref CUF_DB_OpenSQL(Frame, PyObject* self, PyObject* conn, PyObject* sql) { return open_query(self, conn, sql, true); }

Ref CUF_DB_OpenSQL_utf8(Frame, PyObject* self, PyObject* conn, PyObject* sql) {
    return open_query(self, conn, sql, false);
}

// if query is not None:
//     try: query.close()
//     except Exception as e: print(f"[WARN] CUF_DB_CloseSQL failure: {e}")
Ref CUF_DB_CloseSQL(Frame f, PyObject*, PyObject* query) {
    if (query == Py_None) return none();
    try {
        exchange<"close">(query);
    } catch (PyError&) {
        // Only an Exception is reported here; either way the call returns None.
        Handler e(PyExc_Exception);
        f.print(add(text<"[WARN] CUF_DB_CloseSQL failure: ">(), str(e.value())));
    }
    return none();
}

// self.CVmi_qryRECCNT -= 1; return query.fetchone()
Ref CUF_DB_FETCH(Frame, PyObject* self, PyObject* query) {
    Ref count = getattr<"CVmi_qryRECCNT">(self);
    // The counter drops before fetchone, so it reaches -1 on the fetch that goes past the last
    // row.
    setattr<"CVmi_qryRECCNT">(self, check(PyNumber_InPlaceSubtract(count, integer<1>())));
    return exchange<"fetchone">(query);
}

Ref CUF_DB_Next(Frame, PyObject* self, PyObject* query) { return method<"CUF_DB_FETCH">(self, query); }

Ref CUF_Next(Frame, PyObject* self, PyObject* query) { return method<"CUF_DB_FETCH">(self, query); }

Ref CUF_DB_ExecSQL(Frame, PyObject* self, PyObject* conn, PyObject* sql) {
    return exec_statement(self, conn, sql, true);
}

Ref CUF_DB_ExecSQL_utf8(Frame, PyObject* self, PyObject* conn, PyObject* sql) {
    return exec_statement(self, conn, sql, false);
}

Ref CUF_DB_RecordCount(Frame, PyObject*, PyObject* query) { return getattr<"rowcount">(query); }

Ref CUF_DB_RECCOUNT(Frame, PyObject* self, PyObject* query) { return method<"CUF_DB_RecordCount">(self, query); }

// if query == None: return True
// return self.CVmi_qryRECCNT < 0
Ref CUF_DB_Eof(Frame, PyObject* self, PyObject* query) {
    // This compares with == rather than by identity.
    if (eq(query, Py_None)) return boolean(true);
    return boolean(lt(getattr<"CVmi_qryRECCNT">(self), integer<0>()));
}

Ref CUF_Eof(Frame, PyObject* self, PyObject* query) { return method<"CUF_DB_Eof">(self, query); }

}  // namespace tessulk
