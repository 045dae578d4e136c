"""A loopback sink for the tunnel benchmark, and the client side of its one exchange.

Exchange: the client sends an 8-byte big-endian length N and N bytes; once the sink has read them
all it answers with the same 8 bytes, and the client closes. With N = 64 MB that is a bulk transfer
whose end the client sees; with a few bytes it is one short round trip. The answer comes before the
client's end of data, so it also works through relays that close both ways at the first EOF.

The greeter speaks first instead, as a database server does: every connection gets GREETING at
once, and the client closes once it has read it. A burst of such clients, all connecting at once,
is what a connection pool filling up looks like.
"""

from __future__ import annotations

import selectors
import socket
import struct
import threading
import time

LOOPBACK = "127.0.0.1"
CHUNK = 256 * 1024
TIMEOUT = 60.0          # seconds any one socket operation may block, on both sides
MAX_LENGTH = 1 << 31    # the sink refuses announcements beyond this
GREETING = b"greetings from behind the tunnel\n"


def _recv_exact(sock: socket.socket, n: int) -> bytes:
    data = bytearray()
    while len(data) < n:
        part = sock.recv(min(CHUNK, n - len(data)))
        if not part:
            raise ConnectionError("peer closed after %d of %d bytes" % (len(data), n))
        data += part
    return bytes(data)


def _drain(sock: socket.socket, n: int) -> None:
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    while n > 0:
        got = sock.recv_into(view[:min(CHUNK, n)])
        if not got:
            raise ConnectionError("peer closed with %d bytes to go" % n)
        n -= got


class Sink:
    """Serves the exchange on 127.0.0.1 until stopped; one thread per connection."""

    def __init__(self):
        self.listener = socket.create_server((LOOPBACK, 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.errors = []
        self._stop = threading.Event()
        self._handlers = []
        self._thread = threading.Thread(target=self._serve, name="bench-sink", daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            self._handlers = [t for t in self._handlers if t.is_alive()]
            t = threading.Thread(target=self._handle, args=(conn,), daemon=True)
            t.start()
            self._handlers.append(t)

    def _handle(self, conn: socket.socket):
        with conn:
            try:
                conn.settimeout(TIMEOUT)
                head = _recv_exact(conn, 8)
                (n,) = struct.unpack(">Q", head)
                if n > MAX_LENGTH:
                    raise ValueError("announced length %d too large" % n)
                _drain(conn, n)
                conn.sendall(head)
                # Wait for the client to close first, so the sink's side never lingers in TIME_WAIT.
                conn.recv(1)
            except (OSError, ValueError) as e:
                self.errors.append(repr(e))

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.listener.close()
        for t in self._handlers:
            t.join(TIMEOUT)


class Greeter(Sink):
    """Greets every connection with GREETING at once, then waits for the client to close."""

    def _handle(self, conn: socket.socket):
        with conn:
            try:
                conn.settimeout(TIMEOUT)
                conn.sendall(GREETING)
                conn.recv(1)
            except OSError as e:
                self.errors.append(repr(e))


def greeted_burst(port: int, count: int) -> int:
    """Open `count` connections to 127.0.0.1:port at once (non-blocking connects, nothing waited for
    in between), wait until each has the greeter's GREETING, or for TIMEOUT in all, and close them;
    returns `count`, or raises ConnectionError when some were not greeted."""
    socks = [socket.socket() for _ in range(count)]
    received = [b""] * count
    with selectors.DefaultSelector() as waiting:
        try:
            for i, s in enumerate(socks):
                s.setblocking(False)
                s.connect_ex((LOOPBACK, port))
                waiting.register(s, selectors.EVENT_READ, i)
            deadline = time.monotonic() + TIMEOUT
            while waiting.get_map() and (left := deadline - time.monotonic()) > 0:
                for key, _ in waiting.select(left):
                    data = key.fileobj.recv(len(GREETING))
                    received[key.data] += data
                    if not data or len(received[key.data]) >= len(GREETING):
                        waiting.unregister(key.fileobj)
        finally:
            for s in socks:
                s.close()
    missing = count - received.count(GREETING)
    if missing:
        raise ConnectionError("%d of %d connections got no greeting" % (missing, count))
    return count


def exchange(port: int, payload: bytes) -> int:
    """Send payload to the sink behind 127.0.0.1:port and wait for its answer; returns len(payload)."""
    head = struct.pack(">Q", len(payload))
    with socket.create_connection((LOOPBACK, port), timeout=TIMEOUT) as s:
        s.sendall(head)
        s.sendall(payload)
        if _recv_exact(s, 8) != head:
            raise ConnectionError("the sink answered with a wrong length")
    return len(payload)


def ping(port: int) -> None:
    exchange(port, b"ping")


def wait_until_served(port: int, seconds: float = 10.0, probe=ping) -> None:
    """Poll until `probe(port)` succeeds (a forward is up): by default a short exchange with the sink
    through 127.0.0.1:port."""
    deadline = time.monotonic() + seconds
    for _ in range(1000):
        try:
            probe(port)
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    raise TimeoutError("nothing served on port %d" % port)
