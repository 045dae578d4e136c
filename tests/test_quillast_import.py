"""JSON import on a real server: the table tree a document becomes, checked table by table, and the
entry points' checks and failures."""

import json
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
    made = [re.search(r"EXISTS `([^`]*)`", s).group(1) for s in conn.sent if "CREATE TABLE" in s]
    assert len(made) == 2 and made[0] == "r"  # the root from the first element's keys, then its child
    assert tables(conn) == []  # both dropped again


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
    assert tables(conn) == []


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


# ---- an import that fails ---------------------------------------------------------
# The tables it made are dropped again before its error goes on: nothing would reach them, as their
# parents' rows were never inserted. A table that existed before the import stays as it was.


def nested(levels):
    doc = leaf = {}
    for _ in range(levels):
        leaf["k"] = {}
        leaf = leaf["k"]
    return doc


@pytest.mark.parametrize("prior", [None, {"a": 0, "b": [0], "c": {"z": 0}}])
@pytest.mark.parametrize("document, code", [
    ({"a": {"x": 1}, "b": [1, 2], "c": nested(9)}, 1103),  # a child's name is longer than the server's 64
    ([{"a": 1, "o": {"x": 1}}, {"a": 2, "zz": 3}], 1054),  # a root row names a column the root lacks
    ({"a": 1, "l": [{"o": {"x": 1}}, [1]]}, 1064),         # a list's row holds a list
])
def test_failed_import_drops_the_tables_it_made(q, conn, prior, document, code):
    if prior:
        q.CUF_json_to_mysql("r", prior)
    before, stored = tables(conn), rows(conn, "r") if prior else []
    with pytest.raises(pymysql.err.MySQLError) as raised:
        q.CUF_jsonContent_to_mysql("r", json.dumps(document))
    assert raised.value.args[0] == code and raised.value.__context__ is None  # the server's error, as it came
    assert tables(conn) == before
    if prior:
        assert rows(conn, "r") == stored  # the rows sent before the failure are gone too
        assert CLASS_Quillast(conn).CUF_mysql_to_json("r") == {"a": 0, "b": {"value": 0}, "c": {"z": 0}}


def test_failed_import_keeps_what_it_did_not_make(conn):
    class Named(CLASS_Quillast):
        def gen_table_name(self, base):
            self.count = getattr(self, "count", 0) + 1
            return "%s_c%d" % (base, self.count)

    def run(root):
        with pytest.raises(pymysql.err.ProgrammingError):
            Named(conn).CUF_json_to_mysql(root, {"o": {"x": 1}, "p": {"x": 2}, "l": [[1]]})

    # A generated name that matched an existing table: it stays, with the rows the import added.
    Named(conn).CUF_json_to_mysql("old", {"x": 0})
    with conn.cursor() as cur:
        cur.execute("RENAME TABLE old TO r_c2")
    run("r")
    assert tables(conn) == ["r_c2"]
    assert [r["x"] for r in rows(conn, "r_c2")] == [0, 2]

    # Where the session reports no notes, the server does not say which tables it made: all stay.
    with conn.cursor() as cur:
        cur.execute("SET SESSION sql_notes = 0")
    run("s")
    assert tables(conn) == ["r_c2", "s", "s_c1", "s_c2", "s_c3"]


def test_import_error_goes_on_unchanged(db, mariadb):
    class Failing(CLASS_Quillast):
        """Raises `error` where the root rows would go in, after ending its own connection with `kill`."""

        def insert_rows(self, table, rows):
            if table != "r":
                return super().insert_rows(table, rows)
            if self.kill:
                with mariadb.root_connect() as root, root.cursor() as cur:
                    cur.execute("KILL CONNECTION %d" % self.CVobj_ZConn.thread_id())
            raise self.error

    for error, kill, left in [(RuntimeError("stop"), False, []), (KeyboardInterrupt(), True, ["r", "r_c"])]:
        conn = pymysql.connect(**db)
        q = Failing(conn)
        q.error, q.kill = error, kill
        q.gen_table_name = lambda base: base + "_c"
        with pytest.raises(BaseException) as raised:
            q.CUF_json_to_mysql("r", {"o": {"x": 1}})
        assert raised.value is error and error.__context__ is None
        conn.close()
        with pymysql.connect(**db) as other:
            assert tables(other) == left  # a lost connection drops nothing
