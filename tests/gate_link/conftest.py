"""Fixtures of the gateway client tests: a fresh scripted gateway, clients
that are closed after each test, and a check that every thread a test started
has ended (joined with a time-out, so that no test hangs)."""
import threading

import pytest

from gateway_helpers import JOIN_TIMEOUT
from plovane.mod.tradeapi.sdk import gate_link
from plovane.mod.tradeapi.sdk.session_ov import gateway as scripted_gateway

@pytest.fixture
def threads(monkeypatch):
    """The threads started during the test, in order: `threads.new()` lists
    them. At the end every one of them must end within the time-out."""
    started = []
    start = threading.Thread.start

    def recording_start(thread):
        started.append(thread)
        start(thread)

    monkeypatch.setattr(threading.Thread, "start", recording_start)

    class Started:
        @staticmethod
        def new():
            return list(started)

    yield Started
    left = []
    for thread in started:
        thread.join(JOIN_TIMEOUT)
        if thread.is_alive():
            left.append(thread)
    assert not left, "threads still running after the test: %r" % left


@pytest.fixture
def gateway(threads):
    """The scripted gateway, fresh; every session made is closed afterwards."""
    scripted_gateway.reset()
    yield scripted_gateway
    for session in scripted_gateway.sessions:
        session.close()
    scripted_gateway.reset()


@pytest.fixture
def make_client(gateway):
    """Makes OrvistoClient(*args, **kwargs); every client is closed afterwards."""
    made = []

    def make(*args, **kwargs):
        client = gate_link.OrvistoClient(*args, **kwargs)
        made.append(client)
        return client

    yield make
    for client in made:
        client.close()


@pytest.fixture
def client(make_client):
    return make_client()


@pytest.fixture
def thread_errors(monkeypatch):
    """What threading reports of exceptions that end threads."""
    reported = []
    monkeypatch.setattr(threading, "excepthook", reported.append)
    return reported
