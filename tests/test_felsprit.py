"""CLASS_Felsprit: AES encryption and decryption through the server of a controller."""
import base64
import inspect
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pymysql
import pytest

from helpers import connected

from Brevanto import Felsprit
from Brevanto.Felsprit import CLASS_Felsprit
from Brevanto.Tessulk import CLASS_Tessulk

CIPHER_ALPHABET = re.compile(r"[A-Za-z0-9_-]*")

# The statements as the codec builds them, for content and key pasted as they are.
ENCRYPT_SQL = ("SELECT REPLACE(REPLACE(REPLACE(TO_BASE64(AES_ENCRYPT('{c}', '{k}')), '+', '-'), '/', '_'), "
               "'=', '')  AS _AES_RESULT")
DECRYPT_SQL = ("SELECT CAST(AES_DECRYPT(FROM_BASE64(CONCAT(REPLACE(REPLACE('{c}', '-', '+'), '_', '/'),"
               "REPEAT('=', (4 - LENGTH('{c}') % 4) % 4))),'{k}') AS CHAR) AS _AES_RESULT")


def connect(db_params, ctl=None):
    """`ctl` (a new controller by default) connected to the session database."""
    return connected(CLASS_Tessulk() if ctl is None else ctl, db_params)


@pytest.fixture
def controller(db_params):
    ctl = connect(db_params)
    yield ctl
    ctl.CUF_DB_CloseConn()


@pytest.fixture
def codec(controller):
    return CLASS_Felsprit(controller)


def server_value(controller, sql):
    """The _AES_RESULT of a statement run as given through the controller."""
    _, row = controller.CUF_DB_OpenSQL(controller.CUobj_Conn, sql)
    return row["_AES_RESULT"]


def assert_cipher_form(cipher, plain_bytes):
    """URL-safe Base64 without padding or line breaks of one AES output for plain_bytes."""
    assert CIPHER_ALPHABET.fullmatch(cipher), cipher
    raw = base64.urlsafe_b64decode(cipher + "=" * (-len(cipher) % 4))
    assert len(raw) == 16 * (plain_bytes // 16 + 1)


def test_module_and_class_shape():
    assert Felsprit.__doc__ is None
    assert Felsprit.CLASS_Tessulk is CLASS_Tessulk
    assert [n for n in vars(Felsprit) if not n.startswith("__")] == ["CLASS_Tessulk", "CLASS_Felsprit"]
    assert CLASS_Felsprit.__bases__ == (object,) and CLASS_Felsprit.__doc__ is None
    methods = [n for n, v in vars(CLASS_Felsprit).items() if callable(v)]
    assert methods == ["__init__", "CUF_AESb64_Encrypt", "CUF_AESb64_Decrypt"]
    init = CLASS_Felsprit.__init__
    assert str(inspect.signature(init)) == "(self, Pobj_Tessulk: Brevanto.Tessulk.CLASS_Tessulk)"
    assert init.__annotations__ == {"Pobj_Tessulk": CLASS_Tessulk}
    assert init.__annotations__["Pobj_Tessulk"] is CLASS_Tessulk
    for name in methods:
        fn = vars(CLASS_Felsprit)[name]
        assert fn.__defaults__ is None and fn.__doc__ is None
        assert fn.__qualname__ == "CLASS_Felsprit." + name and fn.__module__ == "Brevanto.Felsprit"
    for name in methods[1:]:
        fn = vars(CLASS_Felsprit)[name]
        assert list(inspect.signature(fn).parameters) == ["self", "Pms_Content", "Pms_AES_CODE"]
        assert fn.__annotations__ == {"Pms_Content": str, "Pms_AES_CODE": str, "return": str}


def run_python(cwd, code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_controller_is_imported_by_its_absolute_path(tmp_path):
    # A copy in another package still takes the controller of Brevanto, not one of its own package.
    pkg = tmp_path / "otherpkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "Tessulk.py").write_text("CLASS_Tessulk = 'the wrong one'\n")
    shutil.copy(Felsprit.__file__, pkg / os.path.basename(Felsprit.__file__))
    assert run_python(tmp_path, """
        import Brevanto.Tessulk, otherpkg.Felsprit
        print(otherpkg.Felsprit.CLASS_Tessulk is Brevanto.Tessulk.CLASS_Tessulk)
    """) == ["True"]
    # Without an importable Brevanto.Tessulk the import fails and leaves nothing behind.
    assert run_python(tmp_path, """
        import sys
        sys.modules["Brevanto.Tessulk"] = None
        try:
            import Brevanto.Felsprit
        except ImportError as e:
            print(type(e).__name__, e)
        print("Brevanto.Felsprit" in sys.modules)
    """) == ["ModuleNotFoundError import of Brevanto.Tessulk halted; None in sys.modules", "False"]


def test_construction_captures_controller_and_connection(controller):
    codec = CLASS_Felsprit(controller)
    assert codec.CVobj_Tessulk is controller
    assert codec.CVobj_ZConn is controller.CUobj_Conn
    assert vars(codec).keys() == {"CVobj_Tessulk", "CVobj_ZConn"}


TEXTS = [
    "Hello, world",
    "中文測試：繁體字",
    "",
    "許功蓋",                      # second Big5 byte is a backslash
    "許'",                          # ... directly before a quote
    "功\\蓋\\",                     # ... next to real backslashes
    "it's a \\path\\",
    "x', 'k')) AS _AES_RESULT -- ",  # would end the literal if pasted raw
    "line\nbreak\ttab % %s",
]
# A quote, backslashes, characters whose second Big5 byte is a backslash.
KEYS = ["secret", "許功蓋", "k'\\", "C:\\temp", "it\\'s", "許'", "a\\", "''"]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("text", TEXTS)
def test_round_trip(controller, codec, text, key):
    cipher = codec.CUF_AESb64_Encrypt(text, key)
    carrier = controller.CUF_str_big5(text)
    assert_cipher_form(cipher, len(carrier.encode("utf-8")))
    plain = codec.CUF_AESb64_Decrypt(cipher, key)
    # The server's value comes back as the row holds it: the carrier form.
    assert plain == carrier
    assert controller.CUF_utf8(plain) == text


def test_every_length_up_to_300_round_trips(controller, codec):
    pattern = "許a功'蓋\\中文b\n"
    lengths_mod4 = set()
    for n in range(301):
        text = (pattern * (n // len(pattern) + 1))[:n]
        cipher = codec.CUF_AESb64_Encrypt(text, "key")
        assert_cipher_form(cipher, len(controller.CUF_str_big5(text).encode("utf-8")))
        lengths_mod4.add(len(cipher) % 4)
        assert controller.CUF_utf8(codec.CUF_AESb64_Decrypt(cipher, "key")) == text, n
    assert lengths_mod4 == {0, 2, 3}  # two, one and no "=" restored


def test_server_base64_line_breaks_fault_and_mend(controller, codec):
    text = "a" * 48
    # The plain statement gives the server's line-broken Base64 ...
    broken = server_value(controller, ENCRYPT_SQL.format(c=text, k="key"))
    assert "\n" in broken
    # ... whose line break the plain decryption counts into the padding.
    assert server_value(controller, DECRYPT_SQL.format(c=broken, k="key")) is None
    cipher = codec.CUF_AESb64_Encrypt(text, "key")
    assert cipher == broken.replace("\n", "")
    assert codec.CUF_AESb64_Decrypt(cipher, "key") == text
    assert codec.CUF_AESb64_Decrypt(broken, "key") == text
    assert codec.CUF_AESb64_Decrypt(broken.replace("\n", "\r\n"), "key") == text


@pytest.mark.parametrize("text", ["許", "x'y", "a\\"])
def test_unescaped_paste_fault_and_mend(controller, codec, text):
    with pytest.raises(pymysql.err.ProgrammingError):
        server_value(controller, ENCRYPT_SQL.format(c=text, k="key"))
    assert controller.CUF_utf8(codec.CUF_AESb64_Decrypt(codec.CUF_AESb64_Encrypt(text, "key"), "key")) == text


@pytest.mark.parametrize("key", ["C:\\temp", "a\\b", "許可", "it\\'s", "k3y", ""])
def test_tokens_made_by_the_plain_statement_decrypt(controller, codec, key):
    # The plain statement pasted the key unescaped: the server read "\t" in C:\temp as a tab, and
    # dropped the backslash that 許 carries before 可.
    text = "secret text 中文"
    token = server_value(controller, ENCRYPT_SQL.format(c=text, k=key))
    assert codec.CUF_AESb64_Decrypt(token, key) == controller.CUF_str_big5(text)
    assert codec.CUF_AESb64_Encrypt(text, key) == token


@pytest.mark.parametrize("no_backslash_escapes", [False, True])
@pytest.mark.parametrize("key", ["k') AS _AES_RESULT, @leak := 1 -- ", "k\\') AS _AES_RESULT, @leak := 1 -- ",
                                 "k\\", "蓋"])
def test_no_key_ends_its_literal(controller, codec, key, no_backslash_escapes):
    if no_backslash_escapes:
        controller.CUF_DB_ExecSQL(controller.CUobj_Conn, "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'")
    assert codec.CUF_AESb64_Decrypt(codec.CUF_AESb64_Encrypt("text", key), key) == "text"
    assert server_value(controller, "SELECT @leak AS _AES_RESULT") is None


@pytest.mark.parametrize("content, key, pasted_content, pasted_key", [
    ("plain text 中文", "k3y", "plain text 中文", "k3y"),
    ("", "", "", ""),
    ("a'b\\c", "'", "a''b\\\\c", "''"),
    ("許功蓋x", "蓋'", "許\\功\\蓋\\x", "蓋\\''"),
])
def test_statements_the_server_receives(controller, codec, query_log, content, key, pasted_content, pasted_key):
    codec.CUF_AESb64_Encrypt(content, key)
    codec.CUF_AESb64_Decrypt(content, key)
    received = [s for s in query_log(codec.CVobj_ZConn) if s.startswith("SELECT")]
    # In carrier form each of 許功蓋 ends in a backslash byte, which the added backslash escapes.
    assert received == [controller.CUF_str_big5(ENCRYPT_SQL.format(c=pasted_content, k=pasted_key)),
                        controller.CUF_str_big5(DECRYPT_SQL.format(c=pasted_content, k=pasted_key))]
    assert controller.CVmi_qryRECCNT == 0  # one row, fetched


@pytest.mark.parametrize("token", [
    "!!!!",                    # not Base64
    "R1AKImmyOr9_euXSuuKlwQA",  # 4n+1 characters: three "=" make no Base64
])
def test_server_null_gives_none(codec, token):
    assert codec.CUF_AESb64_Decrypt(token, "k") is None


def test_wrong_key_gives_none(codec):
    assert codec.CUF_AESb64_Decrypt(codec.CUF_AESb64_Encrypt("hello", "k"), "k2") is None


class NoRowController(CLASS_Tessulk):
    """A real controller whose queries come back without rows."""

    def CUF_DB_OpenSQL(self, Pobj_Connection, Pms_SQL):
        return super().CUF_DB_OpenSQL(Pobj_Connection, Pms_SQL + " LIMIT 0")


def test_no_row_gives_empty_text(db_params):
    ctl = connect(db_params, NoRowController())
    codec = CLASS_Felsprit(ctl)
    try:
        assert codec.CUF_AESb64_Encrypt("hello", "k") == ""
        assert codec.CUF_AESb64_Decrypt("R1AKImmyOr9_euXSuuKlwQ", "k") == ""
    finally:
        ctl.CUF_DB_CloseConn()


@pytest.mark.parametrize("method", ["CUF_AESb64_Encrypt", "CUF_AESb64_Decrypt"])
def test_codec_over_controller_without_connection(db_params, method):
    ctl = CLASS_Tessulk()
    codec = CLASS_Felsprit(ctl)
    assert codec.CVobj_ZConn is None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'commit'"):
        getattr(codec, method)("text", "k")
    connect(db_params, ctl)
    try:
        with pytest.raises(AttributeError):
            getattr(codec, method)("text", "k")
        assert codec.CVobj_ZConn is None
    finally:
        ctl.CUF_DB_CloseConn()


def test_codec_keeps_the_connection_it_was_built_with(db_params, controller):
    codec = CLASS_Felsprit(controller)
    old = controller.CUobj_Conn
    connect(db_params, controller)
    assert controller.CUobj_Conn is not old and codec.CVobj_ZConn is old
    cipher = codec.CUF_AESb64_Encrypt("hello", "k")  # still served by the old, open connection
    controller.CUF_DB_CloseConn(old)
    with pytest.raises(pymysql.err.Error):
        codec.CUF_AESb64_Decrypt(cipher, "k")
    assert codec.CVobj_ZConn is old
    assert CLASS_Felsprit(controller).CUF_AESb64_Decrypt(cipher, "k") == "hello"


@pytest.mark.parametrize("method", ["CUF_AESb64_Encrypt", "CUF_AESb64_Decrypt"])
@pytest.mark.parametrize("content, key", [(5, "k"), (None, "k"), ("text", None), ("text", b"k")])
def test_non_text_fails_before_anything_is_sent(controller, codec, method, content, key):
    controller.CVmi_qryRECCNT = 99
    with pytest.raises(TypeError) as raised:
        getattr(codec, method)(content, key)
    bad = content if not isinstance(content, str) else key
    assert str(raised.value) == f'can only concatenate str (not "{type(bad).__name__}") to str'
    assert controller.CVmi_qryRECCNT == 99


class ShapedController:
    """Any object with CUobj_Conn and CUF_DB_OpenSQL serves; this one answers with a made result."""

    CUobj_Conn = None

    def __init__(self, make_result):
        self.make_result = make_result

    def CUF_DB_OpenSQL(self, Pobj_Connection, Pms_SQL):
        return self.make_result()


def python_reading(result):
    """What the codec's own lines do with a result, run by the interpreter."""
    obj_ZQuery, obj_DataSet = result
    return obj_DataSet["_AES_RESULT"] if obj_ZQuery else ""


@pytest.mark.parametrize("make_result", [
    lambda: (1, 2, 3), lambda: ["cursor"], lambda: 5, lambda: None, lambda: iter(()),  # not a pair
    lambda: ("cursor", {}),                                                             # no _AES_RESULT
    lambda: iter(["cursor", {"_AES_RESULT": 7}]), lambda: (0, None), lambda: ("", {"_AES_RESULT": 1}),
])
@pytest.mark.parametrize("method", ["CUF_AESb64_Encrypt", "CUF_AESb64_Decrypt"])
def test_controller_results_are_read_as_python_reads_them(method, make_result):
    try:
        expected = python_reading(make_result())
    except Exception as e:
        expected = e
    codec = CLASS_Felsprit(ShapedController(make_result))
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as raised:
            getattr(codec, method)("text", "k")
        assert str(raised.value) == str(expected)
    else:
        assert getattr(codec, method)("text", "k") == expected
