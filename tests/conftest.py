"""Servers for the test suite: MariaDB and sshd on 127.0.0.1.

Servers named in the environment (BREVANTO_DB_* / BREVANTO_SSH_*, as `tools/services.py run`
exports them) are used as they are; otherwise throwaway ones from tools/services.py are started for
the session, the SSH server only when a test asks for it.

Fixtures:
  mariadb    (session)  the server: host, port, user, password, database, socket, params(),
                        connect(**kw) as the test user, root_connect(**kw) as root
  db_params  (session)  {"host", "port", "user", "password", "database"} of the session database,
                        in that order, e.g. pymysql.connect(**db_params); do not modify it
  db         (function) the same keys for a new empty database of the test's own, dropped after the
                        test (connections the test left open in it are killed first)
  sshd       (session)  the SSH server: host, port, user, password, key_file (RSA, no passphrase),
                        key_file_pw (RSA, protected by key_passphrase), key_passphrase
  services   (session)  the tools/services.py module
  raw        (function) a plain autocommit PyMySQL connection to the test's own database
  ctl        (function) a CLASS_Tessulk connected to the test's own database (`db`), closed afterwards
  renderer   (function) a CLASS_Marvolt connected to the test's own database, closed afterwards
  query_log  (function) query_log(conn): the statements a PyMySQL connection sent while the test ran,
                        as the server's general log has them (texts decoded from UTF-8)

`--no-tunnel` leaves out what needs paramiko: the test modules of the SSH tunnel (test_dornwick_*)
and the tests marked `sshd`. Only for interpreters that cannot load paramiko (the run on CPython
3.10; Debian's paramiko depends on modules compiled for its own interpreter).
"""

import importlib.util
import os
import sys
import uuid
from pathlib import Path

import pymysql
import pytest

from helpers import connected

ROOT = Path(__file__).resolve().parent.parent

# The tests exercise the installed package. `python -m pytest` run from the repository root puts the
# root on sys.path, where the source directory Brevanto/ (no built modules in it) would shadow it.
sys.path[:] = [p for p in sys.path if Path(p or os.curdir).resolve() != ROOT]


def _load_services():
    # By file path: the repository root stays off sys.path.
    spec = importlib.util.spec_from_file_location("brevanto_test_services", ROOT / "tools" / "services.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


services_module = _load_services()


def pytest_addoption(parser):
    parser.addoption("--no-tunnel", action="store_true",
                     help="leave out the tests that need paramiko (SSH tunnel and SSH server)")


def pytest_configure(config):
    config.addinivalue_line("markers", "sshd: uses the SSH server (part of the normal run; "
                                       "-m 'not sshd' leaves these tests out)")


def pytest_ignore_collect(collection_path, config):
    if config.getoption("no_tunnel") and collection_path.name.startswith("test_dornwick_"):
        return True
    return None


def pytest_collection_modifyitems(config, items):
    if not config.getoption("no_tunnel"):
        return
    left_out = [item for item in items if item.get_closest_marker("sshd")]
    if left_out:
        config.hook.pytest_deselected(items=left_out)
        items[:] = [item for item in items if not item.get_closest_marker("sshd")]


def pytest_collection_finish(session):
    source = ROOT / "Brevanto"
    for name, module in list(sys.modules.items()):
        if name == "Brevanto" or name.startswith("Brevanto."):
            origin = getattr(module, "__file__", None)
            if origin and Path(origin).resolve().is_relative_to(source):
                raise pytest.UsageError(
                    "%s was imported from the source tree (%s), not from the installed package"
                    % (name, origin))


@pytest.fixture(scope="session")
def services():
    return services_module


@pytest.fixture(scope="session")
def mariadb():
    given = services_module.MariaDBInfo.from_env()
    if given is not None:
        yield given
        return
    with services_module.MariaDB() as server:
        yield server


@pytest.fixture(scope="session")
def db_params(mariadb):
    return mariadb.params()


@pytest.fixture
def db(mariadb, db_params):
    name = "brevanto_t_" + uuid.uuid4().hex[:16]
    conn = mariadb.root_connect()
    try:
        with conn.cursor() as cur:
            cur.execute("CREATE DATABASE `%s` CHARACTER SET utf8mb4" % name)
    finally:
        conn.close()
    try:
        yield {**db_params, "database": name}
    finally:
        _drop_database(mariadb, name)


def _drop_database(mariadb, name):
    """Drop the database after ending the connections that would make DROP DATABASE wait: those
    with it selected and those holding metadata locks in it (an open transaction, LOCK TABLES)."""
    import pymysql

    conn = mariadb.root_connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SET SESSION lock_wait_timeout = 5")
            for attempt in range(3):
                for thread_id in _connections_using(cur, name):
                    try:
                        cur.execute("KILL CONNECTION %d" % thread_id)
                    except pymysql.err.OperationalError as e:
                        if e.args[0] != 1094:  # unknown thread: it ended meanwhile
                            raise
                try:
                    cur.execute("DROP DATABASE IF EXISTS `%s`" % name)
                    return
                except pymysql.err.OperationalError as e:
                    if e.args[0] != 1205 or attempt == 2:  # lock wait timeout
                        raise
    finally:
        conn.close()


def _connections_using(cur, name):
    cur.execute("SELECT id FROM information_schema.processlist WHERE db = %s AND id <> CONNECTION_ID()",
                (name,))
    ids = {row[0] for row in cur.fetchall()}
    cur.execute("SELECT COUNT(*) FROM information_schema.plugins "
                "WHERE plugin_name = 'METADATA_LOCK_INFO' AND plugin_status = 'ACTIVE'")
    if cur.fetchone()[0]:
        cur.execute("SELECT DISTINCT thread_id FROM information_schema.metadata_lock_info "
                    "WHERE table_schema = %s AND thread_id <> CONNECTION_ID()", (name,))
        ids.update(row[0] for row in cur.fetchall())
    return sorted(ids)


@pytest.fixture(scope="session")
def sshd():
    given = services_module.SSHInfo.from_env()
    if given is not None:
        yield given
        return
    with services_module.SSHD() as server:
        yield server


@pytest.fixture
def query_log(mariadb):
    """The statements each server thread sends while the test runs (the server's general log)."""
    root = mariadb.root_connect()
    with root.cursor() as cur:
        cur.execute("SET GLOBAL log_output = 'TABLE'")
        cur.execute("TRUNCATE TABLE mysql.general_log")
        cur.execute("SET GLOBAL general_log = 1")

    def sent(conn):
        with root.cursor() as cur:
            cur.execute("SELECT HEX(argument) FROM mysql.general_log "
                        "WHERE thread_id = %s AND command_type = 'Query'", (conn.thread_id(),))
            return [bytes.fromhex(r[0]).decode() for r in cur.fetchall()]

    yield sent
    with root.cursor() as cur:
        cur.execute("SET GLOBAL general_log = 0")
        cur.execute("TRUNCATE TABLE mysql.general_log")
    root.close()


@pytest.fixture
def raw(db):
    """A plain autocommit client connection to the test's database, for making and inspecting tables."""
    conn = pymysql.connect(**db, autocommit=True)
    yield conn
    conn.close()


@pytest.fixture
def ctl(db):
    from Brevanto.Tessulk import CLASS_Tessulk

    c = connected(CLASS_Tessulk(), db)
    yield c
    c.CUF_DB_CloseConn()


@pytest.fixture
def renderer(db):
    from Brevanto.Marvolt import CLASS_Marvolt

    r = connected(CLASS_Marvolt(), db)
    yield r
    # The rendering leaves its read tables locked until the next commit: close before the drop.
    r.CUF_DB_CloseConn()
