#include "dornwick.hpp"

#include "iterate.hpp"

namespace dornwick {

using namespace bv;

namespace {

// Logs the client in, by RSA key file when one is named, else by password.
void log_in(PyObject* paramiko, PyObject* client, PyObject* host, PyObject* port, PyObject* user,
            PyObject* password, PyObject* pkey_path, PyObject* pkey_pass) {
    if (truthy(pkey_path)) {
        // key = paramiko.RSAKey.from_private_key_file(pkey_path, password=pkey_pass)
        Ref key = method_kw<"from_private_key_file">(getattr<"RSAKey">(paramiko), {pkey_path},
                                                     {kw<"password">(pkey_pass)});
        method_kw<"connect">(client, {},
                             {kw<"hostname">(host), kw<"port">(port), kw<"username">(user), kw<"pkey">(key),
                              kw<"look_for_keys">(Py_False), kw<"allow_agent">(Py_False),
                              kw<"timeout">(integer<10>())});
        return;
    }
    method_kw<"connect">(client, {},
                         {kw<"hostname">(host), kw<"port">(port), kw<"username">(user), kw<"password">(password),
                          kw<"look_for_keys">(Py_False), kw<"allow_agent">(Py_False), kw<"timeout">(integer<10>()),
                          kw<"auth_timeout">(integer<10>())});
}

// A forwarded round trip is one small packet each way: the session sends
// them at once, as OpenSSH does, rather than waiting for the server's delayed
// acknowledgement of the one before.  Best effort: a transport whose socket
// is not TCP keeps its settings.
//   client.get_transport().sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
void send_without_delay(Frame f, PyObject* client) {
    try {
        Ref sock = getattr<"sock">(method<"get_transport">(client));
        Ref socket = f.global<"socket">();
        method<"setsockopt">(sock, getattr<"IPPROTO_TCP">(socket), getattr<"TCP_NODELAY">(socket), integer<1>());
    } catch (PyError&) {
        Handler ignored(PyExc_Exception);
    }
}

// Closes a client whose login failed, so that its transport thread and its
// connection to the server end now; a failure to close changes nothing.
// Mend: a failed login closes its client, so no transport thread or server connection lingers.
void discard(PyObject* client) {
    try {
        method<"close">(client);
    } catch (PyError&) {
        Handler ignored(PyExc_Exception);
    }
}

}  // namespace

Ref init(Frame, PyObject* self) {
    setattr<"ssh">(self, Py_None);
    setattr<"forward_threads">(self, new_list());
    setattr<"running">(self, Py_False);
    return none();
}

// self.ssh = paramiko.SSHClient()
// self.ssh.set_missing_host_key_policy(paramiko.AutoAddPolicy())
// try:
//     ...log in...
//     return True
// except Exception as e:
//     print("[SSH ERROR] " + str(e))
//     self.ssh = None
//     return False
Ref CUF_SSH_Connect(Frame f, PyObject* self, PyObject* host, PyObject* port, PyObject* user, PyObject* password,
                    PyObject* pkey_path, PyObject* pkey_pass) {
    Ref paramiko = f.global<"paramiko">();
    setattr<"ssh">(self, call(getattr<"SSHClient">(paramiko)));
    method<"set_missing_host_key_policy">(getattr<"ssh">(self), call(getattr<"AutoAddPolicy">(paramiko)));
    try {
        log_in(paramiko, getattr<"ssh">(self), host, port, user, password, pkey_path, pkey_pass);
        send_without_delay(f, getattr<"ssh">(self));
        return boolean(true);
    } catch (PyError&) {
        Handler e(PyExc_Exception);
        f.print(add(text<"[SSH ERROR] ">(), str(e.value())));
        discard(getattr<"ssh">(self));
        setattr<"ssh">(self, Py_None);
        return boolean(false);
    }
}

// if not self.forward_threads:
//     print("[ERROR] forward_threads is empty! Add port forward first.")
//     return False
// self.running = True
// for t in self.forward_threads:
//     if not t.is_alive(): t.start()
//     else: print("[WARN] Thread already started:", t)
// print("[INFO] SSH Tunnel threads started")
// return True
Ref CUF_Tunnel_Start(Frame f, PyObject* self) {
    if (!truthy(getattr<"forward_threads">(self))) {
        f.print(text<"[ERROR] forward_threads is empty! Add port forward first.">());
        return boolean(false);
    }
    setattr<"running">(self, Py_True);
    for_each(getattr<"forward_threads">(self), [&](PyObject* t) {
        if (!truthy(method<"is_alive">(t)))
            method<"start">(t);
        else
            f.print(text<"[WARN] Thread already started:">(), t);
    });
    f.print(text<"[INFO] SSH Tunnel threads started">());
    return boolean(true);
}

// self.running = False
// if self.ssh: self.ssh.close()
Ref CUF_Tunnel_Stop(Frame, PyObject* self) {
    setattr<"running">(self, Py_False);
    if (truthy(getattr<"ssh">(self))) method<"close">(getattr<"ssh">(self));
    return none();
}

// if not self.ssh: return False
// tr = self.ssh.get_transport()
// return True if tr and tr.is_active() else False
Ref CUF_IsAlive(Frame, PyObject* self) {
    if (!truthy(getattr<"ssh">(self))) return boolean(false);
    Ref tr = method<"get_transport">(getattr<"ssh">(self));
    return boolean(truthy(tr) && truthy(method<"is_active">(tr)));
}

// try:
//     self.running = False
//     if self.ssh: self.ssh.close()
// except:
//     pass
// self.forward_threads = []
// self.ssh = None
// gc.collect()
Ref CUF_ReleaseAll(Frame f, PyObject* self) {
    try {
        setattr<"running">(self, Py_False);
        if (truthy(getattr<"ssh">(self))) method<"close">(getattr<"ssh">(self));
    } catch (PyError&) {
        Handler ignored(nullptr);
    }
    setattr<"forward_threads">(self, new_list());
    setattr<"ssh">(self, Py_None);
    method<"collect">(f.global<"gc">());
    return none();
}

}  // namespace dornwick
