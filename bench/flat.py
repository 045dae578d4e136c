"""Flat rendering: 20,000 rows of a query as JSON text, against the same steps in plain Python."""

from __future__ import annotations

from datetime import datetime, timedelta

import plain
from common import connect, renderer_on_scratch
from timing import Benchmark, Contestant, same_result

ROWS = 20_000
SQL = "SELECT id, amount, code, name, note, created FROM flat_rows ORDER BY id"

# Big5 text lives in a latin1 column as carrier text: the bytes pass through the session untouched.
DDL = """CREATE TABLE flat_rows (
    id INT PRIMARY KEY, amount DOUBLE, code VARCHAR(32), name VARCHAR(32) CHARACTER SET latin1,
    note VARCHAR(16), created DATETIME)"""

CHINESE = "臺北市高雄港新竹園區台中港彰化縣嘉義市"


def carrier(text: str) -> str:
    return text.encode("big5").decode("latin-1")


def fill(db: str) -> None:
    start = datetime(2024, 1, 1, 8, 30)
    rows = [(i, i * 1.25, "CODE-%06d" % i, carrier(CHINESE[i % 10:i % 10 + 4] + str(i)), None,
             start + timedelta(minutes=i)) for i in range(ROWS)]
    with connect(db, charset="utf8mb4") as conn, conn.cursor() as cur:
        cur.execute(DDL)
        cur.executemany("INSERT INTO flat_rows VALUES (%s, %s, %s, %s, %s, %s)", rows)
        conn.commit()


def plain_flat(conn, sql: str) -> str:
    rows = plain.fetch(conn, sql)
    return plain.dumps([{k: plain.utf8(v) if isinstance(v, str) else v for k, v in row.items()}
                        for row in rows])


def benchmarks(stack):
    Marvolt, ours, conn = renderer_on_scratch(stack, fill)
    return [Benchmark("flat JSON, 20k rows", check=same_result,
                      ours=Contestant("CUF_DataSetToJSON", lambda: ours.CUF_DataSetToJSON(SQL)),
                      others=[Contestant("plain Python", lambda: plain_flat(conn, SQL))],
                      extras=[Contestant("PyMySQL fetch alone", lambda: plain.fetch(conn, SQL))])]
