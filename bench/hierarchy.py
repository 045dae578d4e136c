"""Nested rendering: two levels (2,000 parents, 20,000 children) and a tree of 2,000 nodes, against
the same assembly written in plain Python."""

from __future__ import annotations

from datetime import datetime, timedelta

import plain
from common import connect, renderer_on_scratch
from flat import CHINESE, carrier
from timing import Benchmark, Contestant, same_result

PARENTS, CHILDREN, NODES, FAN_OUT = 2_000, 20_000, 2_000, 4

SQL_PARENTS = "SELECT pid, code, name, created FROM parents ORDER BY pid"
SQL_CHILDREN = "SELECT cid, pid, qty, price, label FROM children ORDER BY cid"
SQL_NODES = "SELECT id, parent_id, name FROM nodes ORDER BY id"


def fill(db: str) -> None:
    start = datetime(2024, 1, 1)
    parents = [(p, "P-%05d" % p, carrier(CHINESE[p % 10:p % 10 + 3]), start + timedelta(hours=p))
               for p in range(PARENTS)]
    children = [(c, c % PARENTS, c % 7, c * 0.5, "item %d" % c) for c in range(CHILDREN)]
    # Node 1 is the root; every other node hangs under an earlier one, FAN_OUT to a parent.
    nodes = [(n, None if n == 1 else (n - 2) // FAN_OUT + 1, carrier(CHINESE[n % 10:n % 10 + 2]))
             for n in range(1, NODES + 1)]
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

def safe_utf8(val):
    if not isinstance(val, str):
        return val
    try:
        return plain.utf8(val)
    except BaseException:
        try:
            return val.encode("utf-8", errors="ignore").decode("utf-8")
        except BaseException:
            return str(val)


def clean(row: dict) -> dict:
    return {k: safe_utf8(v) for k, v in row.items()}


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


def tree(conn, sql: str, key_fields: list, parent_fields: list, root=None, label="DETAILS") -> str:
    """The tree assembly: every node scans all rows for its children, cleaning each row anew."""
    conn.commit()
    cur = conn.cursor()
    try:
        cur.execute(plain.str_big5(sql))
        all_rows = cur.fetchall()
        if not all_rows:
            return "[]"

        def pick(row, fields):
            return composite_key(row, fields) if len(fields) > 1 else row.get(fields[0])

        def build(parent):
            nodes = []
            for row in all_rows:
                node = clean(row)
                if pick(node, parent_fields) == parent:
                    node[label] = build(pick(node, key_fields))
                    nodes.append(node)
            return nodes
        return plain.dumps(build(root))
    finally:
        cur.close()


def benchmarks(stack):
    Marvolt, ours, conn = renderer_on_scratch(stack, fill)
    levels = ([SQL_PARENTS, SQL_CHILDREN], [["pid"], ["cid"]], [[], ["pid"]])
    TWO, TREE = Marvolt.ENUM_HierarchyMode.cE_HIER_TwoLevel, Marvolt.ENUM_HierarchyMode.cE_HIER_InfiniteTree
    return [
        Benchmark("two levels, 2k + 20k rows", check=same_result,
                  ours=Contestant("CUF_HierarchyToJSON", lambda: ours.CUF_HierarchyToJSON(TWO, *levels)),
                  others=[Contestant("plain Python", lambda: two_levels(conn, *levels))]),
        Benchmark("tree, 2k nodes", check=same_result, max_runs=5,
                  ours=Contestant("CUF_HierarchyToJSON",
                                  lambda: ours.CUF_HierarchyToJSON(TREE, [SQL_NODES], [["id"]], [["parent_id"]])),
                  others=[Contestant("plain Python", lambda: tree(conn, SQL_NODES, ["id"], ["parent_id"]))]),
    ]
