"""The relay between an accepted connection and its channel, run on socket pairs: every byte
delivered when an end accepts only part of each write, which end is served first, and how the
relay closes its ends on every way out."""

import hashlib
import os
import socket
import threading

import pytest

from Brevanto import Dornwick


class End:
    """A real socket seen through the calls the relay makes. With `limit`, every send takes only
    that many bytes, as a busy peer or a channel with a small window does; `log` records sends and
    closes in order."""

    def __init__(self, sock, name, log, limit=None, send_error=None):
        self.sock, self.name, self.log = sock, name, log
        self.limit, self.send_error = limit, send_error

    def fileno(self):
        return self.sock.fileno()

    def recv(self, n):
        return self.sock.recv(n)

    def send(self, data):
        self.log.append(("send", self.name, bytes(data)))
        if self.send_error:
            raise self.send_error
        return self.sock.send(data[:self.limit] if self.limit else data)

    def close(self):
        self.log.append(("close", self.name))
        self.sock.close()


@pytest.fixture
def ends():
    """sock1 and sock2 for the relay, each with its peer on the test's side, and the call log."""
    a1, a2 = socket.socketpair()
    b1, b2 = socket.socketpair()
    for s in (a1, a2, b1, b2):
        s.settimeout(10)
    log = []
    yield a1, a2, b1, b2, log
    for s in (a1, a2, b1, b2):
        s.close()


def pipe(sock1, sock2):
    return Dornwick.CLASS_Dornwick()._CLASS_Dornwick__pipe(sock1, sock2)


def read_all(sock, n, out):
    chunks, got = [], 0
    while got < n:
        chunk = sock.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
        got += len(chunk)
    out.append(b"".join(chunks))


def closes(log):
    return [entry for entry in log if entry[0] == "close"]


@pytest.mark.parametrize("closing", ["client", "remote"])
def test_partial_writes_lose_nothing_and_either_side_ends_the_relay(ends, closing):
    a1, client, b1, remote, log = ends
    relay = threading.Thread(target=pipe, args=(End(a1, "sock1", log, limit=1000),
                                                End(b1, "sock2", log, limit=777)), daemon=True)
    relay.start()
    up, down = os.urandom(2 * 1024 * 1024 + 5), os.urandom(2 * 1024 * 1024 + 11)
    got_up, got_down = [], []
    workers = [threading.Thread(target=client.sendall, args=(up,)),
               threading.Thread(target=remote.sendall, args=(down,)),
               threading.Thread(target=read_all, args=(remote, len(up), got_up)),
               threading.Thread(target=read_all, args=(client, len(down), got_down))]
    for w in workers:
        w.start()
    for w in workers:
        w.join(30)
    assert hashlib.sha256(got_up[0]).digest() == hashlib.sha256(up).digest()
    assert hashlib.sha256(got_down[0]).digest() == hashlib.sha256(down).digest()

    (client if closing == "client" else remote).close()
    relay.join(10)
    assert not relay.is_alive()
    assert closes(log) == [("close", "sock1"), ("close", "sock2")]
    survivor = remote if closing == "client" else client
    assert survivor.recv(1) == b""  # the relay closed the other side too


def test_client_data_goes_first_and_its_end_stops_the_relay(ends):
    a1, client, b1, remote, log = ends
    client.sendall(b"from client")
    remote.sendall(b"from remote")
    client.shutdown(socket.SHUT_WR)  # the client's end of data follows its bytes
    # Both ends are readable in the first pass: the client's chunk is carried first; the second
    # pass reads the client's end of data and stops.
    assert pipe(End(a1, "sock1", log), End(b1, "sock2", log)) is None
    assert log == [("send", "sock2", b"from client"), ("send", "sock1", b"from remote"),
                   ("close", "sock1"), ("close", "sock2")]
    assert remote.recv(100) == b"from client" and client.recv(100) == b"from remote"


def test_an_empty_client_read_ends_without_carrying_the_remote_data(ends):
    a1, client, b1, remote, log = ends
    remote.sendall(b"unread")
    client.close()
    pipe(End(a1, "sock1", log), End(b1, "sock2", log))
    assert log == [("close", "sock1"), ("close", "sock2")]


def test_a_failing_write_closes_both_ends_and_leaves_the_relay(ends):
    a1, client, b1, remote, log = ends
    client.sendall(b"x")
    with pytest.raises(OSError, match="refused by the end"):
        pipe(End(a1, "sock1", log), End(b1, "sock2", log, send_error=OSError("refused by the end")))
    assert log == [("send", "sock2", b"x"), ("close", "sock1"), ("close", "sock2")]
