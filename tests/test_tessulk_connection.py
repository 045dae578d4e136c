"""Connection lifecycle and the session character set on a real server."""

import types

import pymysql
import pytest

import Brevanto.Tessulk as T
from Brevanto.Tessulk import CLASS_Tessulk, ENUM_DB_CHARSET, STRU_mySQLDBInfo


def args(db, **over):
    p = {**db, **over}
    return p["host"], p["port"], p["database"], p["user"], p["password"]


OPENED = ["SET AUTOCOMMIT = 0", "SET NAMES utf8mb3", "COMMIT"]


def session_charset(conn):
    with conn.cursor() as cur:
        cur.execute("SELECT @@character_set_client AS a, @@character_set_connection AS b, "
                    "@@character_set_results AS c")
        return set(cur.fetchone().values())


def test_new_controller():
    c = CLASS_Tessulk()
    assert vars(c) == {"CUms_DB_HostIP": "127.0.0.1", "CUmi_DB_Port": 3306, "CUms_DB_Name": "",
                       "CUms_User": "", "CUms_Password": "", "CUobj_Conn": None, "CVmi_qryRECCNT": 0,
                       "CVmsa_DBCS": ["ascii", "big5", "binary", "cp1250", "gb2312", "gbk", "latin1", "latin2",
                                      "latin5", "latin7", "utf16", "utf16le", "utf32", "utf8mb3", "utf8mb4"]}
    assert c.CUF_DB_GetConnection() is None
    assert c.CVmsa_DBCS is not CLASS_Tessulk().CVmsa_DBCS


def test_open_connection_sends_set_names_utf8mb3(db, query_log, capsys):
    c = CLASS_Tessulk()
    conn = c.CUF_OpenConnection(*args(db))
    assert isinstance(conn, pymysql.connections.Connection) and c.CUF_DB_GetConnection() is conn
    assert conn.cursorclass is pymysql.cursors.DictCursor
    assert (c.CUms_DB_HostIP, c.CUmi_DB_Port, c.CUms_DB_Name, c.CUms_User, c.CUms_Password) == args(db)
    # after the client library's own handshake statement: the session character set, committed
    assert query_log(conn) == OPENED
    assert session_charset(conn) == {"utf8mb3"}
    assert capsys.readouterr().out == ""
    c.CUF_DB_CloseConn()


@pytest.mark.parametrize("over", [{"password": "wrong"}, {"database": "no_such_db"}, {"port": 1}])
def test_failed_open_is_silent(db, over, capsys):
    c = CLASS_Tessulk()
    assert c.CUF_OpenConnection(*args(db, **over)) is None
    assert c.CUobj_Conn is None and capsys.readouterr().out == ""
    assert (c.CUms_DB_Name, c.CUms_User, c.CUms_Password, c.CUmi_DB_Port) == (
        args(db, **over)[2], db["user"], args(db, **over)[4], args(db, **over)[1])


def test_any_exception_during_connect_leaves_no_connection(db, monkeypatch):
    def interrupted(**kw):
        raise KeyboardInterrupt

    fake = types.SimpleNamespace(connect=interrupted, cursors=pymysql.cursors)
    monkeypatch.setattr(T, "Gobj_pymysql", fake)  # the module global is read at call time
    c = CLASS_Tessulk()
    c.CUobj_Conn = "old"
    assert c.CUF_OpenConnection(*args(db)) is None and c.CUobj_Conn is None


@pytest.mark.parametrize("charset, name", [
    (ENUM_DB_CHARSET.cE_DBCS_big5, "big5"), (1, "big5"), (14, "utf8mb4"), (-1, "utf8mb4"),
    (ENUM_DB_CHARSET.cE_DBCS_latin1, "latin1"), ("13", "utf8mb3"),
])
def test_set_charset(db, query_log, charset, name):
    c = CLASS_Tessulk()
    conn = c.CUF_OpenConnection(*args(db))
    c.CUF_SET_Charset(charset)
    assert query_log(conn) == OPENED + ["SET NAMES " + name, "COMMIT"]
    assert session_charset(conn) == {name}
    c.CUF_DB_CloseConn()


def test_set_charset_out_of_range_or_without_connection_sends_nothing(db, query_log):
    c = CLASS_Tessulk()
    c.CUF_SET_Charset(1)  # no connection: nothing happens
    conn = c.CUF_OpenConnection(*args(db))
    c.CUF_SET_Charset(15)
    c.CUF_SET_Charset(16)
    assert query_log(conn) == OPENED
    with pytest.raises(IndexError):
        c.CUF_SET_Charset(-16)
    c.CUF_DB_CloseConn()


@pytest.mark.parametrize("value, error", [(None, TypeError), ("big5", ValueError)])
def test_set_charset_needs_an_integer_even_without_connection(value, error):
    with pytest.raises(error):
        CLASS_Tessulk().CUF_SET_Charset(value)


def test_open_with_bad_charset_keeps_the_new_connection(db):
    c = CLASS_Tessulk()
    with pytest.raises(TypeError):
        c.CUF_OpenConnection_DBCS(*args(db), None)
    assert c.CUobj_Conn is not None and c.CUobj_Conn.open
    c.CUF_DB_CloseConn()


def test_open_dbcs_with_chosen_charset(db):
    c = CLASS_Tessulk()
    conn = c.CUF_OpenConnection_DBCS(*args(db), ENUM_DB_CHARSET.cE_DBCS_big5)
    assert session_charset(conn) == {"big5"}
    c.CUF_DB_CloseConn()


def test_open_twice_replaces_without_closing(db):
    c = CLASS_Tessulk()
    first = c.CUF_OpenConnection(*args(db))
    second = c.CUF_OpenConnection(*args(db))
    assert c.CUobj_Conn is second and first is not second and first.open
    first.close()
    c.CUF_DB_CloseConn()


def test_db_open_conn_reconnects_from_a_record(db):
    c = CLASS_Tessulk()
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'commit'"):
        c.CUF_DB_OpenConn(STRU_mySQLDBInfo(*args(db)))
    assert c.CUms_User == ""  # no attempt was made
    first = c.CUF_OpenConnection(*args(db))
    first.cursor().execute("CREATE TABLE t (x INT)")
    first.cursor().execute("INSERT INTO t VALUES (1)")  # committed by the reconnect
    second = c.CUF_DB_OpenConn(STRU_mySQLDBInfo(*args(db)))
    assert second is c.CUobj_Conn and second is not first
    with second.cursor() as cur:
        cur.execute("SELECT COUNT(*) AS n FROM t")
        assert cur.fetchone() == {"n": 1}
    first.close()
    c.CUF_DB_CloseConn()


def test_close_conn_lines(db, capsys):
    c = CLASS_Tessulk()
    conn = c.CUF_OpenConnection(*args(db))
    assert c.CUF_DB_CloseConn() is None
    assert not conn.open and c.CUobj_Conn is None
    assert capsys.readouterr().out == "[INFO] CUobj_Conn was closed。\n"
    c.CUF_DB_CloseConn()
    assert capsys.readouterr().out == ""


def test_closing_own_connection_by_argument_leaves_it_in_place(db, capsys):
    c = CLASS_Tessulk()
    conn = c.CUF_OpenConnection(*args(db))
    c.CUF_DB_CloseConn(c.CUF_DB_GetConnection())
    assert not conn.open and c.CUobj_Conn is conn
    assert capsys.readouterr().out == ""
    c.CUF_DB_CloseConn()  # PyMySQL refuses to close twice
    assert capsys.readouterr().out == "[WARN] Close CUobj_Conn failure: Already closed\n"
    assert c.CUobj_Conn is conn
    c.CUF_DB_CloseConn(conn)
    assert capsys.readouterr().out == "[WARN] Connection closed was failure: Already closed\n"


def test_close_conn_keyboard_interrupt_propagates(capsys):
    class Interrupting:
        def close(self):
            raise KeyboardInterrupt

    c = CLASS_Tessulk()
    c.CUobj_Conn = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        c.CUF_DB_CloseConn()
    assert capsys.readouterr().out == ""
