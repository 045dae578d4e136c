#include "sql.hpp"
#include "tessulk.hpp"
#include "unpack.hpp"

namespace tessulk {

using namespace bv;

namespace {

// A text joined into a quoted literal: like `"..." + value`, anything but a
// str raises the host's TypeError; the text is escaped for the literal.
Ref literal_text(const Conversion& conv, PyObject* value, const char* what) {
    Ref text_value = PyUnicode_Check(value) ? ref(value) : add(text<"">(), value);
    return sql_paste(conv, text_value, SqlPlace::literal, {what});
}

// cursor, row = self.CUF_DB_OpenSQL(self.CUobj_Conn, sql); return row[column]
Ref ask_server(PyObject* self, PyObject* statement, PyObject* column) {
    auto [cursor, row] = unpack2(method<"CUF_DB_OpenSQL">(self, getattr<"CUobj_Conn">(self), statement));
    return getitem(row, column);
}

}  // namespace

// date = "%Y" + d + "%m" + d + "%d"; time = "%H" + t + "%i" + t + "%s"
// "SELECT CONCAT(DATE_FORMAT(CURRENT_DATE(), '" + date + "'), '" + middle +
//     "',TIME_FORMAT(CURRENT_TIME(), '" + time + "'))  AS _DATETIME"
Ref CUF_GetServerDateTime(Frame, PyObject* self, PyObject* date_sep, PyObject* time_sep, PyObject* middle) {
    const Conversion conv(self);
    Ref d = literal_text(conv, date_sep, "Pms_SEPCHAR_DATE");
    Ref t = literal_text(conv, time_sep, "Pms_SEPCHAR_TIME");
    Ref m = literal_text(conv, middle, "Pms_SEPERATOR");
    Ref statement = join({text<"SELECT CONCAT(DATE_FORMAT(CURRENT_DATE(), '%Y">(), d, text<"%m">(), d, text<"%d'), '">(),
                          m, text<"',TIME_FORMAT(CURRENT_TIME(), '%H">(), t, text<"%i">(), t,
                          text<"%s'))  AS _DATETIME">()});
    return ask_server(self, statement, text<"_DATETIME">());
}

// if delimiter == True: return self.CUF_GetServerDateTime("/", ":", " ")
// return self.CUF_GetServerDateTime("", "", "")
Ref CUF_GetServerDateTime1(Frame, PyObject* self, PyObject* delimiter) {
    if (eq(delimiter, Py_True))
        return method<"CUF_GetServerDateTime">(self, text<"/">(), text<":">(), text<" ">());
    return method<"CUF_GetServerDateTime">(self, text<"">(), text<"">(), text<"">());
}

Ref CUF_GetServerDateTime2(Frame, PyObject* self) {
    return method<"CUF_GetServerDateTime">(self, text<"">(), text<"">(), text<"">());
}

Ref CUF_GetServerDate(Frame, PyObject* self, PyObject* delimiter) {
    Ref d = literal_text(Conversion(self), delimiter, "Pms_DELIMITER");
    Ref statement = join(
        {text<"SELECT DATE_FORMAT(CURRENT_DATE(), '%Y">(), d, text<"%m">(), d, text<"%d') AS _DATE">()});
    return ask_server(self, statement, text<"_DATE">());
}

Ref CUF_GetServerTime(Frame, PyObject* self, PyObject* delimiter) {
    Ref d = literal_text(Conversion(self), delimiter, "Pms_DELIMITER");
    Ref statement = join(
        {text<"SELECT TIME_FORMAT(CURRENT_TIME(), '%H">(), d, text<"%i">(), d, text<"%s') AS _TIME">()});
    return ask_server(self, statement, text<"_TIME">());
}

// "SELECT ADDTIME('" + moment + "', " + str(seconds) + ") AS _TIMESTR "
Ref CUF_AddTime(Frame, PyObject* self, PyObject* moment, PyObject* seconds) {
    Ref m = literal_text(Conversion(self), moment, "Pms_DateTime");
    Ref statement = join({text<"SELECT ADDTIME('">(), m, text<"', ">(), str(seconds), text<") AS _TIMESTR ">()});
    return ask_server(self, statement, text<"_TIMESTR">());
}

// return self.CUF_AddTime(self.CUF_GetServerDateTime1(True), seconds)
Ref CUF_AddTime_Current(Frame, PyObject* self, PyObject* seconds) {
    Ref now = method<"CUF_GetServerDateTime1">(self, Py_True);
    return method<"CUF_AddTime">(self, now, seconds);
}

}  // namespace tessulk
