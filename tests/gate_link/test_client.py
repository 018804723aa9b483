"""The gateway client's life cycle: the module frame, construction and the
session, closing, destruction and forwarded requests."""
import gc
import importlib.util
import inspect
import logging
import sys
import weakref

import pytest

from plovane.mod.tradeapi.sdk import gate_link, session_ov
from plovane.mod.tradeapi.sdk.common import packet_kinds
from plovane.mod.tradeapi.sdk.gate_link import OrvistoClient
from plovane.utils.logger import system_log


def test_module_binds_its_names_in_order():
    names = [n for n in vars(gate_link) if not n.startswith("__")]
    assert names == ["queue", "threading", "OrvistoSession", "PacketType", "system_log", "OrvistoClient"]
    assert gate_link.queue is session_ov.queue and gate_link.queue.__name__ == "queue"
    assert gate_link.threading is session_ov.threading and gate_link.threading.__name__ == "threading"
    assert gate_link.OrvistoSession is session_ov.OrvistoSession
    assert gate_link.PacketType is packet_kinds.PacketType
    assert gate_link.system_log is system_log


def test_class_frame():
    assert OrvistoClient.__bases__ == (object,) and OrvistoClient.__doc__ is None
    assert OrvistoClient.__module__ == "plovane.mod.tradeapi.sdk.gate_link"
    members = [k for k in vars(OrvistoClient) if not k.startswith("__") or k in ("__init__", "__del__")]
    assert members == ["__init__", "_make_session", "_get_callback", "close", "__del__", "register_callback",
                       "call_rpc_json"]


@pytest.mark.parametrize("name, signature, doc", [
    ("__init__", "(self, ip='127.0.0.1', port=9999)", None),
    ("_make_session", "(self, **kwargs)", None),
    ("_get_callback", "(self, func, queue)", "\n        返回meta和data信息到回调函数\n        "),
    ("close", "(self)", None),
    ("__del__", "(self)", None),
    ("register_callback", "(self, fncpush)", None),
    ("call_rpc_json", "(self, args)", None),
])
def test_methods_introspect_like_python_methods(name, signature, doc):
    method = vars(OrvistoClient)[name]
    assert method.__qualname__ == "OrvistoClient." + name and method.__module__ == gate_link.__name__
    assert str(inspect.signature(method)) == signature and method.__doc__ == doc


@pytest.mark.parametrize("args, kwargs, ip, port", [
    ((), {}, "127.0.0.1", 9999),
    (("10.1.2.3",), {}, "10.1.2.3", 9999),
    ((), {"ip": "gateway.local", "port": 7001}, "gateway.local", 7001),
    (("10.1.2.3", "9000"), {}, "10.1.2.3", "9000"),  # passed on unchecked and unconverted
])
def test_construction_opens_and_authenticates_one_session(make_client, gateway, args, kwargs, ip, port):
    client = make_client(*args, **kwargs)
    session = client.session
    assert gateway.sessions == [session] and session.authenticated
    assert (session.ip, session.port, session.options) == (ip, port, {})
    assert type(session.port) is type(port)
    assert [c.name for c in session.calls] == ["__init__", "client_auth"]
    assert list(vars(client)) == ["ip", "port", "logger", "_closed", "session"]
    assert (client.ip, client.port, client.logger, client._closed) == (ip, port, system_log, False)


def test_the_defaults_are_made_once(make_client):
    first, second = make_client(), make_client()
    assert first.ip is second.ip and first.port is second.port


def test_make_session_passes_keyword_arguments_on(client, gateway):
    extra = client._make_session(timeout=3, user="u")
    assert (extra.ip, extra.port, extra.options) == ("127.0.0.1", 9999, {"timeout": 3, "user": "u"})
    assert extra.authenticated and extra is not client.session


@pytest.mark.parametrize("refuse, sessions_made", [("refuse_connection", 0), ("refuse_login", 1)])
def test_a_failing_session_fails_the_constructor_with_its_own_error(gateway, caplog, refuse, sessions_made):
    error = ConnectionRefusedError("gateway said no")
    getattr(gateway, refuse)(error)
    caplog.set_level(logging.DEBUG)
    client = OrvistoClient.__new__(OrvistoClient)
    with pytest.raises(ConnectionRefusedError) as raised:
        client.__init__()
    assert raised.value is error
    assert not hasattr(client, "session") and client._closed is False
    assert caplog.records == []
    # The session of a refused login is dropped without close().
    assert len(gateway.sessions) == sessions_made
    for session in gateway.sessions:
        assert [c.name for c in session.calls] == ["__init__", "client_auth"] and not session.closed
    assert client.close() is None and client._closed is True


def test_a_client_whose_constructor_failed_is_destroyed_silently(gateway, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    gateway.refuse_login(PermissionError("bad login"))
    with pytest.raises(PermissionError):
        OrvistoClient()
    gc.collect()
    assert unraisable == []


def test_close_marks_the_client_and_closes_the_session_each_time(client):
    session = client.session
    assert client.close() is None
    assert client._closed is True and session.closed
    client.close()
    assert [c.name for c in session.calls].count("close") == 2


class _Closing:
    def __init__(self, error):
        self.error = error

    def close(self):
        raise self.error


@pytest.mark.parametrize("session, raised", [
    ("missing", None),
    (object(), None),                                      # a session without close
    (_Closing(AttributeError("inside close")), None),
    (_Closing(OSError("socket")), OSError),
    (_Closing(KeyboardInterrupt()), KeyboardInterrupt),
])
def test_close_swallows_only_attribute_errors(client, session, raised):
    real = client.session
    if session == "missing":
        del client.session
    else:
        client.session = session
    if raised is None:
        assert client.close() is None
    else:
        with pytest.raises(raised):
            client.close()
    assert client._closed is True and not real.closed
    client.session = real


def test_destruction_closes_the_session(gateway):
    client = OrvistoClient()
    session = client.session
    del client
    gc.collect()
    assert session.closed and [c.name for c in session.calls][-1] == "close"


def test_an_error_of_close_at_destruction_is_only_reported(gateway, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    client = OrvistoClient()
    real = client.session
    client.session = _Closing(OSError("socket"))
    del client
    gc.collect()
    real.close()
    assert [type(u.exc_value) for u in unraisable] == [OSError]


def test_members_are_reached_through_the_instance(gateway):
    made = []

    class Client(OrvistoClient):
        def _make_session(self, **kwargs):
            session = super()._make_session(tag="sub")
            made.append(session)
            return session

        def close(self):
            made.append("closed")
            super().close()

    client = Client("h")
    assert client.session is made[0] and client.session.options == {"tag": "sub"}
    ref = weakref.ref(client)
    del client
    gc.collect()
    assert ref() is None and made[1:] == ["closed"] and made[0].closed


@pytest.mark.parametrize("reply", [{"id": 1, "result": {"Array": []}, "error": None}, None, [1, 2]])
def test_call_rpc_json_returns_the_sessions_very_object(client, gateway, reply):
    request = {"ReqType": 1205, "method": "stockdov", "params": {"FunID": 501001, "fund_token": "t"}}
    gateway.answer(lambda args: reply)
    assert client.call_rpc_json(request) is reply
    assert client.call_rpc_json(args=request) is reply
    calls = client.session.calls_of("request_json")
    assert [c.args for c in calls] == [(), ()] and all(c.kwargs["args"] is request for c in calls)
    assert gateway.requests == [request, request]


def test_call_rpc_json_lets_errors_through(client, gateway):
    error = TimeoutError("no answer")
    gateway.answer([error])
    with pytest.raises(TimeoutError) as raised:
        client.call_rpc_json({})
    assert raised.value is error
    del client.session
    with pytest.raises(AttributeError):
        client.call_rpc_json({})


def test_outside_names_are_read_at_call_time(gateway, monkeypatch):
    class Session(session_ov.OrvistoSession):
        pass

    monkeypatch.setattr(gate_link, "OrvistoSession", Session)
    monkeypatch.setattr(gate_link, "system_log", "another logger")
    client = OrvistoClient()
    assert type(client.session) is Session and client.logger == "another logger"
    client.close()


def test_a_second_module_object_keeps_its_own_names(gateway):
    spec = importlib.util.spec_from_file_location(gate_link.__name__, gate_link.__file__)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second.OrvistoClient is not OrvistoClient

    class Session(session_ov.OrvistoSession):
        pass

    second.OrvistoSession = Session
    clients = [second.OrvistoClient(), OrvistoClient()]
    assert [type(c.session) for c in clients] == [Session, session_ov.OrvistoSession]
    for c in clients:
        c.close()
