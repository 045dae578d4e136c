/*
 * Moves a row's binary field out to a file, and a file's bytes into a table field. The read path
 * goes CUF_GetBlobField, then row[field], then a file opened "wb". The write path checks the file
 * size, reads the file "rb", runs an UPDATE on the given cursor and commits self.CUobj_Conn. Both
 * file steps go through with_open, which follows the context-manager protocol. The upper-case
 * names only forward to these two.
 */
#include "tessulk.hpp"

namespace tessulk {

using namespace bv;

namespace {

// with open(name, mode) as file: body(file)
template <class Body>
void with_open(Frame f, PyObject* name, const char* mode, Body body) {
    // Looks up __enter__ and __exit__ on the manager's type rather than on the instance, as the
    // with statement does. The object passed to body is whatever __enter__ returns.
    Ref manager = call(f.global<"open">(), name, check(PyUnicode_FromString(mode)));
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager.get()));
    Ref enter = getattr<"__enter__">(type);
    Ref exit = getattr<"__exit__">(type);
    Ref file = call(enter, manager);
    try {
        body(file.get());
    } catch (PyError&) {
        // Any error from body is caught here. __exit__ gets its type, value and traceback, with
        // None when there is no traceback. A truthy return from __exit__ swallows the error, and
        // the function then returns normally.
        Handler e(nullptr);
        Ref traceback = Ref::steal(PyException_GetTraceback(e.value()));
        PyObject* tb = traceback ? traceback.get() : Py_None;
        if (!truthy(call(exit, manager, reinterpret_cast<PyObject*>(Py_TYPE(e.value())), e.value(), tb)))
            e.reraise();
        return;
    }
    // Reached only when body finished without error; an error raised by __exit__ here propagates
    // to the caller.
    call(exit, manager, Py_None, Py_None, Py_None);
}

}  // namespace

// if row is None: return
// value = row[field]
// with open(filename, "wb") as file: file.write(value)
Ref CUF_GetBlobField(Frame f, PyObject*, PyObject* row, PyObject* field, PyObject* filename) {
    // A None row writes nothing and creates no file.
    if (row == Py_None) return none();
    // Read before the file is opened, so a missing key raises without creating or truncating the
    // file.
    Ref value = getitem(row, field);
    with_open(f, filename, "wb", [&](PyObject* file) { method<"write">(file, value); });
    return none();
}

Ref CUF_GET_BLOB(Frame, PyObject* self, PyObject* row, PyObject* field, PyObject* filename) {
    // Dispatches by attribute lookup on self, so an override of CUF_GetBlobField is the one that
    // runs; its result is dropped and None returned.
    method<"CUF_GetBlobField">(self, row, field, filename);
    return none();
}

// if os.path.getsize(filename) > 4200000000: print("File over size!!"); return
// with open(filename, "rb") as file: data = file.read()
// cursor.execute(f"UPDATE {table} SET {field}=%s WHERE {condition}", (data,))
// self.CUobj_Conn.commit()
Ref CUF_SetBlobField(Frame f, PyObject* self, PyObject* cursor, PyObject* table, PyObject* condition,
                     PyObject* field, PyObject* filename) {
    Ref size = call(getattr<"getsize">(getattr<"path">(f.global<"os">())), filename);
    // The test is strictly greater than, so a file of exactly 4200000000 bytes is still read. A
    // larger one only prints a message and returns, leaving the table untouched.
    if (gt(size, integer<4200000000LL>())) {
        f.print(text<"File over size!!">());
        return none();
    }
    Ref data;
    with_open(f, filename, "rb", [&](PyObject* file) { data = method<"read">(file); });
    // Table, field and condition are formatted into the statement text, while the file's bytes
    // travel separately as the single %s parameter.
    Ref statement = join({text<"UPDATE ">(), format(table), text<" SET ">(), format(field), text<"=%s WHERE ">(),
                          format(condition)});
    exchange<"execute">(cursor, statement, tuple(data));
    // The commit goes to self.CUobj_Conn, not to whatever connection the cursor came from.
    exchange<"commit">(getattr<"CUobj_Conn">(self));
    return none();
}

Ref CUF_SET_BLOB(Frame, PyObject* self, PyObject* cursor, PyObject* table, PyObject* condition, PyObject* field,
                 PyObject* filename) {
    // Forwards by attribute lookup on self with the same argument order and returns None.
    method<"CUF_SetBlobField">(self, cursor, table, condition, field, filename);
    return none();
}

}  // namespace tessulk
