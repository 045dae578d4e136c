"""Statements built by the modules when a subclass replaces CUF_str_big5, on a real server.

Two replacements: `plain` sends text unchanged (tables holding real UTF-8 text), and `gbk` carries
the GBK form of a text as Latin-1 characters, a double-byte code page whose second bytes include
0x5C. Whatever the replacement returns, a pasted value or name never ends its literal or identifier
early: with `plain` everything is stored as given; with `gbk` a value is either stored as its GBK form
or refused with a ValueError naming it, and the statement is not sent.

A conversion that raises on a pasted text fails where the statement is sent, so its error meets what
the statement's caller does with any failure of the send."""

import pymysql
import pytest

from helpers import connected, fetch

from Brevanto.Felsprit import CLASS_Felsprit
from Brevanto.Quillast import CLASS_Quillast
from Brevanto.Tessulk import CLASS_Tessulk, ENUM_FIELD_TYPE, STRU_DEF_Fields, STRU_DEF_Index


def plain(self, Pobj_DataSet):
    return "" if Pobj_DataSet is None else str(Pobj_DataSet)


def gbk(self, Pobj_DataSet):
    return "" if Pobj_DataSet is None else str(Pobj_DataSet).encode("gbk", "replace").decode("latin-1")


def gbk_read(self, Pobj_DataSet):
    return "" if Pobj_DataSet is None else str(Pobj_DataSet).encode("latin-1").decode("gbk", "ignore")


# 淺 is 0xDC 0x5C in GBK: its second byte is a backslash.
GBK_TRAP = "淺"
ODD = ["許功蓋", "it's", "a\\b", "a`b", "瓩亡", "許'`\\", "%_"]


@pytest.fixture
def raw(db):
    conn = pymysql.connect(**db, autocommit=True)
    with conn.cursor() as cur:
        cur.execute("CREATE TABLE secret (s VARCHAR(20))")
        cur.execute("INSERT INTO secret VALUES ('top-secret')")
    yield conn
    conn.close()


def tables(raw):
    return sorted(r.popitem()[1] for r in fetch(raw, "SHOW TABLES") if "secret" not in r.values())


def quoted(name):
    return "`%s`" % name.replace("`", "``")


@pytest.fixture
def controller(db):
    made = []

    def connect(convert):
        ctl = connected(type("Controller", (CLASS_Tessulk,), {"CUF_str_big5": convert})(), db)
        made.append(ctl)
        return ctl

    yield connect
    for ctl in made:
        ctl.CUF_DB_CloseConn()


@pytest.fixture
def mapper(db):
    conn = pymysql.connect(**db)

    def make(convert, read=None):
        methods = {"CUF_str_big5": convert, **({"CUF_str_utf8": read} if read else {})}
        return type("Mapper", (CLASS_Quillast,), methods)(conn)

    yield make
    conn.close()


def refused(convert, call, place):
    """Runs `call`: True when the `gbk` conversion's form of the value named `place` was refused
    (the `plain` one never is), False when the call went through."""
    try:
        call()
    except ValueError as e:
        assert convert is gbk and place in str(e) and "CUF_str_big5" in str(e), e
        return True
    return False


# ---- controller: probes and DDL ------------------------------------------------

F, FT = STRU_DEF_Fields, ENUM_FIELD_TYPE


@pytest.mark.parametrize("odd", ODD)
def test_names_and_defaults_of_the_plain_controller(controller, raw, odd):
    ctl = controller(plain)
    table, column, index = "t" + odd, "c" + odd, "i" + odd
    ctl.CUF_TABLE_Create(1, table, [F("id", FT.cE_FLDTP_INT, mB_PrimaryKey=True, mB_Nullable=False),
                                    F(column, FT.cE_FLDTP_VARCHAR, 40, mU_Default=odd)])
    assert tables(raw) == [table]
    fetch(raw, "INSERT INTO %s (id) VALUES (1)" % quoted(table))
    assert fetch(raw, "SELECT * FROM %s" % quoted(table)) == [{"id": 1, column: odd}]
    assert ctl.CUF_Table_Find(table) is True
    ctl.CUF_INDEX_Create(table, [STRU_DEF_Index(index, [column])])
    assert [r["Key_name"] for r in fetch(raw, "SHOW INDEX FROM %s" % quoted(table))] == ["PRIMARY", index]
    ctl.CUF_INDEX_Drop(table, [index])
    assert [r["Key_name"] for r in fetch(raw, "SHOW INDEX FROM %s" % quoted(table))] == ["PRIMARY"]
    assert ctl.CUF_Table_Drop(table) is True and tables(raw) == []
    fetch(raw, "CREATE TABLE %s (a INT)" % quoted(table + "x"))  # what a wildcard would match
    assert ctl.CUF_Table_Find(table) is False


@pytest.mark.parametrize("convert, lead", [(plain, "許"), (gbk, GBK_TRAP)])
def test_default_that_would_add_a_column(controller, raw, convert, lead):
    ctl = controller(convert)
    default = lead + "', `evil` INT -- "
    fields = [F("c", FT.cE_FLDTP_VARCHAR, 60, mU_Default=default)]
    if refused(convert, lambda: ctl.CUF_TABLE_Create(1, "t", fields), "mU_Default"):
        assert tables(raw) == []
    else:
        fetch(raw, "INSERT INTO t () VALUES ()")
        assert fetch(raw, "SELECT * FROM t") == [{"c": convert(None, default)}]


# ---- controller: clock ---------------------------------------------------------


@pytest.mark.parametrize("convert, sep", [
    (plain, "許"), (plain, "'"), (plain, "\\"), (plain, "許') AS _DATE -- "),
    (gbk, "中"), (gbk, GBK_TRAP + "') AS _DATE -- "),
])
def test_date_separator(controller, convert, sep):
    ctl = controller(convert)
    bare = ctl.CUF_GetServerDate("")
    result = []
    if not refused(convert, lambda: result.append(ctl.CUF_GetServerDate(sep)), "Pms_DELIMITER"):
        assert result == [convert(None, sep).join([bare[:4], bare[4:6], bare[6:]])]


@pytest.mark.parametrize("convert, lead", [(plain, "許"), (gbk, GBK_TRAP)])
def test_add_time_operand(controller, raw, convert, lead):
    ctl = controller(convert)
    moment, seconds = "2024-01-02 03:04:05", lead + "') AS x, 42 AS _TIMESTR -- "
    result = []
    if not refused(convert, lambda: result.append(ctl.CUF_AddTime(moment, seconds)), "Pmi_TimeSecond"):
        assert result == [fetch(raw, "SELECT ADDTIME(%s, %s) AS r", moment, convert(None, seconds))[0]["r"]]


# ---- codec ------------------------------------------------------------------------

AES_SQL = "SELECT REPLACE(REPLACE(REPLACE(TO_BASE64(AES_ENCRYPT(%s, %s)), '+', '-'), '/', '_'), '=', '') AS c"


@pytest.mark.parametrize("text", ["許功蓋", "it's a \\path\\", "x', 'k')) AS _AES_RESULT -- "])
@pytest.mark.parametrize("key", ["k", "許功蓋", "it's"])
def test_codec_over_a_plain_controller(controller, raw, text, key):
    codec = CLASS_Felsprit(controller(plain))
    cipher = codec.CUF_AESb64_Encrypt(text, key)
    # The server got exactly the text and the key.
    assert cipher == fetch(raw, AES_SQL, text, key)[0]["c"].replace("\n", "")
    assert codec.CUF_AESb64_Decrypt(cipher, key) == text


def test_codec_over_a_gbk_controller(controller, raw):
    ctl = controller(gbk)
    codec = CLASS_Felsprit(ctl)
    assert codec.CUF_AESb64_Decrypt(codec.CUF_AESb64_Encrypt("中文", "k"), "k") == gbk(None, "中文")
    # A text whose last character carries a backslash would leave the key's text outside its quotes.
    key = (", 0x6b)), 0x2b, 0x2d), 0x2f, 0x5f), 0x3d, SPACE(0)) AS _AES_RESULT, "
           "@leak := (SELECT s FROM secret LIMIT 1) AS leak -- ")
    cipher = []
    if not refused(gbk, lambda: cipher.append(codec.CUF_AESb64_Encrypt(GBK_TRAP, key)), "Pms_Content"):
        assert codec.CUF_AESb64_Decrypt(cipher[0], key) == gbk(None, GBK_TRAP)
    _, row = ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SELECT @leak AS leak")
    assert row["leak"] is None


# ---- mapper ---------------------------------------------------------------------

DOCUMENT = {"s": "許功蓋", "瓩k": 1, "it's": "a\\b", "a`b": "back`quote\\", "n": {"許": "功'"}}


@pytest.mark.parametrize("root", ["發票", "o'k`\\許"])
def test_plain_mapper_stores_values_and_names_as_given(mapper, raw, capsys, root):
    q = mapper(plain)
    q.CUF_json_to_mysql(root, DOCUMENT)
    assert q.CUF_mysql_to_json(root) == DOCUMENT
    stored = fetch(raw, "SELECT * FROM %s" % quoted(root))[0]
    child = stored.pop("n")[1:]
    assert stored == {"id": 1, "s": "許功蓋", "瓩k": 1, "it's": "a\\b", "a`b": "back`quote\\"}
    assert fetch(raw, "SELECT * FROM %s" % quoted(child)) == [{"id": 1, "許": "功'"}]
    q.CUF_RelDict_Build(root)
    assert q.CUF_RelDict_FindTable(root, "許") == [child]
    q.CUF_RelDict_Remove(root + "_dict")
    capsys.readouterr()
    q.CUF_RemoveJsonTable(root)
    assert capsys.readouterr().out == "Deleting table: %s\nDeleting table: %s\n" % (child, root)
    assert tables(raw) == []


@pytest.mark.parametrize("convert, lead", [(plain, "許"), (gbk, GBK_TRAP)])
def test_value_with_a_sub_select(mapper, raw, convert, lead):
    q = mapper(convert)
    value = lead + "', (SELECT s FROM secret LIMIT 1)) -- "
    if refused(convert, lambda: q.CUF_json_to_mysql("t", {"a": value, "b": "x"}), "value"):
        assert tables(raw) == []  # the refused import drops the table it made
    else:
        assert fetch(raw, "SELECT a, b FROM t") == [{"a": convert(None, value), "b": "x"}]


def test_gbk_mapper_keeps_what_it_can_carry(mapper, raw):
    # With its read side a GBK mapper carries Chinese table names too.
    q = mapper(gbk, gbk_read)
    value = "中文 'quoted' \\ text"
    q.CUF_json_to_mysql("中文", {"鍵": value, "子": {"a": 1}})
    stored = fetch(raw, "SELECT * FROM %s" % quoted(gbk(None, "中文")))
    child = gbk_read(None, stored[0].pop(gbk(None, "子"))[1:])
    assert stored == [{"id": 1, gbk(None, "鍵"): gbk(None, value)}]
    assert child.startswith("中文_") and q.CUF_mysql_to_json(child) == {"a": 1}
    with pytest.raises(ValueError, match="the value '淺' of key 'k' cannot be pasted"):
        q.insert_rows("中文", [{"k": GBK_TRAP}])
    # Without it, the mapper cannot tell that the GBK form names this table alone.
    with pytest.raises(ValueError, match="the table name '中文' cannot be carried exactly by CUF_str_big5"):
        mapper(gbk).CUF_json_to_mysql("中文", {"a": 1})


# ---- a conversion that raises -----------------------------------------------------


def strict(self, Pobj_DataSet):
    return str(Pobj_DataSet).encode("big5").decode("latin-1")


def conversion_error(statement):
    """The error that the strict conversion of the whole statement raises in the send."""
    try:
        strict(None, statement)
    except UnicodeEncodeError as e:
        return e
    raise AssertionError("converts: %r" % statement)


CREATE = "CREATE TABLE `tbl_é` (\n  `c` INT\n) ENGINE=InnoDB;"
DATE = "SELECT DATE_FORMAT(CURRENT_DATE(), '%Yé%mé%d') AS _DATE"
ENCRYPT = ("SELECT REPLACE(REPLACE(REPLACE(TO_BASE64(AES_ENCRYPT('é', 'k')), '+', '-'), '/', '_'), '=', '')  "
           "AS _AES_RESULT")
INT_FIELD = [F("c", FT.cE_FLDTP_INT)]


# The conversion runs inside the send, so its error meets whatever the send's caller does with one:
# a result, or the error passed on (with the printed lines of a failed creation).
@pytest.mark.parametrize("call, result, printed", [
    (lambda c: c.CUF_Table_Find("tbl_é"), False, ""),
    (lambda c: c.CUF_Table_Drop("tbl_é"), False, ""),
    (lambda c: c.CUF_INDEX_Create("t", [STRU_DEF_Index("i_é", ["a"])]),
     ["ALTER TABLE `t`\n                ADD INDEX `i_é` (`a`);"], ""),
    (lambda c: c.CUF_INDEX_Drop("t", ["i_é"]), ["ALTER TABLE `t` DROP INDEX `i_é`;"], ""),
    (lambda c: c.CUF_TABLE_Create(1, "tbl_é", INT_FIELD, False), CREATE, ""),  # nothing sent
    (lambda c: type(c)().CUF_TABLE_Create(1, "tbl_é", INT_FIELD), CREATE, ""),  # no connection
    (lambda c: c.CUF_TABLE_Create(1, "tbl_é", INT_FIELD), conversion_error(CREATE),
     "[ERROR] Create Table Failed: %s\nSQL = %s\n" % (conversion_error(CREATE), CREATE)),
    (lambda c: c.CUF_GetServerDate("é"), conversion_error(DATE), ""),
    (lambda c: CLASS_Felsprit(c).CUF_AESb64_Encrypt("é", "k"), conversion_error(ENCRYPT), ""),
], ids=["find", "drop", "index create", "index drop", "create text only", "create without connection",
        "create", "clock", "codec"])
def test_raising_conversion_meets_the_sends_handler(controller, raw, capsys, call, result, printed):
    ctl = controller(strict)
    fetch(raw, "CREATE TABLE t (a INT)")
    if isinstance(result, Exception):
        with pytest.raises(type(result)) as raised:
            call(ctl)
        assert str(raised.value) == str(result)
    else:
        assert call(ctl) == result
    assert capsys.readouterr().out == printed
    assert tables(raw) == ["t"]
