#include "dornwick.hpp"

#include "unpack.hpp"

namespace dornwick {

using namespace bv;

namespace {

// threading.Thread(target=target, args=args, daemon=True)
Ref daemon_thread(Frame f, PyObject* target, PyObject* args) {
    return call_kw(getattr<"Thread">(f.global<"threading">()), {},
                   {kw<"target">(target), kw<"args">(args), kw<"daemon">(Py_True)});
}

// The first of the three lists select.select returns.
Ref first(PyObject* lists) {
    if (PyTuple_CheckExact(lists) && PyTuple_GET_SIZE(lists) > 0) return ref(PyTuple_GET_ITEM(lists, 0));
    return check(PySequence_GetItem(lists, 0));
}

// x in seq
bool contains(PyObject* seq, PyObject* x) { return check(PySequence_Contains(seq, x)) != 0; }

// select.select(readers, [], [][, timeout])[0]: the readable ones.
template <class... Timeout>
Ref readable(Frame f, PyObject* readers, const Timeout&... timeout) {
    Ref none_wanted = new_list();
    return first(method<"select">(f.global<"select">(), readers, none_wanted, none_wanted, timeout...));
}

// Sets up the listening socket of a forward:
//   sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
//   sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
//   sock.bind((local_host, local_port))
//   sock.listen(socket.SOMAXCONN)
// The listener accepts one connection at a time and waits for its channel, so a burst of clients
// queues up in the backlog; handshakes that overflow it are dropped by the system, and a client
// whose handshake was dropped believes it is connected and waits for a greeting that never comes.
// Mend: the backlog is the system's maximum, not 5, so a burst of connections is queued, not left hanging.
Ref listening_socket(Frame f, PyObject* local_host, PyObject* local_port) {
    Ref socket = f.global<"socket">();
    Ref sock = method<"socket">(socket, getattr<"AF_INET">(socket), getattr<"SOCK_STREAM">(socket));
    method<"setsockopt">(sock, getattr<"SOL_SOCKET">(socket), getattr<"SO_REUSEADDR">(socket), integer<1>());
    method<"bind">(sock, tuple(local_host, local_port));
    method<"listen">(sock, getattr<"SOMAXCONN">(socket));
    return sock;
}

// client_sock, addr = sock.accept()
// transport = self.ssh.get_transport()
// chan = transport.open_channel("direct-tcpip", (remote_host, remote_port), addr)
// threading.Thread(target=self.__pipe, args=(client_sock, chan), daemon=True).start()
void serve_connection(Frame f, PyObject* self, PyObject* sock, PyObject* remote_host, PyObject* remote_port) {
    auto [client_sock, addr] = unpack2(method<"accept">(sock));
    Ref transport = method<"get_transport">(getattr<"ssh">(self));
    Ref chan = method<"open_channel">(transport, text<"direct-tcpip">(), tuple(remote_host, remote_port), addr);
    method<"start">(daemon_thread(f, getattr<"_CLASS_Dornwick__pipe">(self), tuple(client_sock, chan)));
}

// Writes all of `data` to `dst`: after a partial write the rest is written
// again, so no byte is lost or reordered.
//   while data:
//       n = dst.send(data)
//       data = data[n:]
// Mend: a partial write is followed by the rest of the chunk, so no forwarded byte is lost.
void send_all(PyObject* dst, Ref data) {
    for (;;) {
        const Py_ssize_t size = PyObject_Size(data);
        if (size < 0) raise();
        if (size == 0) return;
        Ref n = method<"send">(dst, data);
        // clipped to the index range, as data[n:] does
        const Py_ssize_t sent = PyNumber_AsSsize_t(n, nullptr);
        if (sent == -1 && PyErr_Occurred()) raise();
        if (sent >= size) return;
        data = check(PySequence_GetSlice(data, sent, PY_SSIZE_T_MAX));
    }
}

// data = src.recv(4096)
// if not data: the relay ends
// write all of data to dst
bool carry_chunk(PyObject* src, PyObject* dst) {
    Ref data = method<"recv">(src, integer<4096>());
    if (!truthy(data)) return false;
    send_all(dst, std::move(data));
    return true;
}

// while True:
//     r, _, _ = select.select([sock1, sock2], [], [])
//     if sock1 in r: ...carry a chunk from sock1 to sock2...
//     if sock2 in r: ...carry a chunk from sock2 to sock1...
void relay(Frame f, PyObject* sock1, PyObject* sock2) {
    Ref ends = check(PyList_New(0));
    append(ends, sock1);
    append(ends, sock2);
    for (;;) {
        Ref r = readable(f, ends);
        if (contains(r, sock1) && !carry_chunk(sock1, sock2)) return;
        if (contains(r, sock2) && !carry_chunk(sock2, sock1)) return;
    }
}

// sock1.close(); sock2.close()
void close_ends(PyObject* sock1, PyObject* sock2) {
    method<"close">(sock1);
    method<"close">(sock2);
}

}  // namespace

// t = threading.Thread(target=self.__CUF_forward_thread,
//                      args=(local_host, local_port, remote_host, remote_port), daemon=True)
// self.forward_threads.append(t)
Ref CUF_AddPortForward(Frame f, PyObject* self, PyObject* local_host, PyObject* local_port, PyObject* remote_host,
                       PyObject* remote_port) {
    Ref t = daemon_thread(f, getattr<"_CLASS_Dornwick__CUF_forward_thread">(self),
                          tuple(local_host, local_port, remote_host, remote_port));
    method<"append">(getattr<"forward_threads">(self), t);
    return none();
}

// The body of a listener thread:
// try:
//     sock = ...listening on (local_host, local_port)...
//     while self.running:
//         r, _, _ = select.select([sock], [], [], 1)
//         if sock in r: ...serve the connection...
// except Exception as e:
//     print("[SSH FORWARD ERROR] " + str(e))
Ref forward_thread(Frame f, PyObject* self, PyObject* local_host, PyObject* local_port, PyObject* remote_host,
                   PyObject* remote_port) {
    try {
        Ref sock = listening_socket(f, local_host, local_port);
        Ref waiting = check(PyList_New(0));
        append(waiting, sock);
        while (truthy(getattr<"running">(self))) {
            if (contains(readable(f, waiting, integer<1>()), sock))
                serve_connection(f, self, sock, remote_host, remote_port);
        }
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        f.print(add(text<"[SSH FORWARD ERROR] ">(), str(e.value())));
    }
    return none();
}

// The body of a relay thread:
// try:
//     ...relay until one end ends...
// finally:
//     sock1.close()
//     sock2.close()
Ref pipe(Frame f, PyObject*, PyObject* sock1, PyObject* sock2) {
    try {
        relay(f, sock1, sock2);
    } catch (PyError&) {
        Handler any(nullptr);
        close_ends(sock1, sock2);
        any.reraise();
    }
    close_ends(sock1, sock2);
    return none();
}

}  // namespace dornwick
