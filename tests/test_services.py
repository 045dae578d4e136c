"""The test servers and their fixtures: what the module tests take for granted."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pymysql
import pytest

# What the SSH tunnel module sets for the whole process at import: only SHA-1 key exchanges and
# SHA-1 RSA signatures for public-key login. The server must accept these.
LEGACY_KEX = ("diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1",
              "diffie-hellman-group-exchange-sha1")
LEGACY_PUBKEYS = ("ssh-rsa",)


def query(params, sql, args=None):
    conn = pymysql.connect(**params)
    try:
        with conn.cursor() as cur:
            cur.execute(sql, args)
            return cur.fetchall()
    finally:
        conn.close()


def test_db_params_log_in_over_tcp(db_params):
    assert list(db_params) == ["host", "port", "user", "password", "database"]
    assert db_params["host"] == "127.0.0.1"
    rows = query(db_params, "SELECT CURRENT_USER(), DATABASE(), @@character_set_server, "
                            "@@max_allowed_packet, @@bind_address")
    assert rows == ((db_params["user"] + "@127.0.0.1", db_params["database"], "utf8mb4",
                     64 * 1024 * 1024, "127.0.0.1"),)


# Each test gets an empty database of its own, and the one before is gone, even though the test left
# connections open that hold locks in it.
_seen = []
_left_open = []


@pytest.mark.parametrize("run", [1, 2])
def test_db_is_new_empty_and_dropped_afterwards(run, db, db_params, mariadb):
    name = db["database"]
    assert name != db_params["database"] and name not in _seen
    assert {k: v for k, v in db.items() if k != "database"} == \
        {k: v for k, v in db_params.items() if k != "database"}
    assert query(db, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = %s",
                 (name,)) == ((0,),)
    for earlier in _seen:
        assert query(db, "SHOW DATABASES LIKE %s", (earlier,)) == ()
    for conn in _left_open:
        with pytest.raises(pymysql.err.Error):
            conn.ping(reconnect=False)
    _seen.append(name)

    # Leave behind: a connection in an open transaction on a table of the database, and one with no
    # database selected that holds a table lock in it. Either makes a plain DROP DATABASE wait.
    bounded = "SET SESSION lock_wait_timeout = 10"
    in_txn = pymysql.connect(**db, init_command=bounded)
    with in_txn.cursor() as cur:
        cur.execute("CREATE TABLE t (id INT PRIMARY KEY)")
        cur.execute("CREATE TABLE u (id INT PRIMARY KEY)")
        cur.execute("BEGIN")
        cur.execute("INSERT INTO t VALUES (1)")
    locker = pymysql.connect(**{**db, "database": None}, init_command=bounded)
    with locker.cursor() as cur:
        cur.execute("LOCK TABLES `%s`.u READ" % name)
    _left_open.extend([in_txn, locker])


def _ssh_login(sshd, auth, password=None):
    import paramiko

    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    kw = dict(hostname=sshd.host, port=sshd.port, username=sshd.user, look_for_keys=False,
              allow_agent=False, timeout=10)
    if auth == "password":
        kw.update(password=password or sshd.password, auth_timeout=10)
    elif auth == "key":
        kw.update(pkey=paramiko.RSAKey.from_private_key_file(sshd.key_file))
    else:
        kw.update(pkey=paramiko.RSAKey.from_private_key_file(sshd.key_file_pw,
                                                             password=sshd.key_passphrase))
    client.connect(**kw)
    return client


@pytest.fixture(params=["default", "legacy"])
def ssh_algorithms(request, monkeypatch):
    import paramiko

    if request.param == "legacy":
        monkeypatch.setattr(paramiko.Transport, "_preferred_kex", LEGACY_KEX)
        monkeypatch.setattr(paramiko.Transport, "_preferred_pubkeys", LEGACY_PUBKEYS)
    return request.param


@pytest.mark.sshd
@pytest.mark.parametrize("auth", ["password", "key", "key_passphrase"])
def test_sshd_login_runs_commands_and_forwards(sshd, mariadb, auth, ssh_algorithms):
    client = _ssh_login(sshd, auth)
    try:
        _, out, _ = client.exec_command("id -un", timeout=10)
        assert out.read().decode().strip() == sshd.user
        # A direct-tcpip channel to the database port, as the tunnel opens them: the first bytes are
        # the server's handshake (protocol version 10, then its version text).
        chan = client.get_transport().open_channel("direct-tcpip", (mariadb.host, mariadb.port),
                                                   ("127.0.0.1", 0), timeout=10)
        chan.settimeout(10)
        greeting = chan.recv(64)
        chan.close()
        assert greeting[4] == 10 and b"MariaDB" in greeting
    finally:
        client.close()


@pytest.mark.sshd
def test_sshd_rejects_a_wrong_password(sshd):
    import paramiko

    with pytest.raises(paramiko.AuthenticationException):
        _ssh_login(sshd, "password", password=sshd.password + "x")


def test_run_command_exports_parameters_and_cleans_up(services, tmp_path):
    """`services.py run` gives the command both servers, passes its exit status on, and leaves
    neither a server process nor a directory behind."""
    script = tmp_path / "child.py"
    script.write_text(
        "import json, os, sys\n"
        "env = {k: v for k, v in os.environ.items() if k.startswith('BREVANTO_')}\n"
        "dirs = [os.path.dirname(env['BREVANTO_DB_SOCKET']), os.path.dirname(env['BREVANTO_SSH_KEY'])]\n"
        "pids = [int(open(os.path.join(d, f)).read()) for d, f in zip(dirs, ['mariadbd.pid', 'sshd.pid'])]\n"
        "print(json.dumps({'env': env, 'dirs': dirs, 'pids': pids}))\n"
        "sys.exit(7)\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("BREVANTO_")}
    res = subprocess.run([sys.executable, services.__file__, "run", "--mariadb", "--sshd", "--",
                          sys.executable, str(script)],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert res.returncode == 7, res.stderr.decode()
    seen = json.loads(res.stdout)
    assert set(seen["env"]) == set(services.DB_ENV) | set(services.SSH_ENV)
    assert seen["env"]["BREVANTO_DB_HOST"] == seen["env"]["BREVANTO_SSH_HOST"] == "127.0.0.1"
    assert Path(seen["env"]["BREVANTO_SSH_KEY_PW"]).parent == Path(seen["env"]["BREVANTO_SSH_KEY"]).parent
    for d in seen["dirs"]:
        assert not os.path.exists(d)
    for pid in seen["pids"]:
        assert not Path("/proc/%d" % pid).exists()
