"""Table-tree removal on a real server: order of removal, silent skips, and texts that only look
like markers."""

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


def test_marker_to_a_missing_child(q, conn, capsys):
    make(conn, "r", "@r_gone", "@")
    q.CUF_RemoveJsonTable("r")
    assert capsys.readouterr().out == "Deleting table: r\n"
    assert tables(conn) == []


@pytest.mark.parametrize("text", ["@keep", "@r", "@r_", "@r_toolongsuffix", "@r_bad-char", "@rx_ab", "@r_ab_cd"])
def test_text_that_does_not_name_a_child_is_data(q, conn, capsys, text):
    target = text[1:]
    make(conn, "r", text)
    if target != "r":
        make(conn, target)
    q.CUF_RemoveJsonTable("r")
    assert capsys.readouterr().out == "Deleting table: r\n"
    assert tables(conn) == ([] if target == "r" else [target])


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
