"""Where Python code could tell the package's objects from the same classes written in Python: each case
takes the same steps on ours and on a Python twin, on the running interpreter, and compares what comes out
(the result, or the exception's class and text)."""

import builtins
import inspect

import pytest

from Brevanto.Quillast import CLASS_Quillast
from Brevanto.Tessulk import CLASS_Tessulk


class PythonRestore:
    """The mapper's restore_row, written in Python."""

    def __init__(self, conn):
        self.conn = conn

    def restore_row(self, row):
        result = {}
        for k, v in row.items():
            if k == "id":
                continue
            json_key = "id" if k == "json_id" else k
            result[json_key] = self.restore_value(v)
        return result


def restore_changing(cls, at, change):
    """restore_row of {"a": 1, "b": 2, "c": 3} by `cls`, whose restore_value changes that row when it
    is given the value `at`."""
    row = {"a": 1, "b": 2, "c": 3}

    class Changing(cls):
        def restore_value(self, value):
            if value == at:
                change(row)
            return value

    return Changing(None).restore_row(row)


def replace_a(row):
    del row["a"]
    row["z"] = 9


class PythonController:
    # (the method's code object describes its parameters only: the twin's body names nothing)
    def CUF_DB_Eof(self, Pobj_Query: object) -> bool:
        pass


def offsets(f):
    return [name for name in ("__vectorcalloffset__", "__weaklistoffset__", "__dictoffset__") if hasattr(f, name)]


CASES = {
    "a key replaced while the items are walked": (
        lambda cls: restore_changing(cls, 1, replace_a), [CLASS_Quillast, PythonRestore]),
    "a key replaced at the last item": (
        lambda cls: restore_changing(cls, 3, replace_a), [CLASS_Quillast, PythonRestore]),
    "dir() of a method": (lambda cls: sorted(dir(cls.CUF_DB_Eof)), [CLASS_Tessulk, PythonController]),
    "no layout offsets": (lambda cls: offsets(cls.CUF_DB_Eof), [CLASS_Tessulk, PythonController]),
    "the method type's module": (lambda cls: type(cls.CUF_DB_Eof).__module__, [CLASS_Tessulk, PythonController]),
    "__closure__ and __builtins__": (
        lambda cls: (cls.CUF_DB_Eof.__closure__, cls.CUF_DB_Eof.__builtins__ is builtins.__dict__),
        [CLASS_Tessulk, PythonController]),
    "inspect.getclosurevars": (lambda cls: inspect.getclosurevars(cls.CUF_DB_Eof), [CLASS_Tessulk, PythonController]),
    "inspect.isfunction": (lambda cls: inspect.isfunction(cls().CUF_DB_Eof.__func__), [CLASS_Tessulk, PythonController]),
}


def outcome(steps, cls):
    try:
        return "returns", steps(cls)
    except Exception as e:
        return "raises", type(e), str(e)


@pytest.mark.parametrize("steps, classes", list(CASES.values()), ids=list(CASES))
def test_same_as_python(steps, classes):
    ours, python = classes
    assert outcome(steps, ours) == outcome(steps, python)
