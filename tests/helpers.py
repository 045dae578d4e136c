"""Small helpers shared by the test modules (imported as `helpers`: pytest puts tests/ on sys.path)."""

import json

import pymysql


def dumped(data):
    """The JSON text the renderings give for `data`."""
    return json.dumps(data, ensure_ascii=False, indent=4)


def carrier(text):
    """The Big5 carrier form of `text` (characters Big5 lacks as "?"), in which the controller's and
    the mapper's converted statements carry it to the server."""
    return text.encode("big5", "replace").decode("latin-1")


def connected(controller, db):
    """`controller` (a CLASS_Tessulk or a subclass) connected to the database that `db` names."""
    conn = controller.CUF_OpenConnection(db["host"], db["port"], db["database"], db["user"], db["password"])
    assert conn is not None
    return controller


def run_sql(db, *statements):
    """Runs statements on a connection of its own, committed, closed afterwards."""
    conn = pymysql.connect(**db, autocommit=True)
    try:
        with conn.cursor() as cur:
            for statement in statements:
                cur.execute(statement)
    finally:
        conn.close()


class RecordingCursor(pymysql.cursors.Cursor):
    """A plain cursor that keeps every statement text it is asked to execute in `connection.sent`."""

    def execute(self, query, args=None):
        self.connection.sent.append(query)
        return super().execute(query, args)


def fetch(conn, sql, *args):
    """The rows of a statement run on `conn`, as dictionaries."""
    with conn.cursor(pymysql.cursors.DictCursor) as cur:
        cur.execute(sql, args or None)
        return list(cur.fetchall())


def execute(conn, *statements):
    """Runs statements on `conn` and commits."""
    with conn.cursor() as cur:
        for s in statements:
            cur.execute(s)
    conn.commit()
