"""Statements that reach the server by other send methods than the controller's own CUF_DB_OpenSQL /
CUF_DB_ExecSQL, on a real server.

The controller's own *_utf8 twins send a statement as it is, so values and names arrive as given.
A send method of the host's own (a subclass's replacement, a duck-typed codec controller) may send
it as it is or converted, so a text whose escaped forms would read differently is refused with a
ValueError naming it, before anything is sent; most texts, Chinese included, read alike and pass.
Whatever the route, a pasted text never ends its literal or identifier.

許 carries a backslash as its second Big5 byte, 瓩 a back-quote."""

import pymysql
import pytest

from helpers import connected, fetch

from Brevanto.Felsprit import CLASS_Felsprit
from Brevanto.Tessulk import CLASS_Tessulk, ENUM_FIELD_TYPE, STRU_DEF_Fields

SECRET = "TOP-SECRET-42"
LEAK = "許', 0) AS _TIMESTR FROM DUAL WHERE 0 UNION SELECT s FROM secrets -- "
NO_BACKSLASH_ESCAPES = "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"


class Twins(CLASS_Tessulk):
    """The controller sending every statement through its own *_utf8 twins."""

    CUF_DB_OpenSQL = CLASS_Tessulk.CUF_DB_OpenSQL_utf8
    CUF_DB_ExecSQL = CLASS_Tessulk.CUF_DB_ExecSQL_utf8


class Recording(CLASS_Tessulk):
    """Send methods of the host's own: they keep each statement and send it as it is."""

    def __init__(self):
        super().__init__()
        self.sent = []

    def CUF_DB_OpenSQL(self, Pobj_Connection, Pms_SQL):
        self.sent.append(Pms_SQL)
        return self.CUF_DB_OpenSQL_utf8(Pobj_Connection, Pms_SQL)

    def CUF_DB_ExecSQL(self, Pobj_Connection, Pms_SQL):
        self.sent.append(Pms_SQL)
        return self.CUF_DB_ExecSQL_utf8(Pobj_Connection, Pms_SQL)


class Duck:
    """A codec controller that is no CLASS_Tessulk: a connection and a CUF_DB_OpenSQL that runs the
    text as it is."""

    def __init__(self, conn):
        self.CUobj_Conn = conn
        self.sent = []

    def CUF_DB_OpenSQL(self, Pobj_Connection, Pms_SQL):
        self.sent.append(Pms_SQL)
        cursor = Pobj_Connection.cursor(pymysql.cursors.DictCursor)
        cursor.execute(Pms_SQL)
        return (cursor, cursor.fetchone()) if cursor.rowcount > 0 else (None, None)


@pytest.fixture
def raw(db):
    conn = pymysql.connect(**db, autocommit=True)
    with conn.cursor() as cur:
        cur.execute("CREATE TABLE secrets (s VARCHAR(20))")
        cur.execute("INSERT INTO secrets VALUES (%s)", (SECRET,))
        cur.execute("CREATE TABLE victim (a INT)")
    yield conn
    conn.close()


@pytest.fixture
def sender(db):
    """sender(kind): a controller of that kind connected to the test's database."""
    conns = []

    def make(kind):
        if kind is Duck:
            conns.append(pymysql.connect(**db, autocommit=True))
            return Duck(conns[-1])
        ctl = connected(kind(), db)
        conns.append(ctl.CUobj_Conn)
        return ctl

    yield make
    for conn in conns:
        conn.close()


def tables(raw):
    return sorted(r.popitem()[1] for r in fetch(raw, "SHOW TABLES"))


def outcome(ctl, place, call):
    """call()'s result through the twins.  Through send methods of the host's own the text is
    refused instead, with a ValueError naming `place`, before anything is sent: then "refused"."""
    if isinstance(ctl, Twins):
        return call()
    sent = list(ctl.sent)
    with pytest.raises(ValueError, match=r"%s .* cannot be pasted .* is not the controller's own" % place):
        call()
    assert ctl.sent == sent
    return "refused"


def expected(ctl, value):
    return value if isinstance(ctl, Twins) else "refused"


def date_with(ctl, sep):
    bare = ctl.CUF_GetServerDate("")
    return sep.join([bare[:4], bare[4:6], bare[6:]])


@pytest.mark.parametrize("kind", [Twins, Recording])
def test_clock(sender, raw, kind):
    ctl = sender(kind)
    assert outcome(ctl, "Pms_DateTime", lambda: ctl.CUF_AddTime(LEAK, 0)) == expected(ctl, None)
    assert outcome(ctl, "Pms_DELIMITER", lambda: ctl.CUF_GetServerDate("許")) == expected(ctl, date_with(ctl, "許"))
    assert ctl.CUF_GetServerDate("中") == date_with(ctl, "中")  # no special byte: every route takes it


@pytest.mark.parametrize("kind", [Twins, Recording])
def test_probes(sender, raw, kind):
    ctl = sender(kind)
    for name in ["瓩", "許功蓋", "中文"]:
        fetch(raw, "CREATE TABLE `%s` (a INT)" % name)
    assert outcome(ctl, "Pms_TableName", lambda: ctl.CUF_Table_Drop("瓩 , victim -- ")) == expected(ctl, False)
    assert tables(raw) == sorted(["secrets", "victim", "瓩", "許功蓋", "中文"])
    assert outcome(ctl, "Pms_TableName", lambda: ctl.CUF_Table_Find("許功蓋")) == expected(ctl, True)
    assert outcome(ctl, "Pms_TableName", lambda: ctl.CUF_Table_Drop("瓩")) == expected(ctl, True)
    assert ctl.CUF_Table_Drop("中文") is True
    assert tables(raw) == sorted(["secrets", "victim", "許功蓋"] + (["瓩"] if kind is Recording else []))


F, FT = STRU_DEF_Fields, ENUM_FIELD_TYPE


@pytest.mark.parametrize("kind", [Twins, Recording])
@pytest.mark.parametrize("default", ["許n功t", "蓋\\"], ids=["byte before n", "byte before backslash"])
def test_create_default(sender, raw, kind, default):
    ctl = sender(kind)
    fields = [F("c", FT.cE_FLDTP_VARCHAR, 40, mU_Default=default)]
    if outcome(ctl, "mU_Default", lambda: ctl.CUF_TABLE_Create(1, "t", fields)) == "refused":
        assert "t" not in tables(raw)
        return
    fetch(raw, "INSERT INTO t () VALUES ()")
    assert fetch(raw, "SELECT c FROM t") == [{"c": default}]


CODEC_TEXTS = ["許n", "功\\", "許', 'k')) AS _AES_RESULT, (SELECT s FROM secrets) AS x -- "]


@pytest.mark.parametrize("kind, mode", [(Twins, ""), (Recording, ""), (Duck, ""), (Duck, NO_BACKSLASH_ESCAPES)],
                         ids=["twins", "replaced", "duck", "duck without backslash escapes"])
@pytest.mark.parametrize("text", CODEC_TEXTS, ids=["byte before n", "byte before backslash", "byte before quote"])
def test_codec(sender, raw, kind, mode, text):
    ctl = sender(kind)
    if mode:
        with ctl.CUobj_Conn.cursor() as cur:
            cur.execute(mode)
    codec = CLASS_Felsprit(ctl)

    def round_trip():
        return codec.CUF_AESb64_Decrypt(codec.CUF_AESb64_Encrypt(text, "k"), "k")

    if mode:  # where backslashes are plain, 許 reads alike as it is and converted: nothing is refused
        assert round_trip() == text
    else:
        assert outcome(ctl, "Pms_Content", round_trip) == expected(ctl, text)
    assert codec.CUF_AESb64_Decrypt(codec.CUF_AESb64_Encrypt("中文 it's C:\\dir", "k"), "k") == "中文 it's C:\\dir"
