"""JSON export on a real server: documents read back from their table trees, the rendering of
JSON text, and what stops a read."""

import json

import pymysql
import pytest

from helpers import execute

from Brevanto.Quillast import CLASS_Quillast


@pytest.fixture
def conn(db):
    c = pymysql.connect(**db)  # plain cursor by default: the export asks for dictionaries itself
    yield c
    c.close()


@pytest.fixture
def q(conn):
    return CLASS_Quillast(conn)


@pytest.mark.parametrize("document, restored", [
    ({"a": 1, "s": "x", "f": 2.5, "n": None}, {"a": 1, "s": "x", "f": 2.5, "n": None}),
    ([{"a": 1}], {"a": 1}),
    ([{"a": 1, "b": "x"}, {"a": 2}], [{"a": 1, "b": "x"}, {"a": 2, "b": None}]),
    ({"o": {"k": "v", "m": 2}}, {"o": {"k": "v", "m": 2}}),
    ({"l": [{"x": 1}, {"y": 2}]}, {"l": [{"x": 1, "y": None}, {"x": None, "y": 2}]}),
    ({"l": [{"x": 1}]}, {"l": {"x": 1}}),
    ({"l": [3, 4]}, {"l": [{"value": 3}, {"value": 4}]}),
    ({"l": ["only"]}, {"l": {"value": "only"}}),
    ({"l": [], "o": {}}, {"l": [], "o": {}}),
    ({"t": True, "f": False}, {"t": 1, "f": 0}),
    ({"l": [{"v": 1.5}, {"v": 2}]}, {"l": [{"v": 1.5}, {"v": 2.0}]}),   # DOUBLE column
    ({"l": [{"v": 1}, {"v": 2.7}]}, {"l": [{"v": 1}, {"v": 3}]}),       # INT column
    ({"l": [{"v": "a"}, {"v": 5}]}, {"l": [{"v": "a"}, {"v": "5"}]}),   # VARCHAR column
    ({"id": 7, "x": 1}, {"id": 7, "x": 1}),
    ({"json_id": 8}, {"id": 8}),
    ({"deep": {"er": [{"est": {"v": [1]}}]}}, {"deep": {"er": {"est": {"v": {"value": 1}}}}}),
])
def test_round_trip(q, document, restored):
    q.CUF_json_to_mysql("r", document)
    result = q.CUF_mysql_to_json("r")
    assert result == restored
    assert json.dumps(result) == json.dumps(restored)  # key order too


def test_empty_root_and_several_imports(q, conn):
    q.create_table("r", {"a": 1})
    assert q.CUF_mysql_to_json("r") == []
    q.CUF_json_to_mysql("r", {"a": 1})
    assert q.CUF_mysql_to_json("r") == {"a": 1}
    q.CUF_json_to_mysql("r", {"a": 2})
    assert q.CUF_mysql_to_json("r") == [{"a": 1}, {"a": 2}]


def test_rows_come_in_id_order_as_dictionaries(q, conn):
    execute(conn, "CREATE TABLE r (id INT PRIMARY KEY, json_id INT, v VARCHAR(9))",
            "INSERT INTO r VALUES (3, 30, 'c'), (1, 10, 'a'), (2, NULL, 'b')")
    assert [r["id"] for r in q.load_table_rows("r")] == [1, 2, 3]
    assert q.CUF_mysql_to_json("r") == [{"id": 10, "v": "a"}, {"id": None, "v": "b"}, {"id": 30, "v": "c"}]


def test_restore_row_and_value():
    q = CLASS_Quillast(None)
    assert q.restore_row({"id": 1, "json_id": 7, "x": [2]}) == {"id": 7, "x": [2]}
    for value in [5, None, "text", "a@b", ["@x"]]:
        assert q.restore_value(value) is value


class ChildNaming(CLASS_Quillast):
    """Names child tables its own way: f"{base}_child-{n}"."""

    made = 0

    def gen_table_name(self, base):
        ChildNaming.made += 1
        return f"{base}_child-{ChildNaming.made}"


# A marker is followed only into a table below the one that holds it: its name and "_" begin the
# marker's table name, in any letter case. Any other text that begins with "@" is data, in the
# export and in the relation dictionary alike, also where it names a table that exists.
@pytest.mark.parametrize("cls", [CLASS_Quillast, ChildNaming])
@pytest.mark.parametrize("text", ["@secrets", "@doc", "@", "@missing", "@docx_1", "@do_c", "@secrets_doc_1"])
def test_text_that_only_looks_like_a_marker_is_data(conn, cls, text):
    if text[1:] not in ("", "doc", "missing"):
        execute(conn, "CREATE TABLE `%s` (id INT AUTO_INCREMENT PRIMARY KEY, s VARCHAR(20))" % text[1:],
                "INSERT INTO `%s` (s) VALUES ('TOP-SECRET-42')" % text[1:])
    q = cls(conn)
    document = {"note": text, "o": {"x": 1}}
    q.CUF_json_to_mysql("doc", document)
    assert q.CUF_mysql_to_json("doc") == document

    q.CUF_RelDict_Build("doc")
    assert sorted(q.CUF_RelDict_FindKeys("doc")) == ["note", "o", "x"]
    assert q.CUF_RelDict_FindTable("doc", "note") == [None]
    [child] = q.CUF_RelDict_FindTable("doc", "x")
    assert child.startswith("doc_") and q.CUF_RelDict_FindKeys(child, "doc_dict") == ["x"]
    with conn.cursor() as cur:
        cur.execute("SELECT DISTINCT TableName_Parent FROM doc_dict")
        assert sorted(r[0] for r in cur.fetchall()) == sorted(["doc", child])


@pytest.mark.parametrize("text", ["@r_missing", "@R_gone"])
def test_marker_to_no_table_raises(q, text):
    q.CUF_json_to_mysql("r", {"s": text})
    with pytest.raises(pymysql.err.ProgrammingError):
        q.CUF_mysql_to_json("r")


def test_missing_root_raises(q):
    with pytest.raises(pymysql.err.ProgrammingError):
        q.CUF_mysql_to_json("nothing_here")


def test_read_that_leads_back_raises(conn):
    # A marker leads only to a table below its own, so a read comes back to a table being read only
    # through an override; it raises instead of reading without end.
    class Rereading(CLASS_Quillast):
        def load_table_rows(self, table_name):
            if table_name != "a":
                self.CUF_mysql_to_json("a")
            return super().load_table_rows(table_name)

    execute(conn, "CREATE TABLE a (id INT PRIMARY KEY, m VARCHAR(9))", "INSERT INTO a VALUES (1, '@a_b')",
            "CREATE TABLE a_b (id INT PRIMARY KEY, v INT)", "INSERT INTO a_b VALUES (1, 5)")
    for _ in range(2):  # the second read fails the same way: nothing of the first is left behind
        with pytest.raises(ValueError, match="^Circular table reference detected: 'a' leads back"):
            Rereading(conn).CUF_mysql_to_json("a")
    assert CLASS_Quillast(conn).CUF_mysql_to_json("a") == {"m": {"v": 5}}


def test_table_named_twice_is_read_twice(q, conn):
    execute(conn, "CREATE TABLE a (id INT PRIMARY KEY, m VARCHAR(9), n VARCHAR(9))",
            "INSERT INTO a VALUES (1, '@a_b', '@a_b')",
            "CREATE TABLE a_b (id INT PRIMARY KEY, v INT)", "INSERT INTO a_b VALUES (1, 5)")
    assert q.CUF_mysql_to_json("a") == {"m": {"v": 5}, "n": {"v": 5}}


def test_name_whose_comparison_reads_other_tables(q, conn):
    # The check for a read that leads back compares the name of each table being read with the next
    # one; the root's comparison with "a_b_c" reads other tables, so the list of tables being read
    # grows (and moves) while it is being walked.
    execute(conn, "CREATE TABLE a (id INT PRIMARY KEY, m VARCHAR(9))", "INSERT INTO a VALUES (1, '@a_b')",
            "CREATE TABLE a_b (id INT PRIMARY KEY, m VARCHAR(9))", "INSERT INTO a_b VALUES (1, '@a_b_c')",
            "CREATE TABLE a_b_c (id INT PRIMARY KEY, v INT)", "INSERT INTO a_b_c VALUES (1, 5)",
            "CREATE TABLE x (id INT PRIMARY KEY, m VARCHAR(9))", "INSERT INTO x VALUES (1, '@x_c')",
            "CREATE TABLE x_c (id INT PRIMARY KEY, v INT)", "INSERT INTO x_c VALUES (1, 5)")
    side_reads = []
    busy = []

    class Name(str):
        def __eq__(self, other):
            if other == "a_b_c" and not busy:
                busy.append(True)
                side_reads.extend(q.CUF_mysql_to_json("x") for _ in range(8))
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    assert q.CUF_mysql_to_json(Name("a")) == {"m": {"m": {"v": 5}}}
    assert side_reads == [{"m": {"v": 5}}] * 8
    # a marker back up the tree is data
    execute(conn, "UPDATE a_b_c SET v = NULL", "ALTER TABLE a_b_c ADD m VARCHAR(9)", "UPDATE a_b_c SET m = '@a_b'")
    for _ in range(2):
        assert q.CUF_mysql_to_json(Name("a")) == {"m": {"m": {"v": None, "m": "@a_b"}}}


def test_names_with_backquotes(q):
    document = {"c`d": {"x`": [1, 2]}}
    q.CUF_json_to_mysql("a`b", document)
    assert q.CUF_mysql_to_json("a`b") == {"c`d": {"x`": [{"value": 1}, {"value": 2}]}}


def test_keys_and_values_beyond_ascii_come_back(q):
    document = {"名稱": "許功蓋", "說明": {"內容": "中文 'quoted' \\ back", "亡": "么佢"}, "清單": ["俞", "偅"]}
    q.CUF_json_to_mysql("r", document)
    exported = q.CUF_Export_json(q.CUF_mysql_to_json("r"))
    assert json.loads(exported) == {"名稱": "許功蓋", "說明": {"內容": "中文 'quoted' \\ back", "亡": "么佢"},
                                    "清單": [{"value": "俞"}, {"value": "偅"}]}
    assert "許功蓋" in exported  # the characters themselves, not escapes


@pytest.mark.parametrize("indent, text", [
    ((), '{\n  "a": [\n    1,\n    {\n      "b": null\n    }\n  ]\n}'),
    ((0,), '{\n"a": [\n1,\n{\n"b": null\n}\n]\n}'),
    ((None,), '{"a": [1, {"b": null}]}'),
    ((4,), json.dumps({"a": [1, {"b": None}]}, indent=4)),
])
def test_export_indentation(indent, text, capsys):
    assert CLASS_Quillast(None).CUF_Export_json({"a": [1, {"b": None}]}, *indent) == text
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("data, text", [([], "[]"), ({}, "{}"), ("x", '"x"')])
def test_export_of_empty_data(data, text):
    assert CLASS_Quillast(None).CUF_Export_json(data) == text


def test_export_reads_carrier_text_back_as_one_text():
    class Counting(CLASS_Quillast):
        seen = []

        def CUF_str_utf8(self, value):
            self.seen.append(value)
            return super().CUF_str_utf8(value)

    q = Counting(None)
    data = {q.CUF_str_big5("名稱"): [q.CUF_str_big5("中文"), "a\\b", 1.5]}
    assert q.CUF_Export_json(data, None) == '{"名稱": ["中文", "a\\\\b", 1.5]}'
    assert q.seen == [json.dumps(data, ensure_ascii=False)]


def test_export_of_text_that_is_not_carrier_text(capsys):
    data = {"k": "中文"}
    rendered = json.dumps(data, indent=2, ensure_ascii=False)
    with pytest.raises(UnicodeEncodeError) as e:
        rendered.encode("latin-1")
    assert CLASS_Quillast(None).CUF_Export_json(data) == rendered
    assert capsys.readouterr().out == "[WARN] decode failed: %s\n" % e.value


@pytest.mark.parametrize("real", ["許功蓋", "許\\", "\\許", "功\"蓋", "中許 \\n 蓋文", "么\n佢"])
def test_export_of_characters_carrying_a_backslash(real, capsys):
    q = CLASS_Quillast(None)
    carried = q.CUF_str_big5(real)
    for indent in (None, 2):
        text = q.CUF_Export_json({carried: [carried, 1]}, indent)
        assert json.loads(text) == {real: [real, 1]}
        assert real.replace("\\", "").replace("\n", "").replace('"', "")[:1] in text
    assert capsys.readouterr().out == ""


def test_export_of_data_json_cannot_render():
    with pytest.raises(TypeError):
        CLASS_Quillast(None).CUF_Export_json({"b": b"bytes"})


def test_export_goes_through_the_instance(conn):
    class Loud(CLASS_Quillast):
        def load_table_rows(self, table_name):
            return [{"id": 1, "t": table_name}]

    assert Loud(conn).CUF_mysql_to_json("r") == {"t": "r"}
    assert Loud(conn).restore_value("@kid") == {"t": "kid"}


def test_read_statement_text(q, conn, query_log):
    q.CUF_json_to_mysql("r", {"o": {"a": 1}})
    child = q.load_table_rows("r")[0]["o"][1:]
    q.CUF_mysql_to_json("r")
    assert query_log(conn)[-2:] == ["SELECT * FROM `r` ORDER BY id ASC", "SELECT * FROM `%s` ORDER BY id ASC" % child]
