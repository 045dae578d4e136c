"""A short tour of Brevanto against a MySQL-family server.

The server is named by the environment: BREVANTO_DB_HOST, BREVANTO_DB_PORT, BREVANTO_DB_NAME,
BREVANTO_DB_USER and BREVANTO_DB_PASSWORD (`make demo` starts a throwaway MariaDB and sets them).
"""

import os

from Brevanto.Tessulk import CLASS_Tessulk


def server():
    env = os.environ
    return (env.get("BREVANTO_DB_HOST", "127.0.0.1"), int(env.get("BREVANTO_DB_PORT", "3306")),
            env.get("BREVANTO_DB_NAME", ""), env.get("BREVANTO_DB_USER", ""),
            env.get("BREVANTO_DB_PASSWORD", ""))


def tessulk_walk(ctl):
    """Big5 text stored through the carrier convention, then a walk over the rows."""
    print("== Tessulk: Big5 text and a cursor walk")
    conn = ctl.CUobj_Conn
    ctl.CUF_DB_ExecSQL(conn, "DROP TABLE IF EXISTS demo_people")
    # The column keeps the Big5 bytes themselves: one latin1 character per byte.
    ctl.CUF_DB_ExecSQL(conn, "CREATE TABLE demo_people (id INT PRIMARY KEY, name VARCHAR(40)) "
                             "CHARACTER SET latin1")
    for pid, name in [(1, "王小明"), (2, "陳美玲"), (3, "Alice")]:
        ctl.CUF_DB_ExecSQL(conn, "INSERT INTO demo_people VALUES (%d, '%s')" % (pid, name))

    cursor, row = ctl.CUF_DB_OpenSQL(conn, "SELECT id, name, HEX(name) AS big5 FROM demo_people ORDER BY id")
    print("rows:", ctl.CUF_DB_RecordCount(cursor))
    while not ctl.CUF_DB_Eof(cursor):
        print("  %d  %s  (Big5 bytes %s)" % (row["id"], ctl.CUF_utf8(row["name"]), row["big5"]))
        row = ctl.CUF_DB_Next(cursor)
    ctl.CUF_DB_CloseSQL(cursor)
    ctl.CUF_DB_ExecSQL(conn, "DROP TABLE demo_people")


def main():
    ctl = CLASS_Tessulk()
    if ctl.CUF_OpenConnection(*server()) is None:
        raise SystemExit("cannot connect to the server named by BREVANTO_DB_*")
    try:
        tessulk_walk(ctl)
    finally:
        ctl.CUF_DB_CloseConn()


if __name__ == "__main__":
    main()
