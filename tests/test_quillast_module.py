"""The mapper module as the host sees it: namespace, class layout, method metadata, the
constructor, text repair, table naming and column typing (nothing here needs a server)."""

import base64
import inspect
import json
import os
import string
import subprocess
import sys
import textwrap
import uuid
from typing import Any, Dict, List, Union

import pymysql
import pytest
from pymysql.connections import Connection

import Brevanto.Quillast as Q
import ulid

C = Q.CLASS_Quillast
ROW = Dict[str, Any]

# name: (parameters as inspect shows them, annotations, docstring lines or None)
METHODS = {
    "__init__": ("(self, Pobj_ZConn: pymysql.connections.Connection, charset: str = 'utf8mb4')",
                 {"Pobj_ZConn": Connection, "charset": str}, None),
    "CUF_str_big5": ("(self, Pobj_DataSet)", {}, None),
    "CUF_str_utf8": ("(self, Pobj_DataSet)", {}, None),
    "CUF_is_utf8": ("(self, text: str) -> bool", {"text": str, "return": bool}, None),
    "CUF_try_fix_encoding": ("(self, text: str) -> str", {"text": str, "return": str},
                             ["嘗試將來源非 UTF-8 的字串修正為 UTF-8。", "原理：",
                              "- 把 text encode 回 bytes（避免錯字碼噴例外）",
                              "- 再依 Big5/CP950/Latin1 試 decode 成正確中文字"]),
    "_gen_base62_id": ("(self, length=10) -> str", {"return": str}, None),
    "_gen_ulid_short": ("(self, length=10) -> str", {"return": str}, None),
    "gen_table_name": ("(self, base: str) -> str", {"base": str, "return": str}, None),
    "infer_mysql_type": ("(self, value: Any) -> str", {"value": Any, "return": str}, None),
    "_sanitize_colname": ("(self, name: str) -> str", {"name": str, "return": str}, None),
    "create_table": ("(self, table_name: str, sample_row: Dict[str, Any])",
                     {"table_name": str, "sample_row": ROW}, None),
    "insert_rows": ("(self, table: str, rows: List[Dict[str, Any]])",
                    {"table": str, "rows": List[ROW]}, None),
    "process_value": ("(self, parent_table: str, key: str, value: Any) -> Any",
                      {"parent_table": str, "key": str, "value": Any, "return": Any}, None),
    "CUF_json_to_mysql": ("(self, table_name: str, json_data: Union[Dict, List])",
                          {"table_name": str, "json_data": Union[Dict, List]}, None),
    "CUF_jsonContent_to_mysql": ("(self, Pms_TableName: str, Pms_Json_Content: str)",
                                 {"Pms_TableName": str, "Pms_Json_Content": str},
                                 ["提供 JSON 原始字串，一次匯入至 MySQL。",
                                  "內部自動 json.loads()，並呼叫原本的 CUF_json_to_mysql()。"]),
    "load_table_rows": ("(self, table_name: str) -> List[Dict[str, Any]]",
                        {"table_name": str, "return": List[ROW]}, None),
    "restore_value": ("(self, value: Any) -> Any", {"value": Any, "return": Any}, None),
    "restore_row": ("(self, row: Dict[str, Any]) -> Dict[str, Any]", {"row": ROW, "return": ROW}, None),
    "CUF_mysql_to_json": ("(self, table_name: str) -> Union[Dict, List]",
                          {"table_name": str, "return": Union[Dict, List]}, None),
    "CUF_Export_json": ("(self, Pobj_json_DataSet: Union[Dict, List], Pmi_Ident: int = 2)",
                        {"Pobj_json_DataSet": Union[Dict, List], "Pmi_Ident": int}, None),
    "CUF_RelDict_Build": ("(self, Pms_Json_TableName: str, Pms_Dict_TableName: str = '', "
                          "PmB_IsMemTable: bool = True)",
                          {"Pms_Json_TableName": str, "Pms_Dict_TableName": str, "PmB_IsMemTable": bool},
                          ["建立關聯字典表 (預設為 MEMORY table)：",
                           '- 若 Pms_Dict_TableName 空白，會用 Pms_Json_TableName + "_dict"',
                           "- 會遞迴掃描 parent->child 的 @childtable 標記",
                           "- 對每個 child table 取 sample 欄位，寫入 dict"]),
    "CUF_RelDict_Remove": ("(self, Pms_Dict_TableName: str)", {"Pms_Dict_TableName": str}, None),
    "CUF_RelDict_FindTable": ("(self, Pms_Json_TableName: str, Pms_KeyName: str, Pms_Dict_TableName: str = '')",
                              {"Pms_Json_TableName": str, "Pms_KeyName": str, "Pms_Dict_TableName": str}, None),
    "CUF_RelDict_FindKeys": ("(self, Pms_Json_TableName: str, Pms_Dict_TableName: str = '')",
                             {"Pms_Json_TableName": str, "Pms_Dict_TableName": str}, None),
    "CUF_RemoveJsonTable": ("(self, table_name: str)", {"table_name": str}, None),
}


def test_namespace_order_and_objects():
    import typing

    names = [n for n in vars(Q) if not n.startswith("__")]
    assert names == ["os", "base64", "ulid", "json", "uuid", "pymysql", "Connection",
                     "Any", "Dict", "List", "Union", "CLASS_Quillast"]
    assert (Q.os, Q.base64, Q.ulid, Q.json, Q.uuid, Q.pymysql) == (os, base64, ulid, json, uuid, pymysql)
    assert Q.Connection is Connection and Q.Union is typing.Union and Q.Dict is typing.Dict
    assert Q.__doc__ is None


def test_class_layout():
    assert C.__bases__ == (object,) and type(C) is type and C.__doc__ is None
    assert list(C.__annotations__.items()) == [("CVobj_ZConn", Connection), ("USE_ID_MODE", str),
                                               ("CHARSET", str)]
    assert "CVobj_ZConn" not in vars(C)
    assert (C.USE_ID_MODE, C.CHARSET) == ("base62", "utf8mb4")
    methods = [n for n, v in vars(C).items() if callable(v)]
    assert methods == list(METHODS) and len(methods) == 25
    assert not hasattr(C, "CUF_big5") and not hasattr(C, "CUF_utf8")


@pytest.mark.parametrize("name", METHODS)
def test_method_metadata(name):
    signature, annotations, doc = METHODS[name]
    f = vars(C)[name]
    assert str(inspect.signature(f)) == signature
    assert f.__annotations__ == annotations
    assert f.__qualname__ == "CLASS_Quillast." + name and f.__module__ == "Brevanto.Quillast"
    expected_doc = None if doc is None else "\n" + "".join(" " * 8 + line + "\n" for line in doc) + " " * 8
    assert f.__doc__ == expected_doc


def test_import_fails_cleanly_without_ulid(tmp_path):
    code = textwrap.dedent("""
        import sys
        sys.modules["ulid"] = None
        try:
            import Brevanto.Quillast
        except ImportError as e:
            print("ImportError", e.name, "Brevanto.Quillast" in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         cwd=tmp_path)
    assert out.stdout.strip() == "ImportError ulid False", out.stderr


@pytest.mark.parametrize("given, held", [("UTF8MB4", "utf8mb4"), ("Big5", "big5"), ("big5", "big5")])
def test_constructor_lowers_the_charset(given, held):
    q = C(None, given)
    assert q.CVobj_ZConn is None and q.CHARSET == held
    assert C(None).CHARSET == "utf8mb4"


@pytest.mark.parametrize("given", [" big5", "utf8", "latin1", ""])
def test_constructor_rejects_other_charsets(given):
    with pytest.raises(ValueError, match=r"^CHARSET must be 'utf8mb4' or 'big5'$"):
        C(None, given)


def test_constructor_without_lower():
    with pytest.raises(AttributeError):
        C(None, 5)


def test_class_settings_through_instances(monkeypatch):
    q = C(None)
    monkeypatch.setattr(C, "CHARSET", "big5")
    assert q.CHARSET == "utf8mb4"
    monkeypatch.setattr(C, "USE_ID_MODE", "ulid")
    suffix = q.gen_table_name("t")[2:]
    assert len(suffix) == 10 and set(suffix) <= set("0123456789ABCDEFGHJKMNPQRSTVWXYZ")


@pytest.mark.parametrize("value, result", [("", True), ("中文", True), ("a\udc80", False)])
def test_is_utf8(value, result):
    assert C(None).CUF_is_utf8(value) is result


def test_is_utf8_of_bytes_raises():
    with pytest.raises(AttributeError):
        C(None).CUF_is_utf8(b"abc")


@pytest.mark.parametrize("broken, repaired", [
    ("\u00e5\u00a5\u00bd\udc80", "\u597d"),  # the bytes read as UTF-8
    ("\u00a7\u00da\udcff", "\u6211"),        # not UTF-8, read as Big5
    ("\u00ff\u00fe\udc80", "\u00ff\u00fe"),  # nothing fits: the latin1 reading
    ("x\u4e2d\udc80", "x"),                  # characters above U+00FF are lost
])
def test_try_fix_encoding_repairs(broken, repaired):
    assert C(None).CUF_try_fix_encoding(broken) == repaired


def test_try_fix_encoding_keeps_valid_text_itself():
    text = "有效的 text " * 3
    assert C(None).CUF_try_fix_encoding(text) is text


def test_try_fix_encoding_goes_through_the_instance():
    class Strict(C):
        def CUF_is_utf8(self, text):
            return False

    assert Strict(None).CUF_try_fix_encoding("abc") == "abc"


@pytest.mark.parametrize("value, sql_type", [
    (True, "TINYINT(1)"), (False, "TINYINT(1)"), (0, "INT"), (10 ** 30, "INT"), (1.5, "DOUBLE"),
    (None, "VARCHAR(255)"), ("123", "VARCHAR(255)"), ([1], "VARCHAR(255)"), ({"a": 1}, "VARCHAR(255)"),
])
def test_infer_mysql_type(value, sql_type):
    assert C(None).infer_mysql_type(value) == sql_type


@pytest.mark.parametrize("name, column", [("id", "json_id"), ("json_id", "json_id"), ("ID", "ID"),
                                          ("Id ", "Id "), ("名稱", "名稱")])
def test_sanitize_colname(name, column):
    assert C(None)._sanitize_colname(name) == column


def test_base62_suffixes():
    q = C(None)
    alnum = set(string.ascii_letters + string.digits)
    for length, most in [((), 10), ((20,), 11), ((3,), 3)]:
        ids = [q._gen_base62_id(*length) for _ in range(200)]
        assert all(0 < len(i) <= most and set(i) <= alnum for i in ids)
        if most > 3:
            assert len(set(ids)) == len(ids)  # fresh random bytes every call
    assert any(len(q._gen_base62_id()) == 10 for _ in range(20))


def test_base62_uses_the_module_globals(monkeypatch):
    monkeypatch.setattr(Q.os, "urandom", lambda n: b"\xfb\xff\xbf" + bytes(n - 3))
    assert C(None)._gen_base62_id() == "AAAAAAA"  # "+/+/" and "=" removed from "+/+/AAAAAAA="


def test_ulid_suffix():
    q = C(None)
    assert len(q._gen_ulid_short()) == 10 and len(q._gen_ulid_short(4)) == 4
    assert len(q._gen_ulid_short(0)) == 26  # [-0:] is the whole text


@pytest.mark.parametrize("mode, base, pattern", [
    ("base62", "t", r"t_[A-Za-z0-9]{1,10}"),
    ("BASE62", "t", r"t_[0-9A-HJKMNP-TV-Z]{10}"),
    (None, 7, r"7_[0-9A-HJKMNP-TV-Z]{10}"),
])
def test_gen_table_name(mode, base, pattern):
    import re

    q = C(None)
    q.USE_ID_MODE = mode
    names = {q.gen_table_name(base) for _ in range(20)}
    assert len(names) == 20 and all(re.fullmatch(pattern, n) for n in names)


def test_gen_table_name_calls_the_generator_through_the_instance():
    class Fixed(C):
        def _gen_base62_id(self, length=10):
            return "L%d" % length

    assert Fixed(None).gen_table_name("root") == "root_L10"
