"""Table creation and row insertion on a real server: the columns made, the statements sent, how
text and names reach the server, and what a failing row leaves behind."""

import pymysql
import pytest

from helpers import RecordingCursor, carrier

from Brevanto.Quillast import CLASS_Quillast

CREATE_HEAD = "\n            CREATE TABLE IF NOT EXISTS `%s` (\n                "
CREATE_TAIL = "\n            ) ENGINE=InnoDB DEFAULT CHARSET=%s;\n        "


@pytest.fixture
def conn(db):
    c = pymysql.connect(**db, cursorclass=RecordingCursor)
    c.sent = []
    yield c
    c.close()


@pytest.fixture
def q(conn):
    return CLASS_Quillast(conn)


def columns(conn, table):
    with conn.cursor() as cur:
        cur.execute("SHOW COLUMNS FROM `%s`" % table.replace("`", "``"))
        return [(r[0], r[1]) for r in cur.fetchall()]


def stored(conn, table, order="id"):
    with conn.cursor(pymysql.cursors.DictCursor) as cur:
        cur.execute("SELECT * FROM `%s` ORDER BY %s" % (table.replace("`", "``"), order))
        return list(cur.fetchall())


@pytest.mark.parametrize("sample, expected", [
    ({"id": 7, "name": "n", "score": 1.5},
     [("json_id", "int(11)"), ("name", "varchar(255)"), ("score", "double")]),
    ({"id": 1, "json_id": 2}, [("json_id", "int(11)"), ("json_id_1", "int(11)")]),
    ({"json_id": 1, "id": True, "json_id_1": None},
     [("json_id", "int(11)"), ("json_id_1", "tinyint(1)"), ("json_id_1_1", "varchar(255)")]),
    ({}, []),
    ({"flag": False, "nothing": None, "big": 2 ** 40}, [("flag", "tinyint(1)"), ("nothing", "varchar(255)"),
                                                        ("big", "int(11)")]),
])
def test_create_table_columns(q, conn, sample, expected):
    q.create_table("t", sample)
    assert columns(conn, "t") == [("id", "int(11)")] + expected


@pytest.mark.parametrize("charset", ["utf8mb4", "big5"])
def test_create_statement_text(conn, query_log, charset):
    q = CLASS_Quillast(conn, charset)
    q.create_table("t", {"a": 1, "b": "x"})
    sql = (CREATE_HEAD % "t" + "id INT AUTO_INCREMENT PRIMARY KEY,`a` INT,`b` VARCHAR(255)"
           + CREATE_TAIL % charset)
    assert conn.sent == [sql]
    assert query_log(conn)[-1] == "COMMIT"


def test_create_existing_table_changes_nothing(q, conn):
    q.create_table("t", {"a": 1})
    q.create_table("t", {"b": "x", "c": 2})
    assert columns(conn, "t") == [("id", "int(11)"), ("a", "int(11)")]


def test_create_refuses_names_equal_to_the_server(q):
    with pytest.raises(pymysql.err.OperationalError) as e:
        q.create_table("t", {"Name": 1, "name": 2})
    assert e.value.args[0] == 1060  # duplicate column name


def test_insert_statement_texts(q, conn, query_log):
    q.create_table("t", {"s": "x", "i": 1, "f": 1.5, "b": True, "n": None})
    conn.sent.clear()
    q.insert_rows("t", [{"s": "it's", "i": -3, "f": 1e16, "b": True, "n": None}, {"b": False}, {}])
    assert conn.sent == [
        "INSERT INTO `t` (`s`, `i`, `f`, `b`, `n`) VALUES ('it''s', -3, 1e+16, True, NULL)",
        "INSERT INTO `t` (`b`) VALUES (False)",
        "INSERT INTO `t` () VALUES ()",
    ]
    assert query_log(conn)[-4:] == conn.sent + ["COMMIT"]
    rows = stored(conn, "t")
    assert [r["id"] for r in rows] == [1, 2, 3]
    assert rows[0] == {"id": 1, "s": "it's", "i": -3, "f": 1e16, "b": 1, "n": None}
    assert rows[1]["b"] == 0 and rows[2]["s"] is None


@pytest.mark.parametrize("text", [
    "back\\slash", "\\", "ends with \\", "\\'", "'\\''", "\\n is not a line break",
    "許功蓋", "許\\功'蓋\\", "么佢俞偅傜", "中文 and 許 mixed 'quotes'",
])
def test_text_is_stored_as_given(q, conn, text):
    q.create_table("t", {"s": "x"})
    q.insert_rows("t", [{"s": text}])
    value = stored(conn, "t")[0]["s"]
    assert value == carrier(text)
    assert q.CUF_str_utf8(value) == text


def test_text_big5_lacks_becomes_question_mark(q, conn):
    q.create_table("t", {"s": "x"})
    q.insert_rows("t", [{"s": "a😀é"}])
    assert stored(conn, "t")[0]["s"] == "a??"


@pytest.mark.parametrize("table, key", [
    ("a`b", "c`d"),
    ("`", "``"),
    ("表亡", "欄亡"),        # 亡 carries a back-quote in Big5 carrier form
    ("許功", "蓋"),          # these carry a backslash
    ("名稱", "說明 ok"),
])
def test_names_with_backquotes_and_beyond_ascii(q, conn, table, key):
    q.create_table(table, {key: "x", "id": 1})
    q.insert_rows(table, [{key: "v1", "id": 5}, {key: "v2"}])
    server_table = carrier(table)
    assert columns(conn, server_table) == [("id", "int(11)"), (carrier(key), "varchar(255)"),
                                           ("json_id", "int(11)")]
    rows = stored(conn, server_table)
    assert [(r[carrier(key)], r["json_id"]) for r in rows] == [("v1", 5), ("v2", None)]


@pytest.mark.parametrize("keys", [("id", "json_id"), ("json_id", "id")])
def test_row_with_id_and_json_id(q, conn, keys):
    row = {keys[0]: 1, keys[1]: 2}
    q.create_table("t", row)
    q.insert_rows("t", [row])
    assert stored(conn, "t") == [{"id": 1, "json_id": 1, "json_id_1": 2}]


class CaseFolding(CLASS_Quillast):
    """Column names in lower case: keys that differ only in case compete for one name."""

    def _sanitize_colname(self, name):
        return super()._sanitize_colname(name).lower()


# Keys that compete for one column name keep the column the sample row (the first row) gave them,
# in every row and whatever that row's own key order.
@pytest.mark.parametrize("cls, rows, expected", [
    (CLASS_Quillast, [{"id": 1, "json_id": 2}, {"json_id": 3, "id": 4}, {"json_id": 5}, {"id": 6}],
     [(1, 2), (4, 3), (None, 5), (6, None)]),
    (CLASS_Quillast, [{"json_id": 1, "id": 2, "json_id_1": 3}, {"json_id_1": 4, "id": 5, "json_id": 6}],
     [(1, 2, 3), (6, 5, 4)]),
    (CaseFolding, [{"A": 1, "a": 2}, {"a": 3, "A": 4}, {"a": 5}], [(1, 2), (4, 3), (None, 5)]),
])
def test_competing_keys_keep_their_columns(conn, cls, rows, expected):
    q = cls(conn)
    q.create_table("t", rows[0])
    q.insert_rows("t", rows)
    names = [name for name, _ in columns(conn, "t")[1:]]
    assert [tuple(r[n] for n in names) for r in stored(conn, "t")] == expected


def test_import_keeps_competing_keys_in_their_columns(q, conn):
    rows = [{"id": 1, "json_id": 2}, {"json_id": 3, "id": 4}]
    q.CUF_json_to_mysql("root", rows)                      # root table: sampled from the first row
    q.CUF_json_to_mysql("doc", {"items": [{"x": 0}] + rows})  # list table: sampled from all rows
    child = stored(conn, "doc")[0]["items"][1:]
    for table, skip in (("root", 0), (child, 1)):
        assert [(r["json_id"], r["json_id_1"]) for r in stored(conn, table)[skip:]] == [(1, 2), (4, 3)]


def test_empty_insert_sends_nothing(q, conn, query_log):
    q.create_table("t", {"a": 1})
    before = len(query_log(conn))
    assert q.insert_rows("t", []) is None and q.insert_rows("t", None) is None
    assert len(query_log(conn)) == before


def test_failing_row_stops_the_call_without_commit(q, conn, db, query_log):
    q.create_table("t", {"a": 1})
    with pytest.raises(pymysql.err.OperationalError):
        q.insert_rows("t", [{"a": 1}, {"missing": 2}, {"a": 3}])
    assert conn.sent[-2:] == ["INSERT INTO `t` (`a`) VALUES (1)", "INSERT INTO `t` (`missing`) VALUES (2)"]
    other = pymysql.connect(**db)
    try:
        assert stored(other, "t") == []
        conn.commit()  # the next commit on the connection keeps the row sent before the failure
        other.commit()
        assert stored(other, "t") == [{"id": 1, "a": 1}]
    finally:
        other.close()


def test_statements_go_through_the_instance(conn, query_log):
    class Upper(CLASS_Quillast):
        def CUF_str_big5(self, value):
            return value.replace("'x'", "'X'")

        def _sanitize_colname(self, name):
            return "c_" + name

    q = Upper(conn)
    q.create_table("t", {"a": "x"})
    q.insert_rows("t", [{"a": "x"}])
    assert stored(conn, "t") == [{"id": 1, "c_a": "X"}]
