"""Queries, statements and the cursor walk on a real server."""

import pymysql
import pytest

from helpers import connected

from Brevanto.Tessulk import CLASS_Tessulk


@pytest.fixture
def ctl(ctl):
    conn = ctl.CUobj_Conn
    ctl.CUF_DB_ExecSQL(conn, "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20))")
    ctl.CUF_DB_ExecSQL(conn, "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    return ctl


def walk(c, sql):
    cursor, row = c.CUF_DB_OpenSQL(c.CUobj_Conn, sql)
    rows, counters = [], [c.CVmi_qryRECCNT]
    while not c.CUF_DB_Eof(cursor):
        rows.append(row)
        row = c.CUF_DB_Next(cursor)
        counters.append(c.CVmi_qryRECCNT)
    return cursor, rows, counters


def test_walk_of_three_rows(ctl):
    cursor, rows, counters = walk(ctl, "SELECT id, name FROM t ORDER BY id")
    assert rows == [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 3, "name": "c"}]
    assert counters == [2, 1, 0, -1]
    assert ctl.CUF_DB_RecordCount(cursor) == 3 and ctl.CUF_DB_RECCOUNT(cursor) == 3
    ctl.CUF_DB_CloseSQL(cursor)


def test_query_without_rows(ctl):
    assert ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SELECT * FROM t WHERE id > 10") == (None, None)
    assert ctl.CVmi_qryRECCNT == 0
    assert ctl.CUF_DB_Eof(None) is True and ctl.CUF_Eof(None) is True


def test_eof_trusts_the_counter_not_the_cursor(ctl):
    cursor, _ = ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SELECT id FROM t")
    ctl.CVmi_qryRECCNT = 0
    cursor.fetchall()
    assert ctl.CUF_DB_Eof(cursor) is False
    assert ctl.CUF_DB_FETCH(cursor) is None and ctl.CVmi_qryRECCNT == -1
    assert ctl.CUF_Eof(cursor) is True


def test_changing_statement_through_open(ctl):
    cursor, row = ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "UPDATE t SET name = 'z' WHERE id < 3")
    assert cursor is not None and row is None and ctl.CVmi_qryRECCNT == 1
    assert ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "UPDATE t SET name = 'z' WHERE id > 9") == (None, None)


def test_exec_returns_open_cursor_and_keeps_counter(ctl, db):
    ctl.CVmi_qryRECCNT = 7
    cursor = ctl.CUF_DB_ExecSQL(ctl.CUobj_Conn, "INSERT INTO t VALUES (4, 'd')")
    assert cursor.rowcount == 1 and ctl.CVmi_qryRECCNT == 7
    other = pymysql.connect(**db)  # committed: another session sees it
    with other.cursor() as cur:
        cur.execute("SELECT name FROM t WHERE id = 4")
        assert cur.fetchone() == ("d",)
    other.close()


def test_interleaved_walks_share_one_counter(ctl):
    first, _ = ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SELECT id FROM t ORDER BY id")
    assert ctl.CVmi_qryRECCNT == 2
    ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SELECT id FROM t WHERE id = 1")
    assert ctl.CVmi_qryRECCNT == 0 and ctl.CUF_DB_Eof(first) is False
    assert ctl.CUF_DB_Next(first) == {"id": 2} and ctl.CUF_DB_Eof(first) is True


def test_big5_carrier_goes_to_the_server_and_utf8_variants_do_not(ctl):
    conn = ctl.CUobj_Conn
    _, row = ctl.CUF_DB_OpenSQL(conn, "SELECT HEX('a한b') AS h")
    assert row == {"h": "613F62"}  # Big5 has no Hangul: it reached the server as "?"
    _, row = ctl.CUF_DB_OpenSQL_utf8(conn, "SELECT HEX('a한b') AS h")
    assert row == {"h": "61ED959C62"}
    ctl.CUF_DB_ExecSQL_utf8(conn, "INSERT INTO t VALUES (5, '한')")
    ctl.CUF_DB_ExecSQL(conn, "INSERT INTO t VALUES (6, '한')")
    _, row = ctl.CUF_DB_OpenSQL(conn, "SELECT HEX(name) AS h FROM t WHERE id = 5")
    assert row == {"h": "ED959C"}
    _, row = ctl.CUF_DB_OpenSQL(conn, "SELECT HEX(name) AS h FROM t WHERE id = 6")
    assert row == {"h": "3F"}


def test_percent_reaches_the_server_unchanged(ctl):
    _, row = ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SELECT '100%s %d' AS p")
    assert row == {"p": "100%s %d"}


def test_subclass_override_changes_what_is_sent(db):
    class Upper(CLASS_Tessulk):
        def CUF_str_big5(self, Pobj_DataSet):
            return Pobj_DataSet.replace("'x'", "'y'")

    c = connected(Upper(), db)
    _, row = c.CUF_DB_OpenSQL(c.CUobj_Conn, "SELECT 'x' AS v")
    assert row == {"v": "y"}
    c.CUF_DB_CloseConn()


def test_subclass_fetch_override_drives_the_walk(ctl, db):
    calls = []

    class Counting(CLASS_Tessulk):
        def CUF_DB_FETCH(self, Pobj_Query):
            calls.append(self.CVmi_qryRECCNT)
            return super().CUF_DB_FETCH(Pobj_Query)

    c = connected(Counting(), db)
    cursor, row = c.CUF_DB_OpenSQL(c.CUobj_Conn, "SELECT id FROM t ORDER BY id")
    assert row == {"id": 1} and calls == [3]
    assert c.CUF_Next(cursor) == {"id": 2} and calls == [3, 2]
    c.CUF_DB_CloseConn()


@pytest.mark.parametrize("call, error", [
    (lambda c: c.CUF_DB_OpenSQL(None, "SELECT 1"), "'NoneType' object has no attribute 'commit'"),
    (lambda c: c.CUF_DB_ExecSQL(None, "SELECT 1"), "'NoneType' object has no attribute 'cursor'"),
    (lambda c: c.CUF_DB_FETCH(None), "'NoneType' object has no attribute 'fetchone'"),
    (lambda c: c.CUF_DB_RecordCount(None), "'NoneType' object has no attribute 'rowcount'"),
])
def test_missing_connection_or_cursor_raises_attribute_error(call, error):
    c = CLASS_Tessulk()
    with pytest.raises(AttributeError, match=error):
        call(c)
    assert c.CVmi_qryRECCNT == (-1 if "fetchone" in error else 0)


def test_server_errors_propagate_and_counter_stays(ctl):
    ctl.CVmi_qryRECCNT = 5
    with pytest.raises(pymysql.err.ProgrammingError):
        ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SELECT * FROM missing_table")
    assert ctl.CVmi_qryRECCNT == 5
    with pytest.raises(pymysql.err.ProgrammingError):
        ctl.CUF_DB_ExecSQL(ctl.CUobj_Conn, "NOT SQL")


class FailingClose:
    def close(self):
        raise OSError("cannot close")


def test_close_sql(ctl, capsys):
    cursor, _ = ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SELECT id FROM t")
    assert ctl.CUF_DB_CloseSQL(cursor) is None
    assert ctl.CUF_DB_CloseSQL(None) is None
    assert capsys.readouterr().out == ""
    ctl.CUF_DB_CloseSQL(FailingClose())
    assert capsys.readouterr().out == "[WARN] CUF_DB_CloseSQL failure: cannot close\n"
