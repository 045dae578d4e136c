"""Nested rendering: two levels (2,000 parents, 20,000 children), and random trees of 2,000, 8,000
and 20,000 nodes, against the same assembly written in plain Python and against the flat rendering
of the same rows; and the peak memory of the rescanning walk over 2,000 children of one root, whose
conversion gives texts with a finalizer, against the same walk in plain Python, each side in a
process of its own (`hierarchy.py peak SIDE DATABASE` is that process)."""

from __future__ import annotations

import json
import random
import resource
import subprocess
import sys
from datetime import datetime, timedelta

import plain
from common import brevanto, connect, controller, renderer_on_scratch
from flat import CHINESE, carrier
from timing import Benchmark, Contestant, same_result

PARENTS, CHILDREN = 2_000, 20_000
TREE_SIZES = (2_000, 8_000, 20_000)
# The plain-Python rescanning walk grows with rows x nodes (about a minute at 8,000 nodes): it runs
# at the smallest size only.
RESCANNED_UP_TO = 2_000

SQL_PARENTS = "SELECT pid, code, name, created FROM parents ORDER BY pid"
SQL_CHILDREN = "SELECT cid, pid, qty, price, label FROM children ORDER BY cid"


def sql_nodes(n: int) -> str:
    """The first n nodes: every node's parent comes before it, so they form one whole tree."""
    return "SELECT id, parent_id, name FROM nodes WHERE id <= %d ORDER BY id" % n


def fill(db: str) -> None:
    start = datetime(2024, 1, 1)
    parents = [(p, "P-%05d" % p, carrier(CHINESE[p % 10:p % 10 + 3]), start + timedelta(hours=p))
               for p in range(PARENTS)]
    children = [(c, c % PARENTS, c % 7, c * 0.5, "item %d" % c) for c in range(CHILDREN)]
    # Node 1 is the root; every other node hangs under an earlier one drawn at random.
    rng = random.Random(7)
    nodes = [(n, None if n == 1 else rng.randrange(1, n), carrier(CHINESE[n % 10:n % 10 + 2]))
             for n in range(1, max(TREE_SIZES) + 1)]
    with connect(db, charset="utf8mb4") as conn, conn.cursor() as cur:
        cur.execute("CREATE TABLE parents (pid INT PRIMARY KEY, code VARCHAR(16),"
                    " name VARCHAR(16) CHARACTER SET latin1, created DATETIME)")
        cur.execute("CREATE TABLE children (cid INT PRIMARY KEY, pid INT, qty INT, price DOUBLE,"
                    " label VARCHAR(32))")
        cur.execute("CREATE TABLE nodes (id INT PRIMARY KEY, parent_id INT,"
                    " name VARCHAR(16) CHARACTER SET latin1)")
        cur.executemany("INSERT INTO parents VALUES (%s, %s, %s, %s)", parents)
        cur.executemany("INSERT INTO children VALUES (%s, %s, %s, %s, %s)", children)
        cur.executemany("INSERT INTO nodes VALUES (%s, %s, %s)", nodes)
        conn.commit()


# ---- the baseline: the nested rendering in plain Python

def safe_utf8(val, utf8=plain.utf8):
    if not isinstance(val, str):
        return val
    try:
        return utf8(val)
    except BaseException:
        try:
            return val.encode("utf-8", errors="ignore").decode("utf-8")
        except BaseException:
            return str(val)


def clean(row: dict, utf8=plain.utf8) -> dict:
    return {k: safe_utf8(v, utf8) for k, v in row.items()}


def composite_key(row: dict, fields: list):
    if not fields:
        return None
    lower = {str(k).lower(): v for k, v in row.items()}
    vals = []
    for fld in fields:
        v = lower.get(str(fld).lower())
        if v is None:
            return None
        vals.append(str(v).strip())
    return tuple(vals)


def two_levels(conn, sqls: list, keys: list, parent_keys: list, names=("DETAILS", "SUB_DETAILS")) -> str:
    """The two-level assembly: every first-level object with the array of its second-level rows."""
    conn.commit()
    cur = conn.cursor()
    try:
        def run(sql):
            cur.execute(plain.str_big5(sql))
            return cur.fetchall()
        result, l1_map = [], {}
        l1_rows = run(sqls[0])
        if not l1_rows:
            return "[]"
        l2_name = names[0] if len(names) > 0 else "DETAILS"
        for row in l1_rows:
            r1 = clean(row)
            r1[l2_name] = []
            result.append(r1)
            k1 = composite_key(r1, keys[0])
            if k1:
                l1_map[k1] = r1
        if len(sqls) > 1:
            l2_map = {}     # what a third level would hang from; filled in two-level mode too
            l2_keys = keys[1] if len(keys) > 1 else []
            for row in run(sqls[1]) or ():
                r2 = clean(row)
                p1 = composite_key(r2, parent_keys[1])
                if p1 in l1_map:
                    l1_map[p1][l2_name].append(r2)
                k2 = composite_key(r2, l2_keys)
                if k2:
                    l2_map[k2] = r2
        return plain.dumps(result)
    finally:
        cur.close()


def pick(row: dict, fields: list):
    return composite_key(row, fields) if len(fields) > 1 else row.get(fields[0])


def tree_rows(conn, sql: str) -> list:
    conn.commit()
    cur = conn.cursor()
    try:
        cur.execute(plain.str_big5(sql))
        return cur.fetchall()
    finally:
        cur.close()


def tree(conn, sql: str, key_fields: list, parent_fields: list, root=None, label="DETAILS",
         utf8=plain.utf8) -> str:
    """The tree assembly: every node scans all rows for its children, cleaning each row anew (with
    `utf8` for the instance's CUF_utf8)."""
    all_rows = tree_rows(conn, sql)
    if not all_rows:
        return "[]"

    def build(parent):
        nodes = []
        for row in all_rows:
            node = clean(row, utf8)
            if pick(node, parent_fields) == parent:
                node[label] = build(pick(node, key_fields))
                nodes.append(node)
        return nodes
    return plain.dumps(build(root))


def tree_grouped(conn, sql: str, key_fields: list, parent_fields: list, root=None, label="DETAILS") -> str:
    """The same tree from rows cleaned once and grouped by parent value (no cycle in the rows)."""
    all_rows = tree_rows(conn, sql)
    if not all_rows:
        return "[]"
    under = {}
    for node in map(clean, all_rows):
        under.setdefault(pick(node, parent_fields), []).append(node)

    def build(parent):
        return [{**node, label: build(pick(node, key_fields))} for node in under.get(parent, ())]
    return plain.dumps(build(root))


def same_nodes(ours: str, other: str):
    """A tree and a rendering of the same job give the same text; a tree and the flat rendering of
    its rows give the same rows."""
    if ours == other:
        return None

    def flatten(nodes):
        for node in nodes:
            children = node.pop("DETAILS", None)
            yield node
            if isinstance(children, list):
                yield from flatten(children)
    by_id = lambda row: row["id"]
    same = sorted(flatten(json.loads(ours)), key=by_id) == sorted(json.loads(other), key=by_id)
    return None if same else "results differ"


def tree_benchmark(Marvolt, ours, rescanning, conn, nodes: int) -> Benchmark:
    sql = sql_nodes(nodes)
    TREE = Marvolt.ENUM_HierarchyMode.cE_HIER_InfiniteTree
    others = [Contestant("plain Python grouped by parent", lambda: tree_grouped(conn, sql, ["id"], ["parent_id"])),
              Contestant("flat rendering of the same rows", lambda: ours.CUF_DataSetToJSON(sql))]
    extras, notes = [], []
    if nodes <= RESCANNED_UP_TO:
        others.insert(0, Contestant("plain Python rescanning walk",
                                    lambda: tree(conn, sql, ["id"], ["parent_id"])))
        extras.append(Contestant("Brevanto's rescanning walk (a subclass with its own CUF_utf8)",
                                 lambda: rescanning.CUF_HierarchyToJSON(TREE, [sql], [["id"]], [["parent_id"]])))
    else:
        notes.append("tree, %dk nodes: the plain-Python rescanning walk is left out here; it grows with rows "
                     "x nodes (about a minute at 8k nodes)" % (nodes // 1000))
    return Benchmark("tree, %dk nodes" % (nodes // 1000), check=same_nodes,
                     max_runs=3 if nodes <= RESCANNED_UP_TO else 7,
                     ours=Contestant("CUF_HierarchyToJSON",
                                     lambda: ours.CUF_HierarchyToJSON(TREE, [sql], [["id"]], [["parent_id"]])),
                     others=others, extras=extras, notes=notes)


# ---- peak memory: 2,000 children of one root, rescanned with texts that have a finalizer

SQL_ONE_ROOT = "SELECT id, 0 AS parent_id, name FROM nodes WHERE id <= 2000"


class FinalizedText(str):
    def __del__(self):
        pass


def finalized_utf8(value):
    return FinalizedText(plain.utf8(value))


def peak_resident_bytes() -> int:
    """This process's peak resident memory. The kernel's count for the process (ru_maxrss) starts
    from its parent's peak across fork and exec; the high-water mark of the memory map (VmHWM)
    starts afresh with the program."""
    try:
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) * 1024
    except (OSError, StopIteration):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def peak(side: str, db: str) -> None:
    """One side's tree in this process; prints the peak resident memory in bytes."""
    Marvolt = brevanto("Marvolt")    # both sides load the same modules

    class Finalized(Marvolt.CLASS_Marvolt):
        def CUF_utf8(self, value):
            return FinalizedText(super().CUF_utf8(value))

    if side == "Brevanto":
        ours = controller(Finalized, db)
        text = ours.CUF_HierarchyToJSON(Marvolt.ENUM_HierarchyMode.cE_HIER_InfiniteTree, [SQL_ONE_ROOT],
                                        [["id"]], [["parent_id"]], Pobj_RootParentValue=0)
    else:
        with connect(db, init_command="SET NAMES utf8mb3") as conn:
            text = tree(conn, SQL_ONE_ROOT, ["id"], ["parent_id"], root=0, utf8=finalized_utf8)
    if len(json.loads(text)) != 2000:
        sys.exit("%s: not the 2,000 children" % side)
    print(peak_resident_bytes())


def peak_in_child(side: str, db: str) -> int:
    res = subprocess.run([sys.executable, __file__, "peak", side, db], capture_output=True, text=True,
                         timeout=300, check=True)
    return int(res.stdout.split()[-1])


def peak_benchmark(db: str) -> Benchmark:
    return Benchmark("tree peak memory, 2k children of one root", measure="peak memory",
                     warmup=False, min_runs=1, max_runs=3, budget=20,
                     ours=Contestant("CUF_HierarchyToJSON, texts with a finalizer",
                                     lambda: peak_in_child("Brevanto", db)),
                     others=[Contestant("plain Python rescanning walk", lambda: peak_in_child("Python", db))])


def benchmarks(stack):
    Marvolt, ours, conn = renderer_on_scratch(stack, fill)
    with conn.cursor() as cur:
        cur.execute("SELECT DATABASE() AS db")
        db = cur.fetchone()["db"]

    class Rescanning(Marvolt.CLASS_Marvolt):
        def CUF_utf8(self, value):
            return super().CUF_utf8(value)

    rescanning = Rescanning()
    rescanning.CUobj_Conn = ours.CUobj_Conn
    levels = ([SQL_PARENTS, SQL_CHILDREN], [["pid"], ["cid"]], [[], ["pid"]])
    TWO = Marvolt.ENUM_HierarchyMode.cE_HIER_TwoLevel
    return [
        Benchmark("two levels, 2k + 20k rows", check=same_result,
                  ours=Contestant("CUF_HierarchyToJSON", lambda: ours.CUF_HierarchyToJSON(TWO, *levels)),
                  others=[Contestant("plain Python", lambda: two_levels(conn, *levels))]),
        *(tree_benchmark(Marvolt, ours, rescanning, conn, n) for n in TREE_SIZES),
        peak_benchmark(db),
    ]


if __name__ == "__main__" and sys.argv[1:2] == ["peak"]:
    peak(*sys.argv[2:4])
