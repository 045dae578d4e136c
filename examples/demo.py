"""A short tour of Brevanto against a MySQL-family server.

The server is named by the environment: BREVANTO_DB_HOST, BREVANTO_DB_PORT, BREVANTO_DB_NAME,
BREVANTO_DB_USER and BREVANTO_DB_PASSWORD (`make demo` starts a throwaway MariaDB and sets them).
The SSH tunnel step also needs an SSH server that can reach the database server, named by
BREVANTO_SSH_HOST, BREVANTO_SSH_PORT, BREVANTO_SSH_USER and BREVANTO_SSH_PASSWORD
(`tools/services.py run --mariadb --sshd` sets them); without it the step is skipped.
"""

import os
import socket
import time

from Brevanto.Dornwick import CLASS_Dornwick
from Brevanto.Felsprit import CLASS_Felsprit
from Brevanto.Marvolt import CLASS_Marvolt, ENUM_HierarchyMode
from Brevanto.Quillast import CLASS_Quillast
from Brevanto.Tessulk import (CLASS_Tessulk, ENUM_FIELD_TYPE, ENUM_TABLE_TYPE, STRU_DEF_Fields,
                              STRU_DEF_Index)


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


def felsprit_codec(ctl):
    """A text encrypted by the server's AES into URL-safe Base64, then decrypted again."""
    print("== Felsprit: AES through the server")
    codec = CLASS_Felsprit(ctl)
    text, key = "許功蓋 carry backslash bytes in Big5; this text's Base64 spans two lines", "s3cret"
    cipher = codec.CUF_AESb64_Encrypt(text, key)
    print("cipher:", cipher)
    # The server returns the carrier form of the text; CUF_utf8 makes it real text again.
    print("plain: ", ctl.CUF_utf8(codec.CUF_AESb64_Decrypt(cipher, key)))


def tessulk_tables(ctl):
    """A table and an index made from records, then the server's clock."""
    print("== Tessulk: a table and an index from records, the server's clock")
    F, T = STRU_DEF_Fields, ENUM_FIELD_TYPE
    fields = [F("id", T.cE_FLDTP_INT, mB_PrimaryKey=True, mB_AutoInc=True, mB_Nullable=False),
              F("title", T.cE_FLDTP_VARCHAR, 60, mB_Nullable=False, mU_Default="許功蓋's notes"),
              F("created", T.cE_FLDTP_DATETIME)]
    # The text shown is the one sent in Big5 carrier form: 許, 功 and 蓋 carry a backslash byte
    # there, so each is followed by the backslash that escapes it.
    print(ctl.CUF_TABLE_Create(ENUM_TABLE_TYPE.cE_TABTP_Standard, "demo_notes", fields, PmB_ForceCreate=True))
    for sql in ctl.CUF_INDEX_Create("demo_notes", [STRU_DEF_Index("ix_created", ["created"])]):
        print(sql)
    print("table found:", ctl.CUF_Table_Find("demo_notes"))

    now = ctl.CUF_GetServerDateTime1(True)
    print("server clock:", now, "| date", ctl.CUF_GetServerDate("-"), "| time", ctl.CUF_GetServerTime(":"),
          "| an hour later", ctl.CUF_AddTime(now, 10000))
    ctl.CUF_DB_ExecSQL(ctl.CUobj_Conn, "INSERT INTO demo_notes (created) VALUES ('%s')" % now)
    _, row = ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SELECT id, title, created FROM demo_notes")
    print("  %d  %s  %s" % (row["id"], ctl.CUF_utf8(row["title"]), row["created"]))
    ctl.CUF_Table_Drop("demo_notes")


def marvolt_render():
    """Query results as JSON text: one flat rendering, and orders with their lines nested."""
    print("== Marvolt: query results as JSON")
    r = CLASS_Marvolt()
    if r.CUF_OpenConnection(*server()) is None:
        raise SystemExit("cannot connect to the server named by BREVANTO_DB_*")
    conn = r.CUobj_Conn
    try:
        for statement in [
                "DROP TABLE IF EXISTS demo_lines", "DROP TABLE IF EXISTS demo_orders",
                "CREATE TABLE demo_orders (order_no INT, customer VARCHAR(40), placed DATE)",
                "CREATE TABLE demo_lines (order_no INT, item VARCHAR(40), qty INT)",
                "INSERT INTO demo_orders VALUES (1, '王小明', '2024-05-01'), (2, 'Alice', '2024-05-02')",
                "INSERT INTO demo_lines VALUES (1, '茶葉', 2), (1, 'Teapot', 1), (2, 'Cups', 6)"]:
            r.CUF_DB_ExecSQL(conn, statement)
        print(r.CUF_DataSetToJSON("SELECT * FROM demo_orders ORDER BY order_no"))
        print(r.CUF_HierarchyToJSON(ENUM_HierarchyMode.cE_HIER_TwoLevel,
                                    ["SELECT * FROM demo_orders ORDER BY order_no",
                                     "SELECT * FROM demo_lines ORDER BY item"],
                                    [["order_no"]], [[], ["order_no"]],
                                    Pmsa_ChildrenNames=["LINES"], Pmsa_HideFields=["order_no"]))
        # The nested rendering commits only before its queries: commit before dropping what it read.
        conn.commit()
        r.CUF_DB_ExecSQL(conn, "DROP TABLE demo_lines")
        r.CUF_DB_ExecSQL(conn, "DROP TABLE demo_orders")
    finally:
        r.CUF_DB_CloseConn()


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


def dornwick_tunnel():
    """The database server reached through an SSH tunnel: a local port forwarded over SSH."""
    print("== Dornwick: a query through an SSH tunnel")
    env = os.environ
    if not env.get("BREVANTO_SSH_HOST"):
        print("skipped: no SSH server named by BREVANTO_SSH_*")
        return
    db_host, db_port, db_name, db_user, db_password = server()
    tunnel = CLASS_Dornwick()
    if not tunnel.CUF_SSH_Connect(env["BREVANTO_SSH_HOST"], int(env.get("BREVANTO_SSH_PORT", "22")),
                                  env.get("BREVANTO_SSH_USER", ""), env.get("BREVANTO_SSH_PASSWORD")):
        return
    with socket.socket() as probe:  # a free local port for the forward
        probe.bind(("127.0.0.1", 0))
        local_port = probe.getsockname()[1]
    # The destination is as the SSH server sees it.
    tunnel.CUF_AddPortForward("127.0.0.1", local_port, db_host, db_port)
    ctl = CLASS_Tessulk()
    try:
        tunnel.CUF_Tunnel_Start()
        print("session alive:", tunnel.CUF_IsAlive())
        # The listener thread binds its port shortly after the start.
        for _ in range(50):
            if ctl.CUF_OpenConnection("127.0.0.1", local_port, db_name, db_user, db_password) is not None:
                break
            time.sleep(0.1)
        else:
            print("no database connection through the tunnel")
            return
        cursor, row = ctl.CUF_DB_OpenSQL(ctl.CUobj_Conn, "SELECT CURRENT_USER() AS who, VERSION() AS version, "
                                                         "DATABASE() AS db")
        print("through 127.0.0.1:%d: %s on %s, database %s" % (local_port, row["who"], row["version"], row["db"]))
        ctl.CUF_DB_CloseSQL(cursor)
    finally:
        ctl.CUF_DB_CloseConn()
        tunnel.CUF_ReleaseAll()


def main():
    ctl = CLASS_Tessulk()
    if ctl.CUF_OpenConnection(*server()) is None:
        raise SystemExit("cannot connect to the server named by BREVANTO_DB_*")
    try:
        tessulk_walk(ctl)
        tessulk_tables(ctl)
        felsprit_codec(ctl)
        quillast_store(ctl)
    finally:
        ctl.CUF_DB_CloseConn()
    marvolt_render()
    dornwick_tunnel()


if __name__ == "__main__":
    main()
