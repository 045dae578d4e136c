"""Calls of the package's methods as the interpreter counts them: each call is one level of recursion,
so methods that reach each other without end through overrides raise RecursionError, as Python
functions do, instead of overflowing the C stack; with the limit raised, where the stack runs short
before the limit is reached. Each case runs in a child interpreter, where a crash shows as a signal
instead of taking the test run down."""

import json
import subprocess
import sys
import textwrap

import pymysql
import pytest

CASES = {
    # the short name calls the long one through self; the override sends it back
    "blob": """
        from Brevanto.Tessulk import CLASS_Tessulk
        class C(CLASS_Tessulk):
            CUF_GetBlobField = CLASS_Tessulk.CUF_GET_BLOB
        C().CUF_GET_BLOB(None, "field", "file")
    """,
    "fetch, through the instance": """
        from Brevanto.Tessulk import CLASS_Tessulk
        c = CLASS_Tessulk()
        c.CUF_DB_FETCH = c.CUF_DB_Next
        c.CUF_DB_Next(None)
    """,
    "another module": """
        from Brevanto.Quillast import CLASS_Quillast
        q = CLASS_Quillast(None)
        q._gen_base62_id = q.gen_table_name
        q.gen_table_name("base")
    """,
    "subclass of a subclass": """
        from Brevanto.Marvolt import CLASS_Marvolt
        class C(CLASS_Marvolt):
            CUF_DB_RecordCount = CLASS_Marvolt.CUF_DB_RECCOUNT
        C().CUF_DB_RECCOUNT(None)
    """,
}


# None: the default limit. Raised far enough, the limit is never reached: the stack runs short first.
@pytest.mark.parametrize("limit", [None, 10_000, 100_000])
@pytest.mark.parametrize("code", CASES.values(), ids=CASES.keys())
def test_endless_method_recursion_raises_recursion_error(code, limit):
    script = "import sys\n" + ("sys.setrecursionlimit(%d)\n" % limit if limit else "")
    script += "try:\n" + textwrap.indent(textwrap.dedent(code), "    ") + textwrap.dedent("""
        except RecursionError as e:
            print("RecursionError:", e)
    """)
    res = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd="/", timeout=60)
    assert res.returncode == 0, res.stderr[-2000:]
    assert res.stdout.startswith("RecursionError: maximum recursion depth exceeded")


def test_calls_give_back_their_recursion_level():
    # A deep chain of calls below the limit works, and every call gives its level back: many more
    # calls in a row than the limit allows at once never raise.
    from Brevanto.Tessulk import CLASS_Tessulk

    class C(CLASS_Tessulk):
        depth = 0

        def CUF_DB_FETCH(self, query):
            C.depth += 1
            return self.CUF_DB_Next(query) if C.depth < 200 else C.depth

    assert C().CUF_DB_Next(None) == 200
    c = CLASS_Tessulk()
    for _ in range(3 * sys.getrecursionlimit()):
        assert c.CUF_DB_Eof(None) is True
        assert c.CUF_DB_Eof(Pobj_Query=None) is True


class TwinTessulk:
    """CUF_DB_Next as Python: it calls CUF_DB_FETCH through self."""

    def CUF_DB_Next(self, Pobj_Query):
        self.CUF_DB_FETCH(Pobj_Query)


@pytest.mark.parametrize("limit", [None, 250], ids=["default limit", "lowered limit"])
def test_recursion_error_comes_at_the_depth_python_reaches(limit):
    # One of our methods and a Python override calling each other: the RecursionError comes after as
    # many rounds, with the same text, as when both are Python functions on this interpreter.
    from Brevanto.Tessulk import CLASS_Tessulk

    def rounds(base):
        class C(base):
            depth = 0

            def CUF_DB_FETCH(self, query):
                C.depth += 1
                self.CUF_DB_Next(query)

        with pytest.raises(RecursionError) as err:
            C().CUF_DB_Next(None)
        return C.depth, str(err.value)

    before = sys.getrecursionlimit()
    try:
        if limit:
            sys.setrecursionlimit(limit)
        ours, python = rounds(CLASS_Tessulk), rounds(TwinTessulk)
    finally:
        sys.setrecursionlimit(before)
    assert ours == python
    assert ours[0] > 50


# What a method drops is released by the time the call returns, as a Python function's locals are
# when its frame ends, whether the method succeeds or fails: nothing is kept for later, even where a
# finalizer must not run inside the method's own clean-up.
@pytest.mark.parametrize("sql", ["SELECT 1 AS a", "SELEC"], ids=["rows", "failed query"])
def test_what_a_call_drops_is_finalized_when_it_returns(renderer, capsys, sql):
    finalized = []

    class Recorded(pymysql.cursors.DictCursor):
        def __del__(self):
            finalized.append(type(self).__name__)

    renderer.CUobj_Conn.cursorclass = Recorded
    renderer.CUF_DataSetToJSON(sql)
    renderer.CUF_HierarchyToJSON(9, [sql], [["a"]], [["a"]])
    assert finalized == ["Recorded", "Recorded"]
    capsys.readouterr()


# What one call drops many times over goes as it goes, as a Python function's temporaries do: the tree walk
# that rescans every row for every node, with a conversion whose texts have a finalizer, peaks near the
# same steps in Python (each side in an interpreter of its own, whose peak it reports).
PEAK_MEMORY = r"""
import json, sys
import pymysql
from Brevanto.Marvolt import CLASS_Marvolt

side, params = sys.argv[1], json.loads(sys.argv[2])
SQL = "SELECT seq AS id, 0 AS parent, CONCAT('n', seq) AS name FROM seq_1_to_700"


class Text(str):
    def __del__(self):
        pass


class Tree(CLASS_Marvolt):
    def CUF_utf8(self, value):
        return Text(value)


def python_tree(conn):
    cur = conn.cursor()
    cur.execute(SQL)
    rows = cur.fetchall()

    def build(parent):
        nodes = []
        for row in rows:
            node = {k: Text(v) if isinstance(v, str) else v for k, v in row.items()}
            if node.get("parent") == parent:
                node["K"] = build(node.get("id"))
                nodes.append(node)
        return nodes
    return json.dumps(build(0), ensure_ascii=False, indent=4)


conn = pymysql.connect(**params, cursorclass=pymysql.cursors.DictCursor)
if side == "ours":
    tree = Tree()
    tree.CUobj_Conn = conn
    text = tree.CUF_HierarchyToJSON(9, [SQL], [["id"]], [["parent"]], ["K"], 0)
else:
    text = python_tree(conn)
# (the high-water mark of this program's memory: ru_maxrss would start from the parent's peak)
with open("/proc/self/status") as status:
    print(len(json.loads(text)), next(line.split()[1] for line in status if line.startswith("VmHWM:")))
"""


def test_what_a_call_drops_many_times_over_does_not_pile_up(db_params):
    def peak(side):
        res = subprocess.run([sys.executable, "-c", PEAK_MEMORY, side, json.dumps(db_params)],
                             capture_output=True, text=True, timeout=120, cwd="/")
        assert res.returncode == 0, res.stderr[-2000:]
        nodes, kib = map(int, res.stdout.split())
        assert nodes == 700
        return kib

    ours, python = peak("ours"), peak("python")
    assert ours < 3 * python, "peak %d KiB against %d KiB in Python" % (ours, python)
