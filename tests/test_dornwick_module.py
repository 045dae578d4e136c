"""Dornwick without an SSH server: the module's namespace, the class layout, the paramiko preferences
set at import, and the control methods on objects that have no session."""

import inspect
import subprocess
import sys

import pytest

from Brevanto import Dornwick

CLS = Dornwick.CLASS_Dornwick

LEGACY_KEX = ("diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1",
              "diffie-hellman-group-exchange-sha1")

# (class attribute, __name__, signature, docstring)
METHODS = [
    ("__init__", "__init__", "(self)", None),
    ("CUF_SSH_Connect", "CUF_SSH_Connect",
     "(self, host, port, user, password=None, pkey_path=None, pkey_pass=None)", None),
    ("_CLASS_Dornwick__CUF_forward_thread", "__CUF_forward_thread",
     "(self, local_host, local_port, remote_host, remote_port)", None),
    ("_CLASS_Dornwick__pipe", "__pipe", "(self, sock1, sock2)", None),
    ("CUF_AddPortForward", "CUF_AddPortForward", "(self, local_host, local_port, remote_host, remote_port)",
     None),
    ("CUF_Tunnel_Start", "CUF_Tunnel_Start", "(self)", None),
    ("CUF_Tunnel_Stop", "CUF_Tunnel_Stop", "(self)", None),
    ("CUF_IsAlive", "CUF_IsAlive", "(self)", "\n        回傳 True = SSH 存活且 transport 可用\n        "),
    ("CUF_ReleaseAll", "CUF_ReleaseAll", "(self)", "\n        完整釋放 SSH + thread + forward 設定\n        "),
]


def test_module_namespace():
    import gc, select, socket, threading

    import paramiko

    assert Dornwick.__doc__ is None
    assert Dornwick.GLOBAL_SSH_INSTANCE is None
    for name, module in [("threading", threading), ("paramiko", paramiko), ("socket", socket),
                         ("select", select), ("gc", gc)]:
        assert getattr(Dornwick, name) is module
    assert CLS.__bases__ == (object,) and CLS.__module__ == "Brevanto.Dornwick" and CLS.__doc__ is None


def test_class_methods_in_order_with_exact_metadata():
    assert [k for k in vars(CLS) if callable(vars(CLS)[k])] == [m[0] for m in METHODS]
    for attr, name, signature, doc in METHODS:
        fn = vars(CLS)[attr]
        assert (fn.__name__, fn.__qualname__) == (name, "CLASS_Dornwick." + name)
        assert str(inspect.signature(fn)) == signature
        assert fn.__doc__ == doc
        assert fn.__annotations__ == {} and fn.__kwdefaults__ is None
    assert not hasattr(CLS, "__pipe") and not hasattr(CLS, "__CUF_forward_thread")


def test_import_alone_sets_paramiko_preferences_for_the_process(tmp_path):
    # A fresh interpreter: paramiko's own lists before the import, ours after it, for any Transport.
    script = (
        "import paramiko, socket\n"
        "before = paramiko.Transport._preferred_kex\n"
        "import Brevanto.Dornwick\n"
        "a, b = socket.socketpair()\n"
        "t = paramiko.Transport(a)\n"
        "print(repr((before == paramiko.Transport._preferred_kex, t.preferred_kex,\n"
        "            paramiko.Transport._preferred_pubkeys, t.preferred_pubkeys)))\n"
        "t.close(); b.close()\n")
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                         timeout=60, check=True).stdout
    assert eval(out) == (False, LEGACY_KEX, ("ssh-rsa",), ("ssh-rsa",))


def test_new_object_has_no_session(capsys):
    t = CLS()
    assert vars(t) == {"ssh": None, "forward_threads": [], "running": False}
    assert t.CUF_IsAlive() is False
    assert t.CUF_Tunnel_Start() is False
    assert capsys.readouterr().out == "[ERROR] forward_threads is empty! Add port forward first.\n"
    assert t.running is False
    t.CUF_Tunnel_Stop()
    assert t.ssh is None and t.running is False


def test_add_port_forward_registers_a_daemon_thread_without_binding():
    t = CLS()
    t.CUF_AddPortForward("127.0.0.1", 1, "db.internal", 3306)
    t.CUF_AddPortForward("no such host", "not a port", None, None)  # nothing is checked yet
    first, second = t.forward_threads
    assert first.daemon and not first.is_alive() and first.name.endswith(" (__CUF_forward_thread)")
    assert first._target.__func__ is vars(CLS)["_CLASS_Dornwick__CUF_forward_thread"]
    assert first._target.__self__ is t
    assert first._args == ("127.0.0.1", 1, "db.internal", 3306)
    assert second._args == ("no such host", "not a port", None, None)
    t.CUF_ReleaseAll()


class FakeClient:
    """Stands in for a client where paramiko cannot be made to fail on demand."""

    def __init__(self, transport=None, close_error=None):
        self.transport = transport
        self.close_error = close_error
        self.closed = 0

    def get_transport(self):
        return self.transport

    def close(self):
        self.closed += 1
        if self.close_error:
            raise self.close_error


class FakeTransport:
    def __init__(self, active):
        self.active = active

    def is_active(self):
        return self.active


@pytest.mark.parametrize("transport, alive", [
    (None, False),
    (FakeTransport(0), False),
    (FakeTransport(1), True),        # a true value is reported as the boolean True
    (FakeTransport("yes"), True),
])
def test_is_alive_gives_a_boolean(transport, alive):
    t = CLS()
    t.ssh = FakeClient(transport)
    assert t.CUF_IsAlive() is alive


@pytest.mark.parametrize("error", [OSError("close failed"), KeyboardInterrupt()])
def test_release_all_swallows_any_close_error(capsys, error):
    t = CLS()
    client = FakeClient(close_error=error)
    t.ssh, t.running = client, True
    old = t.forward_threads
    t.CUF_AddPortForward("127.0.0.1", 1, "127.0.0.1", 2)
    assert t.CUF_ReleaseAll() is None
    assert client.closed == 1
    assert vars(t) == {"ssh": None, "forward_threads": [], "running": False}
    assert t.forward_threads is not old
    assert capsys.readouterr().out == ""
    t.CUF_ReleaseAll()  # twice in a row is fine


def test_tunnel_stop_passes_a_close_error_on_after_clearing_running():
    t = CLS()
    client = FakeClient(close_error=OSError("close failed"))
    t.ssh, t.running = client, True
    with pytest.raises(OSError, match="close failed"):
        t.CUF_Tunnel_Stop()
    assert t.running is False and t.ssh is client


BROKEN_STATES = [
    {},                                                         # no __init__: no attributes at all
    {"ssh": 5, "forward_threads": 5, "running": object()},
    {"ssh": "not a client", "forward_threads": [None, "x"], "running": True},
    {"ssh": FakeClient(transport=object()), "forward_threads": (), "running": None},
]


@pytest.mark.parametrize("state", BROKEN_STATES)
def test_control_methods_on_broken_state_raise_or_return(state, capsys):
    for name, args in [("CUF_Tunnel_Start", ()), ("CUF_IsAlive", ()), ("CUF_Tunnel_Stop", ()),
                       ("CUF_AddPortForward", (None, -1, b"\0", 2 ** 70)), ("CUF_ReleaseAll", ())]:
        t = CLS.__new__(CLS)
        vars(t).update(state)
        try:
            getattr(t, name)(*args)
        except Exception:
            pass
    capsys.readouterr()


@pytest.mark.parametrize("ends", [(None, None), (0.5, "x"), ([], {})])
def test_relay_with_objects_that_are_not_ends_raises(ends):
    # select refuses them; closing them in the clean-up fails too, with select's error as context
    with pytest.raises(AttributeError, match="has no attribute 'close'") as info:
        CLS()._CLASS_Dornwick__pipe(*ends)
    assert isinstance(info.value.__context__, TypeError)
