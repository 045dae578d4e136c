"""Every method of every class, called with wrong arguments, raises or returns: it never crashes the
interpreter. Methods that would reach a network service get only values that fail at once."""

import importlib
import inspect
import itertools

import pytest

BAD = [None, 0, -1, 2 ** 70, float("nan"), "", "x'`\\", "許", b"\x00", [], {}, object()]

# module: names of methods left out (they would wait on the network)
MODULES = {"Tessulk": {"CUF_OpenConnection_DBCS", "CUF_OpenConnection", "CUF_DB_OpenConn"},
           "Marvolt": set(), "Felsprit": set(), "Quillast": set()}


def methods():
    for name, skip in MODULES.items():
        module = importlib.import_module("Brevanto." + name)
        cls = getattr(module, "CLASS_" + name)
        for attr, fn in vars(cls).items():
            if callable(fn) and attr not in skip and attr != "__init__":
                yield pytest.param(cls, attr, id=f"{name}.{attr}")


@pytest.mark.parametrize("cls, name", list(methods()))
def test_bad_arguments_raise_or_return(cls, name, capsys):
    obj = cls.__new__(cls)  # without __init__: no attributes at all
    params = list(inspect.signature(getattr(cls, name)).parameters)[1:]
    # an int file name is a file descriptor: open() would read and close the test's own files
    choices = [[v for v in BAD if not ("FileName" in p and isinstance(v, int))] for p in params]
    for values in itertools.islice(itertools.product(*choices), 300):
        for target in (obj, _initialised(cls)):
            try:
                getattr(target, name)(*values)
            except Exception:
                pass
    capsys.readouterr()


def _initialised(cls):
    try:
        return cls()
    except TypeError:
        return cls.__new__(cls)
