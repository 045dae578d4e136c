"""CLASS_Marvolt.CUF_DataSetToJSON on the real server: output texts, printed lines, "[]" paths."""

import json
import subprocess
import sys

import pymysql
import pytest

from helpers import dumped, run_sql

from Brevanto.Marvolt import CLASS_Marvolt


@pytest.fixture
def typed_table(db, renderer):
    run_sql(db, "CREATE TABLE t (i INT, d DOUBLE, s VARCHAR(40), b VARCHAR(40), n INT, dt DATE, ts DATETIME(6))")
    # The Big5 text goes in through the controller, which sends its carrier form.
    conn = renderer.CUF_DB_GetConnection()
    renderer.CUF_DB_ExecSQL(conn, "INSERT INTO t VALUES (7, 2.5, 'plain \"q\" \\\\ x', '中文資料', NULL, "
                                  "'2024-02-29', '2024-03-01 00:00:00')")
    renderer.CUF_DB_ExecSQL(conn, "INSERT INTO t VALUES (-1, -0.125, '', '繁體', 3, '1999-12-31', "
                                  "'1999-12-31 23:59:58.000123')")


def test_column_types_render_as_json_dumps_gives_them(renderer, typed_table, capsys):
    out = renderer.CUF_DataSetToJSON("SELECT * FROM t ORDER BY i DESC")
    assert out == dumped([
        {"i": 7, "d": 2.5, "s": 'plain "q" \\ x', "b": "中文資料", "n": None,
         "dt": "2024-02-29", "ts": "2024-03-01T00:00:00"},
        {"i": -1, "d": -0.125, "s": "", "b": "繁體", "n": 3,
         "dt": "1999-12-31", "ts": "1999-12-31T23:59:58.000123"},
    ])
    assert capsys.readouterr().out == ""
    # labels as the query names them, in its order; the row counter is left alone
    out = renderer.CUF_DataSetToJSON("SELECT s AS `Zeta`, i AS `alpha`, b LIKE '%文%' AS `hit` FROM t WHERE i > 0")
    assert out == dumped([{"Zeta": 'plain "q" \\ x', "alpha": 7, "hit": 1}])
    assert renderer.CVmi_qryRECCNT == 0


@pytest.mark.parametrize("column, line", [
    ("DECIMAL(10,2)", "[ERROR] json.dumps failed: Object of type Decimal is not JSON serializable"),
    ("TIME", "[ERROR] json.dumps failed: Object of type timedelta is not JSON serializable"),
    ("BLOB", "[ERROR] json.dumps failed: Object of type bytes is not JSON serializable"),
])
def test_a_value_json_cannot_render_fails_the_whole_call(db, renderer, capsys, column, line):
    run_sql(db, f"CREATE TABLE v (i INT, x {column})", "INSERT INTO v VALUES (1, NULL), (2, '12')")
    assert renderer.CUF_DataSetToJSON("SELECT * FROM v ORDER BY i") == "[]"
    assert capsys.readouterr().out == line + "\n"


@pytest.mark.parametrize("sql, line", [
    ("SELECT 1 FROM DUAL WHERE 1 = 0", ""),
    ("UPDATE u SET x = x + 1", ""),
    ("SELEC 1", "[ERROR] Execute SQL or Fetch failed: (1064, \"You have an error in your SQL syntax; check the "
                "manual that corresponds to your MariaDB server version for the right syntax to use near "
                "'SELEC 1' at line 1\")"),
    (None, "[ERROR] Execute SQL or Fetch failed: (1065, 'Query was empty')"),
    ("SELECT * FROM missing", "[ERROR] Execute SQL or Fetch failed: (1146, \"Table '{db}.missing' doesn't exist\")"),
])
def test_empty_result_and_failures_give_empty_array(db, renderer, capsys, sql, line):
    run_sql(db, "CREATE TABLE u (x INT)", "INSERT INTO u VALUES (1)")
    assert renderer.CUF_DataSetToJSON(sql) == "[]"
    assert capsys.readouterr().out == (line.format(db=db["database"]) + "\n" if line else "")
    # the connection stays usable, and what ran was committed
    assert renderer.CUF_DataSetToJSON("SELECT x FROM u") == dumped([{"x": 2 if sql and "UPDATE" in sql else 1}])


def test_no_connection_prints_and_gives_empty_array(capsys):
    assert CLASS_Marvolt().CUF_DataSetToJSON("SELECT 1") == "[]"
    assert capsys.readouterr().out == "[ERROR] Database connection is None!\n"


def test_real_text_is_kept_after_the_decode_warning(db, renderer, capsys):
    run_sql(db, "CREATE TABLE w (s VARCHAR(20))", "INSERT INTO w VALUES ('Ωmega ✓')")
    assert renderer.CUF_DataSetToJSON("SELECT s FROM w") == dumped([{"s": "Ωmega ✓"}])
    assert capsys.readouterr().out == ("[WARN] decode failed: 'latin-1' codec can't encode character '\\u03a9' in "
                                       "position 0: ordinal not in range(256)\n")


def test_rows_that_are_not_dictionaries_fail_the_copy(db, renderer, capsys):
    plain = pymysql.connect(**db)  # default cursor: tuples
    renderer.CUobj_Conn = plain
    try:
        assert renderer.CUF_DataSetToJSON("SELECT 1 AS a") == "[]"
    finally:
        plain.close()
    assert capsys.readouterr().out == "[ERROR] Execute SQL or Fetch failed: 'tuple' object has no attribute 'items'\n"


class _ClosingFails:
    """A connection whose cursors raise on close(); everything else is the real connection's."""

    def __init__(self, conn, error):
        self._conn, self._error, self.closed = conn, error, 0

    def commit(self):
        self._conn.commit()

    def cursor(self):
        real, outer = self._conn.cursor(), self

        class Cursor:
            def __getattr__(self, name):
                return getattr(real, name)

            def close(self):
                outer.closed += 1
                real.close()
                raise outer._error

        return Cursor()


@pytest.mark.parametrize("error", [RuntimeError("close"), KeyboardInterrupt()])
def test_a_failing_cursor_close_is_ignored(renderer, capsys, error):
    conn = _ClosingFails(renderer.CUobj_Conn, error)
    renderer.CUobj_Conn = conn
    assert renderer.CUF_DataSetToJSON("SELECT 'x' AS a") == dumped([{"a": "x"}])
    assert renderer.CUF_DataSetToJSON("SELEC") == "[]"
    assert conn.closed == 2
    assert capsys.readouterr().out.startswith("[ERROR] Execute SQL or Fetch failed: (1064, ")
    renderer.CUobj_Conn = conn._conn


def test_overridden_conversions_change_the_rendering(renderer):
    class Shouting(CLASS_Marvolt):
        def CUF_utf8(self, value):
            return value.upper() + "!"

        def CUF_str_big5(self, value):
            return value.replace("FROM_HERE", "'from here'")

    r = Shouting()
    r.CUobj_Conn = renderer.CUobj_Conn
    assert r.CUF_DataSetToJSON("SELECT FROM_HERE AS a, 5 AS n, NULL AS z") == dumped([{"a": "FROM HERE!", "n": 5,
                                                                                      "z": None}])


# Both renderings run on a daemon thread while the process ends: the thread is ended inside its
# query, and the cursor it holds is left to the finalizing interpreter instead of being closed
# without the GIL (which crashed the process).
EXIT_SCRIPT = r"""
import os, sys, threading, time
import pymysql
from Brevanto.Marvolt import CLASS_Marvolt

params = dict(zip(("host", "port", "user", "password", "database"), sys.argv[2:]))
r = CLASS_Marvolt()
r.CUobj_Conn = pymysql.connect(**dict(params, port=int(params["port"])), cursorclass=pymysql.cursors.DictCursor)
sql = "SELECT SLEEP(0.5) AS s"
call = {"flat": (r.CUF_DataSetToJSON, (sql,)),
        "tree": (r.CUF_HierarchyToJSON, (9, [sql], [["s"]], [["s"]]))}[sys.argv[1]]
threading.Thread(target=call[0], args=call[1], daemon=True).start()
time.sleep(0.2)


class DuringFinalization:
    # Holds the finalizing interpreter, with the GIL released, until the query has come back.
    def __del__(self, sleep=time.sleep):
        sleep(1.0)


finalizing = DuringFinalization()
print("exiting")
"""


@pytest.mark.parametrize("mode", ["flat", "tree"])
def test_process_ends_cleanly_while_a_rendering_runs(db, mode, tmp_path):
    args = [str(db[k]) for k in ("host", "port", "user", "password", "database")]
    res = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, mode, *args], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    assert (res.returncode, res.stdout, res.stderr) == (0, "exiting\n", "")
