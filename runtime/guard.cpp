/*
 * Handler takes the pending Python exception when it is built and throws it on unless it matches;
 * otherwise the exception stays the handled one until destruction or reraise, either of which puts
 * the previous one back.
 */
#include "guard.hpp"

namespace bv {

Handler::Handler(PyObject* cls) {
    PyErr_Fetch(&type_, &value_, &traceback_);
    // The exception was fetched first, so finalizers run here with no exception pending.
    release_held_back();  // what an earlier handler or a failed step left
    PyErr_NormalizeException(&type_, &value_, &traceback_);
    // Attaches the traceback to the instance, since value() returns only the instance.
    if (traceback_) PyException_SetTraceback(value_, traceback_);
    if (cls && !PyErr_GivenExceptionMatches(type_, cls)) {
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
        raise();
    }
    previous_ = compat::handled_exception();
    compat::set_handled_exception(value_);
}

Handler::~Handler() {
    if (thread_abandoned()) return;
    if (!value_ && !type_) return;  // reraised: ownership went back to the interpreter
    compat::set_handled_exception(previous_);
    for (PyObject* o : {previous_, type_, value_, traceback_})
        if (o) drop(o);
}

void Handler::reraise() {
    compat::set_handled_exception(previous_);
    Py_CLEAR(previous_);
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    raise();
}

}  // namespace bv
