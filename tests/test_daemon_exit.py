"""The process ends while daemon threads run the package's code. The finalizing interpreter ends
each such thread where it next asks for the GIL, wherever that is in the thread's code: closing a
cursor, or dropping the last reference to an object whose finalizer waits. The process must still
exit with status 0. One run catches the threads at a few moments only, so each program runs many
times, in child interpreters side by side."""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import run_sql

PROGRAM = r"""
import sys, threading, time
import pymysql
from Brevanto.Marvolt import CLASS_Marvolt
from Brevanto.Quillast import CLASS_Quillast

kind = sys.argv[1]
params = dict(zip(("host", "port", "user", "password", "database"), sys.argv[2:]))
params["port"] = int(params["port"])


class SlowClose(pymysql.cursors.DictCursor):
    def close(self):
        time.sleep(0.02)
        super().close()


class SlowFinalizer(pymysql.cursors.DictCursor):
    def __del__(self):
        time.sleep(0.02)


class SlowFinalizerConnection(pymysql.connections.Connection):
    def cursor(self, cursor=None):
        return SlowFinalizer(self)


def render(cursor_class, tree_sql):
    r = CLASS_Marvolt()
    r.CUobj_Conn = pymysql.connect(**params, cursorclass=cursor_class)
    while True:
        r.CUF_HierarchyToJSON(9, [tree_sql], [["a"]], [["a"]])
        r.CUF_DataSetToJSON("SELECT 1 AS a")


def export():
    q = CLASS_Quillast(SlowFinalizerConnection(**params))
    while True:
        q.CUF_mysql_to_json("doc")


work = {
    "render": lambda: render(pymysql.cursors.DictCursor, "SELECT 1 AS a"),
    "render a procedure's results": lambda: render(pymysql.cursors.DictCursor, "CALL two_results()"),
    "render, slow cursor close": lambda: render(SlowClose, "SELECT 1 AS a"),
    "render, slow cursor finalizer": lambda: render(SlowFinalizer, "SELECT 1 AS a"),
    "export, slow cursor finalizer": export,
}[kind]
sys.setswitchinterval(1e-5)
for _ in range(16):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.5)
"""

# program: runs (the first three aborted a few times in 40 runs up to nearly always; the last two,
# whose finalizers run where a destructor dropped the cursor, nearly always)
RUNS = {
    "render": 40,
    "render a procedure's results": 40,
    "render, slow cursor close": 40,
    "render, slow cursor finalizer": 10,
    "export, slow cursor finalizer": 10,
}
SIDE_BY_SIDE = 20


@pytest.fixture
def program_db(db):
    run_sql(db,
            "CREATE PROCEDURE two_results() BEGIN SELECT 1 AS a; DO SLEEP(0.02); END",
            "CREATE TABLE doc (id INT AUTO_INCREMENT PRIMARY KEY, a INT)",
            "INSERT INTO doc (a) VALUES (1)")
    return db


@pytest.mark.parametrize("kind", RUNS)
def test_process_exits_cleanly_while_daemon_threads_work(program_db, kind, tmp_path):
    args = [sys.executable, "-c", PROGRAM, kind] + [str(program_db[k])
                                                    for k in ("host", "port", "user", "password", "database")]

    def run(_):
        return subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, timeout=60)

    with ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        results = list(pool.map(run, range(RUNS[kind])))
    failed = [(r.returncode, r.stderr[-500:]) for r in results if r.returncode != 0]
    assert failed == []
