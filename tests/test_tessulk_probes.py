"""Table probes (find, drop, list) on a real server."""

import pytest

from helpers import carrier

from Brevanto.Tessulk import CLASS_Tessulk, STRU_DEF_Index


def make_table(raw, server_name):
    with raw.cursor() as cur:
        cur.execute("CREATE TABLE `%s` (id INT)" % server_name.replace("`", "``"))


def server_tables(raw):
    with raw.cursor() as cur:
        cur.execute("SHOW TABLES")
        return sorted(row[0] for row in cur.fetchall())


# A name, and a table (as the server names it) that the name would match if it were read as a
# loose LIKE pattern or a raw literal.  許 功 蓋 carry a backslash as their second Big5 byte,
# 于 an underscore, 亡 a back-quote.
NAMES = [
    ("plain", None),
    ("a_b", "axb"),
    ("50%", "50 percent"),
    ("it's", None),
    ("back\\slash", "backslash"),
    ("we`ird", None),
    ("許功蓋", None),
    ("功\\", None),
    ("于", "\xa4x"),
    ("亡`", None),
]


@pytest.mark.parametrize("name, decoy", NAMES)
def test_find_drop_list_an_exact_name(ctl, raw, capsys, name, decoy):
    if decoy is not None:
        make_table(raw, decoy)
    assert ctl.CUF_Table_Find(name) is False

    make_table(raw, carrier(name))
    assert ctl.CUF_Table_Find(name) is True
    names = []
    assert ctl.CUF_Table_List(names) is True
    assert sorted(names) == server_tables(raw)
    assert carrier(name) in names and ctl.CUF_utf8(carrier(name)) == name

    assert ctl.CUF_Table_Drop(name) is True
    assert server_tables(raw) == ([decoy] if decoy else [])
    assert ctl.CUF_Table_Find(name) is False
    assert capsys.readouterr().out == ""


def test_find_counts_matching_tables(ctl, raw):
    make_table(raw, "t1")
    assert ctl.CUF_Table_Find("t1") is True and ctl.CVmi_qryRECCNT == 0
    assert ctl.CUF_Table_Find("t2") is False and ctl.CVmi_qryRECCNT == 0


class EmptyText:
    def __format__(self, spec):
        return ""


@pytest.mark.parametrize("name", ["", EmptyText()], ids=["empty", "formats empty"])
def test_empty_name_matches_no_table(ctl, raw, name):
    make_table(raw, "t")
    assert ctl.CUF_Table_Find(name) is False
    assert ctl.CUF_INDEX_Create(name, [STRU_DEF_Index("i", ["id"])]) == []
    assert ctl.CUF_INDEX_Drop(name, ["i"]) == []


def test_drop_of_missing_table_is_true(ctl, raw):
    assert ctl.CUF_Table_Drop("never_made") is True
    assert server_tables(raw) == []


def test_list_replaces_the_callers_items(ctl, raw):
    names = ["stale", 1]
    same = names
    assert ctl.CUF_Table_List(names) is True and names == [] and names is same
    for name in ("c", "a", "b"):
        make_table(raw, name)
    names.append("stale")
    assert ctl.CUF_Table_List(names) is True and sorted(names) == ["a", "b", "c"]


class Interrupted(CLASS_Tessulk):
    """A controller whose queries are interrupted: the probes catch every exception class."""

    def CUF_DB_OpenSQL(self, conn, sql):
        raise KeyboardInterrupt

    def CUF_DB_ExecSQL(self, conn, sql):
        raise KeyboardInterrupt


@pytest.mark.parametrize("make", [CLASS_Tessulk, Interrupted], ids=["no connection", "interrupt"])
def test_probes_fail_quietly(make, capsys):
    c = make()
    names = ["kept"]
    assert c.CUF_Table_Find("t") is False
    assert c.CUF_Table_Drop("t") is False
    assert c.CUF_Table_List(names) is False and names == ["kept"]
    assert capsys.readouterr().out == ""


def test_server_error_gives_false(db, ctl, raw):
    ctl.CUF_DB_CloseConn()
    ctl.CUF_OpenConnection(db["host"], db["port"], "", db["user"], db["password"])  # no database
    names = ["kept"]
    assert ctl.CUF_Table_List(names) is False and names == ["kept"]
    assert ctl.CUF_Table_Drop("t") is False and ctl.CUF_Table_Find("t") is False


def test_name_must_format(ctl):
    class Unformattable:
        def __format__(self, spec):
            raise ValueError("no text")

    for probe in (ctl.CUF_Table_Find, ctl.CUF_Table_Drop):
        with pytest.raises(ValueError, match="no text"):
            probe(Unformattable())
