"""The gateway session stand-in that the client tests and the trading-API
stand-ins build on: the scripted gateway, the record of calls, receiving
and closing across threads, and the test hooks."""
import queue
import threading
import time

import pytest

from plovane.mod.tradeapi.sdk import session_ov
from plovane.mod.tradeapi.sdk.common.packet_kinds import PacketType
from plovane.mod.tradeapi.sdk.session_ov import NoReplyScripted, OrvistoSession, SessionClosed, gateway

TIMEOUT = 5.0


@pytest.fixture
def session():
    gateway.reset()
    made = OrvistoSession("127.0.0.1", 9999, tag="t")
    yield made
    made.close()
    gateway.reset()


def test_the_module_exposes_queue_and_threading():
    assert session_ov.queue is queue and session_ov.threading is threading


def test_construction_and_login_are_recorded_and_can_be_refused(session):
    assert gateway.sessions == [session] and (session.ip, session.port, session.options) == ("127.0.0.1", 9999,
                                                                                              {"tag": "t"})
    assert session.client_auth() is True and session.authenticated
    assert [c.name for c in session.calls] == ["__init__", "client_auth"]
    refused = ConnectionRefusedError("no")
    gateway.refuse_connection(refused)
    with pytest.raises(ConnectionRefusedError) as raised:
        OrvistoSession("h", 1)
    assert raised.value is refused and gateway.sessions == [session]
    gateway.refuse_connection(None)
    gateway.refuse_login(PermissionError("login"))
    with pytest.raises(PermissionError):
        session.client_auth()


def test_replies_from_a_list_in_order_with_errors_raised(session):
    error = ValueError("bad request")
    gateway.answer([{"id": 1}, error, None])
    requests = [{"n": i} for i in range(4)]
    assert session.request_json(args=requests[0]) == {"id": 1}
    with pytest.raises(ValueError) as raised:
        session.request_json(requests[1])
    assert raised.value is error
    assert session.request_json(requests[2]) is None
    with pytest.raises(NoReplyScripted):
        session.request_json(requests[3])
    assert gateway.requests == requests and all(a is b for a, b in zip(gateway.requests, requests))
    assert [c.kwargs["args"] for c in session.calls_of("request_json")] == requests


def test_replies_from_a_callable_per_request(session):
    gateway.answer(lambda request: {"echo": request["FunID"]})
    assert [session.request_json({"FunID": f})["echo"] for f in (501001, 501002)] == [501001, 501002]


def test_a_request_without_a_script_or_on_a_closed_session_raises(session):
    with pytest.raises(NoReplyScripted):
        session.request_json({})
    session.close()
    with pytest.raises(SessionClosed):
        session.request_json({})


def test_pushes_reach_every_queue_of_their_kind(session):
    first, second, responses = queue.Queue(), queue.Queue(), queue.Queue()
    session.update_packet_queue({PacketType.Push: first})
    session.update_packet_queue({PacketType.Push: second, PacketType.Response: responses})
    assert session.push(("meta", "data")) == 2 and session.push(("r",), kind=PacketType.Response) == 1
    assert session.recv_packet(queue=first) == session.recv_packet(queue=second) == ("meta", "data")
    assert session.recv_packet(queue=responses) == ("r",)
    assert session.registered_queues() == [first, second]


def test_close_wakes_every_waiting_receive(session):
    registered, unregistered = queue.Queue(), queue.Queue()
    session.update_packet_queue({PacketType.Push: registered})
    outcomes = []

    def receive(q):
        try:
            outcomes.append(session.recv_packet(queue=q))
        except SessionClosed as e:
            outcomes.append(type(e))

    receivers = [threading.Thread(target=receive, args=(q,)) for q in (registered, registered, unregistered)]
    for r in receivers:
        r.start()
    assert _wait(lambda: len(session._waiting) == 3)
    session.close()
    for r in receivers:
        r.join(TIMEOUT)
    assert not any(r.is_alive() for r in receivers) and outcomes == [SessionClosed] * 3
    with pytest.raises(SessionClosed):
        session.recv_packet(queue=registered)
    session.close()
    assert [c.name for c in session.calls].count("close") == 2


def test_an_injected_receive_failure_is_raised_fresh_each_time(session):
    error = ConnectionResetError("dropped")
    session.fail_receive(error)
    for _ in range(3):
        with pytest.raises(ConnectionResetError) as raised:
            session.recv_packet(queue=queue.Queue())
        assert raised.value is error and len(_frames(raised.value.__traceback__)) <= 2
    session.fail_receive(None)
    q = queue.Queue()
    q.put(("ok",))
    assert session.recv_packet(queue=q) == ("ok",)


def _frames(traceback):
    frames = []
    while traceback is not None:
        frames.append(traceback)
        traceback = traceback.tb_next
    return frames


def _wait(condition):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True
