"""A stand-in for the platform's web API server, listening on 127.0.0.1.

It speaks the wire form that the SDK's web API client expects, under the base
path "/sdk/":

- ``POST login`` with a JSON body ``{"passport", "action"}``. For "login" the
  passport is the Base64 text of a pickled ``(username, password)`` pair; a
  known account gets ``{"meta": {"code": 200, ...}, "data": {"token": ...}}``
  and a refused one the reason in "data". For "refresh" the passport is a
  token this server issued, and the reply carries a new token, which is also
  the bearer token of requests.
- ``POST api/sdk_<operation>`` with "Authorization: Bearer <token>" and the
  operation's keyword arguments as a pickled mapping. It answers status 200
  with a pickled byte string around zlib-compressed MessagePack (or around a
  pickle), or another status with a text body. Unless a reply is scripted,
  "api_usage" counts the operation requests so far and every other operation
  echoes its name and arguments.

Tests and the demo script replies per route (`script`), read back what the
server received (`received`), hold a reply back (`Reply(delay=...)`) so that
the client's read times out, and answer any status or a redirect
(`Reply.redirect`). Pickles the server reads (passports and arguments) may
name no global but the datetime types.

    with WebAPIServer(accounts={"analyst": "secret"}) as server:
        server.url                  # "http://127.0.0.1:<port>/sdk/"
        server.script("instruments", Reply.packed({"rows": []}), Reply.text(500, "维护中"))
"""
import base64
import collections
import http.server
import io
import json
import pickle
import secrets
import socket
import sys
import threading
import zlib
from urllib.parse import urlsplit

import msgpack

BASE_PATH = "/sdk/"
OPERATION_PREFIX = "api/sdk_"
OPERATIONS = ("api_usage", "instruments", "trading_dates", "extra_hdf_store", "arsenal_request", "data_array",
              "all_api", "run_api", "trade_api", "upload_file", "download_file", "get_fundamentals")


class Reply(object):
    """One answer: a status, the body bytes, further headers, and how long to
    hold it back."""

    def __init__(self, status=200, body=b"", delay=0.0, content_type="application/octet-stream", headers=None):
        self.status = status
        self.body = body
        self.delay = delay
        self.content_type = content_type
        self.headers = dict(headers or {})

    @classmethod
    def payload(cls, payload, protocol=pickle.DEFAULT_PROTOCOL, **kwargs):
        """Status 200: the payload bytes, compressed, as the one value of a pickle."""
        return cls(200, pickle.dumps(zlib.compress(payload), protocol), **kwargs)

    @classmethod
    def packed(cls, value, **kwargs):
        """Status 200 with a MessagePack payload."""
        return cls.payload(msgpack.packb(value, use_bin_type=True), **kwargs)

    @classmethod
    def pickled(cls, value, protocol=pickle.DEFAULT_PROTOCOL, **kwargs):
        """Status 200 with a pickled payload."""
        return cls.payload(pickle.dumps(value, protocol), **kwargs)

    @classmethod
    def json_body(cls, value, status=200, **kwargs):
        """A JSON body, as sign-in and refresh answer."""
        return cls(status, json.dumps(value, ensure_ascii=False).encode("utf-8"),
                   content_type="application/json", **kwargs)

    @classmethod
    def text(cls, status, text, encoding="utf-8", **kwargs):
        """A text body, as a refused operation answers."""
        return cls(status, text.encode(encoding), content_type="text/plain; charset=" + encoding, **kwargs)

    @classmethod
    def redirect(cls, location, status=307, **kwargs):
        """A redirect to `location`, with an empty body."""
        return cls(status, b"", headers={"Location": location}, **kwargs)


# One request as the server received it. `route` is "login", an operation's
# name or None; `value` is the JSON body of "login" and the argument mapping
# of an operation (None when it could not be read).
Received = collections.namedtuple("Received", "route method path headers body value")


class _DatetimeOnlyUnpickler(pickle.Unpickler):
    """Reads what a client sends: plain values and the datetime types."""

    ALLOWED = {("datetime", "date"), ("datetime", "datetime"), ("datetime", "time"), ("datetime", "timedelta")}

    def find_class(self, module, name):
        if (module, name) not in self.ALLOWED:
            raise pickle.UnpicklingError("global '%s.%s' is forbidden" % (module, name))
        return super(_DatetimeOnlyUnpickler, self).find_class(module, name)


def _read_pickle(data):
    return _DatetimeOnlyUnpickler(io.BytesIO(data)).load()


class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = "PlatformWebAPI/1.0"

    def _answer(self):
        self.server.api._answer(self)

    do_POST = do_GET = do_PUT = do_DELETE = do_PATCH = _answer

    def log_message(self, format, *args):
        pass  # quiet: tests read `received`


class _HTTPServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up (its read timed out) closed the connection.
        if isinstance(sys.exc_info()[1], (ConnectionError, socket.timeout)):
            return
        super(_HTTPServer, self).handle_error(request, client_address)


class WebAPIServer(object):
    """The server on 127.0.0.1 at a free port, served from a daemon thread."""

    def __init__(self, accounts=None, notice=None, quota=10000):
        self.accounts = dict(accounts if accounts is not None else {"analyst": "s3cret"})
        self.notice = notice  # sent with every accepted sign-in and refresh when not None
        self.quota = quota
        self.received = []
        self._scripts = collections.defaultdict(collections.deque)
        self._passports = set()  # tokens a refresh accepts
        self._bearers = set()  # tokens requests are signed with
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._http = None
        self._thread = None

    # -- life ------------------------------------------------------------

    def start(self):
        self._http = _HTTPServer(("127.0.0.1", 0), _Handler)
        self._http.api = self
        self._thread = threading.Thread(target=self._http.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="platform-webapi", daemon=True)
        self._thread.start()
        return self

    def close(self):
        """Stops serving; replies held back are cut short."""
        self._stopping.set()
        if self._http is not None:
            self._http.shutdown()
            self._http.server_close()
            self._thread.join(5)
            self._http = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.close()

    @property
    def url(self):
        """The base URL of the API, ending in "/sdk/"."""
        return "http://127.0.0.1:%d%s" % (self._http.server_address[1], BASE_PATH)

    # -- what tests use --------------------------------------------------

    def script(self, route, *replies):
        """Queues replies for a route ("login" or an operation's name); each
        request to it takes the next one, before any other check."""
        with self._lock:
            self._scripts[route].extend(replies)

    def issue_token(self):
        """A token as a login hands it out, for a token file written by hand."""
        token = "login-" + secrets.token_hex(8)
        with self._lock:
            self._passports.add(token)
        return token

    def forget_tokens(self):
        """Forgets every token it issued, as a restarted server would."""
        with self._lock:
            self._passports.clear()
            self._bearers.clear()

    def received_by(self, route):
        with self._lock:
            return [r for r in self.received if r.route == route]

    # -- serving ---------------------------------------------------------

    def _answer(self, handler):
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length)
        route, value, reply = self._route(handler.command, urlsplit(handler.path).path, handler.headers, body)
        if reply.delay:
            self._stopping.wait(reply.delay)
        handler.send_response(reply.status)
        handler.send_header("Content-Type", reply.content_type)
        handler.send_header("Content-Length", str(len(reply.body)))
        for name, value in reply.headers.items():
            handler.send_header(name, value)
        handler.end_headers()
        if reply.status not in (204, 304):
            handler.wfile.write(reply.body)

    def _route(self, method, path, headers, body):
        route, value = None, None
        if path == BASE_PATH + "login":
            route = "login"
            try:
                value = json.loads(body.decode("utf-8"))
            except ValueError:
                pass
        elif path.startswith(BASE_PATH + OPERATION_PREFIX):
            route = path[len(BASE_PATH + OPERATION_PREFIX):]
            try:
                value = _read_pickle(body)
            except Exception:
                pass
        with self._lock:
            self.received.append(Received(route, method, path, dict(headers), body, value))
            scripted = self._scripts[route].popleft() if self._scripts.get(route) else None
        if scripted is not None:
            return route, value, scripted
        if route == "login":
            return route, value, self._sign_in(value)
        if route in OPERATIONS:
            return route, value, self._operation(route, headers, value)
        return route, value, Reply.text(404, "no such path: " + path)

    def _sign_in(self, request):
        if not isinstance(request, dict):
            return Reply.json_body({"meta": {"code": 400, "message": "请求格式错误"}, "data": None})
        action, passport = request.get("action"), request.get("passport")
        if action == "login":
            if self._account_of(passport):
                return self._accepted(self.issue_token())
            return Reply.json_body({"meta": {"code": 401, "message": "登录失败"}, "data": "用户名或密码错误"})
        if action == "refresh":
            with self._lock:
                known = isinstance(passport, str) and passport in self._passports
            if known:
                token = "access-" + secrets.token_hex(8)
                with self._lock:
                    self._passports.add(token)
                    self._bearers.add(token)
                return self._accepted(token)
            return Reply.json_body({"meta": {"code": 401, "message": "认证失败"}, "data": None})
        return Reply.json_body({"meta": {"code": 400, "message": "未知操作"}, "data": None})

    def _accepted(self, token):
        data = {"token": token}
        if self.notice is not None:
            data["notice"] = self.notice
        return Reply.json_body({"meta": {"code": 200, "message": "success"}, "data": data})

    def _account_of(self, passport):
        try:
            username, password = _read_pickle(base64.b64decode(passport, validate=True))
        except Exception:
            return False
        return self.accounts.get(username) == password

    def _operation(self, name, headers, arguments):
        authorization = headers.get("Authorization") or ""
        with self._lock:
            signed = authorization.startswith("Bearer ") and authorization[len("Bearer "):] in self._bearers
            calls = sum(1 for r in self.received if r.route in OPERATIONS)
        if not signed:
            return Reply.text(401, "令牌无效, 请重新登录")
        if arguments is None:
            return Reply.text(400, "请求参数无法读取")
        if name == "api_usage":
            return Reply.packed({"calls": calls, "quota": self.quota})
        echo = {"operation": name, "arguments": arguments}
        try:
            return Reply.packed(echo)
        except TypeError:
            return Reply.pickled(echo)
