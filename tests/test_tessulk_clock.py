"""The server's clock on a real server."""

import datetime
import decimal
import re

import pymysql
import pytest

from helpers import connected

from Brevanto.Tessulk import CLASS_Tessulk


@pytest.fixture
def server_now(db):
    """The server's own NOW(), read on a connection of the test's."""
    conn = pymysql.connect(**db)

    def now():
        with conn.cursor() as cur:
            cur.execute("SELECT NOW()")
            return cur.fetchone()[0]

    yield now
    conn.close()


CLOCK_CALLS = [
    (lambda c: c.CUF_GetServerDateTime("-", ":", "T"), "%Y-%m-%dT%H:%M:%S"),
    (lambda c: c.CUF_GetServerDateTime(Pms_SEPCHAR_DATE=".", Pms_SEPCHAR_TIME="", Pms_SEPERATOR=""),
     "%Y.%m.%d%H%M%S"),
    (lambda c: c.CUF_GetServerDateTime1(True), "%Y/%m/%d %H:%M:%S"),
    (lambda c: c.CUF_GetServerDateTime1(1), "%Y/%m/%d %H:%M:%S"),
    (lambda c: c.CUF_GetServerDateTime1(False), "%Y%m%d%H%M%S"),
    (lambda c: c.CUF_GetServerDateTime1(2), "%Y%m%d%H%M%S"),
    (lambda c: c.CUF_GetServerDateTime1("yes"), "%Y%m%d%H%M%S"),
    (lambda c: c.CUF_GetServerDateTime2(), "%Y%m%d%H%M%S"),
    (lambda c: c.CUF_GetServerDate(""), "%Y%m%d"),
    (lambda c: c.CUF_GetServerDate("/"), "%Y/%m/%d"),
    (lambda c: c.CUF_GetServerTime(""), "%H%M%S"),
    (lambda c: c.CUF_GetServerTime(":"), "%H:%M:%S"),
    (lambda c: c.CUF_AddTime_Current(0), "%Y-%m-%d %H:%M:%S"),
]


def within(value, pattern, before, after):
    """Whether the text `value` of form `pattern` names a moment between before and after, seconds
    rounded away, comparing only the parts (date, time) that the pattern holds."""
    moment = datetime.datetime.strptime(value, pattern)
    has_date, has_time = "%d" in pattern, "%S" in pattern
    if has_date and has_time:
        return before.replace(microsecond=0) <= moment <= after
    if has_date:
        return before.date() <= moment.date() <= after.date()
    return before.date() != after.date() or before.time().replace(microsecond=0) <= moment.time() <= after.time()


@pytest.mark.parametrize("call, pattern", CLOCK_CALLS)
def test_clock_forms(ctl, server_now, call, pattern):
    ctl.CVmi_qryRECCNT = 5
    before = server_now()
    value = call(ctl)
    after = server_now()
    assert isinstance(value, str) and within(value, pattern, before, after), value
    assert ctl.CVmi_qryRECCNT == 0


# 許 功 蓋 carry a backslash as their second Big5 byte; a quote or a backslash at the end of a
# separator would end its literal early.
@pytest.mark.parametrize("sep", ["'", "\\", "許", "功'", "蓋\\", "a'b\\'c"])
def test_separators_appear_literally(ctl, sep):
    s = re.escape(sep)
    date, time = r"\d{4}%s\d\d%s\d\d" % (s, s), r"\d\d%s\d\d%s\d\d" % (s, s)
    assert re.fullmatch(date + s + time, ctl.CUF_utf8(ctl.CUF_GetServerDateTime(sep, sep, sep)))
    assert re.fullmatch(date, ctl.CUF_utf8(ctl.CUF_GetServerDate(sep)))
    assert re.fullmatch(time, ctl.CUF_utf8(ctl.CUF_GetServerTime(sep)))


def test_percent_sign_stays_part_of_the_format(ctl):
    assert re.fullmatch(r"\d{4}%\d\d%\d\d", ctl.CUF_GetServerDate("%%"))
    assert re.fullmatch(r"\d\d(AM|PM)\d\d(AM|PM)\d\d", ctl.CUF_GetServerTime("%p"))


@pytest.mark.parametrize("moment, number, expected", [
    ("2026-01-01 00:00:00", 0, "2026-01-01 00:00:00"),
    ("2026-01-01 23:59:30", 100, "2026-01-02 00:00:30"),  # the server reads 100 as one minute
    ("2026-01-01 00:00:00", 10000, "2026-01-01 01:00:00"),
    ("2026-01-01 00:00:00", -1, "2025-12-31 23:59:59"),
    ("2026-01-01 00:00:00", -100, "2025-12-31 23:59:00"),
    ("2026-01-01 00:00:00", 8385959, "2026-02-04 22:59:59"),
    ("2026-01-01 00:00:00", 1.5, "2026-01-01 00:00:01.500000"),
    ("2026-01-01 00:00:00", 60, None),  # no such number of seconds in the server's reading
    ("not a time", 0, None),
    ("x') AS _TIMESTR, ('", 0, None),  # a quote cannot end the literal
])
def test_add_time(ctl, moment, number, expected):
    assert ctl.CUF_AddTime(moment, number) == expected


# The number's text is data, whatever it holds: the server gets it as the literal it reads when the
# text is bound as a parameter. 許 carries a backslash as its second Big5 byte.
@pytest.mark.parametrize("number", [
    "1) AS _TIMESTR, (SELECT USER()",
    "1) AS x, (SELECT USER()) AS _TIMESTR, (0",
    "0') AS _TIMESTR, USER() AS x, ('",
    "1 -- ", "\\", "100\\", "許", "'",
])
def test_add_time_number_text_is_data(ctl, server_now, db, number):
    conn = pymysql.connect(**db)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT ADDTIME(%s, %s)", ("2026-01-01 00:00:00", number))
            expected = cur.fetchone()[0]
    finally:
        conn.close()
    assert ctl.CUF_AddTime("2026-01-01 00:00:00", number) == expected


# A number is pasted bare, so the server reads it as it always did, exponent and booleans included;
# a text that is not a number (nan, inf) goes in quoted and gives NULL instead of an SQL error.
@pytest.mark.parametrize("number", [0, 100, -100, 1.5, 1e-06, 1e+16, True, False, decimal.Decimal("1E+3"),
                                    decimal.Decimal("-0.5"), 10**20])
def test_add_time_number_as_the_server_reads_it(ctl, db, number):
    conn = pymysql.connect(**db)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT ADDTIME('2026-01-01 00:00:00', %s)" % number)
            expected = cur.fetchone()[0]
    finally:
        conn.close()
    assert ctl.CUF_AddTime("2026-01-01 00:00:00", number) == expected


@pytest.mark.parametrize("number", [float("nan"), float("inf"), "1e", "+", ".", "1.2.3", "--1", "1 "])
def test_add_time_non_number_text_is_quoted(number):
    c = Recording()
    with pytest.raises(AttributeError):  # no connection: only the statement is of interest
        c.CUF_AddTime("2026-01-01 00:00:00", number)
    assert c.sent == ["SELECT ADDTIME('2026-01-01 00:00:00', '%s') AS _TIMESTR " % number]


def test_add_time_current(ctl, server_now):
    before = server_now()
    shifted = datetime.datetime.strptime(ctl.CUF_AddTime_Current(100), "%Y-%m-%d %H:%M:%S")
    after = server_now()
    minute = datetime.timedelta(minutes=1)
    assert before.replace(microsecond=0) + minute <= shifted <= after + minute


class Recording(CLASS_Tessulk):
    """A controller that records the statements it is asked to open."""

    def __init__(self):
        super().__init__()
        self.sent = []

    def CUF_DB_OpenSQL(self, conn, sql):
        self.sent.append(sql)
        return super().CUF_DB_OpenSQL(conn, sql)


def test_current_shift_asks_the_server_twice(db):
    c = connected(Recording(), db)
    try:
        c.CUF_AddTime_Current(0)
    finally:
        c.CUF_DB_CloseConn()
    assert c.sent[0] == ("SELECT CONCAT(DATE_FORMAT(CURRENT_DATE(), '%Y/%m/%d'), ' ',"
                         "TIME_FORMAT(CURRENT_TIME(), '%H:%i:%s'))  AS _DATETIME")
    assert re.fullmatch(r"SELECT ADDTIME\('\d{4}/\d\d/\d\d \d\d:\d\d:\d\d', 0\) AS _TIMESTR ", c.sent[1])
    assert len(c.sent) == 2


@pytest.mark.parametrize("call", [
    lambda c: c.CUF_GetServerDateTime("-", 1, " "),
    lambda c: c.CUF_GetServerDate(None),
    lambda c: c.CUF_GetServerTime(b":"),
    lambda c: c.CUF_AddTime(datetime.datetime(2026, 1, 1), 0),
])
def test_non_text_is_refused_before_sending(call):
    with pytest.raises(TypeError, match="can only concatenate str"):
        call(CLASS_Tessulk())  # no connection: a statement sent would fail otherwise


def test_without_connection(capsys):
    with pytest.raises(AttributeError):
        CLASS_Tessulk().CUF_GetServerDateTime2()
    assert capsys.readouterr().out == ""
