"""Recursion near the limit while the mapper talks to the server. PyMySQL reads a reply in nested
calls: a RecursionError raised part way through leaves the reply half read, and the connection
answers no further statement. Ours comes before an exchange begins or after it ends, so the
connection stays usable; and the import and export nest as deep as the same methods written in
Python, a level per call. Each case runs in a child interpreter, with a fresh connection for each
recursion limit."""

import json
import subprocess
import sys

import pytest

CHILD = r"""
import json, sys
import pymysql
from Brevanto.Quillast import CLASS_Quillast

mode, params = sys.argv[1], json.loads(sys.argv[2])
LEVELS = 25


def depth():
    frame, n = sys._getframe(1), 0
    while frame:
        frame, n = frame.f_back, n + 1
    return n


def document(levels):
    data = 1
    for _ in range(levels):
        data = {"v": data}
    return data


class Ours(CLASS_Quillast):
    # A child table is named after its parent plus "_a", so the names of a deep tree stay short.
    def gen_table_name(self, base):
        return base + "_a"


class Python:
    # The import's and export's methods as Python code, one frame a call.
    def __init__(self, conn):
        self.CVobj_ZConn = conn

    def gen_table_name(self, base):
        return base + "_a"

    def create_table(self, table_name, sample_row):
        cursor = self.CVobj_ZConn.cursor()
        columns = ["id INT AUTO_INCREMENT PRIMARY KEY"]
        for key, value in sample_row.items():
            columns.append("`%s` %s" % (key, "INT" if isinstance(value, int) else "VARCHAR(255)"))
        cursor.execute("CREATE TABLE IF NOT EXISTS `%s` (%s)" % (table_name, ",".join(columns)))
        self.CVobj_ZConn.commit()

    def insert_rows(self, table, rows):
        cursor = self.CVobj_ZConn.cursor()
        for row in rows:
            values = []
            for value in row.values():
                values.append("'%s'" % value if isinstance(value, str) else str(value))
            cursor.execute("INSERT INTO `%s` (%s) VALUES (%s)"
                           % (table, ", ".join("`%s`" % k for k in row), ", ".join(values)))
        self.CVobj_ZConn.commit()

    def process_value(self, parent_table, key, value):
        if not isinstance(value, dict):
            return value
        child_table = self.gen_table_name(parent_table)
        row = {}
        for k, v in value.items():
            row[k] = self.process_value(child_table, k, v)
        self.create_table(child_table, row)
        self.insert_rows(child_table, [row])
        return "@" + child_table

    def CUF_json_to_mysql(self, table_name, json_data):
        self.create_table(table_name, {"v": "VARCHAR(255)"})
        row = {}
        for k, v in json_data.items():
            row[k] = self.process_value(table_name, k, v)
        self.insert_rows(table_name, [row])

    def load_table_rows(self, table_name):
        cursor = self.CVobj_ZConn.cursor(pymysql.cursors.DictCursor)
        cursor.execute("SELECT * FROM `%s` ORDER BY id ASC" % table_name)
        return cursor.fetchall()

    def restore_value(self, value):
        if isinstance(value, str) and value.startswith("@"):
            rows = self.load_table_rows(value[1:])
            return self.restore_row(rows[0])
        return value

    def restore_row(self, row):
        result = {}
        for k, v in row.items():
            if k != "id":
                result[k] = self.restore_value(v)
        return result

    def CUF_mysql_to_json(self, table_name):
        return self.restore_row(self.load_table_rows(table_name)[0])


def connect():
    return pymysql.connect(**params, read_timeout=10)


def build_chain():
    # the tables chain, chain_a, chain_a_a, ..., one row each, the row's `v` holding the marker of
    # the next table
    conn = connect()
    with conn.cursor() as cur:
        cur.execute("SHOW TABLES LIKE 'chain'")
        if not cur.fetchall():
            Ours(conn).CUF_json_to_mysql("chain", document(LEVELS))
    conn.close()


def run(mapper, path):
    if path == "export":
        return mapper.CUF_mysql_to_json("chain")
    return mapper.CUF_json_to_mysql("tree", document(LEVELS))


def at_limit(limit, call):
    # call() with the recursion limit at `limit` above here: "result" or "RecursionError"
    sys.setrecursionlimit(depth() + limit)
    try:
        call()
        return "result"
    except RecursionError:
        return "RecursionError"
    finally:
        sys.setrecursionlimit(1000)


def answers(conn):
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT 1")
            return "answers" if cur.fetchone() == (1,) else "wrong answer"
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)


def needed(cls, path):
    # the lowest limit above here at which the path completes
    low, high = 1, 400  # fails at low, completes at high
    while high - low > 1:
        middle = (low + high) // 2
        conn = connect()
        done = at_limit(middle, lambda: run(cls(conn), path)) == "result"
        conn.close()
        low, high = (low, middle) if done else (middle, high)
    return high


build_chain()
if mode == "limits":
    path = sys.argv[3]
    for limit in range(40, 161, 4):
        conn = connect()
        outcome = at_limit(limit, lambda: run(Ours(conn), path))
        print(limit, outcome, answers(conn), flush=True)
        conn.close()
else:
    print(json.dumps({path: [needed(Ours, path), needed(Python, path)] for path in ("import", "export")}))
"""


def run_child(db, *args):
    res = subprocess.run([sys.executable, "-c", CHILD, args[0], json.dumps(db), *args[1:]], capture_output=True,
                         text=True, timeout=300, cwd="/")
    assert res.returncode == 0, res.stderr[-2000:]
    return res.stdout


@pytest.mark.parametrize("path", ["export", "import"])
def test_a_recursion_error_leaves_the_connection_answering(db, path):
    # a tree 25 tables deep, at limits from where it cannot be read or stored to where it can
    lines = [line.split(" ", 2) for line in run_child(db, "limits", path).splitlines()]
    assert len(lines) == 31
    for limit, outcome, after in lines:
        assert (outcome, after) in [("result", "answers"), ("RecursionError", "answers")], (limit, outcome, after)
    assert {outcome for _, outcome, _ in lines} == {"result", "RecursionError"}


# Our statements need room for PyMySQL's deepest exchange (15 levels); the INSERT and CREATE of the
# same Python code complete with 9 or 10, its SELECT with 13.
MARGIN = 6


def test_import_and_export_nest_as_deep_as_python(db):
    needed = json.loads(run_child(db, "needed"))
    for path, (ours, python) in needed.items():
        assert 0 <= ours - python <= MARGIN, (path, ours, python)
