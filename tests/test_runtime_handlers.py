"""An `except` clause inside a method as the Python code it calls sees it: while the clause runs,
sys.exc_info() is the exception being handled; once the method is done it is what it was before the
call; an exception raised in the clause has the handled one as its context, and one the clause does
not match passes through untouched. Every case is compared with the same method written in Python,
run on the interpreter that runs the tests."""

import sys

import pytest

import Brevanto.Tessulk as T

# The method under test, as Python: its warning line goes through the module's `print`.
TWIN = '''
def CUF_DB_CloseConn(self, Pobj_Connection=None):
    if Pobj_Connection is not None:
        try:
            Pobj_Connection.close()
        except Exception as e:
            print(f"[WARN] Connection closed was failure: {e}")
        return
'''


class Connection:
    """A connection whose close() raises `error`."""

    def __init__(self, error):
        self.error = error

    def close(self):
        raise self.error


def make_print(seen, fails):
    def print(*args):
        seen.append(sys.exc_info())
        if fails:
            raise ValueError("print failed")
    return print


def ours(print_):
    T.print = print_
    return T.CLASS_Tessulk().CUF_DB_CloseConn


def twin(print_):
    namespace = {"print": print_}
    exec(TWIN, namespace)
    return namespace["CUF_DB_CloseConn"].__get__(object())


@pytest.fixture
def restore_print():
    yield
    T.__dict__.pop("print", None)


def describe(info, known):
    """sys.exc_info() in names: (type, which exception, traceback is the exception's own)."""
    exc_type, value, tb = info
    return (exc_type, known.get(id(value), value),
            tb is (value.__traceback__ if value is not None else None))


def run(make_method, close_error, print_fails, outer):
    """Calls the method on a connection whose close() raises `close_error`, with `outer` being
    handled around the call (None: nothing); what was seen inside, raised, and left afterwards."""
    seen = []
    method = make_method(make_print(seen, print_fails))
    conn = Connection(close_error)
    raised = None

    def call():
        nonlocal raised
        try:
            method(conn)
        except BaseException as e:
            raised = e
        # sys.exc_info() here is what the call left, as the test's own `except` clause has ended
        return sys.exc_info()

    if outer is None:
        after = call()
    else:
        try:
            raise outer
        except type(outer):
            after = call()
    known = {id(close_error): "close error", id(outer): "outer", id(None): None}
    return {
        "seen in print": [describe(info, known) for info in seen],
        "raised": (type(raised), known.get(id(raised and raised.__context__), "other")) if raised else None,
        "after": describe(after, known),
    }


@pytest.mark.parametrize("outer", [None, KeyError("outer")], ids=["alone", "inside a handler"])
@pytest.mark.parametrize("close_error, print_fails", [
    (OSError("close failed"), False),               # handled: the warning line is printed
    (OSError("close failed"), True),                # the clause itself raises
    (KeyboardInterrupt(), False),                   # not matched by `except Exception`
], ids=["handled", "handler raises", "not matched"])
def test_handled_exception_as_python_shows_it(restore_print, close_error, print_fails, outer):
    got = run(ours, close_error, print_fails, outer)
    # the Python method raises and handles the same exception objects, afresh
    close_error.__traceback__ = close_error.__context__ = None
    if outer is not None:
        outer.__traceback__ = None
    expected = run(twin, close_error, print_fails, outer)
    assert got == expected
    # and what that is, so that the comparison cannot pass on two empty runs
    outer_name = None if outer is None else "outer"
    if isinstance(close_error, Exception):
        assert got["seen in print"] == [(OSError, "close error", True)]
    else:
        assert got["seen in print"] == [] and got["raised"] == (KeyboardInterrupt, outer_name)
    if print_fails:
        assert got["raised"] == (ValueError, "close error")
    assert got["after"] == (None if outer is None else KeyError, outer_name, True)
