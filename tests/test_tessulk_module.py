"""The controller module as the host sees it: namespace, enumerations, records, method metadata."""

import builtins
import dataclasses
import inspect
import subprocess
import sys
import textwrap
from typing import Any, Optional

import pytest

import Brevanto.Tessulk as T

C = T.CLASS_Tessulk


def test_namespace_order_and_objects():
    import dataclasses as dc
    import enum
    import os

    import pymysql

    names = [n for n in vars(T) if not n.startswith("__")]
    assert names == ["os", "Gobj_pymysql", "IntEnum", "dataclass", "Optional", "Any",
                     "ENUM_DB_CHARSET", "ENUM_TABLE_TYPE", "ENUM_FIELD_TYPE", "ENUM_INDEX_TYPE",
                     "STRU_DEF_Fields", "STRU_DEF_Index", "STRU_mySQLDBInfo", "CLASS_Tessulk"]
    assert T.os is os and T.Gobj_pymysql is pymysql and T.IntEnum is enum.IntEnum
    assert T.dataclass is dc.dataclass and T.Optional is Optional and T.Any is Any
    assert T.__doc__ is None and not hasattr(T, "__all__")
    assert T.__name__ == "Brevanto.Tessulk" and T.__package__ == "Brevanto"


@pytest.mark.parametrize("enum, members, first", [
    ("ENUM_DB_CHARSET", ["ascii", "big5", "binary", "cp1250", "gb2312", "gbk", "latin1", "latin2",
                         "latin5", "latin7", "utf16", "utf16le", "utf32", "utf8mb3", "utf8mb4"], 0),
    ("ENUM_TABLE_TYPE", ["Standard", "Memory", "MyISAM"], 1),
    ("ENUM_FIELD_TYPE", ["INT", "VARCHAR", "FLOAT", "DATETIME", "TEXT"], 1),
    ("ENUM_INDEX_TYPE", ["Normal", "Unique", "FullText", "Spatial"], 1),
])
def test_enumerations(enum, members, first):
    import enum as std_enum

    cls = getattr(T, enum)
    assert cls.__bases__ == (std_enum.IntEnum,) and cls.__module__ == "Brevanto.Tessulk"
    prefix = {"ENUM_DB_CHARSET": "cE_DBCS_", "ENUM_TABLE_TYPE": "cE_TABTP_",
              "ENUM_FIELD_TYPE": "cE_FLDTP_", "ENUM_INDEX_TYPE": "cE_IDX_"}[enum]
    assert [m.name for m in cls] == [prefix + m for m in members]
    assert [int(m) for m in cls] == list(range(first, first + len(members)))
    assert cls(first) is list(cls)[0]
    if first:
        with pytest.raises(ValueError):
            cls(0)


def test_enumeration_values_compare_as_integers():
    assert T.ENUM_DB_CHARSET.cE_DBCS_utf8mb3 == 13
    assert T.ENUM_TABLE_TYPE(1) is T.ENUM_TABLE_TYPE.cE_TABTP_Standard


def test_records_are_dataclasses_with_defaults():
    f = T.STRU_DEF_Fields("id", T.ENUM_FIELD_TYPE.cE_FLDTP_INT)
    assert dataclasses.astuple(f) == ("id", 1, None, False, False, True, None, False)
    assert [x.name for x in dataclasses.fields(T.STRU_DEF_Fields)] == [
        "ms_Name", "mE_Type", "mi_Length", "mB_PrimaryKey", "mB_AutoInc", "mB_Nullable", "mU_Default",
        "mB_Unique"]
    assert T.STRU_DEF_Fields.__annotations__ == {
        "ms_Name": str, "mE_Type": T.ENUM_FIELD_TYPE, "mi_Length": Optional[int], "mB_PrimaryKey": bool,
        "mB_AutoInc": bool, "mB_Nullable": bool, "mU_Default": Optional[Any], "mB_Unique": bool}
    with pytest.raises(TypeError, match="missing 2 required positional arguments: 'ms_Name' and 'mE_Type'"):
        T.STRU_DEF_Fields()

    idx = T.STRU_DEF_Index("ix", ["a"])
    assert idx.mE_IndexType is T.ENUM_INDEX_TYPE.cE_IDX_Normal
    assert (idx.mB_Unique, idx.mB_FullText, idx.mB_Spatial) == (False, False, False)

    info = T.STRU_mySQLDBInfo()
    assert dataclasses.astuple(info) == ("127.0.0.1", 3306, "", "", "")
    assert info == T.STRU_mySQLDBInfo() and info != T.STRU_mySQLDBInfo(mi_DB_Port=1)
    with pytest.raises(TypeError):
        hash(info)
    info.ms_User = "u"  # mutable
    assert repr(info) == ("STRU_mySQLDBInfo(ms_DB_HostIP='127.0.0.1', mi_DB_Port=3306, ms_DB_Name='', "
                          "ms_User='u', ms_Password='')")


O, S, I, B = object, str, int, bool
CHARSET = T.ENUM_DB_CHARSET
PAIR = tuple[object, object]
BIG5_DOC = ("\n        將輸入字串轉為 big5 bytes，再以 latin1 形式包成 str。\n"
            "        用於將字串安全地寫入 Big5 編碼的資料庫或檔案。\n        ")

# name: (parameters after self, annotations, defaults, docstring)
METHODS = {
    "__init__": ([], {}, None, None),
    "CUF_SET_Charset": (["PmE_DB_Charset"], {"PmE_DB_Charset": CHARSET}, None, None),
    "CUF_OpenConnection_DBCS": (
        ["Pms_DB_HostIP", "Pmi_DB_Port", "Pms_DB_Name", "Pms_User", "Pms_Password", "PmE_DB_CHARSET"],
        {"Pms_DB_HostIP": S, "Pmi_DB_Port": I, "Pms_DB_Name": S, "Pms_User": S, "Pms_Password": S,
         "PmE_DB_CHARSET": CHARSET, "return": O}, None, None),
    "CUF_OpenConnection": (["Pms_DB_HostIP", "Pmi_DB_Port", "Pms_DB_Name", "Pms_User", "Pms_Password"],
                           {"return": O}, None, None),
    "CUF_DB_OpenConn": (["Pstru_mySQLDBInfo"], {"Pstru_mySQLDBInfo": T.STRU_mySQLDBInfo, "return": O},
                        None, None),
    "CUF_DB_CloseConn": (["Pobj_Connection"], {}, (None,),
                         "\n        關閉資料庫連線。若傳入特定連線則關閉該連線，否則關閉 self.CUobj_Conn\n        "),
    "CUF_DB_GetConnection": ([], {"return": O}, None, None),
    "CUF_DB_OpenSQL": (["Pobj_Connection", "Pms_SQL"], {"Pobj_Connection": O, "Pms_SQL": S, "return": PAIR},
                       None, None),
    "CUF_DB_OpenSQL_utf8": (["Pobj_Connection", "Pms_SQL"],
                            {"Pobj_Connection": O, "Pms_SQL": S, "return": PAIR}, None, None),
    "CUF_DB_CloseSQL": (["Pobj_Query"], {"Pobj_Query": O}, None,
                        "\n        關閉特定的 SQL 查詢游標，釋放遠端伺服器上的快取資源\n        "),
    "CUF_DB_FETCH": (["Pobj_Query"], {"Pobj_Query": O, "return": O}, None, None),
    "CUF_DB_Next": (["Pobj_Query"], {}, None, None),
    "CUF_Next": (["Pobj_Query"], {}, None, None),
    "CUF_DB_ExecSQL": (["Pobj_Connection", "Pms_SQL"], {"Pobj_Connection": O, "Pms_SQL": S, "return": O},
                       None, None),
    "CUF_DB_ExecSQL_utf8": (["Pobj_Connection", "Pms_SQL"], {"return": O}, None, None),
    "CUF_DB_RecordCount": (["Pobj_Query"], {"Pobj_Query": O, "return": I}, None, None),
    "CUF_DB_RECCOUNT": (["Pobj_Query"], {"return": I}, None, None),
    "CUF_DB_Eof": (["Pobj_Query"], {"Pobj_Query": O, "return": B}, None, None),
    "CUF_Eof": (["Pobj_Query"], {"Pobj_Query": O, "return": B}, None, None),
    "CUF_str_utf8": (["Pobj_DataSet"], {"Pobj_DataSet": O, "return": S}, None, None),
    "CUF_utf8": (["Pobj_DataSet"], {"Pobj_DataSet": O, "return": S}, None, None),
    "CUF_str_big5": (["Pobj_DataSet"], {"Pobj_DataSet": O, "return": S}, None, BIG5_DOC),
    "CUF_big5": (["Pobj_DataSet"], {"Pobj_DataSet": O, "return": S}, None, BIG5_DOC),
    "CUF_GetBlobField": (["Pobj_DataSet", "Pms_BlobFieldName", "Pms_FileName"],
                         {"Pobj_DataSet": O, "Pms_BlobFieldName": S, "Pms_FileName": S}, None, None),
    "CUF_GET_BLOB": (["Pobj_Query", "Pms_BlobFieldName", "Pms_FileName"], {}, None, None),
    "CUF_SetBlobField": (["Pobj_Query", "Pms_TableName", "Pms_QUERY", "Pms_BlobFieldName", "Pms_FileName"],
                         {"Pobj_Query": O, "Pms_TableName": S, "Pms_QUERY": S, "Pms_BlobFieldName": S,
                          "Pms_FileName": S}, None, None),
    "CUF_SET_BLOB": (["Pobj_Query", "Pms_TableName", "Pms_QUERY", "Pms_BlobFieldName", "Pms_FileName"],
                     {"Pms_TableName": S, "Pms_QUERY": S, "Pms_BlobFieldName": S, "Pms_FileName": S},
                     None, None),
    "CUF_Table_Find": (["Pms_TableName"], {"Pms_TableName": S, "return": B}, None,
                       "\n        檢查資料表是否存在\n        "),
    "CUF_Table_Drop": (["Pms_TableName"], {"Pms_TableName": S, "return": B}, None,
                       "\n        刪除資料表，成功時回傳 True\n        "),
    "CUF_Table_List": (["Pobj_TableNameList"], {"Pobj_TableNameList": list, "return": B}, None,
                       "\n        將所有資料表名稱寫進 Pobj_TableNameList\n        "),
    "CUF_TABLE_Create": (["PmE_TableType", "Pms_TableName", "Pobj_FieldsList", "PmB_ExecSQL", "PmB_ForceCreate"],
                         {"PmE_TableType": T.ENUM_TABLE_TYPE, "Pms_TableName": S,
                          "Pobj_FieldsList": list[T.STRU_DEF_Fields], "PmB_ExecSQL": B, "PmB_ForceCreate": B,
                          "return": S}, (True, False), None),
    "CUF_INDEX_Create": (["Pms_TableName", "Pobj_IndexList", "PmB_ExecSQL"],
                         {"Pms_TableName": S, "Pobj_IndexList": list[T.STRU_DEF_Index], "PmB_ExecSQL": B,
                          "return": list}, (True,),
                         "\n        建立 index，可一次建立多個。\n        回傳所有 SQL 字串（list）\n        "),
    "CUF_INDEX_Drop": (["Pms_TableName", "Pobj_IndexNameList", "PmB_ExecSQL"],
                       {"Pms_TableName": S, "Pobj_IndexNameList": list, "PmB_ExecSQL": B, "return": list},
                       (True,), "\n        刪除 index，可一次刪多個。\n        回傳 SQL 字串 list。\n        "),
    "CUF_GetServerDateTime": (["Pms_SEPCHAR_DATE", "Pms_SEPCHAR_TIME", "Pms_SEPERATOR"],
                              {"Pms_SEPCHAR_DATE": S, "Pms_SEPCHAR_TIME": S, "Pms_SEPERATOR": S}, None, None),
    "CUF_GetServerDateTime1": (["PmB_DELIMITER"], {"PmB_DELIMITER": B}, None, None),
    "CUF_GetServerDateTime2": ([], {}, None, None),
    "CUF_GetServerDate": (["Pms_DELIMITER"], {"Pms_DELIMITER": S}, None, None),
    "CUF_GetServerTime": (["Pms_DELIMITER"], {"Pms_DELIMITER": S}, None, None),
    "CUF_AddTime": (["Pms_DateTime", "Pmi_TimeSecond"], {"Pms_DateTime": S, "Pmi_TimeSecond": I, "return": S},
                    None, None),
    "CUF_AddTime_Current": (["Pmi_TimeSecond"], {"Pmi_TimeSecond": I, "return": S}, None, None),
}


def test_class_shape():
    assert C.__bases__ == (object,) and type(C) is type and C.__doc__ is None
    assert C.__module__ == "Brevanto.Tessulk" and C.__qualname__ == "CLASS_Tessulk"
    own = [n for n in vars(C) if not (n.startswith("__") and n.endswith("__")) or n == "__init__"]
    # every method of this table, in this order (others may stand between them)
    assert [n for n in own if n in METHODS] == list(METHODS)
    assert own == list(METHODS) and len(own) == 40


@pytest.mark.parametrize("name", list(METHODS))
def test_method_metadata(name):
    params, annotations, defaults, doc = METHODS[name]
    fn = vars(C)[name]
    assert fn.__name__ == name and fn.__qualname__ == "CLASS_Tessulk." + name
    assert fn.__module__ == "Brevanto.Tessulk" and fn.__globals__ is vars(T)
    assert fn.__annotations__ == annotations
    assert list(fn.__annotations__) == list(annotations)  # order: parameters, then return
    assert fn.__defaults__ == defaults and fn.__kwdefaults__ is None
    assert fn.__doc__ == doc
    sig = inspect.signature(fn)
    assert list(sig.parameters) == ["self"] + params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert list(inspect.signature(getattr(C(), name)).parameters) == params


def test_signature_text_and_help():
    assert str(inspect.signature(C.CUF_DB_OpenSQL)) == (
        "(self, Pobj_Connection: object, Pms_SQL: str) -> tuple[object, object]")
    import pydoc
    text = pydoc.render_doc(C.CUF_DB_CloseConn, renderer=pydoc.plaintext)
    assert "CUF_DB_CloseConn(self, Pobj_Connection=None)" in text


def test_methods_bind_like_python_functions():
    c = C()
    bound = c.CUF_DB_GetConnection
    assert bound.__self__ is c and bound.__func__ is vars(C)["CUF_DB_GetConnection"]
    assert C.__dict__["CUF_DB_Eof"].__get__(None, C) is C.__dict__["CUF_DB_Eof"]
    fn = C.CUF_DB_CloseConn
    fn.custom = 1  # functions carry a __dict__
    assert fn.__dict__ == {"custom": 1}
    del fn.custom


def python_twin(fn):
    """A plain Python function with the parameters, defaults and qualified name of method `fn`."""
    code = fn.__code__
    namespace = {}
    exec("def twin(%s): pass" % ", ".join(code.co_varnames[:code.co_argcount]), namespace)
    twin = namespace["twin"]
    twin.__defaults__, twin.__qualname__ = fn.__defaults__, fn.__qualname__
    return twin


# (method, called on an instance, positional arguments, keyword arguments)
@pytest.mark.parametrize("name, bound, args, kwargs", [
    ("CUF_DB_OpenSQL", True, (1,), {}),                        # one missing
    ("CUF_TABLE_Create", True, (1,), {}),                      # two missing
    ("CUF_DB_OpenSQL", False, (), {}),                         # three missing, self among them
    ("CUF_DB_OpenSQL", True, (1, 2, 3), {}),                   # too many
    ("CUF_DB_CloseConn", True, (1, 2), {}),                    # too many, with a default
    ("CUF_DB_GetConnection", True, (1,), {}),                  # too many, one parameter
    ("CUF_DB_Eof", True, (), {"Pobj_Query": None, "x": 1}),    # unknown keyword
    ("CUF_DB_Eof", True, (None,), {"Pobj_Query": None}),       # a value twice
])
def test_wrong_calls_raise_pythons_type_errors(name, bound, args, kwargs):
    ours = getattr(C, name)
    twin = python_twin(ours)
    c = C()
    with pytest.raises(TypeError) as expected:
        (twin.__get__(c) if bound else twin)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        (getattr(c, name) if bound else ours)(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    assert str(got.value).startswith("CLASS_Tessulk.%s() " % name)


def test_keywords_and_defaults_read_at_call_time(capsys):
    c = C()
    assert c.CUF_DB_Eof(Pobj_Query=None) is True
    fn = C.CUF_DB_CloseConn
    try:
        fn.__defaults__ = ("not a connection",)  # str has no close(): the warning line shows it was used
        c.CUF_DB_CloseConn()
    finally:
        fn.__defaults__ = (None,)
    assert capsys.readouterr().out == (
        "[WARN] Connection closed was failure: 'str' object has no attribute 'close'\n")


def test_globals_looked_up_at_call_time(capsys):
    c = C()
    saved = T.ENUM_DB_CHARSET
    del T.ENUM_DB_CHARSET
    try:
        with pytest.raises(NameError, match="name 'ENUM_DB_CHARSET' is not defined"):
            c.CUF_OpenConnection("127.0.0.1", 1, "", "", "")
    finally:
        T.ENUM_DB_CHARSET = saved
    printed = []
    T.print = lambda *a: printed.append(a)
    try:
        c.CUF_str_utf8("中")
    finally:
        del T.print
    assert capsys.readouterr().out == ""
    assert printed[0][0].startswith("[WARN] decode failed: ")


@pytest.mark.parametrize("call, line", [
    ("C().CUF_str_utf8('中')", "[WARN] decode failed: "),
    ("CLASS_Marvolt().CUF_DataSetToJSON('SELECT 1')", "[ERROR] Database connection is None!\n"),
])
def test_printed_lines_ignore_the_callers_builtins(capsys, call, line):
    from Brevanto.Marvolt import CLASS_Marvolt

    caught = []
    own_builtins = dict(vars(builtins), print=lambda *a: caught.append(a))
    eval(call, {"__builtins__": own_builtins, "C": C, "CLASS_Marvolt": CLASS_Marvolt})
    assert caught == []
    assert capsys.readouterr().out.startswith(line)


def test_import_fails_cleanly_without_pymysql():
    code = textwrap.dedent("""
        import sys
        sys.modules["pymysql"] = None  # what an uninstalled module looks like to import
        try:
            import Brevanto.Tessulk
        except ImportError as e:
            print(type(e).__name__, e.name, "Brevanto.Tessulk" in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/", check=True)
    assert out.stdout.split() == ["ModuleNotFoundError", "pymysql", "False"]


def test_reimport_after_removal_builds_new_objects():
    code = textwrap.dedent("""
        import sys
        import Brevanto.Tessulk as a
        del sys.modules["Brevanto.Tessulk"]
        import Brevanto.Tessulk as b
        print(a is b, a.CLASS_Tessulk is b.CLASS_Tessulk, a.ENUM_DB_CHARSET is b.ENUM_DB_CHARSET)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/", check=True)
    assert out.stdout.split() == ["False", "False", "False"]


def test_functions_are_collected_with_their_module():
    code = textwrap.dedent("""
        import gc, sys, weakref
        import Brevanto.Tessulk as m
        ref = weakref.ref(m.CLASS_Tessulk.CUF_DB_OpenSQL)
        del m, sys.modules["Brevanto.Tessulk"]
        sys.modules["Brevanto"].__dict__.pop("Tessulk", None)
        gc.collect()
        print(ref() is None)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/", check=True)
    assert out.stdout.split() == ["True"]
