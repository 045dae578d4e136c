"""Table trees under names beyond ASCII, on a real server: every statement names a table by the one
form of its name that the mapper's Big5 conversion gives, so a tree is imported, read, described and
removed by the name the caller gave; a name the conversion cannot carry exactly is refused before
anything is created, so two names never share a table."""

import json

import pymysql
import pytest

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
    conn.commit()
    with conn.cursor() as cur:
        cur.execute("SHOW TABLES")
        return sorted(r[0] for r in cur.fetchall())


def carrier(text):
    return text.encode("big5").decode("latin-1")


# 許功蓋 carry a backslash as their second Big5 byte, 瓩亡 a back-quote.
@pytest.mark.parametrize("root", ["發票", "許功蓋", "瓩亡`"])
def test_tree_under_a_chinese_name(q, conn, capsys, root):
    document = {"a": 1, "o": {"b": 2}, "l": [{"c": 3}, {"c": 4}]}
    q.CUF_jsonContent_to_mysql(root, json.dumps(document))
    assert carrier(root) in tables(conn)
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
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3 and lines[-1] == "Deleting table: " + root
    assert "Deleting table: " + child in lines
    assert all(line.startswith("Deleting table: " + root + "_") for line in lines[:-1])
    assert tables(conn) == []


def test_names_big5_lacks_are_refused(q, conn, capsys):
    # Both names would take the form of this one.
    q.CUF_json_to_mysql("tbl_?", {"a": 1})
    for name in ["tbl_é", "tbl_ü"]:
        message = "the table name %r cannot be carried exactly by CUF_str_big5: it becomes 'tbl_?'" % name
        with pytest.raises(ValueError) as raised:
            q.CUF_jsonContent_to_mysql(name, '{"a": 2, "o": {"b": 3}}')
        assert str(raised.value) == message
        for call in [lambda: q.insert_rows(name, [{"a": 2}]), lambda: q.CUF_mysql_to_json(name),
                     lambda: q.CUF_RelDict_Build(name), lambda: q.CUF_RelDict_FindKeys("x", name)]:
            with pytest.raises(ValueError, match="cannot be carried exactly"):
                call()
        assert q.CUF_RemoveJsonTable(name) is None  # cannot be read, so not removed
    assert capsys.readouterr().out == ""
    assert tables(conn) == ["tbl_?"]
    assert q.CUF_mysql_to_json("tbl_?") == {"a": 1}
