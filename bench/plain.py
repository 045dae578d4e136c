"""The plain-Python pieces the baselines share: the Big5 carrier conversions, the JSON encoder of the
renderings and a query on a fresh cursor, written the way a Python programmer would write them."""

from __future__ import annotations

import json
from datetime import date, datetime


def str_big5(value) -> str:
    """Text -> Big5 carrier text (one character per Big5 byte)."""
    if value is None:
        return ""
    try:
        return str(value).encode("big5", "replace").decode("latin-1")
    except Exception as e:
        print("[WARN] CUF_str_big5 failed: " + str(e))
        return str(value)


def utf8(value) -> str:
    """Big5 carrier text -> text."""
    if value is None:
        return ""
    try:
        return str(value).encode("latin-1").decode("big5", "ignore")
    except Exception as e:
        print("[WARN] decode failed: " + str(e))
        return str(value)


class Encoder(json.JSONEncoder):
    def default(self, obj):
        if isinstance(obj, (datetime, date)):
            return obj.isoformat()
        return super().default(obj)


def dumps(data) -> str:
    return json.dumps(data, cls=Encoder, ensure_ascii=False, indent=4)


def fetch(conn, sql: str) -> list:
    """commit, execute on a new cursor, commit, fetch everything: the query steps of the renderings."""
    conn.commit()
    cur = conn.cursor()
    try:
        cur.execute(str_big5(sql))
        conn.commit()
        return cur.fetchall()
    finally:
        cur.close()
