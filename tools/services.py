#!/usr/bin/env python3
"""Throwaway MariaDB and sshd servers on 127.0.0.1 for the tests, the demo and the benchmarks.

Each server lives in a temporary directory of its own and listens on a free port of its own, so
several runs can go on at once on one machine. Both need root; both are stopped by the PID recorded
at start, and both remove their directory on stop.

As a library (standard library only; PyMySQL is imported only by the connect helpers)::

    with MariaDB() as db, SSHD() as ssh:
        conn = db.connect()               # PyMySQL, as the test user, over TCP
        root = db.root_connect()          # PyMySQL, as root, over the unix socket
        ssh.host, ssh.port, ssh.user, ssh.password, ssh.key_file, ssh.key_file_pw, ...

As a command::

    python3 tools/services.py run [--mariadb] [--sshd] -- CMD ARGS...

starts the chosen servers, runs CMD with their parameters in the environment (BREVANTO_DB_* and
BREVANTO_SSH_*, see DB_ENV and SSH_ENV), stops the servers when CMD ends, whichever way, and exits
with CMD's exit status.
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import hashlib
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

LOOPBACK = "127.0.0.1"

# Environment variable -> attribute of MariaDBInfo / SSHInfo.
DB_ENV = {
    "BREVANTO_DB_HOST": "host",
    "BREVANTO_DB_PORT": "port",
    "BREVANTO_DB_USER": "user",
    "BREVANTO_DB_PASSWORD": "password",
    "BREVANTO_DB_NAME": "database",
    "BREVANTO_DB_SOCKET": "socket",
}
SSH_ENV = {
    "BREVANTO_SSH_HOST": "host",
    "BREVANTO_SSH_PORT": "port",
    "BREVANTO_SSH_USER": "user",
    "BREVANTO_SSH_PASSWORD": "password",
    "BREVANTO_SSH_KEY": "key_file",
    "BREVANTO_SSH_KEY_PW": "key_file_pw",
    "BREVANTO_SSH_KEY_PASSPHRASE": "key_passphrase",
}

MARIADBD = "/usr/sbin/mariadbd"
SSHD_BIN = "/usr/sbin/sshd"

# Ports are drawn below the kernel's ephemeral range, so that the outgoing connections of other
# programs cannot take a port between our check and the server's bind.
_PORT_RANGE = (20000, 32000)
# A server whose port was taken in that window fails to bind; it is started again on another port.
_START_ATTEMPTS = 3


class ServiceError(RuntimeError):
    """A server could not be started."""


class _PortInUse(ServiceError):
    pass


# --------------------------------------------------------------------------------------------
# small helpers


def _free_port() -> int:
    for _ in range(200):
        port = random.randrange(*_PORT_RANGE)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((LOOPBACK, port))
            except OSError:
                continue
        return port
    raise ServiceError("no free port found on %s" % LOOPBACK)


def _make_dir(prefix: str) -> str:
    # Unix socket paths are limited to 107 bytes: fall back to /tmp when TMPDIR is deep.
    base = tempfile.gettempdir()
    if len(base) > 60:
        base = "/tmp"
    return tempfile.mkdtemp(prefix=prefix, dir=base)


def _tail(path: str, lines: int = 25) -> str:
    try:
        with open(path, "rb") as f:
            data = f.read()[-8192:]
    except OSError:
        return ""
    return "\n".join(data.decode("utf-8", "replace").splitlines()[-lines:])


def _run_checked(argv, what: str, **kw) -> subprocess.CompletedProcess:
    if "input" not in kw:
        kw["stdin"] = subprocess.DEVNULL
    res = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=kw.pop("timeout", 60), **kw)
    if res.returncode != 0:
        out = res.stdout.decode("utf-8", "replace").strip()
        raise ServiceError("%s failed (exit %d):\n%s" % (what, res.returncode, out))
    return res


def _spawn(argv, log_path: str) -> subprocess.Popen:
    # Have the kernel send SIGTERM to the server when the starting thread dies, so that a run killed
    # with SIGKILL does not leave servers behind (best effort; libc is loaded before the fork).
    try:
        import ctypes
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (ImportError, OSError, AttributeError):
        prctl = None

    def in_child():
        if prctl is not None:
            prctl(1, int(signal.SIGTERM))  # PR_SET_PDEATHSIG

    with open(log_path, "ab") as log:
        # Own session: a Ctrl-C at the terminal reaches the test run, which then stops the
        # servers in order, instead of reaching the servers directly.
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True, preexec_fn=in_child)


def _wait_for(ready, proc: subprocess.Popen, timeout: float, what: str, log_path: str):
    """Poll ready() until it is true; fail when proc exits or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    delay = 0.005
    for _ in range(100000):
        if ready():
            return
        if proc.poll() is not None:
            log = _tail(log_path)
            if "Address already in use" in log:
                raise _PortInUse(log)
            raise ServiceError("%s exited with status %s during start-up; log:\n%s"
                               % (what, proc.returncode, log))
        if time.monotonic() > deadline:
            raise ServiceError("%s not ready after %.0f s; log:\n%s" % (what, timeout, _tail(log_path)))
        time.sleep(delay)
        delay = min(delay * 1.5, 0.1)
    raise ServiceError("%s not ready" % what)


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers kill(0); it is dead for our purpose.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _children_of(pid: int) -> list[int]:
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


def _stop_process(proc: subprocess.Popen | None, timeout: float):
    """SIGTERM the process by its PID, wait at most timeout seconds, then SIGKILL."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)


@contextlib.contextmanager
def _file_lock(path: str, timeout: float = 30.0):
    """An exclusive flock shared by all runs on the machine (for edits of /etc/passwd)."""
    with open(path, "a") as f:
        deadline = time.monotonic() + timeout
        for _ in range(10000):
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise ServiceError("could not lock %s within %.0f s" % (path, timeout))
                time.sleep(0.02)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


class _Server:
    """Start/stop protocol shared by both servers: start() is undone by stop() even when it fails
    half-way (or is interrupted), and both work as a context manager."""

    what = "server"

    def __init__(self, start_timeout: float):
        self.start_timeout = start_timeout
        self.dir: str | None = None
        self.proc: subprocess.Popen | None = None
        self.start_seconds: float | None = None

    @property
    def pid(self) -> int | None:
        return self.proc.pid if self.proc is not None else None

    @property
    def log_file(self) -> str:
        return os.path.join(self.dir, "server.log")

    def start(self):
        if self.dir is not None:
            raise ServiceError("%s already started" % self.what)
        t0 = time.monotonic()
        self.dir = _make_dir("brevanto-%s-" % self.what.lower())
        try:
            self._prepare()
            for attempt in range(_START_ATTEMPTS):
                self.port = _free_port()
                # The log is read to tell a lost port from other failures: start it afresh.
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.log_file)
                try:
                    self._launch()
                    break
                except _PortInUse:
                    _stop_process(self.proc, 10)
                    self.proc = None
                    if attempt == _START_ATTEMPTS - 1:
                        raise ServiceError("%s: port stayed in use after %d attempts"
                                           % (self.what, _START_ATTEMPTS))
            self._ready()
        except BaseException:
            self.stop()
            raise
        self.start_seconds = time.monotonic() - t0
        return self

    def stop(self):
        try:
            self._terminate()
        finally:
            self.proc = None
            if self.dir is not None:
                shutil.rmtree(self.dir, ignore_errors=True)
                self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # hooks
    def _prepare(self):
        """Everything before the server process (data directory, keys, config)."""

    def _launch(self):
        """Start the process on self.port and wait until it listens; raise _PortInUse on a lost race."""
        raise NotImplementedError

    def _ready(self):
        """Work after the server listens (accounts, databases)."""

    def _terminate(self):
        _stop_process(self.proc, 30)


# --------------------------------------------------------------------------------------------
# MariaDB


class MariaDBInfo:
    """Where a MariaDB server is and how to log in: the test user over TCP, root over the socket."""

    def __init__(self, host=LOOPBACK, port=0, user="", password="", database="", socket=None):
        self.host = host
        self.port = int(port)
        self.user = user
        self.password = password
        self.database = database
        self.socket = socket or None

    def params(self) -> dict:
        """host, port, user, password, database: in that order, as keywords for pymysql.connect."""
        return {"host": self.host, "port": self.port, "user": self.user,
                "password": self.password, "database": self.database}

    def env(self) -> dict:
        return {name: str(getattr(self, attr)) for name, attr in DB_ENV.items()
                if getattr(self, attr) is not None}

    @classmethod
    def from_env(cls, environ=None) -> MariaDBInfo | None:
        """The server named by BREVANTO_DB_* (needs at least the host), or None."""
        environ = os.environ if environ is None else environ
        if not environ.get("BREVANTO_DB_HOST"):
            return None
        kw = {attr: environ[name] for name, attr in DB_ENV.items() if environ.get(name)}
        kw.setdefault("port", 3306)
        return cls(**kw)

    def connect(self, **kw):
        """A PyMySQL connection as the test user; keywords override params()."""
        import pymysql
        return pymysql.connect(**{**self.params(), **kw})

    def root_connect(self, **kw):
        """A PyMySQL connection as root over the unix socket (autocommit, no database selected).
        A server given without a socket is reached as the test user, who has every privilege."""
        import pymysql
        if self.socket:
            args = {"unix_socket": self.socket, "user": "root"}
        else:
            args = {"host": self.host, "port": self.port, "user": self.user, "password": self.password}
        return pymysql.connect(**{**args, "autocommit": True, "charset": "utf8mb4", **kw})


class MariaDB(_Server, MariaDBInfo):
    """A throwaway mariadbd. Attributes: host, port, user, password, database, socket (root logs
    in there through unix_socket authentication), dir, pid, log_file. `options`: further mariadbd
    options for this server, e.g. ["--lower-case-table-names=1"]."""

    what = "MariaDB"

    # Options both for the bootstrap and the server: a small InnoDB footprint (the defaults write a
    # 100 MB redo log), no durability (the data is thrown away), no binary log.
    _INNODB = [
        "--innodb-log-file-size=16M",
        "--innodb-data-file-path=ibdata1:12M:autoextend",
        "--innodb-flush-log-at-trx-commit=0",
        "--innodb-doublewrite=0",
        "--skip-log-bin",
    ]

    def __init__(self, user="brevanto", password="brevanto-test-pw", database="brevanto",
                 start_timeout=60.0, options=()):
        _Server.__init__(self, start_timeout)
        self.options = list(options)
        MariaDBInfo.__init__(self, LOOPBACK, 0, user, password, database, None)
        for text in (user, password, database):
            if not text or any(c in text for c in "'`\\\"\0"):
                raise ValueError("user, password and database must be plain non-empty texts")

    def _prepare(self):
        self.datadir = os.path.join(self.dir, "data")
        os.mkdir(os.path.join(self.dir, "tmp"))
        self.socket = os.path.join(self.dir, "mysqld.sock")
        shutil.copytree(self._template(), self.datadir)

    def _template(self) -> str:
        """A freshly bootstrapped data directory, made once per server binary and options and then
        copied for each server: bootstrapping takes most of a start (0.7 to 1.7 s)."""
        st = os.stat(MARIADBD)
        key = hashlib.sha1(repr((st.st_size, st.st_mtime_ns, self._INNODB)).encode()).hexdigest()[:12]
        base = os.path.dirname(self.dir)
        template = os.path.join(base, "brevanto-mariadb-template-" + key)
        if os.path.isdir(template):
            return template
        work = tempfile.mkdtemp(prefix="brevanto-mariadb-bootstrap-", dir=base)
        try:
            _run_checked(["mariadb-install-db", "--no-defaults", "--user=root",
                          "--auth-root-authentication-method=socket", "--skip-test-db",
                          "--datadir=" + os.path.join(work, "data"), "--tmpdir=" + work, *self._INNODB],
                         "mariadb-install-db", timeout=self.start_timeout)
            try:
                # Atomic: a concurrent run sees no template or a complete one.
                os.rename(os.path.join(work, "data"), template)
            except OSError:
                if not os.path.isdir(template):  # else another run made it first
                    raise
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return template

    def _launch(self):
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        argv = [
            MARIADBD, "--no-defaults", "--user=root",
            "--datadir=" + self.datadir,
            "--tmpdir=" + os.path.join(self.dir, "tmp"),
            "--socket=" + self.socket,
            "--port=%d" % self.port,
            "--bind-address=" + LOOPBACK,
            "--pid-file=" + os.path.join(self.dir, "mariadbd.pid"),
            "--log-error=" + self.log_file,
            "--skip-name-resolve",
            "--max-allowed-packet=64M",
            "--character-set-server=utf8mb4",
            "--max-connections=500",
            "--innodb-fast-shutdown=3",
            "--plugin-load-add=metadata_lock_info",
            *self._INNODB,
            *self.options,
        ]
        self.proc = _spawn(argv, os.path.join(self.dir, "stdout.log"))
        # The socket file appears when the server accepts connections; ping confirms it.
        _wait_for(lambda: os.path.exists(self.socket) and self._ping(), self.proc,
                  self.start_timeout, self.what, self.log_file)

    def _ping(self) -> bool:
        res = subprocess.run(["mariadb-admin", "--no-defaults", "--socket=" + self.socket,
                              "--user=root", "--connect-timeout=2", "ping"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=10)
        return res.returncode == 0

    def _ready(self):
        self.root_sql(
            "CREATE DATABASE `{d}` CHARACTER SET utf8mb4;"
            "CREATE USER '{u}'@'127.0.0.1' IDENTIFIED BY '{p}';"
            "CREATE USER '{u}'@'localhost' IDENTIFIED BY '{p}';"
            "GRANT ALL PRIVILEGES ON *.* TO '{u}'@'127.0.0.1';"
            "GRANT ALL PRIVILEGES ON *.* TO '{u}'@'localhost';"
            .format(d=self.database, u=self.user, p=self.password))

    def root_sql(self, sql: str) -> str:
        """Run SQL statements as root with the command-line client; returns its tab-separated output."""
        res = _run_checked(["mariadb", "--no-defaults", "--socket=" + self.socket, "--user=root",
                            "--batch", "--skip-column-names", "--execute=" + sql],
                           "mariadb client", timeout=60)
        return res.stdout.decode("utf-8", "replace")


# --------------------------------------------------------------------------------------------
# sshd


class SSHInfo:
    """Where an SSH server is and how to log in: by password, by a key file without a passphrase
    (key_file) or by a key file protected by key_passphrase (key_file_pw). Keys are RSA, PEM."""

    def __init__(self, host=LOOPBACK, port=0, user="", password="", key_file=None, key_file_pw=None,
                 key_passphrase=None):
        self.host = host
        self.port = int(port)
        self.user = user
        self.password = password
        self.key_file = key_file
        self.key_file_pw = key_file_pw
        self.key_passphrase = key_passphrase

    def env(self) -> dict:
        return {name: str(getattr(self, attr)) for name, attr in SSH_ENV.items()
                if getattr(self, attr) is not None}

    @classmethod
    def from_env(cls, environ=None) -> SSHInfo | None:
        """The server named by BREVANTO_SSH_* (needs at least the host), or None."""
        environ = os.environ if environ is None else environ
        if not environ.get("BREVANTO_SSH_HOST"):
            return None
        kw = {attr: environ[name] for name, attr in SSH_ENV.items() if environ.get(name)}
        kw.setdefault("port", 22)
        return cls(**kw)


class SSHD(_Server, SSHInfo):
    """A throwaway OpenSSH server for the system account `user` (created once if missing; its
    password is set on every start). Attributes: host, port, user, password, key_file,
    key_file_pw, key_passphrase, host_key_pub, dir, pid, log_file."""

    what = "sshd"

    _CONFIG = """\
Port {port}
ListenAddress {host}
AddressFamily inet
HostKey {dir}/ssh_host_rsa_key
PidFile {dir}/sshd.pid
AuthorizedKeysFile {dir}/%u
AllowUsers {user}
UsePAM no
StrictModes no
UseDNS no
PermitRootLogin no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
LoginGraceTime 30
MaxStartups 200
MaxSessions 100
MaxAuthTries 10
KexAlgorithms +diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1
HostKeyAlgorithms +ssh-rsa
PubkeyAcceptedAlgorithms +ssh-rsa
Subsystem sftp internal-sftp
"""

    def __init__(self, user="brevtest", password="brevtest-pw-5e1", key_passphrase="brevtest-key-pass",
                 start_timeout=30.0):
        _Server.__init__(self, start_timeout)
        SSHInfo.__init__(self, LOOPBACK, 0, user, password, None, None, key_passphrase)

    def _prepare(self):
        _ensure_user(self.user, self.password)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        # sshd reads the authorized keys as the user: the directory must be searchable.
        os.chmod(self.dir, 0o711)
        self.key_file = os.path.join(self.dir, "id_rsa")
        self.key_file_pw = os.path.join(self.dir, "id_rsa_pw")
        host_key = os.path.join(self.dir, "ssh_host_rsa_key")
        self.host_key_pub = host_key + ".pub"
        jobs = [(path, phrase, subprocess.Popen(
                    ["ssh-keygen", "-q", "-t", "rsa", "-m", "PEM", "-b", "2048", "-N", phrase,
                     "-C", "brevanto-test", "-f", path],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
                for path, phrase in ((host_key, ""), (self.key_file, ""),
                                     (self.key_file_pw, self.key_passphrase))]
        for path, _, job in jobs:
            out, _ = job.communicate(timeout=60)
            if job.returncode != 0:
                raise ServiceError("ssh-keygen for %s failed: %s" % (path, out.decode(errors="replace")))
        authorized = os.path.join(self.dir, self.user)
        with open(authorized, "w") as out:
            for path in (self.key_file, self.key_file_pw):
                with open(path + ".pub") as f:
                    out.write(f.read())
        os.chmod(authorized, 0o644)

    def _launch(self):
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write(self._CONFIG.format(port=self.port, host=LOOPBACK, dir=self.dir, user=self.user))
        self.proc = _spawn([SSHD_BIN, "-D", "-e", "-f", config], self.log_file)
        _wait_for(self._banner, self.proc, self.start_timeout, self.what, self.log_file)

    def _banner(self) -> bool:
        try:
            with socket.create_connection((LOOPBACK, self.port), timeout=2) as s:
                return s.recv(64).startswith(b"SSH-2.0-")
        except OSError:
            return False

    def _terminate(self):
        # Sessions run in processes forked by the listener that outlive it: end them too, by the
        # PIDs found under the listener.
        if self.proc is None or self.proc.poll() is not None:
            return
        kids = _children_of(self.proc.pid)
        _stop_process(self.proc, 10)
        for pid in kids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 5
        while kids and time.monotonic() < deadline:
            kids = [pid for pid in kids if _pid_alive(pid)]
            time.sleep(0.02)
        for pid in kids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def _ensure_user(user: str, password: str):
    """Make the system account once (no home, /bin/sh) and set its password."""
    with _file_lock(os.path.join(tempfile.gettempdir(), "brevanto-services-users.lock")):
        try:
            pwd.getpwnam(user)
        except KeyError:
            _run_checked(["useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", user], "useradd")
        _run_checked(["chpasswd"], "chpasswd", input=("%s:%s\n" % (user, password)).encode())


# --------------------------------------------------------------------------------------------
# command line


def _run(args) -> int:
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    if not cmd:
        print("services.py run: no command given", file=sys.stderr)
        return 2
    env = dict(os.environ)
    with contextlib.ExitStack() as stack:
        for wanted, cls in ((args.mariadb, MariaDB), (args.sshd, SSHD)):
            if not wanted:
                continue
            server = stack.enter_context(cls())
            env.update(server.env())
            print("services: %s on %s:%d (pid %d, %.2f s)"
                  % (server.what, server.host, server.port, server.pid, server.start_seconds),
                  file=sys.stderr, flush=True)
        child = subprocess.Popen(cmd, env=env)
        # The child shares our process group, so a Ctrl-C at the terminal reaches it directly: we
        # only wait for it to end. Termination signals sent to us alone are passed on.
        old = {sig: signal.signal(sig, lambda s, _f: child.send_signal(s))
               for sig in (signal.SIGTERM, signal.SIGHUP)}
        old[signal.SIGINT] = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            rc = child.wait()
        finally:
            for sig, handler in old.items():
                signal.signal(sig, handler)
    return 128 - rc if rc < 0 else rc


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="run CMD with throwaway servers")
    run.add_argument("--mariadb", action="store_true", help="start a MariaDB server")
    run.add_argument("--sshd", action="store_true", help="start an SSH server")
    run.add_argument("cmd", nargs=argparse.REMAINDER, help="-- CMD ARGS...")
    args = parser.parse_args(argv)
    try:
        return _run(args)
    except ServiceError as e:
        print("services: %s" % e, file=sys.stderr)
        return 3
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
