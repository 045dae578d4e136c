"""Dornwick against the throwaway sshd: login, local port forwards carrying real traffic (an echo
server and MariaDB behind the SSH server), the listener and relay lifecycles, and clean-up.

Every test leaves no listener, relay or paramiko transport thread behind (checked when its tunnels
are released) and every wait is bounded."""

import hashlib
import os
import selectors
import socket
import subprocess
import sys
import threading
import time

import paramiko
import pymysql
import pytest

from Brevanto import Dornwick

LOOPBACK = "127.0.0.1"
NOT_LOGGED_IN = "[SSH FORWARD ERROR] 'NoneType' object has no attribute 'get_transport'"


def wait_until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def tunnel_threads():
    """Listener and relay threads (named after their targets), and paramiko transports."""
    return [t for t in threading.enumerate()
            if t.name.endswith((" (__CUF_forward_thread)", " (__pipe)")) or isinstance(t, paramiko.Transport)]


def relay_threads():
    return [t for t in threading.enumerate() if t.name.endswith(" (__pipe)")]


def connect_local(port, timeout=5.0):
    """A connection to a forward's local port, once its listener is up."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection((LOOPBACK, port), timeout=10)
            return s
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def recv_exactly(sock, n):
    chunks, got = [], 0
    while got < n:
        chunk = sock.recv(min(65536, n - got))
        if not chunk:
            break
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


def lines(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.fixture
def make_tunnel():
    """CLASS_Dornwick objects, released after the test; then no tunnel thread may remain."""
    made = []

    def make():
        made.append(Dornwick.CLASS_Dornwick())
        return made[-1]

    yield make
    for t in made:
        t.CUF_ReleaseAll()
    assert wait_until(lambda: not tunnel_threads()), tunnel_threads()


@pytest.fixture
def tunnel(make_tunnel, sshd, capsys):
    t = make_tunnel()
    assert t.CUF_SSH_Connect(sshd.host, sshd.port, sshd.user, sshd.password) is True
    capsys.readouterr()
    return t


class RemoteServer:
    """A TCP server behind the SSH server, on loopback. Each connection is kept in `conns`; with
    echo=True it sends back what it reads until the peer closes, starting after `delay` seconds."""

    def __init__(self, echo, delay=0.0):
        self.echo = echo
        self.delay = delay
        self.conns = []
        self.sock = socket.create_server((LOOPBACK, 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.closing = False
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            conn.settimeout(20)
            self.conns.append(conn)
            if self.echo:
                th = threading.Thread(target=self._echo, args=(conn,), daemon=True)
                self.threads.append(th)
                th.start()

    def _echo(self, conn):
        time.sleep(self.delay)
        try:
            while data := conn.recv(65536):
                conn.sendall(data)
        except OSError:
            pass

    def close(self):
        self.closing = True
        self.threads[0].join(5)
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for th in self.threads[1:]:
            th.join(5)
        for c in self.conns:
            c.close()
        self.sock.close()


@pytest.fixture
def echo_server():
    # A late start lets the channel's send window run out, so that the server's window adjustments
    # later allow writes of only part of a chunk.
    server = RemoteServer(echo=True, delay=0.5)
    yield server
    server.close()


@pytest.fixture
def plain_server():
    server = RemoteServer(echo=False)
    yield server
    server.close()


# ---- login ------------------------------------------------------------------------------------

@pytest.mark.sshd
@pytest.mark.parametrize("how", ["password", "key", "key_passphrase", "empty_key_path"])
def test_login_paths(make_tunnel, sshd, capsys, how):
    t = make_tunnel()
    args = {
        "password": (sshd.password,),
        "key": ("not the password", sshd.key_file),
        "key_passphrase": (None, sshd.key_file_pw, sshd.key_passphrase),
        # an empty key path selects the password login; the passphrase is ignored
        "empty_key_path": (sshd.password, "", "ignored"),
    }[how]
    assert t.CUF_SSH_Connect(sshd.host, sshd.port, sshd.user, *args) is True
    assert capsys.readouterr().out == ""
    assert isinstance(t.ssh, paramiko.SSHClient) and t.CUF_IsAlive() is True
    # small packets of forwarded round trips leave at once
    assert t.ssh.get_transport().sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) == 1
    client = t.ssh
    t.CUF_Tunnel_Stop()
    assert t.ssh is client and t.CUF_IsAlive() is False


def _other_key(tmp_path):
    path = tmp_path / "id_ecdsa"
    paramiko.ECDSAKey.generate().write_private_key_file(str(path))
    return str(path)


@pytest.mark.sshd
@pytest.mark.parametrize("case, expected", [
    ("wrong_password", "[SSH ERROR] Authentication failed."),
    ("missing_key_file", "[SSH ERROR] [Errno 2] No such file or directory: '{missing}'"),
    ("wrong_passphrase", None),
    ("non_rsa_key", None),
    ("closed_port", None),
])
def test_failed_login_prints_one_line_and_leaves_no_session(make_tunnel, sshd, capsys, tmp_path, case,
                                                            expected):
    t = make_tunnel()
    missing = str(tmp_path / "missing")
    call = {
        "wrong_password": (sshd.port, sshd.password + "x"),
        "missing_key_file": (sshd.port, sshd.password, missing),
        "wrong_passphrase": (sshd.port, None, sshd.key_file_pw, "wrong"),
        "non_rsa_key": (sshd.port, None, _other_key(tmp_path)),
        "closed_port": (free_port(), sshd.password),
    }[case]
    port, *rest = call
    assert t.CUF_SSH_Connect(sshd.host, port, sshd.user, *rest) is False
    out = lines(capsys)
    assert len(out) == 1 and out[0].startswith("[SSH ERROR] ") and len(out[0]) > len("[SSH ERROR] ")
    if expected:
        assert out[0] == expected.format(missing=missing)
    assert t.ssh is None and t.CUF_IsAlive() is False
    # the failed session does not linger: no transport thread is left running
    assert wait_until(lambda: not tunnel_threads(), 3), tunnel_threads()


@pytest.mark.sshd
def test_a_new_login_replaces_the_session(tunnel, sshd):
    first = tunnel.ssh
    assert tunnel.CUF_SSH_Connect(sshd.host, sshd.port, sshd.user, None, sshd.key_file) is True
    assert tunnel.ssh is not first and tunnel.CUF_IsAlive()
    first.close()


# ---- traffic ------------------------------------------------------------------------------------

@pytest.mark.sshd
def test_forward_carries_megabytes_both_ways_intact(tunnel, echo_server, capsys):
    port = free_port()
    tunnel.CUF_AddPortForward(LOOPBACK, port, LOOPBACK, echo_server.port)
    assert tunnel.CUF_Tunnel_Start() is True
    assert lines(capsys) == ["[INFO] SSH Tunnel threads started"]

    size = 6 * 1024 * 1024 + 123
    payloads = [os.urandom(size), os.urandom(size)]
    socks = [connect_local(port), connect_local(port)]
    senders = [threading.Thread(target=s.sendall, args=(p,), daemon=True) for s, p in zip(socks, payloads)]
    for th in senders:
        th.start()
    # two connections at once, each read back while it is being written
    echoed = [recv_exactly(s, size) for s in socks]
    for th in senders:
        th.join(10)
    assert [hashlib.sha256(e).hexdigest() for e in echoed] == \
        [hashlib.sha256(p).hexdigest() for p in payloads]
    assert len(relay_threads()) == 2
    for s in socks:
        s.close()
    assert wait_until(lambda: not relay_threads())
    assert capsys.readouterr().out == ""


@pytest.mark.sshd
def test_pymysql_through_the_tunnel(tunnel, mariadb, db_params):
    port = free_port()
    tunnel.CUF_AddPortForward(LOOPBACK, port, mariadb.host, mariadb.port)
    tunnel.CUF_Tunnel_Start()
    connect_local(port).close()  # the listener is up
    conn = pymysql.connect(**{**db_params, "host": LOOPBACK, "port": port}, connect_timeout=10,
                           read_timeout=20)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT CURRENT_USER(), DATABASE(), SHA2(REPEAT('brevanto', 250000), 256), "
                        "REPEAT('x', 2000000)")
            user, database, digest, big = cur.fetchone()
    finally:
        conn.close()
    # the client's QUIT reached the server, which closed the channel: the relay ended by itself
    assert wait_until(lambda: not relay_threads())
    assert (user, database) == (db_params["user"] + "@127.0.0.1", db_params["database"])
    assert digest == hashlib.sha256(b"brevanto" * 250000).hexdigest()
    assert big == "x" * 2000000


def first_packets_of_a_burst(port, count, timeout):
    """Opens `count` connections to the local port at once (non-blocking connects, nothing waited
    for in between) and gives them `timeout` seconds, all together, to receive the server's first
    packet (a 3-byte length and a sequence number, then the payload). Returns what each received;
    a connection that got its whole packet then closes without leaving any of it unread."""
    socks = [socket.socket() for _ in range(count)]
    received = [b""] * count
    with selectors.DefaultSelector() as waiting:
        try:
            for i, s in enumerate(socks):
                s.setblocking(False)
                s.connect_ex((LOOPBACK, port))
                waiting.register(s, selectors.EVENT_READ, i)
            deadline = time.monotonic() + timeout
            while waiting.get_map() and (left := deadline - time.monotonic()) > 0:
                for key, _ in waiting.select(left):
                    data = key.fileobj.recv(65536)
                    got = received[key.data] = received[key.data] + data
                    if not data or len(got) >= 4 + int.from_bytes(got[:3], "little"):
                        waiting.unregister(key.fileobj)
        finally:
            for s in socks:
                s.close()
    return received


@pytest.mark.sshd
def test_a_burst_of_connections_all_get_the_greeting(tunnel, mariadb, capsys):
    # Clients of a server that speaks first (a pool filling up, workers starting together) all
    # connect at once; the listener takes them one at a time, opening a channel for each.
    port = free_port()
    tunnel.CUF_AddPortForward(LOOPBACK, port, mariadb.host, mariadb.port)
    tunnel.CUF_Tunnel_Start()
    connect_local(port).close()  # the listener is up
    for _ in range(3):
        received = first_packets_of_a_burst(port, 30, timeout=10)
        # the server's greeting: sequence number 0, then protocol version 10
        silent = [i for i, packet in enumerate(received) if packet[3:5] != b"\x00\x0a"]
        assert not silent, "%d of 30 connections got no greeting" % len(silent)
        assert tunnel.forward_threads[0].is_alive()
        assert wait_until(lambda: not relay_threads(), 10)
    assert lines(capsys) == ["[INFO] SSH Tunnel threads started"]


# ---- registry and control ---------------------------------------------------------------------------

@pytest.mark.sshd
def test_a_taken_port_fails_only_its_own_forward(tunnel, echo_server, capsys):
    taken = socket.create_server((LOOPBACK, 0))
    try:
        good = free_port()
        tunnel.CUF_AddPortForward(LOOPBACK, taken.getsockname()[1], LOOPBACK, echo_server.port)
        tunnel.CUF_AddPortForward(LOOPBACK, good, LOOPBACK, echo_server.port)
        assert tunnel.CUF_Tunnel_Start() is True
        failed, serving = tunnel.forward_threads
        assert wait_until(lambda: not failed.is_alive())
        with connect_local(good) as s:
            s.sendall(b"ping")
            assert recv_exactly(s, 4) == b"ping"
        assert serving.is_alive()
        # the listener's line may come before or after the one of the caller's thread
        assert sorted(lines(capsys)) == ["[INFO] SSH Tunnel threads started",
                                         "[SSH FORWARD ERROR] [Errno 98] Address already in use"]
    finally:
        taken.close()


@pytest.mark.sshd
def test_start_twice_warns_for_each_running_thread(tunnel, echo_server, capsys):
    for _ in range(2):
        tunnel.CUF_AddPortForward(LOOPBACK, free_port(), LOOPBACK, echo_server.port)
    assert tunnel.CUF_Tunnel_Start() is True
    assert tunnel.CUF_Tunnel_Start() is True
    assert lines(capsys) == ["[INFO] SSH Tunnel threads started"] + \
        ["[WARN] Thread already started: %s" % th for th in tunnel.forward_threads] + \
        ["[INFO] SSH Tunnel threads started"]


@pytest.mark.sshd
def test_start_after_stop_raises_and_after_release_reports_the_empty_list(tunnel, echo_server, capsys):
    tunnel.CUF_AddPortForward(LOOPBACK, free_port(), LOOPBACK, echo_server.port)
    tunnel.CUF_Tunnel_Start()
    tunnel.CUF_Tunnel_Stop()
    assert wait_until(lambda: not tunnel.forward_threads[0].is_alive(), 3)
    capsys.readouterr()
    with pytest.raises(RuntimeError, match="threads can only be started once"):
        tunnel.CUF_Tunnel_Start()
    assert tunnel.running is True and capsys.readouterr().out == ""
    tunnel.CUF_ReleaseAll()
    assert tunnel.CUF_Tunnel_Start() is False
    assert lines(capsys) == ["[ERROR] forward_threads is empty! Add port forward first."]
    assert tunnel.running is False


@pytest.mark.sshd
def test_stop_ends_listeners_and_relays_within_seconds(tunnel, echo_server, capsys):
    port = free_port()
    tunnel.CUF_AddPortForward(LOOPBACK, port, LOOPBACK, echo_server.port)
    tunnel.CUF_Tunnel_Start()
    s = connect_local(port)
    s.sendall(b"before stop")
    assert recv_exactly(s, 11) == b"before stop"
    started = time.monotonic()
    assert tunnel.CUF_Tunnel_Stop() is None
    assert time.monotonic() - started < 1
    listener = tunnel.forward_threads[0]
    assert wait_until(lambda: not listener.is_alive(), 3)
    assert time.monotonic() - started < 3
    # the closed session ended the channel: the relay closed the local connection and ended too
    assert recv_exactly(s, 1) == b""
    assert wait_until(lambda: not relay_threads(), 3)
    s.close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((LOOPBACK, port), timeout=5)
    assert tunnel.CUF_IsAlive() is False
    assert lines(capsys) == ["[INFO] SSH Tunnel threads started"]


@pytest.mark.sshd
def test_a_refused_channel_ends_its_forward(tunnel, capsys):
    port = free_port()
    tunnel.CUF_AddPortForward(LOOPBACK, port, LOOPBACK, free_port())  # nothing listens there
    tunnel.CUF_Tunnel_Start()
    with connect_local(port) as s:
        assert recv_exactly(s, 1) == b""  # the accepted connection is closed with the forward
    assert wait_until(lambda: not tunnel.forward_threads[0].is_alive(), 3)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((LOOPBACK, port), timeout=5)
    assert lines(capsys) == ["[INFO] SSH Tunnel threads started",
                             "[SSH FORWARD ERROR] ChannelException(2, 'Connect failed')"]
    assert tunnel.CUF_IsAlive() is True  # only the forward ended, not the session


@pytest.mark.sshd
@pytest.mark.parametrize("closing", ["local client", "remote server"])
def test_relay_ends_when_either_side_closes(tunnel, plain_server, closing):
    port = free_port()
    tunnel.CUF_AddPortForward(LOOPBACK, port, LOOPBACK, plain_server.port)
    tunnel.CUF_Tunnel_Start()
    s = connect_local(port)
    s.settimeout(10)
    assert wait_until(lambda: len(plain_server.conns) == 1)
    remote = plain_server.conns[0]
    s.sendall(b"to remote")
    assert recv_exactly(remote, 9) == b"to remote"
    remote.sendall(b"to local")
    assert recv_exactly(s, 8) == b"to local"
    if closing == "local client":
        s.close()
        assert recv_exactly(remote, 1) == b""
    else:
        remote.close()
        assert recv_exactly(s, 1) == b""
        s.close()
    assert wait_until(lambda: not relay_threads(), 3)
    # the forward keeps serving new connections
    assert tunnel.forward_threads[0].is_alive()
    with connect_local(port):
        assert wait_until(lambda: len(plain_server.conns) == 2)


# ---- forwards without a session ---------------------------------------------------------------------

def test_a_connection_without_a_session_ends_the_forward(make_tunnel, capsys):
    t = make_tunnel()
    port = free_port()
    t.CUF_AddPortForward(LOOPBACK, port, LOOPBACK, 9)
    t.CUF_Tunnel_Start()
    with connect_local(port) as s:
        s.settimeout(10)
        assert recv_exactly(s, 1) == b""
    assert wait_until(lambda: not t.forward_threads[0].is_alive(), 3)
    assert lines(capsys) == ["[INFO] SSH Tunnel threads started", NOT_LOGGED_IN]


def test_a_forward_started_while_not_running_returns_at_once(make_tunnel, capsys):
    t = make_tunnel()
    port = free_port()
    t.CUF_AddPortForward(LOOPBACK, port, LOOPBACK, 9)
    th = t.forward_threads[0]
    th.start()
    th.join(3)
    assert not th.is_alive()
    # it bound and released the port
    with socket.create_server((LOOPBACK, port)):
        pass
    assert capsys.readouterr().out == ""


# ---- the process ending while tunnel threads run ------------------------------------------------

EXIT_SCRIPT = r"""
import os, socket, sys, time
from Brevanto.Dornwick import CLASS_Dornwick

host, port, user, password, wake_relay = sys.argv[1:]
remote = socket.create_server(("127.0.0.1", 0))
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    local_port = probe.getsockname()[1]
tunnel = CLASS_Dornwick()
assert tunnel.CUF_SSH_Connect(host, int(port), user, password)
tunnel.CUF_AddPortForward("127.0.0.1", local_port, "127.0.0.1", remote.getsockname()[1])
tunnel.CUF_Tunnel_Start()
for _ in range(100):
    try:
        client = socket.create_connection(("127.0.0.1", local_port), timeout=5)
        break
    except ConnectionRefusedError:
        time.sleep(0.05)
served, _ = remote.accept()
client.sendall(b"x")
assert served.recv(1) == b"x"


class DuringFinalization:
    # Runs while the interpreter finalizes, with the GIL released: the relay gets data and the
    # listener comes back from its one-second wait, so both ask for the GIL back then.
    def __init__(self, fd):
        self.fd = fd

    def __del__(self):
        if wake_relay == "yes":
            os.write(self.fd, b"y")
        time.sleep(1.5)


finalizing = DuringFinalization(os.dup(client.fileno()))
print("exiting")
"""


@pytest.mark.sshd
@pytest.mark.parametrize("wake_relay", ["no", "yes"])
def test_process_ends_cleanly_while_listener_and_relay_run(sshd, tmp_path, wake_relay):
    res = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, sshd.host, str(sshd.port), sshd.user,
                          sshd.password, wake_relay],
                         cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (res.returncode, res.stdout, res.stderr) == \
        (0, "[INFO] SSH Tunnel threads started\nexiting\n", "")
