"""Sessions whose sql_mode holds NO_BACKSLASH_ESCAPES, on a real server.

There a backslash is an ordinary character of a literal (LIKE still takes it as its escape
character), and the modules give exactly the values, names, probe answers and AES round trips that
they give in the default mode.  許 功 蓋 carry a backslash as their second Big5 byte, 于 an
underscore."""

import json
import re

import pymysql
import pytest

from helpers import carrier, fetch

from Brevanto.Felsprit import CLASS_Felsprit
from Brevanto.Quillast import CLASS_Quillast
from Brevanto.Tessulk import ENUM_FIELD_TYPE, STRU_DEF_Fields

NO_BACKSLASH_ESCAPES = "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"


@pytest.fixture
def nbe_ctl(ctl):
    ctl.CUF_DB_ExecSQL(ctl.CUobj_Conn, NO_BACKSLASH_ESCAPES)
    return ctl


def tables(raw):
    return sorted(r.popitem()[1] for r in fetch(raw, "SHOW TABLES"))


def make_table(raw, name):
    fetch(raw, "CREATE TABLE `%s` (a INT)" % name.replace("`", "``"))


# A name, and a table (as the server names it) that the name would match if it were read as a loose
# LIKE pattern.
@pytest.mark.parametrize("name, decoy", [
    ("a_b", "axb"), ("50%", "50 percent"), ("back\\slash", "backslash"), ("許功蓋", None), ("功\\", None),
    ("于", "\xa4x"),
])
def test_probes(nbe_ctl, raw, name, decoy):
    if decoy:
        make_table(raw, decoy)
    assert nbe_ctl.CUF_Table_Find(name) is False
    make_table(raw, carrier(name))
    assert nbe_ctl.CUF_Table_Find(name) is True
    assert nbe_ctl.CUF_Table_Drop(name) is True
    assert tables(raw) == ([decoy] if decoy else [])


@pytest.mark.parametrize("default", ["C:\\dir\\許", "功\\", "it's \\'", "\\"])
def test_create_default(nbe_ctl, raw, default):
    nbe_ctl.CUF_TABLE_Create(1, "t", [STRU_DEF_Fields("c", ENUM_FIELD_TYPE.cE_FLDTP_VARCHAR, 40, mU_Default=default)])
    fetch(raw, "INSERT INTO t () VALUES ()")
    assert fetch(raw, "SELECT c FROM t") == [{"c": carrier(default)}]


@pytest.mark.parametrize("sep", ["\\", "蓋'"])
def test_clock_separator(nbe_ctl, sep):
    s = re.escape(sep)
    assert re.fullmatch(r"\d{4}%s\d\d%s\d\d" % (s, s), nbe_ctl.CUF_utf8(nbe_ctl.CUF_GetServerDate(sep)))


AES_SQL = "SELECT REPLACE(REPLACE(REPLACE(TO_BASE64(AES_ENCRYPT(%s, %s)), '+', '-'), '/', '_'), '=', '') AS c"


# Where backslashes are plain, every key that the unescaped paste kept inside its quotes reached
# the server as it is, and a key that would end its literal stands for itself.
@pytest.mark.parametrize("text, key", [
    ("C:\\dir", "k"), ("許n功\\'", "k"), ("x", "k\\"), ("x", "a\\'b"), ("x", "許"),
])
def test_codec(nbe_ctl, raw, text, key):
    codec = CLASS_Felsprit(nbe_ctl)
    cipher = codec.CUF_AESb64_Encrypt(text, key)
    assert cipher == fetch(raw, AES_SQL, carrier(text), carrier(key))[0]["c"].replace("\n", "")
    assert nbe_ctl.CUF_utf8(codec.CUF_AESb64_Decrypt(cipher, key)) == text


@pytest.fixture
def nbe_conn(db):
    conn = pymysql.connect(**db)
    with conn.cursor() as cur:
        cur.execute(NO_BACKSLASH_ESCAPES)
    yield conn
    conn.close()


def test_mapper_tree_under_a_root_holding_a_backslash_byte(nbe_conn, raw, capsys):
    q, root = CLASS_Quillast(nbe_conn), "發票許"
    q.CUF_json_to_mysql(root, {"path": "C:\\dir\\", "quote": "it's \\'", "n": {"x": "許功蓋"}, "l": ["a\\b", "功"]})
    assert json.loads(q.CUF_Export_json(q.CUF_mysql_to_json(root))) == {
        "path": "C:\\dir\\", "quote": "it's \\'", "n": {"x": "許功蓋"}, "l": [{"value": "a\\b"}, {"value": "功"}]}
    q.CUF_RelDict_Build(root)
    assert sorted(q.CUF_RelDict_FindKeys(root)) == ["l", "n", "path", "quote", "value", "x"]
    capsys.readouterr()
    q.CUF_RemoveJsonTable(root)
    assert len(capsys.readouterr().out.splitlines()) == 3
    assert tables(raw) == [carrier(root + "_dict")]
