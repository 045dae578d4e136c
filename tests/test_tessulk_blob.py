"""BLOB transfer between columns and files on a real server."""

import os

import pymysql
import pytest

from Brevanto.Tessulk import CLASS_Tessulk

# Every byte value, and enough of them that a short read or a text round trip would show.
PAYLOAD = bytes(range(256)) * 1024 + b"\x00'\\%s\r\n" + os.urandom(4096)


@pytest.fixture
def ctl(ctl):
    conn = ctl.CUobj_Conn
    ctl.CUF_DB_ExecSQL(conn, "CREATE TABLE files (id INT PRIMARY KEY, data LONGBLOB, note TEXT)")
    ctl.CUF_DB_ExecSQL(conn, "INSERT INTO files VALUES (1, NULL, 'one'), (2, NULL, NULL)")
    return ctl


def stored(db, row_id):
    """The column as another connection sees it: only committed data is there."""
    conn = pymysql.connect(**db)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT data FROM files WHERE id = %s", (row_id,))
            return cur.fetchone()[0]
    finally:
        conn.close()


@pytest.mark.parametrize("set_name, get_name", [("CUF_SetBlobField", "CUF_GetBlobField"),
                                                ("CUF_SET_BLOB", "CUF_GET_BLOB")])
def test_file_to_column_to_file(ctl, db, tmp_path, capsys, set_name, get_name):
    source, target = tmp_path / "in.bin", tmp_path / "out.bin"
    source.write_bytes(PAYLOAD)
    target.write_bytes(b"older and longer content " * 100000)
    cursor = ctl.CUobj_Conn.cursor()

    assert getattr(ctl, set_name)(cursor, "files", "id = 1", "data", str(source)) is None
    assert stored(db, 1) == PAYLOAD and stored(db, 2) is None

    _, row = ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SELECT data FROM files WHERE id = 1")
    assert getattr(ctl, get_name)(row, "data", str(target)) is None
    assert target.read_bytes() == PAYLOAD
    assert capsys.readouterr().out == ""


def test_caller_sql_is_pasted_as_given(ctl, db, tmp_path):
    # Names and condition are the caller's SQL: back-quotes given by the caller, a LIKE with an
    # escaped wildcard and a doubled percent sign all reach the server as written.
    source = tmp_path / "in.bin"
    source.write_bytes(b"blob")
    ctl.CUF_DB_ExecSQL(ctl.CUobj_Conn, "UPDATE files SET note = 'a_%b' WHERE id = 2")
    cursor = ctl.CUobj_Conn.cursor()
    ctl.CUF_SetBlobField(cursor, "`files`", "note LIKE 'a\\_%%b'", "`data`", str(source))
    assert (stored(db, 1), stored(db, 2)) == (None, b"blob")

    ctl.CUF_SetBlobField(cursor, "files", "id = 99", "data", str(source))  # selects nothing
    assert (stored(db, 1), stored(db, 2)) == (None, b"blob")


def test_file_over_size_is_refused_unread(ctl, db, tmp_path, capsys):
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(4200000001)  # sparse: no disk blocks; reading it would take 4 GB of memory
    assert ctl.CUF_SetBlobField(ctl.CUobj_Conn.cursor(), "files", "id = 1", "data", str(big)) is None
    assert capsys.readouterr().out == "File over size!!\n"
    assert stored(db, 1) is None


@pytest.mark.parametrize("row, column, error", [
    (None, "data", None),                 # no row: nothing happens
    ({"data": b"x"}, "missing", KeyError),  # raised before the file is opened
])
def test_get_without_value_creates_no_file(ctl, tmp_path, row, column, error):
    target = tmp_path / "out.bin"
    if error is None:
        assert ctl.CUF_GetBlobField(row, column, str(target)) is None
    else:
        with pytest.raises(error):
            ctl.CUF_GetBlobField(row, column, str(target))
    assert not target.exists()


@pytest.mark.parametrize("value", [None, "text"])
def test_get_of_a_value_that_is_not_bytes(ctl, tmp_path, value):
    target = tmp_path / "out.bin"
    target.write_bytes(b"old")
    with pytest.raises(TypeError):
        ctl.CUF_GetBlobField({"data": value}, "data", str(target))
    assert target.read_bytes() == b""  # opened for writing, then closed on the way out


def test_set_from_missing_file(ctl, db, tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        ctl.CUF_SetBlobField(ctl.CUobj_Conn.cursor(), "files", "id = 1", "data", str(tmp_path / "none"))
    assert capsys.readouterr().out == "" and stored(db, 1) is None


def test_set_with_a_statement_the_server_refuses(ctl, db, tmp_path):
    source = tmp_path / "in.bin"
    source.write_bytes(b"blob")
    with pytest.raises(pymysql.err.ProgrammingError):
        ctl.CUF_SetBlobField(ctl.CUobj_Conn.cursor(), "files", "", "data", str(source))
    with pytest.raises(pymysql.err.ProgrammingError):
        ctl.CUF_SetBlobField(ctl.CUobj_Conn.cursor(), "no_such_table", "id = 1", "data", str(source))
    assert stored(db, 1) is None
