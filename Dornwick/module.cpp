// The module Dornwick: an SSH client with local TCP port forwarding.
#include "dornwick.hpp"

namespace dornwick {
namespace {

using namespace bv;

// The transport preferences this module needs of paramiko, for the whole
// process: SHA-1 key exchanges and ssh-rsa host and user keys only.
void legacy_algorithms(ModuleBody& m) {
    Ref transport = getattr<"Transport">(m.global("paramiko"));
    setattr<"_preferred_kex">(transport, tuple(text<"diffie-hellman-group14-sha1">(),
                                               text<"diffie-hellman-group1-sha1">(),
                                               text<"diffie-hellman-group-exchange-sha1">()));
    setattr<"_preferred_pubkeys">(transport, tuple(text<"ssh-rsa">()));
}

void tunnel_class(ModuleBody& m) {
    ClassBuilder c(m, "CLASS_Dornwick");
    c.def<init>("__init__", {"self"});
    c.def<CUF_SSH_Connect>("CUF_SSH_Connect", {"self", "host", "port", "user", {"password", nullptr, Py_None},
                                               {"pkey_path", nullptr, Py_None}, {"pkey_pass", nullptr, Py_None}});
    c.def<forward_thread>("__CUF_forward_thread", {"self", "local_host", "local_port", "remote_host", "remote_port"});
    c.def<pipe>("__pipe", {"self", "sock1", "sock2"});
    c.def<CUF_AddPortForward>("CUF_AddPortForward", {"self", "local_host", "local_port", "remote_host", "remote_port"});
    c.def<CUF_Tunnel_Start>("CUF_Tunnel_Start", {"self"});
    c.def<CUF_Tunnel_Stop>("CUF_Tunnel_Stop", {"self"});
    c.def<CUF_IsAlive>("CUF_IsAlive", {"self"}, nullptr, {"回傳 True = SSH 存活且 transport 可用"});
    c.def<CUF_ReleaseAll>("CUF_ReleaseAll", {"self"}, nullptr, {"完整釋放 SSH + thread + forward 設定"});
    m.set("CLASS_Dornwick", c.finish());
}

void body(ModuleBody& m) {
    m.import("threading");
    m.import("paramiko");
    m.import("socket");
    m.import("select");
    m.import("gc");
    legacy_algorithms(m);
    m.set("GLOBAL_SSH_INSTANCE", Py_None);
    tunnel_class(m);
}

}  // namespace
}  // namespace dornwick

BV_MODULE(Dornwick, dornwick::body)
