"""Tunnel: bytes through a Dornwick forward to a loopback sink, and a burst of connections to a
loopback greeter, against `ssh -L` of the OpenSSH client to the same sshd and against a direct
connection to the sink or greeter.

Both tunnels log in with the same key and run the same algorithms: the OpenSSH client is pinned to
the key exchange, host key type, cipher and MAC that paramiko negotiated for Dornwick.
"""

from __future__ import annotations

import contextlib
import io
import socket
import subprocess

from common import Skip, brevanto, ssh_params
from sink import LOOPBACK, Greeter, Sink, exchange, greeted_burst, ping, wait_until_served
from timing import Benchmark, Contestant, same_result

BULK = 64 * 1024 * 1024
SHORT_CONNECTIONS = 200
SHORT_PAYLOAD = b"x" * 32
BURST = 50


def _free_port() -> int:
    with socket.create_server((LOOPBACK, 0)) as s:
        return s.getsockname()[1]


def dornwick_forward(stack, ssh: dict, sink_port: int, probe=ping):
    """A started Dornwick forward to the sink (or to the greeter, with probe=greeted); returns (local
    port, the negotiated algorithms)."""
    Dornwick = brevanto("Dornwick")
    tunnel = Dornwick.CLASS_Dornwick()
    port = _free_port()
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        if not tunnel.CUF_SSH_Connect(ssh["host"], ssh["port"], ssh["user"], pkey_path=ssh["key_file"]):
            raise Skip("Dornwick could not log in: %s" % printed.getvalue().strip())
        tunnel.CUF_AddPortForward(LOOPBACK, port, LOOPBACK, sink_port)
        threads = list(tunnel.forward_threads)
        tunnel.CUF_Tunnel_Start()

    def release():
        tunnel.CUF_ReleaseAll()
        for t in threads:           # each listener notices within its one-second poll
            t.join(5)
    stack.callback(release)
    wait_until_served(port, probe=probe)
    t = tunnel.ssh.get_transport()
    # The key exchange is the first of Dornwick's preferences that the server offers; give the OpenSSH
    # client the same list and it picks the same one.
    algorithms = {"kex": ",".join(type(t)._preferred_kex), "hostkey": t.host_key_type,
                  "cipher": t.local_cipher, "mac": t.local_mac}
    return port, algorithms


def openssh_forward(stack, ssh: dict, sink_port: int, algorithms: dict, probe=ping) -> int:
    """`ssh -N -L` to the same server with the same key and algorithms; returns its local port."""
    port = _free_port()
    argv = ["ssh", "-N", "-F", "/dev/null", "-p", str(ssh["port"]), "-i", ssh["key_file"],
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "ExitOnForwardFailure=yes",
            "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR",
            "-o", "KexAlgorithms=" + algorithms["kex"], "-o", "HostKeyAlgorithms=" + algorithms["hostkey"],
            "-o", "PubkeyAcceptedAlgorithms=ssh-rsa",
            "-o", "Ciphers=" + algorithms["cipher"], "-o", "MACs=" + algorithms["mac"],
            "-L", "%s:%d:%s:%d" % (LOOPBACK, port, LOOPBACK, sink_port),
            "%s@%s" % (ssh["user"], ssh["host"])]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)

    def stop():
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
        proc.stderr.close()
    stack.callback(stop)
    try:
        wait_until_served(port, probe=probe)
    except OSError:
        proc.terminate()
        raise Skip("ssh -L did not come up: %s" % proc.communicate(timeout=5)[1].decode(errors="replace"))
    return port


def greeted(port: int) -> int:
    return greeted_burst(port, 1)


def short_connections(port: int) -> int:
    return sum(exchange(port, SHORT_PAYLOAD) for _ in range(SHORT_CONNECTIONS))


def benchmarks(stack):
    ssh = ssh_params()
    sink = Sink()
    stack.callback(sink.close)
    greeter = Greeter()
    stack.callback(greeter.close)
    ours, algorithms = dornwick_forward(stack, ssh, sink.port)
    openssh = openssh_forward(stack, ssh, sink.port, algorithms)
    ours_greeted, _ = dornwick_forward(stack, ssh, greeter.port, probe=greeted)
    openssh_greeted = openssh_forward(stack, ssh, greeter.port, algorithms, probe=greeted)
    payload = bytes(range(256)) * (BULK // 256)
    ports = {"ssh -L": openssh, "direct": sink.port}
    greeted_ports = {"ssh -L": openssh_greeted, "direct": greeter.port}
    note = "both tunnels: kex from {kex}, host key {hostkey}, cipher {cipher}, MAC {mac}".format(**algorithms)
    return [
        Benchmark("tunnel 64 MB", check=same_result, max_runs=5, budget=60, notes=[note],
                  ours=Contestant("Dornwick", lambda: exchange(ours, payload)),
                  others=[Contestant(label, lambda p=p: exchange(p, payload)) for label, p in ports.items()]),
        Benchmark("tunnel 200 short connections", check=same_result, max_runs=5, budget=60,
                  ours=Contestant("Dornwick", lambda: short_connections(ours)),
                  others=[Contestant(label, lambda p=p: short_connections(p)) for label, p in ports.items()]),
        # the time until the last of BURST clients, connecting at once, has the greeting
        Benchmark("tunnel %d connections at once" % BURST, check=same_result, max_runs=5, budget=60,
                  ours=Contestant("Dornwick", lambda: greeted_burst(ours_greeted, BURST)),
                  others=[Contestant(label, lambda p=p: greeted_burst(p, BURST))
                          for label, p in greeted_ports.items()]),
    ]
