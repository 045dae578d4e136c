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
    finally:
        ctl.CUF_DB_CloseConn()
    dornwick_tunnel()


if __name__ == "__main__":
    main()
