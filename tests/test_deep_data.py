"""Deep data with the recursion limit raised far above its default. Raised, the limit no longer
stops recursion that runs through C code before the thread's stack runs out, so every recursive
path of the package must end deep data itself: it completes, raises RecursionError, or fails the
way it fails at any depth; it never overflows the C stack. Each path runs in child interpreters,
where a crash shows as a signal instead of taking the test run down; all of them side by side."""

import json
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import dumped, run_sql

LIMITS = [10_000, 100_000]
DEPTHS = [1_000, 10_000, 100_000]

# One child interpreter per path and limit; it takes the depths in turn and prints one line for
# each: the depth, then "done" (with what was checked of the result) or the failure.
CHILD = r"""
import contextlib, io, sys, threading
import pymysql
from Brevanto.Marvolt import CLASS_Marvolt
from Brevanto.Quillast import CLASS_Quillast

path, limit, stack = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
depths = [int(d) for d in sys.argv[4].split(",")]
params = dict(zip(("host", "port", "user", "password", "database"), sys.argv[5:]))
params["port"] = int(params["port"])
if limit:
    sys.setrecursionlimit(limit)


def nested(depth, leaf, wrap):
    for _ in range(depth):
        leaf = wrap(leaf)
    return leaf


def levels(data):
    # how deep lists and dictionaries nest in a chain of them, counted without recursion
    count = 0
    while isinstance(data, (list, dict)):
        count += 1
        data = next((v for v in (data.values() if isinstance(data, dict) else data) if isinstance(v, (list, dict))),
                    None)
    return count


def stored(depth, load):
    # The import makes the root table first and every other table deepest first, after the
    # recursion: a failure in it leaves the empty root table at most.
    root = "deep_%s_%d_%d" % (path, limit, depth)
    conn = pymysql.connect(**params)
    try:
        load(CLASS_Quillast(conn), root)
    finally:
        with conn.cursor() as cur:
            cur.execute("SHOW TABLES")
            left = [name for (name,) in cur.fetchall() if name == root or name.startswith(root + "_")]
            assert left in ([], [root]), "tables left behind: %d" % len(left)
            if left:
                cur.execute("SELECT COUNT(*) FROM `%s`" % root)
                assert cur.fetchone() == (0,), "rows left in the root table"
                cur.execute("DROP TABLE `%s`" % root)
    return "done"


def import_text(depth):
    return stored(depth, lambda q, root: q.CUF_jsonContent_to_mysql(root, '{"a": ' * depth + "1" + "}" * depth))


def import_data(depth):
    return stored(depth, lambda q, root: q.CUF_json_to_mysql(root, nested(depth, 1, lambda x: {"a": x})))


class Chain(CLASS_Quillast):
    # tables t, t_x, t_x_x and so on, <depth> of them, each holding one row whose marker names the next
    def load_table_rows(self, table_name):
        n = table_name.count("_") + 1
        return [{"id": 1, "n": n, "next": "@%s_x" % table_name if n < self.depth else None}]


def export(depth):
    q = Chain(None)
    q.depth = depth
    data = q.CUF_mysql_to_json("t")
    assert levels(data) == depth
    text = q.CUF_Export_json(data)
    return "done, %d objects" % text.count('"n"')


def export_text(depth):
    # a Big5 lead byte before a backslash makes the export read every text back on its own
    text = CLASS_Quillast(None).CUF_Export_json(nested(depth, "\x81\\", lambda x: [x]))
    return "done, %d arrays" % text.count("[")


class Cursor:
    # The server refuses table names over 64 characters, and a child's name begins with its
    # parent's: a chain this deep exists only here. Table t has the child t_x, and so on.
    def __init__(self, conn):
        self.conn, self.rows = conn, []

    def execute(self, sql):
        name = sql.split("`")[1]
        self.conn.sent.append(sql.split()[0])
        below = sql.startswith("SELECT") and name.count("_") < self.conn.depth - 1
        self.rows = [{"id": 1, "child": "@%s_x" % name}] if below else []

    def fetchall(self):
        return self.rows


class Connection:
    def __init__(self, depth):
        self.depth, self.sent = depth, []

    def cursor(self, cursor_class=None):
        return Cursor(self)

    def commit(self):
        pass


def remove(depth):
    q = CLASS_Quillast(None)
    q.CVobj_ZConn = Connection(depth)
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            q.CUF_RemoveJsonTable("t")
    finally:
        drops = q.CVobj_ZConn.sent.count("DROP")
        assert drops == printed.getvalue().count("Deleting table: "), "dropped without a line, or not dropped"
    return "done, %d dropped" % drops


def renderer(cls=CLASS_Marvolt):
    r = cls()
    r.CUobj_Conn = pymysql.connect(**params, cursorclass=pymysql.cursors.DictCursor)
    return r


def rendered(call, count):
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        text = call()
    return "printed " + printed.getvalue().strip() if printed.getvalue() else "done, %d levels" % count(text)


def render_value(depth):
    class Deep(CLASS_Marvolt):
        def CUF_utf8(self, value):
            return nested(depth - 1, value, lambda x: [x])  # in the list of rows

    return rendered(lambda: renderer(Deep).CUF_DataSetToJSON("SELECT 'x' AS a"), lambda text: text.count("["))


def render_tree(depth):
    sql = "SELECT seq AS id, seq - 1 AS parent FROM seq_1_to_%d" % depth
    return rendered(lambda: renderer().CUF_HierarchyToJSON(9, [sql], [["id"]], [["parent"]], ["K"], 0),
                    lambda text: text.count('"id"'))


def run():
    for depth in depths:
        try:
            outcome = globals()[path](depth)
        except RecursionError as e:
            outcome = "RecursionError: %s" % e
        except Exception as e:
            outcome = "%s: %s" % (type(e).__name__, e)
        print(depth, outcome.replace("\n", " ")[:200], flush=True)


if stack:  # in a thread with a stack of this many KiB
    threading.stack_size(stack * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
"""

RECURSION_TEXT = "maximum recursion depth exceeded"
RECURSION = "RecursionError: " + RECURSION_TEXT
NAME_TOO_LONG = r"ProgrammingError: \(1103, \"Incorrect table name"

# path: what each depth may give besides RecursionError, as patterns; each path's own tests show
# what it gives below these depths
PATHS = {
    # the deepest child table's name is too long for the server, or json's parser gives up
    "import_text": [NAME_TOO_LONG, "ValueError: JSON 解析失敗: " + RECURSION_TEXT + " while decoding"],
    "import_data": [NAME_TOO_LONG],
    "export": [r"done, (\d+) objects"],
    "export_text": [r"done, (\d+) arrays"],
    "remove": [r"done, (\d+) dropped"],
    "render_value": [r"done, (\d+) levels", r"printed \[ERROR\] json.dumps failed: " + RECURSION_TEXT],
    "render_tree": [r"done, (\d+) levels", r"printed \[ERROR\] Composite CUF_HierarchyToJSON failed: " + RECURSION_TEXT],
}
# (limit, depth) of the tree.  Where the recursion limit stops its walk short of the end of a chain,
# it reads all rows again for every node, which takes a chain of 10,000 rows seconds: (10,000,
# 10,000) is left out.  Where the stack stops it first, it ends there at once.
TREE_CASES = [(10_000, 1_000), (100_000, 1_000), (100_000, 10_000), (100_000, 100_000)]


def cases():
    for path in PATHS:
        for limit in LIMITS:
            for depth in DEPTHS:
                if path != "render_tree" or (limit, depth) in TREE_CASES:
                    yield path, limit, depth


def run_child(db_params, path, limit, depths, stack=0):
    """{depth: the child's line for it}, or how the child ended where it printed none."""
    db = [str(db_params[k]) for k in ("host", "port", "user", "password", "database")]
    res = subprocess.run([sys.executable, "-c", CHILD, path, str(limit), str(stack), ",".join(map(str, depths))] + db,
                         capture_output=True, text=True, timeout=300, cwd="/")
    lines = dict(line.split(" ", 1) for line in res.stdout.splitlines())
    ended = "ended with status %d: %s" % (res.returncode, res.stderr[-300:])
    return {d: lines.get(str(d), ended) for d in depths}


def check(path, depth, outcome):
    allowed = [RECURSION] + PATHS[path]
    assert any(re.match(pattern, outcome) for pattern in allowed), outcome
    counted = re.match(r"done, (\d+)", outcome)
    if counted:  # the whole chain, every level of it
        assert int(counted.group(1)) == depth


@pytest.fixture(scope="module")
def outcomes(db_params):
    """{(path, limit): {depth: outcome}} for every case, all children run side by side."""
    children = sorted({(path, limit) for path, limit, _ in cases()})

    def run(child):
        return run_child(db_params, *child, [d for p, l, d in cases() if (p, l) == child])

    # A few at a time: an import this deep holds its table names, which grow with every level.
    with ThreadPoolExecutor(6) as pool:
        return dict(zip(children, pool.map(run, children)))


@pytest.mark.parametrize("path, limit, depth", list(cases()))
def test_deep_data_completes_or_raises(outcomes, path, limit, depth):
    check(path, depth, outcomes[path, limit][depth])


# A thread can have a stack far smaller than the main thread's: there even the default limit
# lets a few hundred levels overflow it.
@pytest.mark.parametrize("path", ["import_data", "export", "export_text"])
def test_small_thread_stacks_at_the_default_limit(db_params, path):
    depth = 400
    check(path, depth, run_child(db_params, path, 0, [depth], stack=128)[depth])


# The first rendering of the process readies the native JSON writer. Here it comes at the deepest point
# of an override that recurses through the rendering, on a small thread stack: it must not overflow the
# stack there, and a later rendering with the stack to spare still gets the native writer.
FIRST_RENDERING = r"""
import json, sys, threading
import pymysql
from Brevanto.Marvolt import CLASS_Marvolt

params = json.loads(sys.argv[2])
sys.setrecursionlimit(int(sys.argv[1]))


class Recursing(CLASS_Marvolt):
    def CUF_utf8(self, v):
        if self.deep:
            self.CUF_DataSetToJSON(v)
        return v


m = Recursing()
m.CUobj_Conn = pymysql.connect(**params, cursorclass=pymysql.cursors.DictCursor)
m.deep = True
threading.stack_size(64 * 1024)
t = threading.Thread(target=lambda: print(len(m.CUF_DataSetToJSON("SELECT a FROM q"))))
t.start()
t.join()

m.deep = False
json_ran = []
sys.setprofile(lambda frame, event, arg: event == "call" and frame.f_globals.get("__name__", "").startswith("json")
               and json_ran.append(frame.f_code.co_name))
m.CUF_DataSetToJSON("SELECT a FROM q")
sys.setprofile(None)
print("json ran" if json_ran else "written natively")
"""


@pytest.mark.parametrize("limit", [1_000, 10_000, 100_000, 1_000_000])
def test_first_rendering_deep_in_a_small_thread_stack(db, limit):
    run_sql(db, "CREATE TABLE q (a VARCHAR(40))", "INSERT INTO q VALUES ('SELECT a FROM q')")
    res = subprocess.run([sys.executable, "-c", FIRST_RENDERING, str(limit), json.dumps(db)],
                         capture_output=True, text=True, timeout=120, cwd="/")
    assert res.returncode == 0, res.stderr[-2000:]
    lines = res.stdout.splitlines()
    assert lines[-2:] == [str(len(dumped([{"a": "SELECT a FROM q"}]))), "written natively"]
