"""Every mapper method, called with wrong arguments on an instance without a connection, with None
and with a real one, raises or returns: it never crashes the interpreter."""

import inspect
import itertools

import pymysql
import pytest

from Brevanto.Quillast import CLASS_Quillast

BAD = [None, 0, -1, 2 ** 70, float("nan"), "", "@", "x'`\\", "許", "@許`", b"\x00", [], {}, {"k": [1]},
       ("a", 1), object()]
NAMES = [n for n, v in vars(CLASS_Quillast).items() if callable(v) and n != "__init__"]


@pytest.fixture
def targets(db):
    conn = pymysql.connect(**db)
    yield [CLASS_Quillast.__new__(CLASS_Quillast), CLASS_Quillast(None), CLASS_Quillast(conn)]
    conn.close()


@pytest.mark.parametrize("name", NAMES)
def test_bad_arguments_raise_or_return(targets, name, capsys):
    params = list(inspect.signature(getattr(CLASS_Quillast, name)).parameters)[1:]
    for values in itertools.islice(itertools.product(BAD, repeat=len(params)), 120):
        for target in targets:
            try:
                getattr(target, name)(*values)
            except Exception:
                pass
    capsys.readouterr()
