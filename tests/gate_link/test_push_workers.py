"""Push callbacks on real worker threads: registration, the packets handed to
callbacks, how a worker ends, and the pause between failing receives."""
import gc
import queue
import threading
import time
import weakref

import pytest

from gateway_helpers import JOIN_TIMEOUT, Recorder, wait_for
from plovane.mod.tradeapi.sdk.common.packet_kinds import PacketType


def test_each_registration_makes_a_queue_and_a_worker(client, threads):
    first, second = Recorder(), Recorder()
    assert client.register_callback(first) is None
    client.register_callback(fncpush=second)
    updates = client.session.calls_of("update_packet_queue")
    assert [len(c.args) for c in updates] == [1, 1] and all(c.kwargs == {} for c in updates)
    mappings = [c.args[0] for c in updates]
    assert all(type(m) is dict and list(m) == [PacketType.Push] for m in mappings)
    queues = [m[PacketType.Push] for m in mappings]
    assert queues[0] is not queues[1]
    assert all(type(q) is queue.Queue and q.maxsize == 0 for q in queues)
    workers = threads.new()
    assert len(workers) == 2 and all(w.is_alive() for w in workers)
    client.session.push(("meta", "data"))
    assert first.next() == second.next() == ("meta", "data")


@pytest.mark.parametrize("packet, items", [
    (("meta", "data"), ("meta", "data")),
    (["meta", {"price": 10.5}], ("meta", {"price": 10.5})),
    ((), ()),
    ([], ()),
    (("only",), ("only",)),
    ("ab", ("a", "b")),
    (iter([1, 2, 3]), (1, 2, 3)),
])
def test_packet_items_become_the_callbacks_arguments(client, packet, items):
    callback = Recorder()
    client.register_callback(callback)
    client.session.push(packet)
    assert callback.next() == items


def test_packets_are_handed_over_in_order(client):
    callback = Recorder()
    client.register_callback(callback)
    for i in range(50):
        client.session.push(("seq", i))
    assert [callback.next()[1] for _ in range(50)] == list(range(50))


def test_a_packet_that_is_not_iterable_ends_the_worker(client, threads, thread_errors):
    def on_push(*items):
        pass

    client.register_callback(on_push)
    (worker,) = threads.new()
    client.session.push(None)
    worker.join(JOIN_TIMEOUT)
    assert not worker.is_alive()
    (report,) = thread_errors
    assert report.exc_type is TypeError and report.thread is worker
    assert str(report.exc_value) == "on_push() argument after * must be an iterable, not NoneType"
    # Its queue stays registered, and nothing reads it any more.
    client.session.push(("late",))
    assert [q.qsize() for q in client.session.registered_queues()] == [1]


def test_a_raising_callback_ends_only_its_own_worker(client, threads, thread_errors):
    failing, healthy = Recorder(fail_on=("boom",)), Recorder()
    client.register_callback(failing)
    client.register_callback(healthy)
    failing_worker = threads.new()[0]
    client.session.push(("boom",))
    failing_worker.join(JOIN_TIMEOUT)
    assert not failing_worker.is_alive()
    assert [type(r.exc_value) for r in thread_errors] == [RuntimeError]
    for i in range(3):
        client.session.push(("after", i))
    assert [healthy.next() for _ in range(4)] == [("boom",), ("after", 0), ("after", 1), ("after", 2)]
    assert failing.next() == ("boom",) and failing.calls.empty()
    failing_queue = client.session.registered_queues()[0]
    assert failing_queue.qsize() == 3  # read by nobody


class _Interrupt(BaseException):
    pass


def test_a_receive_failing_outside_the_exception_family_ends_the_worker(client, threads, thread_errors):
    client.session.fail_receive(_Interrupt())
    client.register_callback(Recorder())
    (worker,) = threads.new()
    worker.join(JOIN_TIMEOUT)
    assert not worker.is_alive() and [type(r.exc_value) for r in thread_errors] == [_Interrupt]
    assert len(client.session.calls_of("recv_packet")) == 1


class _DroppedSession:
    """A session whose connection has dropped: every receive fails at once."""

    def __init__(self):
        self.receives = []

    def recv_packet(self, queue):
        self.receives.append(time.monotonic())
        raise ConnectionResetError("connection dropped")

    def close(self):
        pass


@pytest.mark.parametrize("failure", ["session error", "session replaced", "session missing"])
def test_a_failing_receive_is_asked_again_after_a_pause_until_close(client, threads, thread_errors, failure):
    real = client.session
    client.register_callback(Recorder())
    (worker,) = threads.new()
    assert wait_for(lambda: real.calls_of("recv_packet"))
    if failure == "session error":
        real.fail_receive(ConnectionResetError("connection dropped"))
        real.push(("wake",))  # the waiting receive returns; the next ones fail
        times = lambda: [c.at for c in real.calls_of("recv_packet")][1:]  # noqa: E731
    elif failure == "session replaced":
        client.session = dropped = _DroppedSession()
        real.push(("wake",))
        times = lambda: dropped.receives  # noqa: E731
    else:
        del client.session
        real.push(("wake",))
        time.sleep(0.3)
        times = None
    if times is not None:
        assert wait_for(lambda: len(times()) >= 5)
        gaps = [b - a for a, b in zip(times(), times()[1:])]
        assert min(gaps) >= 0.04, gaps  # not at once: about 50 ms apart
        assert len(times()) < 60  # no spinning
    assert worker.is_alive() and thread_errors == []
    client.session = real
    client.close()
    worker.join(JOIN_TIMEOUT)
    assert not worker.is_alive() and thread_errors == []


def test_close_wakes_every_waiting_worker_and_none_is_left(client, threads):
    for _ in range(4):
        client.register_callback(Recorder())
    workers = threads.new()
    assert wait_for(lambda: len(client.session.calls_of("recv_packet")) == 4)
    started = time.monotonic()
    client.close()
    for worker in workers:
        worker.join(JOIN_TIMEOUT)
    assert not any(w.is_alive() for w in workers)
    assert time.monotonic() - started < 1.0
    assert len(client.session.calls_of("recv_packet")) == 4  # none asked again after close


class _LateSession:
    """Its receive waits until the test releases it, then returns a packet."""

    def __init__(self):
        self.release = threading.Event()
        self.waiting = threading.Event()
        self.receives = 0

    def recv_packet(self, queue):
        self.receives += 1
        self.waiting.set()
        self.release.wait(JOIN_TIMEOUT)
        return ("late", "packet")

    def update_packet_queue(self, mapping):
        pass

    def close(self):
        pass


def test_a_packet_received_after_close_is_still_handed_over(client, threads):
    real, late = client.session, _LateSession()
    client.session = late
    callback = Recorder()
    client.register_callback(callback)
    (worker,) = threads.new()
    assert late.waiting.wait(JOIN_TIMEOUT)
    client.close()
    late.release.set()
    assert callback.next() == ("late", "packet")
    worker.join(JOIN_TIMEOUT)
    assert not worker.is_alive() and late.receives == 1
    real.close()


def test_registering_on_a_closed_client_starts_a_worker_that_ends_at_once(client, threads):
    client.close()
    callback = Recorder()
    client.register_callback(callback)
    assert len(client.session.calls_of("update_packet_queue")) == 1
    (worker,) = threads.new()
    worker.join(JOIN_TIMEOUT)
    assert not worker.is_alive() and callback.calls.empty()
    assert client.session.calls_of("recv_packet") == []


@pytest.mark.parametrize("daemon", [False, True])
def test_a_worker_has_the_daemon_status_of_the_registering_thread(client, threads, daemon):
    registrar = threading.Thread(target=client.register_callback, args=(Recorder(),), daemon=daemon)
    registrar.start()
    registrar.join(JOIN_TIMEOUT)
    (worker,) = [t for t in threads.new() if t is not registrar]
    assert worker.daemon is daemon and worker.name.startswith("Thread-")


def test_the_worker_function_holds_its_client(gateway, threads):
    from plovane.mod.tradeapi.sdk.gate_link import OrvistoClient
    client = OrvistoClient()
    session = client.session
    client.register_callback(Recorder())
    ref = weakref.ref(client)
    del client
    gc.collect()
    assert ref() is not None and not session.closed  # kept alive by its worker
    ref().close()
    for worker in threads.new():
        worker.join(JOIN_TIMEOUT)
    gc.collect()
    assert ref() is None


def test_the_worker_function(client):
    callback = Recorder()
    worker = client._get_callback(callback, queue.Queue())
    assert worker.__name__ == "_callback"
    assert worker.__qualname__ == "OrvistoClient._get_callback.<locals>._callback"
    assert str(__import__("inspect").signature(worker)) == "()"
    client.close()
    assert worker() is None  # a closed client: it returns at once


def test_failures_while_registering_reach_the_caller(client, threads, monkeypatch):
    from plovane.mod.tradeapi.sdk import gate_link

    class NoThreads:
        @staticmethod
        def Thread(target):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(gate_link, "threading", NoThreads)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        client.register_callback(Recorder())
    assert len(client.session.registered_queues()) == 1 and threads.new() == []
    del client.session
    with pytest.raises(AttributeError):
        client.register_callback(Recorder())
