"""A short tour of Brevanto against a MySQL-family server.

The server is named by the environment: BREVANTO_DB_HOST, BREVANTO_DB_PORT, BREVANTO_DB_NAME,
BREVANTO_DB_USER and BREVANTO_DB_PASSWORD (`make demo` starts a throwaway MariaDB and sets them).
"""

import os

from Brevanto.Quillast import CLASS_Quillast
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


def quillast_store(ctl):
    """A nested JSON document stored as a tree of tables, read back, mapped and removed."""
    print("== Quillast: a JSON document as a tree of tables")
    mapper = CLASS_Quillast(ctl.CUobj_Conn)
    document = {
        "order": "A-17",
        "customer": {"name": "許功蓋", "city": "台北"},
        "lines": [{"sku": "tea", "qty": 2}, {"sku": "cup", "qty": 1, "note": "藍色"}],
        "tags": ["gift", "fragile"],
    }
    mapper.CUF_json_to_mysql("demo_order", document)
    cursor, row = ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SHOW TABLES LIKE 'demo\\_order%'")
    print("tables:")
    while not ctl.CUF_DB_Eof(cursor):
        print("  " + list(row.values())[0])
        row = ctl.CUF_DB_Next(cursor)
    ctl.CUF_DB_CloseSQL(cursor)

    print("read back:")
    print(mapper.CUF_Export_json(mapper.CUF_mysql_to_json("demo_order")))

    # Over the controller's connection, whose cursors give dictionaries, the dictionary records
    # the keys of each table's children (a plain-cursor connection adds each table's own columns).
    mapper.CUF_RelDict_Build("demo_order")
    print("keys of the child tables of demo_order:", mapper.CUF_RelDict_FindKeys("demo_order"))
    print("child tables holding 'qty':", mapper.CUF_RelDict_FindTable("demo_order", "qty"))
    mapper.CUF_RelDict_Remove("demo_order_dict")

    mapper.CUF_RemoveJsonTable("demo_order")


def main():
    ctl = CLASS_Tessulk()
    if ctl.CUF_OpenConnection(*server()) is None:
        raise SystemExit("cannot connect to the server named by BREVANTO_DB_*")
    try:
        tessulk_walk(ctl)
        quillast_store(ctl)
    finally:
        ctl.CUF_DB_CloseConn()


if __name__ == "__main__":
    main()
