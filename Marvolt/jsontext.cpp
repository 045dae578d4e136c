// The text of json.dumps(data, cls=MySQLJSONEncoder, ensure_ascii=False,
// indent=4), written here instead of by the host's pure-Python encoder (the
// one json uses whenever an indent is asked for).
//
// The writer is used only while that call is the standard library's own,
// unchanged (stdjson.cpp), and it writes only values whose text it knows
// exactly.  It runs no Python code, so what it sees cannot change under
// it.  For anything else (an unknown type, a dictionary key json refuses,
// nesting that could reach the recursion limit in the host's encoder, a
// cycle, any error) it gives up, and the host's json.dumps renders the whole
// value, with its own result or exception.
#include "marvolt.hpp"

#include <datetime.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace marvolt {

using namespace bv;

namespace {

// MySQLJSONEncoder.default tells dates by the module globals datetime and
// date: the writer knows their text only while these are the library's own.
bool date_classes_unchanged(Frame f) {
    return PyDateTimeAPI &&
           PyDict_GetItemWithError(f.globals(), id<"datetime">()) ==
               reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType) &&
           PyDict_GetItemWithError(f.globals(), id<"date">()) == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType);
}

// ---- the writer ----------------------------------------------------------

// Thrown when the writer leaves a value to the host's json.dumps.
struct GiveUp {};

[[noreturn]] void give_up() { throw GiveUp{}; }

// The host's encoder takes one nested call per level of nesting, and a few
// more for its own frames and a value's conversion: the writer goes only as
// deep as the host surely could, with generous room to spare, and never
// deeper than kMaxLevel; -1 when even the call itself might not have room.
constexpr int kMaxLevel = 1000;
constexpr int kCallsPerLevel = 2;
constexpr int kSpareCalls = 20;

int deepest_level() {
    const int spare = compat::python_call_headroom() - kSpareCalls;
    return spare < 0 ? -1 : std::min(kMaxLevel, spare / kCallsPerLevel);
}

// A line break and the indent of `level`: four blanks a level.
const std::string& indents() {
    static const std::string s = "\n" + std::string(4 * kMaxLevel, ' ');
    return s;
}

// The text under construction.
class Out {
public:
    void ascii(const char* s, Py_ssize_t n) { check(w_.ascii(s, n)); }
    template <std::size_t N>
    void ascii(const char (&s)[N]) { ascii(s, N - 1); }
    void str(PyObject* s) { check(w_.str(s)); }
    // s[start:end]
    void part(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
        if (end > start) check(w_.part(s, start, end));
    }
    Ref finish() { return check(w_.finish()); }

private:
    compat::TextWriter w_;
};

class Writer {
public:
    Writer() : deepest_(deepest_level()) {}

    Ref text(PyObject* data) {
        if (deepest_ < 0) give_up();
        value(data, 0);
        return out_.finish();
    }

private:
    // Any value, as _iterencode takes them in turn.
    void value(PyObject* o, int level) {
        if (PyUnicode_Check(o)) return string(o);
        if (scalar(o)) return;
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return array(o, level);
        if (PyDict_CheckExact(o)) return object(o, level);
        if (PyDate_CheckExact(o) || (PyDateTime_CheckExact(o) && PyDateTime_DATE_GET_TZINFO(o) == Py_None))
            return date(o);
        give_up();
    }

    // MySQLJSONEncoder.default gives o.isoformat(): YYYY-MM-DD for a date;
    // for a date-time without a time zone, then THH:MM:SS, and .ffffff when
    // it has microseconds.
    void date(PyObject* o) {
        char buf[32], *p = buf;
        *p++ = '"';
        p = digits(p, PyDateTime_GET_YEAR(o), 4);
        *p++ = '-';
        p = digits(p, PyDateTime_GET_MONTH(o), 2);
        *p++ = '-';
        p = digits(p, PyDateTime_GET_DAY(o), 2);
        if (PyDateTime_CheckExact(o)) {
            *p++ = 'T';
            p = digits(p, PyDateTime_DATE_GET_HOUR(o), 2);
            *p++ = ':';
            p = digits(p, PyDateTime_DATE_GET_MINUTE(o), 2);
            *p++ = ':';
            p = digits(p, PyDateTime_DATE_GET_SECOND(o), 2);
            if (const int us = PyDateTime_DATE_GET_MICROSECOND(o)) {
                *p++ = '.';
                p = digits(p, us, 6);
            }
        }
        *p++ = '"';
        out_.ascii(buf, p - buf);
    }

    // v (below 10**width) as `width` digits, with leading zeros
    static char* digits(char* p, int v, int width) {
        for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
        return p + width;
    }

    // None, True, False, an int or a float: written, and true; anything
    // else: false.  A number keeps its text even from a subclass (json calls
    // int.__repr__ and float.__repr__).
    bool scalar(PyObject* o) {
        if (o == Py_None) out_.ascii("null");
        else if (o == Py_True) out_.ascii("true");
        else if (o == Py_False) out_.ascii("false");
        else if (PyLong_Check(o)) integer(o);
        else if (PyFloat_Check(o)) real(o);
        else return false;
        return true;
    }

    // json asks isinstance(o, str), then isinstance(o, int): a subclass of
    // a number that claims another class through __class__ (or may, by a
    // lookup hook of its own) can get another answer than its real class
    // gives, so it is left to json.
    static void own_class(PyObject* o) {
        PyTypeObject* type = Py_TYPE(o);
        if (type == &PyLong_Type || type == &PyFloat_Type) return;
        static PyObject* const object_class = compat::type_lookup(&PyBaseObject_Type, id<"__class__">());
        if (type->tp_getattro != PyObject_GenericGetAttr || compat::type_lookup(type, id<"__class__">()) != object_class)
            give_up();
    }

    void integer(PyObject* o) {
        own_class(o);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) raise();
        if (overflow) return out_.str(check(PyLong_Type.tp_repr(o)));
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        out_.ascii(buf, end - buf);
    }

    // floatstr: NaN, Infinity, -Infinity, else float.__repr__.  Its tests
    // compare the value with itself and the infinities, so a subclass with
    // comparisons of its own is left to json.
    void real(PyObject* o) {
        own_class(o);
        if (Py_TYPE(o)->tp_richcompare != PyFloat_Type.tp_richcompare) give_up();
        const double x = PyFloat_AS_DOUBLE(o);
        if (x != x) out_.ascii("NaN");
        else if (x == Py_HUGE_VAL) out_.ascii("Infinity");
        else if (x == -Py_HUGE_VAL) out_.ascii("-Infinity");
        else out_.str(check(PyFloat_Type.tp_repr(o)));
    }

    // encode_basestring: in double quotes, with `"`, `\` and the control
    // characters escaped, everything else as it is.
    void string(PyObject* s) {
        check(compat::unicode_ready(s));
        const int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        out_.ascii("\"");
        Py_ssize_t done = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.part(s, done, i);
            escape(c);
            done = i + 1;
        }
        out_.part(s, done, n);
        out_.ascii("\"");
    }

    void escape(Py_UCS4 c) {
        switch (c) {
            case '"': return out_.ascii("\\\"");
            case '\\': return out_.ascii("\\\\");
            case '\b': return out_.ascii("\\b");
            case '\f': return out_.ascii("\\f");
            case '\n': return out_.ascii("\\n");
            case '\r': return out_.ascii("\\r");
            case '\t': return out_.ascii("\\t");
        }
        const char u[] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
        out_.ascii(u, sizeof u);
    }

    // A dictionary key: text as it is; None, booleans and numbers as the
    // text of their JSON value; any other key makes json raise.
    void key(PyObject* k) {
        if (PyUnicode_Check(k)) return string(k);
        out_.ascii("\"");
        if (!scalar(k)) give_up();
        out_.ascii("\"");
    }

    void newline(int level) { out_.ascii(indents().data(), 1 + 4 * level); }

    // Entering a container at `level`: too deep for the host to be sure of
    // the same result, or a cycle (which never ends), goes to json; so does
    // a container the stack left has no room for.
    void enter(int level) {
        if (level > deepest_ || stack_exhausted()) give_up();
    }

    void array(PyObject* seq, int level) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        if (n == 0) return out_.ascii("[]");
        enter(++level);
        PyObject** items = PySequence_Fast_ITEMS(seq);
        out_.ascii("[");
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out_.ascii(",");
            newline(level);
            value(items[i], level);
        }
        newline(level - 1);
        out_.ascii("]");
    }

    void object(PyObject* dict, int level) {
        if (PyDict_GET_SIZE(dict) == 0) return out_.ascii("{}");
        enter(++level);
        out_.ascii("{");
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        for (bool first = true; PyDict_Next(dict, &pos, &k, &v); first = false) {
            if (!first) out_.ascii(",");
            newline(level);
            key(k);
            out_.ascii(": ");
            value(v, level);
        }
        newline(level - 1);
        out_.ascii("}");
    }

    const int deepest_;
    Out out_;
};

}  // namespace

void prepare_json_text(ModuleBody& m) {
    try {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) raise();
        remember_encoder(m);
    } catch (PyError&) {
        // no native text then: the host's json.dumps writes every rendering
        PyErr_Clear();
    }
}

Ref json_text(Frame f, PyObject* data) {
    if (!date_classes_unchanged(f) || !standard_json_call(f)) {
        PyErr_Clear();
    } else {
        try {
            return Writer().text(data);
        } catch (GiveUp&) {
        } catch (PyError&) {
            PyErr_Clear();
        }
    }
    check_json_dumps_depth(data);
    return Ref();
}

}  // namespace marvolt
