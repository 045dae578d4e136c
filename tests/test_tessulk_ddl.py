"""Table and index DDL from record lists on a real server."""

import pymysql
import pytest

from helpers import carrier, fetch

from Brevanto.Tessulk import (CLASS_Tessulk, ENUM_FIELD_TYPE, ENUM_INDEX_TYPE, ENUM_TABLE_TYPE,
                              STRU_DEF_Fields, STRU_DEF_Index)

F = STRU_DEF_Fields
FT = ENUM_FIELD_TYPE

FIELDS = [
    F("id", FT.cE_FLDTP_INT, mB_PrimaryKey=True, mB_AutoInc=True, mB_Nullable=False),
    F("code", FT.cE_FLDTP_VARCHAR, 12, mB_PrimaryKey=True, mB_Nullable=False, mU_Default=0),
    F("name", FT.cE_FLDTP_VARCHAR, 40, mB_Unique=True, mU_Default=""),
    F("price", FT.cE_FLDTP_FLOAT),
    F("born", FT.cE_FLDTP_DATETIME),
    F("memo", FT.cE_FLDTP_TEXT),
    F("odd", 99),
]

CREATE_ITEMS = (
    "CREATE TABLE `items` (\n"
    "  `id` INT NOT NULL AUTO_INCREMENT,\n"
    "  `code` VARCHAR(12) NOT NULL DEFAULT '0',\n"
    "  `name` VARCHAR(40) DEFAULT '' UNIQUE,\n"
    "  `price` FLOAT,\n"
    "  `born` DATETIME,\n"
    "  `memo` TEXT,\n"
    "  `odd` ,\n"
    "  PRIMARY KEY (`id`,`code`)\n"
    ") ENGINE=InnoDB;"
)

SIMPLE = [F("id", FT.cE_FLDTP_INT, mB_PrimaryKey=True, mB_Nullable=False), F("v", FT.cE_FLDTP_INT)]


def tables(raw):
    return sorted(row.popitem()[1] for row in fetch(raw, "SHOW TABLES"))


def indexes(raw, table):
    """{index name: (unique, [columns in order])} of a table named as the server names it."""
    found = {}
    for row in fetch(raw, "SHOW INDEX FROM `%s`" % table.replace("`", "``")):
        entry = found.setdefault(row["Key_name"], (row["Non_unique"] == 0, []))
        entry[1].append(row["Column_name"])
    return found


def test_create_text_without_execution(ctl, raw):
    # The one field whose type is unknown keeps the blank after its name; the text is built but
    # not sent, since the server would refuse it.
    assert ctl.CUF_TABLE_Create(ENUM_TABLE_TYPE.cE_TABTP_Standard, "items", FIELDS, False) == CREATE_ITEMS
    assert tables(raw) == []


def test_create_runs_the_statement(ctl, raw, capsys):
    text = ctl.CUF_TABLE_Create(ENUM_TABLE_TYPE.cE_TABTP_Standard, "items", FIELDS[:-1])
    assert text == CREATE_ITEMS.replace("  `odd` ,\n", "")
    assert capsys.readouterr().out == ""
    columns = {row["Field"]: row for row in fetch(raw, "SHOW COLUMNS FROM items")}
    assert list(columns) == ["id", "code", "name", "price", "born", "memo"]
    assert columns["id"]["Extra"] == "auto_increment" and columns["id"]["Null"] == "NO"
    assert columns["code"]["Default"] == "0" and columns["name"]["Key"] == "UNI"
    assert indexes(raw, "items")["PRIMARY"] == (True, ["id", "code"])


@pytest.mark.parametrize("table_type, engine", [
    (ENUM_TABLE_TYPE.cE_TABTP_Standard, "InnoDB"),
    (ENUM_TABLE_TYPE.cE_TABTP_Memory, "MEMORY"),
    (3, "MyISAM"),
    (7, "InnoDB"),
])
def test_engine(ctl, raw, table_type, engine):
    assert ctl.CUF_TABLE_Create(table_type, "e", SIMPLE).endswith(") ENGINE=%s;" % engine)
    rows = fetch(raw, "SELECT ENGINE FROM information_schema.TABLES "
                       "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'e'")
    assert rows == [{"ENGINE": engine}]


def test_existing_table_reports_and_raises(ctl, raw, capsys):
    text = ctl.CUF_TABLE_Create(1, "t", SIMPLE)
    with pytest.raises(pymysql.err.OperationalError) as failure:
        ctl.CUF_TABLE_Create(1, "t", SIMPLE)
    assert failure.value.args[0] == 1050  # table exists
    assert capsys.readouterr().out == "[ERROR] Create Table Failed: %s\nSQL = %s\n" % (failure.value, text)


@pytest.mark.parametrize("exec_sql", [True, False])
def test_force_replaces_the_table(ctl, raw, capsys, exec_sql):
    ctl.CUF_TABLE_Create(1, "t", SIMPLE)
    fetch(raw, "INSERT INTO t VALUES (1, 2)")
    ctl.CUF_TABLE_Create(1, "t", SIMPLE + [F("w", FT.cE_FLDTP_INT)], exec_sql, True)
    assert fetch(raw, "SELECT * FROM t") == []
    assert [row["Field"] for row in fetch(raw, "SHOW COLUMNS FROM t")] == ["id", "v", "w"]
    assert capsys.readouterr().out == ""


def test_without_connection_nothing_is_sent(capsys):
    c = CLASS_Tessulk()
    text = c.CUF_TABLE_Create(1, "t", SIMPLE, True, True)
    assert text.startswith("CREATE TABLE `t` (\n  `id` INT NOT NULL,")
    assert c.CUF_INDEX_Create("t", [STRU_DEF_Index("i", ["v"])]) == []
    assert c.CUF_INDEX_Drop("t", ["i"]) == []
    assert capsys.readouterr().out == ""


def test_bad_record_raises_before_anything_is_sent(ctl, raw, capsys):
    with pytest.raises(AttributeError):
        ctl.CUF_TABLE_Create(1, "t", [SIMPLE[0], object()])
    assert tables(raw) == [] and capsys.readouterr().out == ""


# 許 功 蓋 carry a backslash as their second Big5 byte, 亡 a back-quote, 于 an underscore.
ODD_TEXTS = ["it's", "back\\slash\\", "許功蓋", "功'", "亡`", "50%_于"]


@pytest.mark.parametrize("odd", ODD_TEXTS)
def test_names_and_default_reach_the_server_intact(ctl, raw, odd):
    table, column, index = "t" + odd, "c" + odd, "i" + odd
    fields = [F("id", FT.cE_FLDTP_INT, mB_PrimaryKey=True, mB_Nullable=False),
              F(column, FT.cE_FLDTP_VARCHAR, 40, mB_PrimaryKey=True, mB_Nullable=False, mU_Default=odd)]
    ctl.CUF_TABLE_Create(1, table, fields)
    quoted = "`%s`" % carrier(table).replace("`", "``")
    fetch(raw, "INSERT INTO %s (id) VALUES (1)" % quoted)
    assert fetch(raw, "SELECT * FROM %s" % quoted) == [{"id": 1, carrier(column): carrier(odd)}]

    assert len(ctl.CUF_INDEX_Create(table, [STRU_DEF_Index(index, [column, "id"])])) == 1
    assert indexes(raw, carrier(table))[carrier(index)] == (False, [carrier(column), "id"])
    assert len(ctl.CUF_INDEX_Drop(table, [index])) == 1
    assert carrier(index) not in indexes(raw, carrier(table))
    assert ctl.CUF_Table_Drop(table) and tables(raw) == []


def test_index_texts_and_kinds(ctl, raw):
    ctl.CUF_TABLE_Create(1, "t", SIMPLE + [F("w", FT.cE_FLDTP_INT)])
    made = ctl.CUF_INDEX_Create("t", [
        STRU_DEF_Index("i_v", ["v"]),
        STRU_DEF_Index("u_vw", ("v", "w"), ENUM_INDEX_TYPE.cE_IDX_Unique),
        STRU_DEF_Index("n_w", ["w"], 1, mB_Unique=True),  # the flag is carried only
    ])
    assert made == [
        "ALTER TABLE `t`\n                ADD INDEX `i_v` (`v`);",
        "ALTER TABLE `t`\n                ADD UNIQUE INDEX `u_vw` (`v`,`w`);",
        "ALTER TABLE `t`\n                ADD INDEX `n_w` (`w`);",
    ]
    found = indexes(raw, "t")
    assert (found["i_v"], found["u_vw"], found["n_w"]) == ((False, ["v"]), (True, ["v", "w"]), (False, ["w"]))

    # A name that exists already, then an index dropped twice: failures are dropped silently.
    again = ctl.CUF_INDEX_Create("t", [STRU_DEF_Index("i_v", ["w"]), STRU_DEF_Index("late", ["w"])])
    assert len(again) == 2 and "late" in indexes(raw, "t") and indexes(raw, "t")["i_v"] == (False, ["v"])
    assert ctl.CUF_INDEX_Drop("t", ["i_v", "i_v", "n_w"]) == [
        "ALTER TABLE `t` DROP INDEX `i_v`;", "ALTER TABLE `t` DROP INDEX `i_v`;",
        "ALTER TABLE `t` DROP INDEX `n_w`;"]
    assert sorted(indexes(raw, "t")) == ["PRIMARY", "late", "u_vw"]


@pytest.mark.parametrize("index_type, kind", [(3, "FULLTEXT INDEX"), (4, "SPATIAL INDEX")])
def test_index_text_only(ctl, raw, index_type, kind):
    ctl.CUF_TABLE_Create(1, "t", SIMPLE)
    assert ctl.CUF_INDEX_Create("t", [STRU_DEF_Index("k", ["v"], index_type)], False) == [
        "ALTER TABLE `t`\n                ADD %s `k` (`v`);" % kind]
    assert ctl.CUF_INDEX_Drop("t", ["PRIMARY"], False) == ["ALTER TABLE `t` DROP INDEX `PRIMARY`;"]
    assert sorted(indexes(raw, "t")) == ["PRIMARY"]


def test_index_methods_on_a_missing_table(ctl, raw):
    # The probe is exact: a table whose name the underscore would match does not count.
    ctl.CUF_TABLE_Create(1, "axb", SIMPLE)
    assert ctl.CUF_INDEX_Create("a_b", [STRU_DEF_Index("i", ["v"])], False) == []
    assert ctl.CUF_INDEX_Drop("a_b", ["PRIMARY"]) == []
    assert sorted(indexes(raw, "axb")) == ["PRIMARY"]


def test_index_record_without_fields_raises_after_earlier_ones_ran(ctl, raw):
    ctl.CUF_TABLE_Create(1, "t", SIMPLE)
    with pytest.raises(AttributeError):
        ctl.CUF_INDEX_Create("t", [STRU_DEF_Index("i", ["v"]), object()])
    assert "i" in indexes(raw, "t")
