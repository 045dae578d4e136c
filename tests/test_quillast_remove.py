"""Table-tree removal on a real server: order of removal, silent skips, texts that only look like
markers, and trees under names beyond ASCII, which every statement of the mapper names alike."""

import json

import pymysql
import pytest

from helpers import execute

from Brevanto.Quillast import CLASS_Quillast


@pytest.fixture
def conn(db):
    c = pymysql.connect(**db)
    yield c
    c.close()


@pytest.fixture
def q(conn):
    return CLASS_Quillast(conn)


def tables(conn):
    with conn.cursor() as cur:
        cur.execute("SHOW TABLES")
        return sorted(r[0] for r in cur.fetchall())


def make(conn, name, *markers):
    """A table `name` with one row per marker."""
    execute(conn, "CREATE TABLE `%s` (id INT AUTO_INCREMENT PRIMARY KEY, m VARCHAR(64))" % name)
    for m in markers:
        execute(conn, "INSERT INTO `%s` (m) VALUES ('%s')" % (name, m))


def deleted(out):
    return [line[len("Deleting table: "):] for line in out.splitlines()]


def test_removal_order(q, conn, capsys):
    make(conn, "r", "@r_a", "@r_b", "@r_a")
    make(conn, "r_a", "@r_a_c")
    make(conn, "r_a_c")
    make(conn, "r_b", "plain text")
    assert q.CUF_RemoveJsonTable("r") is None
    order = deleted(capsys.readouterr().out)
    assert sorted(order) == ["r", "r_a", "r_a_c", "r_b"]  # each once
    assert order[-1] == "r" and order.index("r_a_c") < order.index("r_a")
    assert tables(conn) == []


def test_imported_document_is_removed_whole(q, conn, capsys):
    q.CUF_json_to_mysql("doc", {"a": {"b": [{"c": [1]}, {"c": {}}]}, "d": [], "e": "x"})
    q.USE_ID_MODE = "ulid"
    q.CUF_json_to_mysql("doc2", {"a": {"b": [1]}})
    q.CUF_RemoveJsonTable("doc")
    assert len(deleted(capsys.readouterr().out)) == 6
    assert tables(conn) == sorted(t for t in tables(conn) if t.startswith("doc2"))
    q.CUF_RemoveJsonTable("doc2")
    assert tables(conn) == []


@pytest.mark.parametrize("name", ["missing", "", "a`b"])
def test_missing_table_is_skipped_silently(q, capsys, name):
    assert q.CUF_RemoveJsonTable(name) is None
    assert capsys.readouterr().out == ""


class Unprintable:
    def __init__(self, error):
        self.error = error

    def __format__(self, spec):
        raise self.error


@pytest.mark.parametrize("error", [ValueError("no text form"), KeyboardInterrupt()])
def test_name_without_a_text_form_is_skipped_silently(q, conn, capsys, error):
    make(conn, "r")
    assert q.CUF_RemoveJsonTable(Unprintable(error)) is None
    assert capsys.readouterr().out == "" and tables(conn) == ["r"]


def test_marker_to_a_missing_child(q, conn, capsys):
    make(conn, "r", "@r_gone", "@")
    q.CUF_RemoveJsonTable("r")
    assert capsys.readouterr().out == "Deleting table: r\n"
    assert tables(conn) == []


# A marker is followed when it names a table below this one: this table's name and "_" begin it,
# in any letter case, whatever follows. Any other text that begins with "@" is data.
@pytest.mark.parametrize("text, followed", [
    ("@keep", False), ("@r", False), ("@rx_ab", False), ("@_r", False), ("@xr_a", False),
    ("@r_", True), ("@r_ab", True), ("@r_toolongsuffix", True), ("@r_bad-char", True), ("@r_ab_cd", True),
    ("@R_ab", True),
])
def test_only_tables_below_are_followed(q, conn, capsys, text, followed):
    target = text[1:]
    make(conn, "r", text)
    if target != "r":
        make(conn, target)
    q.CUF_RemoveJsonTable("r")
    assert deleted(capsys.readouterr().out) == ([target] if followed else []) + ["r"]
    assert tables(conn) == ([] if followed or target == "r" else [target])


class ChildNaming(CLASS_Quillast):
    """Names child tables its own way: f"{base}_child-{n}"."""

    def __init__(self, conn):
        super().__init__(conn)
        self.made = 0

    def gen_table_name(self, base):
        self.made += 1
        return f"{base}_child-{self.made}"


DOCUMENT = {"a": {"b": [{"c": {"x": 1}}, {"c": {"d": []}}]}, "e": [], "f": "@users"}  # 7 tables


def test_tree_with_children_named_by_a_subclass(conn, capsys):
    make(conn, "users")
    q = ChildNaming(conn)
    q.CUF_json_to_mysql("orders", DOCUMENT)
    assert q.made == 6
    q.CUF_RemoveJsonTable("orders")
    assert len(deleted(capsys.readouterr().out)) == 7
    assert tables(conn) == ["users"]  # a value that names a table outside the tree is data


@pytest.fixture
def caseless_conn(services):
    """A connection to a server that ignores the letter case of table names."""
    with services.MariaDB(options=["--lower-case-table-names=1"]) as server:
        c = server.connect()
        yield c
        c.close()


@pytest.mark.parametrize("cls", [CLASS_Quillast, ChildNaming])
def test_root_named_in_another_letter_case(caseless_conn, capsys, cls):
    make(caseless_conn, "users")
    cls(caseless_conn).CUF_json_to_mysql("Orders", DOCUMENT)
    assert len(tables(caseless_conn)) == 8
    cls(caseless_conn).CUF_RemoveJsonTable("oRDERS")
    assert len(deleted(capsys.readouterr().out)) == 7
    assert tables(caseless_conn) == ["users"]


def test_marker_beyond_the_first_thousand_rows(q, conn, capsys):
    make(conn, "r")
    execute(conn, "INSERT INTO r (m) VALUES " + ", ".join(["(NULL)"] * 1100), "INSERT INTO r (m) VALUES ('@r_late')")
    make(conn, "r_late")
    q.CUF_RemoveJsonTable("r")
    assert deleted(capsys.readouterr().out) == ["r_late", "r"]


def test_names_with_backquotes(q, conn, capsys):
    q.CUF_json_to_mysql("a`b", {"o": {"x": 1}})
    q.CUF_RemoveJsonTable("a`b")
    order = deleted(capsys.readouterr().out)
    assert len(order) == 2 and order[-1] == "a`b" and tables(conn) == []


def test_removal_goes_through_the_instance(conn, capsys):
    class Keeping(CLASS_Quillast):
        def CUF_RemoveJsonTable(self, table_name):
            if table_name != "r_keep":
                super().CUF_RemoveJsonTable(table_name)

    make(conn, "r", "@r_keep", "@r_drop")
    make(conn, "r_keep")
    make(conn, "r_drop")
    Keeping(conn).CUF_RemoveJsonTable("r")
    assert sorted(deleted(capsys.readouterr().out)) == ["r", "r_drop"]
    assert tables(conn) == ["r_keep"]


def test_failure_of_a_child_stops_its_ancestors(conn, capsys):
    class Failing(CLASS_Quillast):
        def CUF_RemoveJsonTable(self, table_name):
            if table_name == "r_bad":
                raise RuntimeError("stop")
            return super().CUF_RemoveJsonTable(table_name)

    make(conn, "r", "@r_bad")
    make(conn, "r_bad")
    with pytest.raises(RuntimeError):
        Failing(conn).CUF_RemoveJsonTable("r")
    assert capsys.readouterr().out == "" and tables(conn) == ["r", "r_bad"]


def test_statement_texts(q, conn, query_log):
    make(conn, "r", "@r_a")
    make(conn, "r_a")
    q.CUF_RemoveJsonTable("r")
    assert query_log(conn)[-6:] == ["SELECT * FROM `r`", "SELECT * FROM `r_a`", "DROP TABLE IF EXISTS `r_a`",
                                    "COMMIT", "DROP TABLE IF EXISTS `r`", "COMMIT"]


# ---- names beyond ASCII -----------------------------------------------------------
# Every statement names a table by the one form of its name that the mapper's Big5 conversion
# gives, so a tree is imported, read, described and removed by the name the caller gave; a name the
# conversion cannot carry exactly is refused before anything is created, so two names never share a
# table.


# 許功蓋 carry a backslash as their second Big5 byte, 瓩亡 a back-quote.
@pytest.mark.parametrize("root", ["發票", "許功蓋", "瓩亡`"])
def test_tree_under_a_chinese_name(q, conn, capsys, root):
    document = {"a": 1, "o": {"b": 2}, "l": [{"c": 3}, {"c": 4}]}
    q.CUF_jsonContent_to_mysql(root, json.dumps(document))
    assert root.encode("big5").decode("latin-1") in tables(conn)
    assert q.CUF_mysql_to_json(root) == document

    q.CUF_RelDict_Build(root)
    [child] = q.CUF_RelDict_FindTable(root, "b")
    assert child.startswith(root + "_")  # by the name the caller knows it
    assert q.CUF_RelDict_FindKeys(child, root + "_dict") == ["b"]
    assert sorted(q.CUF_RelDict_FindKeys(root)) == ["a", "b", "c", "l", "o"]
    assert q.CUF_mysql_to_json(child) == {"b": 2}
    q.CUF_RelDict_Remove(root + "_dict")

    capsys.readouterr()
    q.CUF_RemoveJsonTable(root)
    order = deleted(capsys.readouterr().out)
    assert len(order) == 3 and order[-1] == root and child in order
    assert all(name.startswith(root + "_") for name in order[:-1])
    assert tables(conn) == []


def test_names_big5_lacks_are_refused(q, conn, capsys):
    # Both names would take the form of this one.
    q.CUF_json_to_mysql("tbl_?", {"a": 1})
    for name in ["tbl_é", "tbl_ü"]:
        with pytest.raises(ValueError) as raised:
            q.CUF_jsonContent_to_mysql(name, '{"a": 2, "o": {"b": 3}}')
        assert str(raised.value) == ("the table name %r cannot be carried exactly by CUF_str_big5: "
                                     "it becomes 'tbl_?'" % name)
        for call in [lambda: q.insert_rows(name, [{"a": 2}]), lambda: q.CUF_mysql_to_json(name),
                     lambda: q.CUF_RelDict_Build(name), lambda: q.CUF_RelDict_FindKeys("x", name)]:
            with pytest.raises(ValueError, match="cannot be carried exactly"):
                call()
        assert q.CUF_RemoveJsonTable(name) is None  # cannot be read, so not removed
    assert capsys.readouterr().out == ""
    assert tables(conn) == ["tbl_?"]
    assert q.CUF_mysql_to_json("tbl_?") == {"a": 1}
