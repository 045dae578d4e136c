"""The Marvolt module: its namespace, the hierarchy modes, the JSON encoder and the class shape."""

import datetime
import decimal
import inspect
import json
import os
import shutil
import subprocess
import sys
import textwrap
from typing import Any, List

import pytest

from Brevanto import Marvolt, Tessulk
from Brevanto.Marvolt import CLASS_Marvolt, ENUM_HierarchyMode, MySQLJSONEncoder


def test_namespace_in_body_order():
    names = [n for n in vars(Marvolt) if not n.startswith("__")]
    assert names == ["json", "datetime", "date", "Any", "List", "Dict", "Optional", "IntEnum", "CLASS_Tessulk",
                     "ENUM_HierarchyMode", "MySQLJSONEncoder", "CLASS_Marvolt"]
    assert Marvolt.__doc__ is None
    assert Marvolt.json is json and Marvolt.datetime is datetime.datetime and Marvolt.date is datetime.date
    assert Marvolt.CLASS_Tessulk is Tessulk.CLASS_Tessulk


def test_hierarchy_modes():
    assert [(m.name, m.value) for m in ENUM_HierarchyMode] == [
        ("cE_HIER_TwoLevel", 2), ("cE_HIER_ThreeLevel", 3), ("cE_HIER_InfiniteTree", 9)]
    assert ENUM_HierarchyMode(9) is ENUM_HierarchyMode.cE_HIER_InfiniteTree
    assert ENUM_HierarchyMode.cE_HIER_ThreeLevel == 3
    with pytest.raises(ValueError):
        ENUM_HierarchyMode(4)


@pytest.mark.parametrize("value, text", [
    (datetime.date(2024, 2, 29), '"2024-02-29"'),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, 60), '"2024-01-02T03:04:05.000060"'),
    (datetime.datetime(2024, 1, 2), '"2024-01-02T00:00:00"'),
    (datetime.datetime(2024, 1, 2, 3, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
     '"2024-01-02T03:00:00+08:00"'),
    ([{"d": datetime.date(1, 1, 1)}], '[{"d": "0001-01-01"}]'),
])
def test_encoder_writes_dates_in_iso_form(value, text):
    assert json.dumps(value, cls=MySQLJSONEncoder) == text


@pytest.mark.parametrize("value, type_name", [
    (b"x", "bytes"), (decimal.Decimal("1.5"), "Decimal"), (datetime.timedelta(seconds=3), "timedelta"),
    (datetime.time(1, 2), "time"), ({1}, "set"),
])
def test_encoder_refuses_everything_else(value, type_name, capsys):
    with pytest.raises(TypeError, match=f"^Object of type {type_name} is not JSON serializable$"):
        json.dumps(value, cls=MySQLJSONEncoder)
    assert capsys.readouterr().out == ""


def test_encoder_class_shape():
    assert MySQLJSONEncoder.__bases__ == (json.JSONEncoder,)
    assert [n for n in vars(MySQLJSONEncoder) if not n.startswith("__")] == ["default"]
    assert MySQLJSONEncoder.__doc__ is None and "__init__" not in vars(MySQLJSONEncoder)
    default = MySQLJSONEncoder.default
    assert default.__qualname__ == "MySQLJSONEncoder.default" and default.__doc__ is None
    assert default.__annotations__ == {"obj": Any, "return": Any}
    assert str(inspect.signature(default)) == "(self, obj: Any) -> Any"
    # an instance made as json.dumps makes it, used directly
    assert MySQLJSONEncoder(indent=4).default(datetime.date(2000, 1, 1)) == "2000-01-01"


HIERARCHY_DOC = "\n        全能大一統 Hierarchy 組合器（商用複合主鍵 + 舊資料庫特殊符號 ™ 崩潰防護完全體）。\n        "
FLAT_DOC = ("\n        完全繞過父類別控制機制。"
            "\n        直接承襲父類別 CUF_DB_OpenSQL 核心靈魂，利用 self.CUF_str_big5 進行編碼欺騙。"
            "\n        100% 確保 LIKE 搜尋結果精準、不漏筆、不噴 1267 錯誤。\n        ")


def test_renderer_class_shape():
    assert CLASS_Marvolt.__bases__ == (Tessulk.CLASS_Tessulk,) and CLASS_Marvolt.__doc__ is None
    assert [n for n in vars(CLASS_Marvolt) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "CUF_DataSetToJSON", "CUF_HierarchyToJSON"]
    init, flat, nested = (vars(CLASS_Marvolt)[n] for n in ("__init__", "CUF_DataSetToJSON", "CUF_HierarchyToJSON"))
    assert (init.__annotations__, init.__doc__, init.__defaults__) == ({}, None, None)
    assert str(inspect.signature(init)) == "(self)"
    assert flat.__annotations__ == {"Pms_SQL": str, "return": str} and flat.__doc__ == FLAT_DOC
    assert flat.__qualname__ == "CLASS_Marvolt.CUF_DataSetToJSON"
    assert nested.__annotations__ == {
        "PmE_Mode": ENUM_HierarchyMode, "Pmsa_SQLs": List[str], "Pmsa_KeyFields": List[List[str]],
        "Pmsa_ParentKeyFields": List[List[str]], "Pmsa_ChildrenNames": List[str], "Pobj_RootParentValue": Any,
        "Pmsa_HideFields": List[str], "return": str}
    assert nested.__doc__ == HIERARCHY_DOC and nested.__qualname__ == "CLASS_Marvolt.CUF_HierarchyToJSON"
    assert nested.__defaults__ == (["DETAILS", "SUB_DETAILS"], None, None)
    assert list(inspect.signature(nested).parameters) == [
        "self", "PmE_Mode", "Pmsa_SQLs", "Pmsa_KeyFields", "Pmsa_ParentKeyFields", "Pmsa_ChildrenNames",
        "Pobj_RootParentValue", "Pmsa_HideFields"]


def test_a_new_renderer_is_a_new_controller():
    r, c = CLASS_Marvolt(), Tessulk.CLASS_Tessulk()
    assert vars(r) == vars(c) and r.CUobj_Conn is None and r.CVmsa_DBCS is not c.CVmsa_DBCS
    with pytest.raises(TypeError):
        CLASS_Marvolt(1)

    class Counting(Tessulk.CLASS_Tessulk):
        made = 0

        def __init__(self):
            Counting.made += 1
            super().__init__()

    class Renderer(CLASS_Marvolt, Counting):
        pass

    Renderer()  # super() goes on along the method resolution order
    assert Counting.made == 1


@pytest.fixture
def fake_package(tmp_path):
    """A package holding a copy of the built Marvolt and nothing else."""
    pkg = tmp_path / "fakepkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    shutil.copy(Marvolt.__file__, pkg / os.path.basename(Marvolt.__file__))
    return pkg


def run_python(cwd, code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("tessulk, name, error", [
    (None, "fakepkg.Marvolt", "No module named 'fakepkg.Tessulk'"),
    ("X = 1\n", "fakepkg.Marvolt", "cannot import name 'CLASS_Tessulk' from 'fakepkg.Tessulk'"),
    (None, "Marvolt", "attempted relative import with no known parent package"),
])
def test_import_fails_without_its_controller(fake_package, tessulk, name, error):
    if tessulk is not None:
        (fake_package / "Tessulk.py").write_text(tessulk)
    out = run_python(fake_package.parent if "." in name else fake_package, f"""
        import sys
        try:
            import {name}
        except ImportError as e:
            print(type(e).__name__, e)
        print({name!r} in sys.modules)
    """)
    first, last = out.splitlines()
    assert first.startswith("ImportError " + error) or first.startswith("ModuleNotFoundError " + error)
    assert last == "False"
