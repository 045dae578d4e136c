"""CLASS_Marvolt.CUF_HierarchyToJSON on the real server: two and three levels, trees, failure paths."""

import copy
import datetime
import inspect
import json
import random
import sys
import time

import pymysql
import pytest

from helpers import dumped, run_sql

from Brevanto.Marvolt import CLASS_Marvolt, ENUM_HierarchyMode

TWO, THREE, TREE = ENUM_HierarchyMode.cE_HIER_TwoLevel, ENUM_HierarchyMode.cE_HIER_ThreeLevel, \
    ENUM_HierarchyMode.cE_HIER_InfiniteTree
FAILED = "[ERROR] Composite CUF_HierarchyToJSON failed: "


# ---- two and three levels ---------------------------------------------------------------------

ORDERS = "SELECT * FROM orders ORDER BY name"
ITEMS = "SELECT * FROM items ORDER BY Item_No"
PARTS = "SELECT * FROM parts ORDER BY part"


@pytest.fixture
def shop(db):
    # Order keys are integers, the items' parent column is text with blanks around it; the column
    # names differ in case from the field names used to link them.
    run_sql(db,
            "CREATE TABLE orders (ID INT, name VARCHAR(10), note VARCHAR(10))",
            "INSERT INTO orders VALUES (1, 'A', 'n1'), (2, 'B', 'n2'), (2, 'B2', 'dup'), (NULL, 'C', 'n3')",
            "CREATE TABLE items (Item_No INT, ord VARCHAR(10), label VARCHAR(10))",
            "INSERT INTO items VALUES (10, '1', 'x'), (11, ' 2 ', 'y'), (12, '99', 'orphan'), (13, '1', 'z')",
            "CREATE TABLE parts (part VARCHAR(10), item INT)",
            "INSERT INTO parts VALUES ('p1', 10), ('p2', 12), ('p3', 11), ('p4', 99), ('p5', 10)")


def shop_tree(three, l2="DETAILS", l3="SUB_DETAILS", with_parts=True):
    def item(no, ord_, label, parts):
        row = {"Item_No": no, "ord": ord_, "label": label}
        if three:
            row[l3] = [{"part": p, "item": no} for p in parts if with_parts]
        return row

    return [
        {"ID": 1, "name": "A", "note": "n1", l2: [item(10, "1", "x", ["p1", "p5"]), item(13, "1", "z", [])]},
        {"ID": 2, "name": "B", "note": "n2", l2: []},  # the later order of the same key gets the items
        {"ID": 2, "name": "B2", "note": "dup", l2: [item(11, " 2 ", "y", ["p3"])]},
        {"ID": None, "name": "C", "note": "n3", l2: []},  # no key: no items
    ]


def shop_call(r, mode, **kw):
    return r.CUF_HierarchyToJSON(mode, [ORDERS, ITEMS, PARTS], [["id"], ["ITEM_NO"]], [[], ["Ord"], ["ITEM"]], **kw)


@pytest.mark.parametrize("mode, three", [(TWO, False), (2, False), (THREE, True), (3, True)])
def test_levels_link_rows_by_trimmed_text_keys(renderer, shop, capsys, mode, three):
    assert shop_call(renderer, mode) == dumped(shop_tree(three))
    assert capsys.readouterr().out == ""
    assert renderer.CVmi_qryRECCNT == 0


@pytest.mark.parametrize("names, l2, l3", [
    ([], "DETAILS", "SUB_DETAILS"),
    (["Items"], "Items", "SUB_DETAILS"),
    (["Items", "Parts"], "Items", "Parts"),
])
def test_children_names(renderer, shop, names, l2, l3):
    assert shop_call(renderer, THREE, Pmsa_ChildrenNames=names) == dumped(shop_tree(True, l2, l3))


def test_a_column_named_like_the_children_key_gives_its_place_to_the_array(renderer, shop):
    out = shop_call(renderer, TWO, Pmsa_ChildrenNames=["note"])
    assert out == dumped(shop_tree(False, "note"))
    assert list(json.loads(out)[0]) == ["ID", "name", "note"]


def without(data, names, depth=0):
    """The expected objects with `names` removed at every level of the output."""
    data = copy.deepcopy(data)
    for order in data:
        for name in names:
            order.pop(name, None)
        for item in order.get("DETAILS", []):
            for name in names:
                item.pop(name, None)
            for part in item.get("SUB_DETAILS", []):
                for name in names:
                    part.pop(name, None)
    return data


@pytest.mark.parametrize("hide", [
    ["ID", "Item_No", "ord", "item"],  # every linking column: the nesting stays
    ["id", "ITEM_NO"],                 # names are compared with case: nothing is hidden
    ["note", "label", "part"],
    ["DETAILS"],                       # the arrays themselves
])
def test_hidden_fields_leave_every_level_after_linking(renderer, shop, hide):
    assert shop_call(renderer, THREE, Pmsa_HideFields=hide) == dumped(without(shop_tree(True), hide))


def test_composite_keys_pair_by_position(db, renderer):
    run_sql(db,
            "CREATE TABLE head (a INT, b VARCHAR(5), t VARCHAR(5))",
            "INSERT INTO head VALUES (1, 'x', 'h1'), (1, 'y', 'h2'), (2, NULL, 'h3')",
            "CREATE TABLE line (pb VARCHAR(5), pa VARCHAR(5), t VARCHAR(10))",
            "INSERT INTO line VALUES ('x', '1', 'l1'), ('y ', ' 1', 'l2'), ('1', 'x', 'swapped'), "
            "(NULL, '2', 'null')")
    out = renderer.CUF_HierarchyToJSON(TWO, ["SELECT * FROM head ORDER BY t", "SELECT * FROM line ORDER BY t"],
                                       [["a", "b"]], [None, ["PA", "PB"]])
    assert out == dumped([
        {"a": 1, "b": "x", "t": "h1", "DETAILS": [{"pb": "x", "pa": "1", "t": "l1"}]},
        {"a": 1, "b": "y", "t": "h2", "DETAILS": [{"pb": "y ", "pa": " 1", "t": "l2"}]},
        {"a": 2, "b": None, "t": "h3", "DETAILS": []},
    ])


@pytest.fixture
def money(db):
    run_sql(db, "CREATE TABLE money (id INT, amount DECIMAL(8,2))", "INSERT INTO money VALUES (1, 9.50)")


@pytest.mark.parametrize("mode, sqls, keys, parents, kw, result, line", [
    # the first query has no row: nothing else runs (the broken texts after it would print)
    (TWO, ["SELECT * FROM orders WHERE 0", "SELEC"], [["id"]], [[], ["x"]], {}, "[]", ""),
    (TREE, ["SELECT * FROM orders WHERE 0"], [["id"]], [["id"]], {}, "[]", ""),
    (THREE, ["SELECT * FROM orders WHERE 0", "SELEC", "SELEC"], [], [], {}, "[]", ""),
    (4, [ORDERS], [["id"]], [[]], {}, None, ""),
    ("2", [ORDERS], [["id"]], [[]], {}, None, ""),
    (TWO, [], [], [], {}, "[]", ""),
    (TWO, None, [], [], {}, "[]", ""),
    # a text in place of the list: its first character is run
    (TWO, ORDERS, [["id"]], [[]], {}, "[]",
     FAILED + "(1064, \"You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
              "server version for the right syntax to use near 'S' at line 1\")"),
    (TWO, [ORDERS, ITEMS], [["id"]], [["x"]], {}, "[]", FAILED + "list index out of range"),
    (THREE, [ORDERS, ITEMS, PARTS], [["id"], ["item_no"]], [[], ["ord"]], {}, "[]",
     FAILED + "list index out of range"),
    (TWO, [ORDERS], [], [], {}, "[]", FAILED + "list index out of range"),
    (TREE, [ORDERS], [["id"]], [[]], {}, "[]", FAILED + "list index out of range"),
    (TWO, [ORDERS], [["id"]], [], {"Pmsa_ChildrenNames": None}, "[]",
     FAILED + "object of type 'NoneType' has no len()"),
    (TWO, [ORDERS], [["id"]], [], {"Pmsa_ChildrenNames": [["unhashable"]]}, "[]",
     FAILED + "unhashable type: 'list'"),
    (TWO, [ORDERS, "SELECT * FROM missing"], [["id"]], [[], ["ord"]], {}, "[]",
     FAILED + "(1146, \"Table '{db}.missing' doesn't exist\")"),
    (TWO, [ORDERS, "SELECT * FROM money"], [["id"]], [[], ["id"]], {}, "[]",
     FAILED + "Object of type Decimal is not JSON serializable"),
    (TREE, ["SELECT * FROM money"], [["id"]], [["no_such_column"]], {}, "[]",
     FAILED + "Object of type Decimal is not JSON serializable"),
])
def test_empty_results_and_failures(db, renderer, shop, money, capsys, mode, sqls, keys, parents, kw, result,
                                    line):
    assert renderer.CUF_HierarchyToJSON(mode, sqls, keys, parents, **kw) == result
    assert capsys.readouterr().out == (line.format(db=db["database"]) + "\n" if line else "")
    assert shop_call(renderer, TWO) == dumped(shop_tree(False))  # the connection is still usable


def test_fewer_or_more_queries_than_levels(renderer, shop):
    three_of_two = renderer.CUF_HierarchyToJSON(THREE, [ORDERS, ITEMS], [["id"], ["item_no"]], [[], ["ord"]])
    assert three_of_two == dumped(shop_tree(True, with_parts=False))
    two_of_three = renderer.CUF_HierarchyToJSON(TWO, [ORDERS, ITEMS, "SELEC"], [["id"], ["item_no"]], [[], ["ord"]])
    assert two_of_three == dumped(shop_tree(False))
    one = renderer.CUF_HierarchyToJSON(THREE, [ORDERS], [["id"]], [], Pmsa_HideFields=["note"])
    assert one == dumped([{k: v for k, v in o.items() if k != "note"} | {"DETAILS": []}
                          for o in shop_tree(False)])


def test_no_connection(capsys):
    assert CLASS_Marvolt().CUF_HierarchyToJSON(TWO, [], [], []) == "[]"
    assert capsys.readouterr().out == "[ERROR] Database connection is None!\n"


def test_the_default_children_names_are_one_list_never_changed(renderer, shop):
    default = CLASS_Marvolt.CUF_HierarchyToJSON.__defaults__[0]
    assert default == ["DETAILS", "SUB_DETAILS"]
    shop_call(renderer, THREE, Pmsa_HideFields=["DETAILS", "SUB_DETAILS"])
    shop_call(renderer, THREE)
    assert CLASS_Marvolt.CUF_HierarchyToJSON.__defaults__[0] is default
    assert default == ["DETAILS", "SUB_DETAILS"]


# ---- trees ------------------------------------------------------------------------------------

@pytest.fixture
def nodes(db):
    run_sql(db,
            "CREATE TABLE nodes (id INT, parent INT, name VARCHAR(10))",
            "INSERT INTO nodes VALUES (1, NULL, 'root'), (2, 1, 'a'), (3, 1, 'b'), (4, 2, 'c'), (5, NULL, 'r2'), "
            "(6, 99, 'lost'), (7, 3, 'd')")


def node(id_, parent, name, *children, label="DETAILS"):
    return {"id": id_, "parent": parent, "name": name, label: list(children)}


def tree_call(r, root=None, **kw):
    return r.CUF_HierarchyToJSON(TREE, ["SELECT * FROM nodes ORDER BY id"], [["id"]], [["parent"]],
                                 Pobj_RootParentValue=root, **kw)


@pytest.mark.parametrize("root, expected", [
    (None, [node(1, None, "root", node(2, 1, "a", node(4, 2, "c")), node(3, 1, "b", node(7, 3, "d"))),
            node(5, None, "r2")]),
    (3, [node(7, 3, "d")]),
    ("1", []),  # raw values compare unchanged: the text 1 is not the integer 1
    (42, []),
])
def test_tree_from_a_root_value(renderer, nodes, capsys, root, expected):
    assert tree_call(renderer, root, Pmsa_HideFields=["name"]) == dumped(expected)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("names, label", [(None, "DETAILS"), ([], "DETAILS"), (["kids", "x"], "kids")])
def test_tree_label(renderer, nodes, names, label):
    assert tree_call(renderer, 2, Pmsa_ChildrenNames=names) == dumped([node(4, 2, "c", label=label)])


def test_tree_with_composite_keys_and_shared_ids(db, renderer):
    # Two nodes share the key (b, 1): the rows under that key stand under each of them.
    run_sql(db,
            "CREATE TABLE cnodes (k1 VARCHAR(5), k2 INT, p1 VARCHAR(5), p2 VARCHAR(5), seq INT)",
            "INSERT INTO cnodes VALUES ('a', 1, 'r', '0', 1), ('b', 1, ' a ', '1', 2), ('b', 1, 'a', '1 ', 3), "
            "('c', 2, 'b', '1', 4), ('z', 9, NULL, '0', 5)")

    def call(root):
        return renderer.CUF_HierarchyToJSON(TREE, ["SELECT * FROM cnodes ORDER BY seq"], [["K1", "k2"]],
                                            [["p1", "P2"]], Pobj_RootParentValue=root)

    def cnode(k1, k2, p1, p2, seq, *children):
        return {"k1": k1, "k2": k2, "p1": p1, "p2": p2, "seq": seq, "DETAILS": list(children)}

    leaf = cnode("c", 2, "b", "1", 4)
    assert call(("r", "0")) == dumped([cnode("a", 1, "r", "0", 1, cnode("b", 1, " a ", "1", 2, leaf),
                                             cnode("b", 1, "a", "1 ", 3, leaf))])
    assert call(["r", "0"]) == "[]"  # a list never equals a tuple
    assert call(None) == dumped([cnode("z", 9, None, "0", 5)])  # any NULL parent column


def test_deep_tree_renders_whole(db, renderer):
    depth = 120
    run_sql(db, "CREATE TABLE chain (id INT, parent INT)",
            "INSERT INTO chain VALUES " + ", ".join(f"({i}, {i - 1 if i else 'NULL'})" for i in range(depth)))
    expected = []
    for i in reversed(range(depth)):
        expected = [{"id": i, "parent": i - 1 if i else None, "DETAILS": expected}]
    out = renderer.CUF_HierarchyToJSON(TREE, ["SELECT * FROM chain ORDER BY id"], [["id"]], [["parent"]])
    assert out == dumped(expected)


# ---- trees: rows read once, or rescanned for every node ------------------------------------------

class Rescanning(CLASS_Marvolt):
    """Converts as the controller does, through an override of its own: every tree it renders is
    built by rescanning the rows for every node."""

    def CUF_utf8(self, value):
        return super().CUF_utf8(value)


@pytest.fixture
def rescanner(renderer):
    r = Rescanning()
    r.CUobj_Conn = renderer.CUobj_Conn
    return r


def both_ways(capsys, renderer, rescanner, *args, **kw):
    """A tree rendering and its printed lines, from the renderer and from the rescanning subclass,
    which must be the same."""
    ours = renderer.CUF_HierarchyToJSON(TREE, *args, **kw), capsys.readouterr().out
    rescanned = rescanner.CUF_HierarchyToJSON(TREE, *args, **kw), capsys.readouterr().out
    assert ours == rescanned
    return ours


def insert_rows(db, ddl, rows):
    conn = pymysql.connect(**db, autocommit=True)
    try:
        with conn.cursor() as cur:
            cur.execute(ddl)
            if rows:
                marks = ", ".join(["%s"] * len(rows[0]))
                cur.executemany("INSERT INTO " + ddl.split()[2] + " VALUES (" + marks + ")", rows)
    finally:
        conn.close()


def carrier(text):
    return text.encode("big5").decode("latin-1")


def random_forest(rng, cyclic):
    """(id, parent) pairs: ids drawn from a small pool per level, so that they repeat; parents from
    the level above, some NULL, some naming no row; a chain from a root three levels down, and, when
    `cyclic`, a row under its end that leads back to the chain's root (and a NULL id or two)."""
    pools = [[10 * level + k + 1 for k in range(rng.randint(2, 4))] for level in range(rng.randint(3, 5))]
    pairs = [(pools[0][0], None), (pools[1][0], pools[0][0]), (pools[2][0], pools[1][0])]
    for level, pool in enumerate(pools):
        for _ in range(rng.randint(3, 8)):
            roll = rng.random()
            parent = None if level == 0 or roll < 0.1 else 999 if roll < 0.2 else rng.choice(pools[level - 1])
            pairs.append((None if cyclic and rng.random() < 0.05 else rng.choice(pool), parent))
    if cyclic:
        pairs.append((pools[0][0], pools[2][0]))
    rng.shuffle(pairs)
    return pairs


FOREST = ("CREATE TABLE forest (seq INT, id INT, parent INT, fparent DOUBLE, sid VARCHAR(8), sparent VARCHAR(8),"
          " k1 VARCHAR(6), k2 INT, p1 VARCHAR(6), p2 VARCHAR(4), name VARCHAR(12) CHARACTER SET latin1, d DATE)")


def forest_rows(rng, pairs):
    rows = []
    for seq, (id_, parent) in enumerate(pairs):
        no_id, no_parent = id_ is None, parent is None
        rows.append((
            seq, id_, parent, None if no_parent else float(parent),
            None if no_id else "n%d" % id_,
            None if no_parent else "n%d%s" % (parent, rng.choice(["", "", " "])),  # a blank: no match
            None if no_id else "g%d" % (id_ // 10), None if no_id else id_ % 10,
            None if no_parent else rng.choice(["g%d", " g%d ", "g%d "]) % (parent // 10),
            None if no_parent else "%d" % (parent % 10),
            carrier(rng.choice(["中文", "資料", "臺北市", "abc"])),
            None if seq % 4 == 0 else datetime.date(2024, 1, 1) + datetime.timedelta(days=seq)))
    return rows


def depth(nodes, label="DETAILS"):
    return max((1 + depth(n[label], label) for n in nodes), default=0)


@pytest.mark.parametrize("seed", range(8))
def test_random_trees_render_alike_read_once_or_rescanned(db, renderer, rescanner, capsys, seed):
    rng = random.Random(seed)
    cyclic = seed % 3 == 2
    pairs = random_forest(rng, cyclic)
    insert_rows(db, FOREST, forest_rows(rng, pairs))
    sql = ["SELECT * FROM forest ORDER BY seq"]
    cases = [  # the chain's root has the id 1
        ([["id"]], [["parent"]], {}),
        ([["id"]], [["parent"]], {"Pobj_RootParentValue": 1}),
        ([["id"]], [["parent"]], {"Pobj_RootParentValue": 1.0}),       # 1.0 == 1
        ([["id"]], [["parent"]], {"Pobj_RootParentValue": True}),      # True == 1
        ([["id"]], [["fparent"]], {}),                                 # integer ids, float parents
        ([["sid"]], [["sparent"]], {"Pmsa_ChildrenNames": ["name"]}),  # text ids; the array in name's place
        ([["k1", "K2"]], [["P1", "p2"]], {}),                          # tuples of trimmed texts
        ([["k1", "k2"]], [["p1", "p2"]], {"Pobj_RootParentValue": ("g0", "1")}),
        ([["id"]], [["sparent"]], {}),                                 # integers never equal texts
        ([["k1", "k2"]], [["parent"]], {"Pobj_RootParentValue": 999}),  # tuples never equal integers
    ]
    for keys, parents, kw in cases:
        both_ways(capsys, renderer, rescanner, sql, keys, parents, **kw)
    out, printed = both_ways(capsys, renderer, rescanner, sql, [["id"]], [["parent"]])
    if cyclic:
        assert out == "[]" and printed.startswith(FAILED + "cycle in the tree: id ")
    else:
        assert printed == "" and depth(json.loads(out)) >= 3


@pytest.mark.parametrize("rows", [
    "(1, NULL), (2, 1), (2, 2)",             # a node that is its own parent
    "(1, NULL), (3, 1), (2, 3), (3, 2)",     # two nodes that are each other's parent
    "(NULL, NULL)",                          # a root whose id is the root value
    "(1, NULL), (2, 1), (1, 2), (1, 2)",     # a cycle that branches at every turn
    "(1, NULL), (2, 1), (2, 1), (3, 2), (1, 3)",  # a cycle under a repeated id
    "(0, NULL), " + ", ".join(f"({i}, {i - 1})" for i in range(1, 400)) + ", (5, 399)",  # far down a chain
    "(0, NULL), " + ", ".join(f"({i}, {i - 1})" for i in range(1, 1500)),  # deeper than the recursion limit
], ids=["own-parent", "mutual-parents", "null-id-root", "branching-cycle", "repeated-id", "far-down",
        "too-deep"])
def test_cycles_and_overdeep_trees_end_in_the_failure_line(db, renderer, rescanner, capsys, rows):
    run_sql(db, "CREATE TABLE cyc (seq INT AUTO_INCREMENT PRIMARY KEY, id INT, parent INT)",
            "INSERT INTO cyc (id, parent) VALUES " + rows)
    started = time.monotonic()
    out, printed = both_ways(capsys, renderer, rescanner, ["SELECT id, parent FROM cyc ORDER BY seq"], [["id"]],
                             [["parent"]])
    assert time.monotonic() - started < 20
    assert out == "[]"
    lines = printed.splitlines()
    assert len(lines) == 1 and lines[0].startswith(FAILED)
    # the renderer is still fine afterwards
    assert renderer.CUF_HierarchyToJSON(TREE, ["SELECT 1 AS id, NULL AS p"], [["id"]], [["p"]]) == dumped(
        [{"id": 1, "p": None, "DETAILS": []}])


@pytest.mark.parametrize("keys, parents", [([["id"]], [["parent"]]), ([["id", "s"]], [["parent", "ps"]])])
def test_chains_near_the_recursion_limit_end_alike(db, renderer, rescanner, capsys, keys, parents):
    # Deeper and deeper chains under a low recursion limit: first the JSON text runs out of room,
    # then the rescanning walk's own calls (a comparison, a conversion) do, before its recursion
    # guard would.  Every depth must end the same way either way.
    insert_rows(db, "CREATE TABLE chain (id INT, parent INT, s VARCHAR(2), ps VARCHAR(2),"
                    " name VARCHAR(8) CHARACTER SET latin1)",
                [(i, i - 1 if i else None, "x", "x", carrier("中文")) for i in range(200)])
    endings = []
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(len(inspect.stack()) + 120)
    try:
        for n in range(40, 200):
            sql = ["SELECT id, parent, s, ps, name FROM chain WHERE id < %d ORDER BY id" % n]
            out, printed = both_ways(capsys, renderer, rescanner, sql, keys, parents)
            if printed not in endings:
                endings.append(printed)
            if len(endings) == 3:
                break
    finally:
        sys.setrecursionlimit(limit)
    assert endings[0] == "" and len(endings) == 3, endings


class Loud(str):
    """A text whose comparisons print and go by text form: Loud("3") equals the integer 3."""

    def __eq__(self, other):
        print("compared with", repr(other))
        return str(self) == str(other)

    __hash__ = str.__hash__


class Text(str):
    pass


@pytest.mark.parametrize("keys, parents, kw", [
    ([["id"]], [["parent"]], {"Pobj_RootParentValue": Loud("3")}),
    ([["id"]], [["parent"]], {"Pobj_RootParentValue": ENUM_HierarchyMode.cE_HIER_TwoLevel}),  # equals 2
    ([["id"]], [["parent"]], {"Pobj_RootParentValue": Text("1")}),
    ([["id"]], [["parent"]], {"Pobj_RootParentValue": (1,)}),
    ([["id"]], [["parent"]], {"Pmsa_ChildrenNames": [7]}),
    ([["id"]], [["parent"]], {"Pmsa_ChildrenNames": [Text("kids")]}),
    ([["id"]], [["parent"]], {"Pmsa_ChildrenNames": ["id"]}),      # the arrays take the key columns' place
    ([["id"]], [["parent"]], {"Pmsa_ChildrenNames": ["parent"]}),
    ([("id",)], [("parent",)], {}),
    ([[Text("id")]], [["parent"]], {}),
    ([["ID"]], [["parent"]], {}),  # no such column: every id is None, which leads back to the root
    ([["id"]], [[]], {}),
    ([[]], [["parent"]], {}),
])
def test_unusual_arguments_render_alike(renderer, rescanner, nodes, capsys, keys, parents, kw):
    both_ways(capsys, renderer, rescanner, ["SELECT * FROM nodes ORDER BY id"], keys, parents, **kw)


@pytest.mark.parametrize("column, value", [
    ("DOUBLE", "2.5"),
    ("DATETIME", "'2024-01-02 03:04:05'"),
    ("TIME", "'01:02:03'"),                            # a time span: the JSON text fails
    ("DECIMAL(5,1)", "1.0"),                           # likewise a Decimal
    ("BLOB", "'b'"),                                   # and bytes
    ("VARCHAR(5) CHARACTER SET utf8mb4", "'Ω'"),       # real text: the conversion warns on every scan
])
def test_values_of_every_kind_render_alike(db, renderer, rescanner, capsys, column, value):
    run_sql(db, "CREATE TABLE kinds (id INT, parent INT, v %s)" % column,
            "INSERT INTO kinds VALUES (1, NULL, {0}), (2, 1, {0}), (3, 1, NULL), (4, 2, {0})".format(value))
    both_ways(capsys, renderer, rescanner, ["SELECT * FROM kinds ORDER BY id"], [["id"]], [["parent"]])


# ---- text conversion --------------------------------------------------------------------------

def test_real_text_warns_on_every_scan_of_the_tree(db, renderer, capsys):
    run_sql(db, "CREATE TABLE t (id INT, parent INT, s VARCHAR(5))",
            "INSERT INTO t VALUES (1, NULL, 'Ω'), (2, 1, 'b')")
    out = renderer.CUF_HierarchyToJSON(TREE, ["SELECT * FROM t ORDER BY id"], [["id"]], [["parent"]])
    assert out == dumped([{"id": 1, "parent": None, "s": "Ω", "DETAILS": [
        {"id": 2, "parent": 1, "s": "b", "DETAILS": []}]}])
    warning = ("[WARN] decode failed: 'latin-1' codec can't encode character '\\u03a9' in position 0: "
               "ordinal not in range(256)\n")
    assert capsys.readouterr().out == warning * 3  # scans for the root value, node 1 and node 2


@pytest.fixture
def big5_rows(renderer):
    conn = renderer.CUF_DB_GetConnection()
    renderer.CUF_DB_ExecSQL(conn, "CREATE TABLE b5 (id INT, parent INT, s VARCHAR(20))")
    renderer.CUF_DB_ExecSQL(conn, "INSERT INTO b5 VALUES (1, NULL, '中文'), (2, 1, '資料')")
    return [{"id": 1, "parent": None, "s": "中文"}, {"id": 2, "parent": 1, "s": "資料"}]


def render_both_ways(r):
    sql = "SELECT * FROM b5 ORDER BY id"
    return (r.CUF_HierarchyToJSON(TWO, [sql, sql], [["id"]], [[], ["parent"]]),
            r.CUF_HierarchyToJSON(TREE, [sql], [["id"]], [["parent"]]))


def expected_both_ways(first, second):
    return (dumped([first | {"DETAILS": [second]}, second | {"DETAILS": []}]),
            dumped([first | {"DETAILS": [second | {"DETAILS": []}]}]))


def test_big5_text_is_decoded(renderer, big5_rows):
    assert render_both_ways(renderer) == expected_both_ways(*big5_rows)


class Marked(CLASS_Marvolt):
    def CUF_utf8(self, value):
        return "<" + super().CUF_utf8(value) + ">"


class Refusing(CLASS_Marvolt):
    def CUF_utf8(self, value):
        raise KeyboardInterrupt  # whatever it raises, the value is kept as UTF-8 allows


@pytest.mark.parametrize("cls, convert", [
    (Marked, lambda s: "<" + s + ">"),
    (Refusing, lambda s: s.encode("big5").decode("latin-1")),  # the carrier text as fetched
])
def test_subclass_conversions_change_the_rendering(renderer, big5_rows, cls, convert):
    r = cls()
    r.CUobj_Conn = renderer.CUobj_Conn
    first, second = ({**row, "s": convert(row["s"])} for row in big5_rows)
    assert render_both_ways(r) == expected_both_ways(first, second)


def marked(value):
    return "<" + value + ">"


class Hooked(CLASS_Marvolt):
    def __getattribute__(self, name):
        return marked if name == "CUF_utf8" else super().__getattribute__(name)


@pytest.mark.parametrize("where", ["instance", "controller class", "attribute hook"])
def test_a_conversion_replaced_elsewhere_converts_the_tree_too(renderer, big5_rows, monkeypatch, where):
    from Brevanto.Tessulk import CLASS_Tessulk

    r = renderer
    if where == "instance":
        monkeypatch.setattr(r, "CUF_utf8", marked, raising=False)
    elif where == "controller class":
        monkeypatch.setattr(CLASS_Tessulk, "CUF_utf8", lambda self, value: marked(value))
    else:
        r = Hooked()
        r.CUobj_Conn = renderer.CUobj_Conn
    first, second = ({**row, "s": marked(carrier(row["s"]))} for row in big5_rows)
    tree = r.CUF_HierarchyToJSON(TREE, ["SELECT * FROM b5 ORDER BY id"], [["id"]], [["parent"]])
    assert tree == expected_both_ways(first, second)[1]

@pytest.mark.parametrize("error", [RuntimeError("close"), KeyboardInterrupt()])
@pytest.mark.parametrize("mode, sqls, result", [
    (TWO, [ORDERS], dumped([o | {"DETAILS": []} for o in shop_tree(False)])),
    (TWO, ["SELECT * FROM orders WHERE 0"], "[]"),
    (TWO, ["SELEC"], "[]"),
    (5, [ORDERS], None),
])
def test_the_cursor_is_closed_on_every_path_and_close_errors_are_ignored(renderer, shop, error, mode, sqls,
                                                                          result):
    real = renderer.CUobj_Conn
    opened = []

    class Conn:
        def commit(self):
            real.commit()

        def cursor(self):
            cursor = real.cursor()
            opened.append(cursor)

            class Cursor:
                def __getattr__(self, name):
                    return getattr(cursor, name)

                def close(self):
                    cursor.close()
                    raise error

            return Cursor()

    renderer.CUobj_Conn = Conn()
    try:
        assert renderer.CUF_HierarchyToJSON(mode, sqls, [["id"]], [[]]) == result
    finally:
        renderer.CUobj_Conn = real
    assert len(opened) == 1 and opened[0].connection is None  # PyMySQL's mark of a closed cursor


def test_only_the_flat_rendering_commits_after_its_query(db, renderer, shop):
    # The nested rendering commits before its queries only: its transaction, and the snapshot it
    # read, stay open until the connection's next commit.
    def count_seen():
        with renderer.CUobj_Conn.cursor() as cur:
            cur.execute("SELECT COUNT(*) AS n FROM orders")
            return cur.fetchone()["n"]

    shop_call(renderer, TWO)
    run_sql(db, "INSERT INTO orders VALUES (5, 'E', 'new')")
    assert count_seen() == 4
    renderer.CUF_DataSetToJSON("SELECT 1")
    assert count_seen() == 5
