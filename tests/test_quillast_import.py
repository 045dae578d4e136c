"""JSON import on a real server: the table tree a document becomes, checked table by table, and the
entry points' checks and failures."""

import re
import sys

import pymysql
import pytest

from helpers import RecordingCursor

from Brevanto.Quillast import CLASS_Quillast


@pytest.fixture
def conn(db):
    c = pymysql.connect(**db, cursorclass=RecordingCursor)
    c.sent = []
    yield c
    c.close()


@pytest.fixture
def q(conn):
    return CLASS_Quillast(conn)


def tables(conn):
    with conn.cursor(pymysql.cursors.Cursor) as cur:
        cur.execute("SHOW TABLES")
        return sorted(r[0] for r in cur.fetchall())


def columns(conn, table):
    with conn.cursor(pymysql.cursors.Cursor) as cur:
        cur.execute("SHOW COLUMNS FROM `%s`" % table)
        return {r[0]: r[1] for r in cur.fetchall()}


def rows(conn, table):
    with conn.cursor(pymysql.cursors.DictCursor) as cur:
        cur.execute("SELECT * FROM `%s` ORDER BY id" % table)
        return list(cur.fetchall())


def child(marker, parent):
    """The table a marker names, checked to follow the naming rule for children of `parent`."""
    assert re.fullmatch(re.escape("@" + parent + "_") + "[A-Za-z0-9]{1,10}", marker), marker
    return marker[1:]


def test_nested_document_table_by_table(q, conn):
    doc = {
        "name": "tree",
        "id": 42,
        "owner": {"first": "Ada", "tags": ["x", "y"]},
        "items": [{"sku": "a", "qty": 2}, {"sku": "b", "price": 2.5}],
        "scores": [3, 1, 2],
        "empty": [],
        "nothing": None,
        "ok": True,
    }
    assert q.CUF_json_to_mysql("doc", doc) is None
    assert columns(conn, "doc") == {"id": "int(11)", "name": "varchar(255)", "json_id": "int(11)",
                                    "owner": "varchar(255)", "items": "varchar(255)",
                                    "scores": "varchar(255)", "empty": "varchar(255)",
                                    "nothing": "varchar(255)", "ok": "tinyint(1)"}
    [root] = rows(conn, "doc")
    assert (root["id"], root["name"], root["json_id"], root["nothing"], root["ok"]) == (1, "tree", 42, None, 1)

    owner = child(root["owner"], "doc")
    assert columns(conn, owner) == {"id": "int(11)", "first": "varchar(255)", "tags": "varchar(255)"}
    [owner_row] = rows(conn, owner)
    tags = child(owner_row["tags"], owner)
    assert rows(conn, tags) == [{"id": 1, "value": "x"}, {"id": 2, "value": "y"}]

    items = child(root["items"], "doc")
    assert columns(conn, items) == {"id": "int(11)", "sku": "varchar(255)", "qty": "int(11)",
                                    "price": "double"}
    assert rows(conn, items) == [{"id": 1, "sku": "a", "qty": 2, "price": None},
                                 {"id": 2, "sku": "b", "qty": None, "price": 2.5}]

    scores = child(root["scores"], "doc")
    assert columns(conn, scores) == {"id": "int(11)", "value": "int(11)"}
    assert [r["value"] for r in rows(conn, scores)] == [3, 1, 2]

    empty = child(root["empty"], "doc")
    assert columns(conn, empty) == {"id": "int(11)", "value": "varchar(255)"} and rows(conn, empty) == []
    assert tables(conn) == sorted(["doc", owner, tags, items, scores, empty])


def test_order_of_work(q, conn):
    q.CUF_json_to_mysql("r", [{"a": {"b": {"c": 1}}}, {"a": {"b": {"c": 2}}}])
    made = [re.search(r"EXISTS `([^`]*)`", s).group(1) for s in conn.sent if "CREATE TABLE" in s]
    filled = [re.match(r"INSERT INTO `([^`]*)`", s).group(1) for s in conn.sent if s.startswith("INSERT")]
    # the root first, then each element's tables deepest first, each filled right after it is made
    assert made[0] == "r" and len(made) == 5
    assert [len(n) > len(m) for n, m in zip(made[1:], made[2:])] == [True, False, True]
    assert filled == made[1:] + ["r", "r"]


@pytest.mark.parametrize("data", [[], "[]"])
def test_empty_document_creates_nothing(q, conn, data):
    if isinstance(data, str):
        assert q.CUF_jsonContent_to_mysql("r", data) is None
    else:
        assert q.CUF_json_to_mysql("r", data) is None
    assert tables(conn) == []


def test_empty_object(q, conn):
    q.CUF_json_to_mysql("r", {})
    assert columns(conn, "r") == {"id": "int(11)"} and rows(conn, "r") == [{"id": 1}]


def test_list_mixing_an_object_and_a_number(q, conn):
    q.CUF_json_to_mysql("r", {"l": [{"x": 1}, 5]})
    t = child(rows(conn, "r")[0]["l"], "r")
    assert set(columns(conn, t)) == {"id", "x", "value"}
    assert rows(conn, t) == [{"id": 1, "x": 1, "value": None}, {"id": 2, "x": None, "value": 5}]


def test_list_of_objects_each_holding_an_object(q, conn):
    q.CUF_json_to_mysql("r", {"l": [{"o": {"n": i}} for i in range(3)]})
    middle = child(rows(conn, "r")[0]["l"], "r")
    grandchildren = [child(r["o"], middle) for r in rows(conn, middle)]
    assert [rows(conn, g) for g in grandchildren] == [[{"id": 1, "n": i}] for i in range(3)]
    assert len(tables(conn)) == 5


def test_later_element_with_a_new_key_is_refused(q, conn):
    with pytest.raises(pymysql.err.OperationalError):
        q.CUF_json_to_mysql("r", [{"a": 1, "o": {"x": 1}}, {"a": 2, "b": 3}])
    assert columns(conn, "r") == {"id": "int(11)", "a": "int(11)", "o": "varchar(255)"}
    assert len(tables(conn)) == 2  # the child table of the first element exists


def test_list_of_lists_is_refused(q, conn):
    with pytest.raises(pymysql.err.ProgrammingError):
        q.CUF_json_to_mysql("r", {"l": [[1, 2]]})


@pytest.mark.parametrize("data", [[1, 2], 5, None])
def test_elements_must_be_objects(q, conn, data):
    with pytest.raises(AttributeError):
        q.CUF_json_to_mysql("r", data)
    assert tables(conn) == []


def test_text_starting_with_at_is_stored_unchanged(q, conn):
    q.CUF_json_to_mysql("r", {"s": "@not_a_table"})
    assert rows(conn, "r") == [{"id": 1, "s": "@not_a_table"}]


def test_object_with_id_and_json_id(q, conn):
    q.CUF_json_to_mysql("r", {"json_id": "b", "id": "a", "o": {"id": 1, "json_id": 2}})
    [root] = rows(conn, "r")
    assert (root["json_id"], root["json_id_1"]) == ("b", "a")
    assert rows(conn, child(root["o"], "r")) == [{"id": 1, "json_id": 1, "json_id_1": 2}]


def test_keys_and_values_beyond_ascii(q, conn):
    doc = {"名稱": "許功蓋", "說明": {"內容": "中文'引號'\\"}, "清單": ["么", "佢"]}
    q.CUF_json_to_mysql("r", doc)
    [root] = rows(conn, "r")
    real = {q.CUF_str_utf8(k): v for k, v in root.items()}
    assert real["名稱"] == q.CUF_str_big5("許功蓋")
    [inner] = rows(conn, child(real["說明"], "r"))
    assert {q.CUF_str_utf8(k): q.CUF_str_utf8(v) for k, v in inner.items() if k != "id"} == \
        {"內容": "中文'引號'\\"}
    assert [q.CUF_str_utf8(r["value"]) for r in rows(conn, child(real["清單"], "r"))] == ["么", "佢"]


def test_content_entry_point(q, conn):
    q.CUF_jsonContent_to_mysql("  r", '{"a": [1, 2], "b": "x"}')
    assert tables(conn)[0] == "  r"  # the name keeps its blanks
    assert rows(conn, "  r")[0]["b"] == "x"


def test_content_is_repaired_before_parsing(q, conn):
    q.CUF_jsonContent_to_mysql("r", '{"s": "\u00e5\u00a5\u00bd"}\udc80')
    assert rows(conn, "r")[0]["s"] == q.CUF_str_big5("\u597d")


@pytest.mark.parametrize("name, content, message", [
    ("   ", "{}", r"^Pms_TableName 必須為非空字串$"),
    (None, "{}", r"^Pms_TableName 必須為非空字串$"),
    ("r", None, r"^Pms_Json_Content 必須為 JSON 字串$"),
    ("r", b"{}", r"^Pms_Json_Content 必須為 JSON 字串$"),
    ("r", "", r"^JSON 解析失敗: Expecting value: line 1 column 1 \(char 0\)$"),
    ("r", "{'a': 1}", r"^JSON 解析失敗: Expecting property name enclosed in double quotes"),
])
def test_content_checks(q, conn, name, content, message):
    with pytest.raises(ValueError, match=message) as e:
        q.CUF_jsonContent_to_mysql(name, content)
    if message.startswith("^JSON"):
        assert isinstance(e.value.__context__, ValueError)  # the parser's error, being handled
    assert tables(conn) == []


def cyclic_dict():
    d = {"a": 1}
    d["self"] = d
    return d


def cyclic_through_list():
    d = {"a": 1}
    d["l"] = [{"back": d}]
    return d


def cyclic_list():
    l = [{"x": 1}]
    l[0]["up"] = l
    return l


@pytest.mark.parametrize("make", [cyclic_dict, cyclic_through_list, cyclic_list])
def test_self_containing_data_raises(q, conn, make):
    with pytest.raises((ValueError, RecursionError)):
        q.CUF_json_to_mysql("r", make())
    assert rows(conn, "r") == []


def test_data_deeper_than_the_recursion_limit_raises(q):
    deep = leaf = {}
    for _ in range(sys.getrecursionlimit() + 100):
        leaf["k"] = {}
        leaf = leaf["k"]
    with pytest.raises(RecursionError):
        q.CUF_json_to_mysql("r", deep)


def test_import_goes_through_the_instance(conn):
    class Named(CLASS_Quillast):
        count = 0

        def gen_table_name(self, base):
            Named.count += 1
            return "%s_c%d" % (base, Named.count)

    Named(conn).CUF_json_to_mysql("r", {"a": {"b": [1]}})
    assert tables(conn) == ["r", "r_c1", "r_c1_c2"]
    assert rows(conn, "r_c1") == [{"id": 1, "b": "@r_c1_c2"}]
