#include "sql.hpp"
#include "tessulk.hpp"
#include "unpack.hpp"

#include <cstring>

namespace tessulk {

using namespace bv;

namespace {

// A text joined into a quoted literal: like `"..." + value`, anything but a
// str raises the host's TypeError; the text is escaped for the literal.
// Mend: separators and date-times are escaped, so a quote or backslash in them stays text.
Ref literal_text(const SqlPath& path, PyObject* value, const char* what) {
    Ref text_value = PyUnicode_Check(value) ? ref(value) : add(text<"">(), value);
    return path.paste(text_value, SqlPlace::literal, {what});
}

// cursor, row = self.CUF_DB_OpenSQL(self.CUobj_Conn, sql); return row[column]
Ref ask_server(PyObject* self, PyObject* statement, PyObject* column) {
    auto [cursor, row] = unpack2(method<"CUF_DB_OpenSQL">(self, getattr<"CUobj_Conn">(self), statement));
    return getitem(row, column);
}

// Whether `s` is a number as the server reads a bare one: an optional sign,
// digits with an optional decimal point, an optional exponent; or True or
// False, the texts the host's str gives booleans.
bool number_text(PyObject* s) {
    if (PyUnicode_CompareWithASCIIString(s, "True") == 0 || PyUnicode_CompareWithASCIIString(s, "False") == 0)
        return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t i = 0;
    auto at = [&](const char* chars) {
        const Py_UCS4 c = i < n ? PyUnicode_READ_CHAR(s, i) : 0;
        return c != 0 && c < 0x80 && std::strchr(chars, static_cast<int>(c)) != nullptr;
    };
    auto digits = [&] {
        const Py_ssize_t from = i;
        while (at("0123456789")) ++i;
        return i - from;
    };
    if (at("+-")) ++i;
    Py_ssize_t mantissa = digits();
    if (at(".")) {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (at("eE")) {
        ++i;
        if (at("+-")) ++i;
        if (digits() == 0) return false;
    }
    return i == n;
}

}  // namespace

// date = "%Y" + d + "%m" + d + "%d"; time = "%H" + t + "%i" + t + "%s"
// "SELECT CONCAT(DATE_FORMAT(CURRENT_DATE(), '" + date + "'), '" + middle +
//     "',TIME_FORMAT(CURRENT_TIME(), '" + time + "'))  AS _DATETIME"
Ref CUF_GetServerDateTime(Frame, PyObject* self, PyObject* date_sep, PyObject* time_sep, PyObject* middle) {
    const SqlPath path = statement_path(self, id<"CUF_DB_OpenSQL">());
    Ref d = literal_text(path, date_sep, "Pms_SEPCHAR_DATE");
    Ref t = literal_text(path, time_sep, "Pms_SEPCHAR_TIME");
    Ref m = literal_text(path, middle, "Pms_SEPERATOR");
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
    Ref d = literal_text(statement_path(self, id<"CUF_DB_OpenSQL">()), delimiter, "Pms_DELIMITER");
    Ref statement = join(
        {text<"SELECT DATE_FORMAT(CURRENT_DATE(), '%Y">(), d, text<"%m">(), d, text<"%d') AS _DATE">()});
    return ask_server(self, statement, text<"_DATE">());
}

Ref CUF_GetServerTime(Frame, PyObject* self, PyObject* delimiter) {
    Ref d = literal_text(statement_path(self, id<"CUF_DB_OpenSQL">()), delimiter, "Pms_DELIMITER");
    Ref statement = join(
        {text<"SELECT TIME_FORMAT(CURRENT_TIME(), '%H">(), d, text<"%i">(), d, text<"%s') AS _TIME">()});
    return ask_server(self, statement, text<"_TIME">());
}

// "SELECT ADDTIME('" + moment + "', " + str(seconds) + ") AS _TIMESTR "
// A number's text is pasted bare, as the server reads it; any other text goes
// in as a quoted literal, so whatever it holds is data.
// Mend: only a number's text goes in bare; any other text is a quoted literal and cannot run as SQL.
Ref CUF_AddTime(Frame, PyObject* self, PyObject* moment, PyObject* seconds) {
    const SqlPath path = statement_path(self, id<"CUF_DB_OpenSQL">());
    Ref m = literal_text(path, moment, "Pms_DateTime");
    Ref s = str(seconds);
    Ref operand = number_text(s) ? s : join({text<"'">(), literal_text(path, s, "Pmi_TimeSecond"), text<"'">()});
    Ref statement = join({text<"SELECT ADDTIME('">(), m, text<"', ">(), operand, text<") AS _TIMESTR ">()});
    return ask_server(self, statement, text<"_TIMESTR">());
}

// return self.CUF_AddTime(self.CUF_GetServerDateTime1(True), seconds)
Ref CUF_AddTime_Current(Frame, PyObject* self, PyObject* seconds) {
    Ref now = method<"CUF_GetServerDateTime1">(self, Py_True);
    return method<"CUF_AddTime">(self, now, seconds);
}

}  // namespace tessulk
