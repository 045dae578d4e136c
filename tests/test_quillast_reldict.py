"""The relation dictionary on a real server: the rows a build writes over connections whose default
cursor gives sequences or dictionaries, second builds, the Find methods and removal."""

import re

import pymysql
import pytest

from helpers import RecordingCursor

from Brevanto.Quillast import CLASS_Quillast


def connect(db, cursorclass):
    return pymysql.connect(**db, cursorclass=cursorclass)


@pytest.fixture
def conn(db):
    c = connect(db, pymysql.cursors.Cursor)
    yield c
    c.close()


@pytest.fixture
def q(conn):
    return CLASS_Quillast(conn)


def execute(conn, *statements):
    with conn.cursor(pymysql.cursors.Cursor) as cur:
        for s in statements:
            cur.execute(s)
    conn.commit()


def dictionary(conn, name):
    with conn.cursor(pymysql.cursors.Cursor) as cur:
        cur.execute("SELECT TableName_Parent, TableName_Child, KeyFieldName FROM `%s` ORDER BY INFOSID"
                    % name.replace("`", "``"))
        return [tuple(r) for r in cur.fetchall()]


def engine(conn, name):
    with conn.cursor(pymysql.cursors.Cursor) as cur:
        cur.execute("SELECT ENGINE FROM information_schema.tables WHERE table_schema = DATABASE() "
                    "AND table_name = %s", (name,))
        return cur.fetchone()[0]


def store_r(q):
    """R with the keys name and key (an object S with the keys id and value); returns S's name."""
    q.CUF_json_to_mysql("R", {"name": "n", "key": {"id": 1, "value": 2}})
    return q.load_table_rows("R")[0]["key"][1:]


def test_build_over_sequence_rows(q, conn):
    s = store_r(q)
    assert q.CUF_RelDict_Build("R") is None
    assert dictionary(conn, "R_dict") == [("R", None, "name"), ("R", None, "key"), ("R", s, "id"),
                                          ("R", s, "value"), (s, None, "id"), (s, None, "value")]
    assert engine(conn, "R_dict") == "MEMORY"
    assert q.CUF_RelDict_FindTable("R", "value") == [s]
    assert q.CUF_RelDict_FindTable("R", "key") == [None]
    assert q.CUF_RelDict_FindTable("R", "nothing") == []
    assert sorted(q.CUF_RelDict_FindKeys(s, "R_dict")) == ["id", "value"]
    assert sorted(q.CUF_RelDict_FindKeys("R")) == ["id", "key", "name", "value"]


def test_build_over_dictionary_rows(db):
    conn = connect(db, pymysql.cursors.DictCursor)
    try:
        q = CLASS_Quillast(conn)
        s = store_r(q)
        q.CUF_RelDict_Build("R")
        assert dictionary(conn, "R_dict") == [("R", s, "id"), ("R", s, "value")]
    finally:
        conn.close()


def test_second_build_refills(q, conn):
    s = store_r(q)
    q.CUF_RelDict_Build("R", "d", False)
    first = dictionary(conn, "d")
    execute(conn, "INSERT INTO d (TableName_Parent, KeyFieldName) VALUES ('stale', 'row')")
    q.CUF_RelDict_Build("R", "d", True)  # the existing table keeps its engine
    assert sorted(dictionary(conn, "d"), key=repr) == sorted(first, key=repr)
    assert engine(conn, "d") == "InnoDB"
    with conn.cursor() as cur:
        cur.execute("SHOW INDEX FROM d")
        assert sorted({r[2] for r in cur.fetchall()}) == ["PRIMARY", "idx_child", "idx_key", "idx_parent"]
    assert s in q.CUF_RelDict_FindTable("R", "id", "d")


@pytest.mark.parametrize("given", ["", None, "   "])
def test_blank_dictionary_name(q, conn, given):
    store_r(q)
    q.CUF_RelDict_Build("R", given)
    assert len(dictionary(conn, "R_dict")) == 6


def test_find_with_derived_and_bad_names(q, conn):
    store_r(q)
    q.CUF_RelDict_Build("R", "  spaced")
    assert len(dictionary(conn, "  spaced")) == 6  # the blanks are part of the name
    q.CUF_RelDict_Build("R")
    assert q.CUF_RelDict_FindTable("R", "name", "   ") == [None]
    assert "name" in q.CUF_RelDict_FindKeys("R", "   ")
    with pytest.raises(AttributeError):
        q.CUF_RelDict_FindTable("R", "name", None)
    with pytest.raises(AttributeError):
        q.CUF_RelDict_FindKeys("R", None)


def test_missing_root(q, conn):
    execute(conn, "CREATE TABLE R_dict (INFOSID INT AUTO_INCREMENT PRIMARY KEY, TableName_Parent "
                  "VARCHAR(255), TableName_Child VARCHAR(255), KeyFieldName VARCHAR(512))",
            "INSERT INTO R_dict (TableName_Parent) VALUES ('old')")
    assert q.CUF_RelDict_Build("R") is None
    assert dictionary(conn, "R_dict") == []


def test_empty_child_missing_child_and_marker_back_to_root(q, conn):
    # a marker leads only below its own table: "@r" in r_back is data
    execute(conn,
            "CREATE TABLE r (id INT AUTO_INCREMENT PRIMARY KEY, a VARCHAR(20), b VARCHAR(20))",
            "INSERT INTO r (a, b) VALUES ('@r_empty', '@r_gone'), ('@r_back', '@r_empty')",
            "CREATE TABLE r_empty (id INT AUTO_INCREMENT PRIMARY KEY, value VARCHAR(9))",
            "CREATE TABLE r_back (id INT AUTO_INCREMENT PRIMARY KEY, up VARCHAR(9))",
            "INSERT INTO r_back (up) VALUES ('@r')")
    q.CUF_RelDict_Build("r")
    rows = dictionary(conn, "r_dict")
    assert rows[:2] == [("r", None, "a"), ("r", None, "b")]
    assert sorted(rows[2:], key=repr) == sorted([("r", "r_back", "up"), ("r_back", None, "up"),
                                                 ("r_empty", None, "value")], key=repr)


def test_existence_test_matches_the_exact_name(q, conn, query_log):
    execute(conn, "CREATE TABLE r (id INT AUTO_INCREMENT PRIMARY KEY, m VARCHAR(20))",
            "INSERT INTO r (m) VALUES ('@r_ab'), ('@r_%')",
            "CREATE TABLE rxab (id INT AUTO_INCREMENT PRIMARY KEY, v INT)")
    q.CUF_RelDict_Build("r")
    assert dictionary(conn, "r_dict") == [("r", None, "m")]
    sent = query_log(conn)
    assert "SHOW TABLES LIKE 'r\\\\_ab'" in sent and "SHOW TABLES LIKE 'r\\\\_\\\\%'" in sent
    assert not [s for s in sent if re.match(r"SELECT \* FROM `(r_ab|r_%)`", s)]


def test_markers_beyond_the_first_thousand_rows_are_not_seen(q, conn):
    execute(conn, "CREATE TABLE r (id INT AUTO_INCREMENT PRIMARY KEY, m VARCHAR(20))",
            "INSERT INTO r (m) VALUES " + ", ".join(["(NULL)"] * 1000),
            "INSERT INTO r (m) VALUES ('@r_late')",
            "CREATE TABLE r_late (id INT AUTO_INCREMENT PRIMARY KEY, v INT)",
            "INSERT INTO r_late (v) VALUES (1)")
    q.CUF_RelDict_Build("r")
    assert dictionary(conn, "r_dict") == [("r", None, "m")]


@pytest.mark.parametrize("parent, key", [("o'k", "it's"), ("b\\s", "a\\b"), ("plain", "x' OR '1'='1")])
def test_find_with_quotes_and_backslashes(q, conn, parent, key):
    q.CUF_json_to_mysql(parent, {key: 1, "other": 2})
    q.CUF_RelDict_Build(parent, "d")
    assert q.CUF_RelDict_FindTable(parent, key, "d") == [None]
    assert sorted(q.CUF_RelDict_FindKeys(parent, "d")) == sorted([key, "other"])


def test_dictionary_name_with_a_backquote(q, conn):
    store_r(q)
    q.CUF_RelDict_Build("R", "d`x")
    assert len(dictionary(conn, "d`x")) == 6
    assert q.CUF_RelDict_FindTable("R", "name", "d`x") == [None]
    q.CUF_RelDict_Remove("d`x")
    with conn.cursor() as cur:
        assert cur.execute("SHOW TABLES LIKE 'd`x'") == 0


# The INSERTs run with parameters, so the client library formats their text with "%": the rows go
# into the table of the given name all the same.
@pytest.mark.parametrize("name", ["other%%_dict", "qp%q", "%s", "100%"])
def test_dictionary_name_with_percent_signs(q, conn, name):
    store_r(q)
    q.CUF_RelDict_Build("R", name)
    assert len(dictionary(conn, name)) == 6
    assert sorted(q.CUF_RelDict_FindKeys("R", name)) == ["id", "key", "name", "value"]
    with conn.cursor() as cur:
        cur.execute("SHOW TABLES")
        assert sorted(r[0] for r in cur.fetchall() if not r[0].startswith("R")) == [name]


def test_remove(q, conn, query_log):
    store_r(q)
    q.CUF_RelDict_Build("R")
    assert q.CUF_RelDict_Remove("R_dict") is None
    assert q.CUF_RelDict_Remove("R_dict") is None  # a missing dictionary: nothing to do
    assert query_log(conn)[-4:] == ["DROP TABLE IF EXISTS `R_dict`", "COMMIT"] * 2
    with pytest.raises(pymysql.err.ProgrammingError):
        q.CUF_RelDict_FindKeys("R")


def test_create_statement_text(db):
    conn = connect(db, RecordingCursor)
    conn.sent = []
    try:
        CLASS_Quillast(conn, "BIG5").CUF_RelDict_Build("R", PmB_IsMemTable=False)
        assert conn.sent[:4] == [
            "\n            CREATE TABLE IF NOT EXISTS `R_dict` (\n"
            "                INFOSID INT AUTO_INCREMENT PRIMARY KEY,\n"
            "                TableName_Parent VARCHAR(255),\n"
            "                TableName_Child  VARCHAR(255),\n"
            "                KeyFieldName     VARCHAR(512)\n"
            "            ) ENGINE=InnoDB DEFAULT CHARSET=big5;\n        ",
            "ALTER TABLE `R_dict` ADD INDEX idx_parent (TableName_Parent)",
            "ALTER TABLE `R_dict` ADD INDEX idx_child (TableName_Child)",
            "ALTER TABLE `R_dict` ADD INDEX idx_key (KeyFieldName)",
        ]
        assert conn.sent[4:] == ["TRUNCATE TABLE `R_dict`", "SHOW TABLES LIKE %s"]
    finally:
        conn.close()


def test_find_statement_texts(q, conn, query_log):
    store_r(q)
    q.CUF_RelDict_Build("R")
    q.CUF_RelDict_FindTable("R", "name")
    q.CUF_RelDict_FindKeys("R", "   ")
    # the server's log keeps the statements without their leading and trailing blanks
    assert query_log(conn)[-2:] == [
        "SELECT TableName_Child\n            FROM `R_dict`\n            WHERE TableName_Parent = 'R'\n"
        "              AND KeyFieldName = 'name'",
        "SELECT DISTINCT KeyFieldName\n            FROM `R_dict`\n            WHERE TableName_Parent = 'R'",
    ]
