"""The renderings' JSON text: always exactly what the host's json.dumps call gives, whichever way it is
written, with the same failure lines when json.dumps would raise."""

import ast
import builtins
import contextlib
import datetime as dt
import enum
import gc
import inspect
import io
import json
import json.encoder
import math
import pickle
import random
import struct
import subprocess
import sys
import types
from collections import OrderedDict
from decimal import Decimal
from pathlib import Path
from unittest.mock import Mock

import pytest

from helpers import connected, run_sql

from Brevanto import Marvolt
from Brevanto.Marvolt import CLASS_Marvolt


class Injecting(CLASS_Marvolt):
    """Puts any Python value into a fetched row: a text column holding "vN" becomes values[N]."""

    values = []

    def CUF_utf8(self, value):
        if value.startswith("v") and value[1:].isdigit():
            return self.values[int(value[1:])]
        return super().CUF_utf8(value)


def injecting_renderer(p):
    return connected(Injecting(), p)


@pytest.fixture
def renderer(db_params):
    r = injecting_renderer(db_params)
    yield r
    r.CUF_DB_CloseConn()


def printing(call):
    """call()'s result and what it printed."""
    with contextlib.redirect_stdout(io.StringIO()) as out:
        result = call()
    return result, out.getvalue()


def host_rendering(data):
    """What the flat rendering gives for `data` through the host's json.dumps: (text, printed lines)."""
    def render():
        try:
            return Marvolt.json.dumps(data, cls=Marvolt.MySQLJSONEncoder, ensure_ascii=False, indent=4)
        except Exception as e:
            print("[ERROR] json.dumps failed: %s" % e)
            return "[]"

    return printing(render)


def rendered(renderer, *values):
    """The flat rendering of rows [{"a": value}, ...]: (text, printed lines)."""
    Injecting.values = list(values)
    sql = " UNION ALL ".join("SELECT 'v%d' AS a" % i for i in range(len(values)))
    return printing(lambda: renderer.CUF_DataSetToJSON(sql))


def assert_as_host(renderer, *values):
    got = rendered(renderer, *values)
    assert got == host_rendering([{"a": v} for v in values])
    return got


class Color(enum.IntEnum):
    RED = 1


class Int(int):
    def __repr__(self):
        return "Int()"

    __str__ = __repr__


class Float(float):
    def __repr__(self):
        return "Float()"


class AlwaysDifferent(float):
    def __ne__(self, other):
        return True


class Text(str):
    def __str__(self):
        return "other"


class Stamp(dt.datetime):
    def isoformat(self, sep="T", timespec="auto"):
        return "stamp"


class Zone(dt.tzinfo):
    def utcoffset(self, d):
        return dt.timedelta(hours=8)


class IntPosingAsText(int):
    __class__ = property(lambda self: str)  # isinstance(x, str) is true: json takes it for text


class FloatPosingAsInt(float):
    __class__ = property(lambda self: int)


circular_list = []
circular_list.append(circular_list)
circular_dict = {}
circular_dict["self"] = [circular_dict]
shared = [1, "x"]


def nested(depth, leaf):
    for i in range(depth):
        leaf = [leaf] if i % 2 else {"k": leaf}
    return leaf


VALUES = {
    "texts": ["", "plain", 'quote " and \\ back', "/slash", "\x7f del", "中文資料", "é", "😀 astral", Text("sub")],
    "every control character": ["".join(map(chr, range(32))), "a\nb\tc\rd\be\ff\x00g\x1f"],
    "lone surrogates": ["\ud800", "\udfff", "a\ud83dz", "中\udc80", "😀\ud800"],
    "ints": [0, -1, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 10**100, -(10**300), Color.RED, Int(5), True, False, None],
    "floats": [0.0, -0.0, 1e308, -1e308, 5e-324, 1.0, 0.1, 1e16, 1e22, 123456789.125, 2.5e-7],
    "float specials": [math.nan, math.inf, -math.inf, -math.nan, Float(2.5), Float(math.nan), AlwaysDifferent(1.5)],
    "dates": [dt.date(2024, 2, 29), dt.datetime(2024, 3, 1), dt.datetime(1, 1, 1, 0, 0, 0, 1),
              dt.datetime(9999, 12, 31, 23, 59, 59, 999999), Stamp(2024, 1, 1),
              dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), dt.datetime(2024, 1, 1, 12, tzinfo=Zone())],
    "containers": [[], {}, (), (1, "two"), [[[]]], {"a": {}}, [{}, []], OrderedDict(x=1), shared, [shared, shared],
                   nested(40, dt.date(2000, 1, 1)), {"": "", " ": [None]}],
    "keys": [{7: "int", 1.5: "float", True: "t", False: "f", None: "n", 2**70: "big", -2**70: "small",
              math.nan: "nan", math.inf: "inf", -math.inf: "-inf", Text("k"): "sub", 'q"\n': "escaped", "😀": "astral"},
             {-0.0: "z", Color.RED: "e", Int(3): "i", Float(0.5): "f", FloatPosingAsInt(2.5): "p"}],
}

FAILING = {
    "values json refuses": [Decimal("1.5"), b"bytes", bytearray(b"x"), dt.timedelta(1), dt.time(1), {1, 2},
                            object()],
    "keys json refuses": [{(1, 2): 1}, {b"x": 1}, {"ok": 1, frozenset(): 2}],
    "numbers posing as another class": [IntPosingAsText(1), FloatPosingAsInt(1.5), {IntPosingAsText(2): 1}],
    "cycles": [circular_list, circular_dict],
    "a too big int": [10**5000],
    "too deep for json": [nested(3000, 1)],
}


@pytest.mark.parametrize("values", list(VALUES.values()), ids=list(VALUES))
def test_values_render_as_json_dumps_writes_them(renderer, values):
    out, printed = assert_as_host(renderer, *values)
    assert printed == ""
    for v in values:  # one at a time too: the first row is no different from the others
        assert_as_host(renderer, v)


@pytest.mark.parametrize("values", list(FAILING.values()), ids=list(FAILING))
def test_values_json_refuses_fail_as_json_dumps_does(renderer, values):
    for v in values:
        # after a good row, so the failure comes in the middle of the text
        out, printed = assert_as_host(renderer, "before", v)
        assert out == "[]" and printed.startswith("[ERROR] json.dumps failed: ")


def random_text(rnd):
    pools = [range(0x20), range(0x20, 0x80), range(0x80, 0x100), range(0x100, 0xD800), range(0xD800, 0xE000),
             range(0xE000, 0x10000), range(0x10000, 0x110000)]
    return "".join(chr(rnd.choice(rnd.choice(pools))) for _ in range(rnd.randrange(12)))


def random_scalar(rnd):
    kind = rnd.randrange(8)
    if kind == 0:
        return random_text(rnd)
    if kind == 1:
        return rnd.choice([None, True, False])
    if kind == 2:
        return rnd.randrange(-2**rnd.randrange(1, 130), 2**rnd.randrange(1, 130))
    if kind == 3:
        return rnd.choice([math.nan, math.inf, -math.inf, -0.0, rnd.uniform(-1e6, 1e6)])
    if kind == 4:  # any bit pattern: subnormals, huge values, NaNs with payloads
        return struct.unpack("<d", rnd.randbytes(8))[0]
    if kind == 5:
        return dt.datetime(rnd.randrange(1, 10000), rnd.randrange(1, 13), rnd.randrange(1, 29), rnd.randrange(24),
                           rnd.randrange(60), rnd.randrange(60), rnd.choice([0, rnd.randrange(10**6)]))
    if kind == 6:
        return dt.date(rnd.randrange(1, 10000), rnd.randrange(1, 13), rnd.randrange(1, 29))
    return random_text(rnd)


def random_key(rnd):
    return rnd.choice([random_text, lambda r: r.randrange(-10**20, 10**20), lambda r: r.uniform(-10, 10),
                       lambda r: r.choice([None, True, False, math.nan, math.inf])])(rnd)


def random_value(rnd, depth=0):
    kind = rnd.randrange(6) if depth < 6 else 0
    if kind <= 2:
        return random_scalar(rnd)
    items = [random_value(rnd, depth + 1) for _ in range(rnd.randrange(5))]
    if kind == 3:
        return items
    if kind == 4:
        return tuple(items)
    return {random_key(rnd): v for v in items}


def test_random_structures_render_as_json_dumps_writes_them(renderer):
    rnd = random.Random(20240229)
    for _ in range(40):
        out, printed = assert_as_host(renderer, *[random_value(rnd) for _ in range(10)])
        assert printed == ""


# ---- the host's json.dumps is what counts --------------------------------------------------------------------

def json_calls(call):
    """The result of call() and the names of the Python functions of json that ran meanwhile."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_globals.get("__name__", "").startswith("json"):
            seen.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        result = call()
    finally:
        sys.setprofile(None)
    return result, seen


def test_plain_data_is_written_without_the_host_encoder(renderer):
    # (the renderer is a subclass of CLASS_Marvolt with a conversion of its own: that changes nothing here)
    values = ["x", 1, 2.5, None, dt.date(2024, 1, 2), [{"k": [1]}]]
    (out, printed), seen = json_calls(lambda: rendered(renderer, *values))
    assert seen == []
    assert (out, printed) == host_rendering([{"a": v} for v in values])


class Patched(Marvolt.MySQLJSONEncoder):
    pass


def dumps_wrapper(real):
    return lambda *a, **kw: "<%s>" % real(*a, **kw)


def iterencode_upper(real):
    return lambda self, o, _one_shot=False: [chunk.upper() for chunk in real(self, o, _one_shot)]


def encoder_hook(name, value):
    return lambda mp: mp.setattr(json.JSONEncoder, name, value, raising=False)


class ReprFloat(float):
    def __repr__(self):
        return "F"


PATCHES = {
    "json.dumps": lambda mp: mp.setattr(json, "dumps", dumps_wrapper(json.dumps)),
    "the json global": lambda mp: mp.setattr(Marvolt, "json", types.SimpleNamespace(
        dumps=dumps_wrapper(json.dumps))),
    "JSONEncoder.__init__": lambda mp: mp.setattr(json.JSONEncoder, "__init__", lambda self, **kw: (
        json.encoder.JSONEncoder.__dict__["__init__"](self, **{**kw, "indent": 2}))),
    "JSONEncoder.encode": lambda mp: mp.setattr(json.JSONEncoder, "encode", lambda self, o: "encoded"),
    "JSONEncoder.iterencode": lambda mp: mp.setattr(json.JSONEncoder, "iterencode",
                                                    iterencode_upper(json.JSONEncoder.iterencode)),
    "JSONEncoder.key_separator": lambda mp: mp.setattr(json.JSONEncoder, "key_separator", " = "),
    "encode_basestring": lambda mp: mp.setattr(json.encoder, "encode_basestring", lambda s: "'%s'" % s),
    "INFINITY": lambda mp: mp.setattr(json.encoder, "INFINITY", 2.5),
    "_make_iterencode": lambda mp: mp.setattr(json.encoder, "_make_iterencode", lambda *a: lambda o, level: ["M"]),
    "MySQLJSONEncoder.default": lambda mp: mp.setattr(Marvolt.MySQLJSONEncoder, "default", lambda self, o: "D"),
    "an encoder subclass": lambda mp: mp.setattr(Patched, "default", lambda self, o: "D", raising=False) or
    mp.setattr(Marvolt, "MySQLJSONEncoder", Patched),
    "the date classes": lambda mp: mp.setattr(Marvolt, "datetime", Stamp) or mp.setattr(Marvolt, "date", Stamp),
    # hooks on the encoder classes
    "indent as a property": encoder_hook("indent", property(lambda self: 2, lambda self, value: None)),
    "sort_keys as a property": encoder_hook("sort_keys", property(lambda self: True, lambda self, value: None)),
    "item_separator as a property": encoder_hook("item_separator", property(lambda self: " ;",
                                                                            lambda self, value: None)),
    "__setattr__": encoder_hook("__setattr__", lambda self, name, value: object.__setattr__(
        self, name, "\t" if name == "indent" else value)),
    "__getattribute__": encoder_hook("__getattribute__", lambda self, name: (
        " = " if name == "key_separator" else object.__getattribute__(self, name))),
    "__del__": encoder_hook("__del__", lambda self: print("encoder gone")),
    "MySQLJSONEncoder.__init__": lambda mp: mp.setattr(Marvolt.MySQLJSONEncoder, "__init__", lambda self, **kw: (
        json.JSONEncoder.__init__(self, **{**kw, "sort_keys": True})), raising=False),
    # objects changed in place
    "json.dumps.__kwdefaults__": lambda mp: mp.setitem(json.dumps.__kwdefaults__, "separators", (",", " = ")),
    "_make_iterencode.__defaults__": lambda mp: mp.setattr(json.encoder._make_iterencode, "__defaults__", (
        json.encoder._make_iterencode.__defaults__[:-1] + (lambda i: "<%d>" % i,))),
    "JSONEncoder.encode.__code__": lambda mp: mp.setattr(json.JSONEncoder.encode, "__code__",
                                                         (lambda self, o: "replaced").__code__),
    "JSONEncoder.iterencode.__code__": lambda mp: mp.setattr(json.JSONEncoder.iterencode, "__code__", (
        lambda self, o, _one_shot=False: ["replaced"]).__code__),
    "json.dumps.__code__": lambda mp: mp.setattr(json.dumps, "__code__", (lambda obj, **kw: "replaced").__code__),
    # names the encoder looks up while it runs
    "json.encoder.float": lambda mp: mp.setattr(json.encoder, "float", ReprFloat, raising=False),
    "builtins.float": lambda mp: mp.setattr(builtins, "float", ReprFloat),
    "json.encoder.list": lambda mp: mp.setattr(json.encoder, "list", lambda chunks: [
        chunk.replace("\n", "\r\n") for chunk in chunks], raising=False),
}

# One of each kind of value the writer knows.
SAMPLE = ["t\u4e2d", 7, 2.5, math.inf, None, dt.date(2024, 1, 2), dt.datetime(2024, 1, 2, 3, 4, 5),
          {"z": [True, False], "a": 1.5}]


def collecting(call):
    """call()'s result, and what the objects it left in reference cycles print when they are collected (an
    encoder is one of them: its functions refer to each other)."""
    gc.collect()
    return printing(lambda: (call(), gc.collect())[0])


@pytest.mark.parametrize("patch", list(PATCHES.values()), ids=list(PATCHES))
def test_whatever_the_call_reads_can_be_replaced(renderer, monkeypatch, patch):
    def ours():
        return collecting(lambda: rendered(renderer, *SAMPLE))

    original = ours()
    patch(monkeypatch)
    expected = collecting(lambda: host_rendering([{"a": v} for v in SAMPLE]))
    assert expected != original
    assert ours() == expected
    monkeypatch.undo()
    assert ours() == original


# Changes made before the module is imported, each in an interpreter of its own.
EARLY = {
    "json.dumps": "import functools, json; json.dumps = functools.partial(json.dumps, sort_keys=True)",
    "JSONEncoder.key_separator": "import json; json.JSONEncoder.key_separator = ' = '",
    "INFINITY": "import json.encoder; json.encoder.INFINITY = 1.5",
    "encode_basestring": "import json.encoder; json.encoder.encode_basestring = json.encoder.encode_basestring_ascii",
    "_make_iterencode, a copy in json.encoder": (
        "import inspect, json.encoder; "
        "exec(inspect.getsource(json.encoder._make_iterencode).replace('false', 'no'), vars(json.encoder))"),
    "indent as a property": "import json; json.JSONEncoder.indent = property(lambda self: 1, lambda self, v: None)",
}

EARLY_SCRIPT = """if True:
    import ast, pickle, sys
    exec(sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    from test_marvolt_jsontext import host_rendering, injecting_renderer, rendered
    values = pickle.loads(bytes.fromhex(sys.argv[3]))
    r = injecting_renderer(ast.literal_eval(sys.argv[4]))
    sys.stdout.write(repr((rendered(r, *values), host_rendering([{"a": v} for v in values]))))
"""


@pytest.mark.parametrize("change", list(EARLY.values()), ids=list(EARLY))
def test_changes_made_before_the_import_count_too(db_params, tmp_path, change):
    # (run outside the source tree, whose Brevanto/ would shadow the installed package)
    run = subprocess.run([sys.executable, "-c", EARLY_SCRIPT, change, str(Path(__file__).parent),
                          pickle.dumps(SAMPLE).hex(), repr(db_params)],
                         capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert run.returncode == 0, run.stderr[-2000:]
    ours, host = ast.literal_eval(run.stdout)
    assert host != host_rendering([{"a": v} for v in SAMPLE])
    assert ours == host




def test_an_encoder_class_given_its_own_new_is_left_to_json(db_params, tmp_path):
    # Once set to a function, __new__ stays the class's own for good, even when set back to the inherited
    # one (object.__new__ then refuses json.dumps's arguments): this runs in an interpreter of its own.
    script = """if True:
        import json, sys
        from Brevanto import Marvolt
        r = Marvolt.CLASS_Marvolt()
        p = json.loads(sys.argv[1])
        r.CUF_OpenConnection(p["host"], p["port"], p["database"], p["user"], p["password"])
        sql = "SELECT 1 AS a, DATE '2024-01-02' AS d"
        before = r.CUF_DataSetToJSON(sql)
        Marvolt.MySQLJSONEncoder.__new__ = staticmethod(lambda cls, **kw: object.__new__(cls))
        Marvolt.MySQLJSONEncoder.__new__ = object.__new__
        print(repr(before), repr(r.CUF_DataSetToJSON(sql)))
    """
    # (run outside the source tree, whose Brevanto/ would shadow the installed package)
    run = subprocess.run([sys.executable, "-c", script, json.dumps(db_params)], capture_output=True, text=True,
                         timeout=60, cwd=tmp_path)
    assert run.stdout.splitlines()[-2:] == [
        "[ERROR] json.dumps failed: object.__new__() takes exactly one argument (the type to instantiate)",
        "%r '[]'" % json.dumps([{"a": 1, "d": "2024-01-02"}], ensure_ascii=False, indent=4)]


# ---- real renderings --------------------------------------------------------------------------------------------

@pytest.fixture
def host_only(monkeypatch):
    """Makes the renderings leave their JSON text to the host's json.dumps (a wrapper changes nothing else)."""
    real = json.dumps
    return lambda: monkeypatch.setattr(json, "dumps", lambda *a, **kw: real(*a, **kw))


@pytest.fixture
def table(db):
    """A renderer on the test's own database, which holds the table t."""
    run_sql(db, "CREATE TABLE t (id INT, parent INT, big BIGINT, d DOUBLE, f FLOAT, flag TINYINT(1), "
                "s VARCHAR(60), u TEXT CHARACTER SET utf8mb4, dd DATE, ts DATETIME(6), n INT, dec_ DECIMAL(5,2))",
            "INSERT INTO t VALUES "
            "(1, NULL, 9223372036854775807, -0.0, 1.5, 1, 'a\"b\\\\c', '中文 😀', '2024-02-29', "
            "'2024-03-01 00:00:00', NULL, 1.25), "
            "(2, 1, -9223372036854775808, 1e308, -3.25, 0, 'tab\\tnew\\nline\\rcr', '', '1000-01-01', "
            "'9999-12-31 23:59:59.999999', 7, NULL), "
            "(3, 2, 0, 5e-324, 0, NULL, '', 'é\\0x', NULL, NULL, NULL, NULL), "
            "(4, 1, 1, 0.1, 1e-7, 1, 'x', 'y', '2000-01-01', '2000-01-01 12:00:00.5', 1, NULL)")
    r = injecting_renderer(db)
    yield r
    r.CUF_DB_CloseConn()


RENDERINGS = {
    "flat": lambda r: r.CUF_DataSetToJSON("SELECT * FROM t ORDER BY id"),
    "flat, a Decimal": lambda r: r.CUF_DataSetToJSON("SELECT id, dec_ FROM t"),
    "two levels": lambda r: r.CUF_HierarchyToJSON(2, ["SELECT * FROM t WHERE parent IS NULL",
                                                      "SELECT * FROM t WHERE parent IS NOT NULL"],
                                                  [["id"], ["id"]], [[], ["parent"]], Pmsa_HideFields=["dec_"]),
    "three levels": lambda r: r.CUF_HierarchyToJSON(3, ["SELECT id, s, u FROM t WHERE id = 1",
                                                        "SELECT id, parent, ts FROM t WHERE parent = 1",
                                                        "SELECT id, parent, d, f FROM t WHERE parent = 2"],
                                                    [["id"], ["id"]], [[], ["parent"], ["parent"]]),
    "tree": lambda r: r.CUF_HierarchyToJSON(9, ["SELECT id, parent, big, flag, dd, s FROM t"], [["id"]],
                                            [["parent"]]),
}


@pytest.mark.parametrize("render", list(RENDERINGS.values()), ids=list(RENDERINGS))
def test_real_renderings_equal_the_host_ones(table, capsys, host_only, render):
    ours = render(table), capsys.readouterr().out
    assert ours[0] != "[]" or "Decimal is not JSON serializable" in ours[1]
    host_only()
    assert (render(table), capsys.readouterr().out) == ours


class PosingTexts:
    """A duck-typed connection: the real one, except that every text value comes as a Mock(spec=str)
    (which isinstance takes for a str) holding the text."""

    def __init__(self, conn):
        self.conn = conn

    def commit(self):
        self.conn.commit()

    def cursor(self):
        real = self.conn.cursor()

        def posing(value):
            if not isinstance(value, str):
                return value
            mock = Mock(spec=str)
            mock.text = value
            return mock

        class Cursor:
            def execute(self, sql):
                return real.execute(sql)

            def fetchall(self):
                return [{k: posing(v) for k, v in row.items()} for row in real.fetchall()]

            def close(self):
                real.close()

        return Cursor()


class Unwrapping(CLASS_Marvolt):
    def CUF_utf8(self, value):
        return super().CUF_utf8(value.text if isinstance(value, Mock) else value)


@pytest.mark.parametrize("render", list(RENDERINGS.values()), ids=list(RENDERINGS))
def test_whatever_isinstance_takes_for_text_is_converted(table, capsys, render):
    expected = render(table), capsys.readouterr().out
    r = Unwrapping()
    r.CUobj_Conn = PosingTexts(table.CUobj_Conn)
    assert (render(r), capsys.readouterr().out) == expected


def test_near_the_recursion_limit_the_host_decides(renderer, monkeypatch):
    value = nested(150, [dt.date(2024, 1, 1), 0.5])
    depth = len(inspect.stack())
    limit = sys.getrecursionlimit()

    def attempt(at):
        sys.setrecursionlimit(at)
        try:
            return rendered(renderer, value)
        except RecursionError as e:
            return "raised", str(e)
        finally:
            sys.setrecursionlimit(limit)

    # from limits the query always has room for, to ones where the text needs no fall-back
    limits = range(depth + 80, depth + 480)
    ours = [attempt(at) for at in limits]
    monkeypatch.setattr(Marvolt, "MySQLJSONEncoder", Patched)
    host = [attempt(at) for at in limits]
    assert ours == host
    assert ours[0][1].startswith("[ERROR] json.dumps failed: maximum recursion depth exceeded")
    assert ours[-1] == host_rendering([{"a": value}])
