"""The trading gateway session.

In production a session opens a connection to the gateway, runs the login
exchange and routes each incoming packet to the queues registered for its
packet kind. Here every session reaches ``gateway``, a scripted gateway in
this process that tests (and other stand-ins) configure before a client makes
its session:

- ``gateway.refuse_connection(error)`` / ``gateway.refuse_login(error)``: the
  session's construction, or its ``client_auth()``, raises ``error``;
- ``gateway.answer(script)``: how ``request_json`` is answered, either a
  callable that takes each request and returns its reply (or raises), or an
  iterable of replies used in order, where an exception instance is raised
  for its request;
- ``gateway.requests`` records every request, in order, over all sessions, and
  ``gateway.sessions`` every session made; ``gateway.reset()`` forgets all.

A session records each call made on it in ``calls``. Tests deliver push packets
with ``push(packet)`` and make receiving fail with ``fail_receive(error)``.
``recv_packet`` blocks on the queue it is given until a packet arrives or the
session is closed; ``close()`` wakes every receive that waits, and a receive
or request on a closed session raises ``SessionClosed``. Everything may be
called from any thread.

The module exposes the standard ``queue`` and ``threading`` modules, which the
gateway client takes from here.
"""
import collections
import queue
import threading
import time

# One call made on a session: the operation's name, its positional and keyword
# arguments, and the time.monotonic() at which it began.
Call = collections.namedtuple("Call", "name args kwargs at")


class SessionClosed(ConnectionError):
    """A receive or a request on a session that has been closed."""


class NoReplyScripted(LookupError):
    """A request that the scripted gateway has no reply for."""


# Put into a queue to wake its receivers when the session closes.
_CLOSED = object()


class ScriptedGateway(object):
    """What every session reaches, whatever its address."""

    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self.connect_error = None
            self.login_error = None
            self._script = None
            self.requests = []
            self.sessions = []

    def refuse_connection(self, error):
        """Sessions made from now on raise ``error`` (None: connect again)."""
        self.connect_error = error

    def refuse_login(self, error):
        """``client_auth()`` raises ``error`` from now on (None: accept)."""
        self.login_error = error

    def answer(self, script):
        """Sets how requests are answered from now on (see the module text)."""
        self._script = script if callable(script) else iter(script)

    def _connect(self, session):
        if self.connect_error is not None:
            raise self.connect_error.with_traceback(None)
        with self._lock:
            self.sessions.append(session)

    def _reply(self, args):
        with self._lock:
            self.requests.append(args)
            script = self._script
            if script is None:
                raise NoReplyScripted("the gateway has no replies scripted")
            if not callable(script):
                reply = next(script, _CLOSED)
        if callable(script):
            return script(args)  # outside the lock: it may block, as a gateway does
        if reply is _CLOSED:
            raise NoReplyScripted("the gateway has no more replies scripted")
        if isinstance(reply, BaseException):
            raise reply.with_traceback(None)
        return reply


gateway = ScriptedGateway()


class OrvistoSession(object):
    """A session with the gateway at ``ip``:``port``."""

    def __init__(self, ip, port, **kwargs):
        self.ip = ip
        self.port = port
        self.options = kwargs
        self.calls = []
        self.closed = False
        self.authenticated = False
        self._lock = threading.Lock()
        self._queues = {}  # packet kind -> registered queues, in order
        self._waiting = []  # queues that receives are waiting on now
        self._receive_error = None
        self._record("__init__", (ip, port), kwargs)
        gateway._connect(self)

    def _record(self, name, args=(), kwargs=None):
        with self._lock:
            self.calls.append(Call(name, args, kwargs or {}, time.monotonic()))

    def calls_of(self, name):
        """The recorded calls of one operation, in order."""
        with self._lock:
            return [c for c in self.calls if c.name == name]

    def client_auth(self):
        self._record("client_auth")
        if gateway.login_error is not None:
            raise gateway.login_error.with_traceback(None)
        self.authenticated = True
        return True

    def update_packet_queue(self, mapping):
        """Packets of each kind in ``mapping`` go to its queue too from now on."""
        self._record("update_packet_queue", (mapping,))
        with self._lock:
            for kind, packet_queue in mapping.items():
                self._queues.setdefault(kind, []).append(packet_queue)

    def recv_packet(self, queue):
        """The next packet of ``queue``; waits until one comes."""
        self._record("recv_packet", (), {"queue": queue})
        with self._lock:
            if self.closed:
                raise SessionClosed("the session is closed")
            if self._receive_error is not None:
                raise self._receive_error.with_traceback(None)
            self._waiting.append(queue)
        try:
            packet = queue.get()
        finally:
            with self._lock:
                self._waiting.remove(queue)
        if packet is _CLOSED:
            queue.put(_CLOSED)  # for any other receiver of the same queue
            raise SessionClosed("the session is closed")
        return packet

    def request_json(self, args):
        """Sends a request and returns the gateway's reply."""
        self._record("request_json", (), {"args": args})
        if self.closed:
            raise SessionClosed("the session is closed")
        return gateway._reply(args)

    def close(self):
        self._record("close")
        with self._lock:
            if self.closed:
                return
            self.closed = True
            waiting = [q for queues in self._queues.values() for q in queues] + self._waiting
        woken = set()
        for packet_queue in waiting:
            if id(packet_queue) not in woken:
                woken.add(id(packet_queue))
                packet_queue.put(_CLOSED)

    # Test hooks, not part of a session's interface.

    def push(self, packet, kind=None):
        """Delivers ``packet`` to every queue registered for ``kind`` (push
        packets by default); returns how many queues got it."""
        if kind is None:
            from .common.packet_kinds import PacketType
            kind = PacketType.Push
        with self._lock:
            queues = list(self._queues.get(kind, ()))
        for packet_queue in queues:
            packet_queue.put(packet)
        return len(queues)

    def fail_receive(self, error):
        """Every receive raises ``error`` from now on (None: receive again)."""
        with self._lock:
            self._receive_error = error

    def registered_queues(self, kind=None):
        """The queues registered for ``kind`` (push packets by default)."""
        if kind is None:
            from .common.packet_kinds import PacketType
            kind = PacketType.Push
        with self._lock:
            return list(self._queues.get(kind, ()))
