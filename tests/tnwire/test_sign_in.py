"""Construction, sign-in, the token and notice files, sign-out, the sign-in
time-out, and what errors may say."""
import base64
import errno
import json
import os
import pickle
import stat

import pytest
import requests

from platform_webapi import Reply

pytestmark = pytest.mark.timeout(60)


ACCOUNT = ("analyst", "s3cret")  # the stand-in server's account in these tests


def write_token(root, token):
    (root / "auth").write_text(token)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def accepted(token="T-1", **data):
    return Reply.json_body({"meta": {"code": 200, "message": "success"}, "data": dict(token=token, **data)})


# ---------------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("content, token", [
    (None, None),
    ("T-9", "T-9"),
    ("T-9\n", "T-9\n"),  # read whole, not trimmed
    ("", ""),            # an empty token, not none
])
def test_construction_reads_the_token_file(tnwire, root, http, content, token):
    if content is not None:
        write_token(root, content)
    client = tnwire.APIClient()
    assert client._refresh_token == token
    assert list(vars(client)) == ["encoding", "base_url", "_token_file", "_refresh_token", "_notice_file"]
    assert (client._token_file, client._notice_file) == (os.path.join(str(root), "auth"),
                                                         os.path.join(str(root), "notice"))
    assert client.encoding == "utf-8" and http.calls == []  # nothing is sent


@pytest.mark.parametrize("given, own", [(None, False), ("", False), ("http://10.0.0.1/x", True)])
def test_construction_takes_a_non_empty_base_url(tnwire, monkeypatch, given, own):
    monkeypatch.setattr(tnwire.APIClient, "base_url", "http://class/sdk/")
    client = tnwire.APIClient("gbk", given)
    assert client.encoding == "gbk"
    assert client.base_url == (given if own else "http://class/sdk/")
    monkeypatch.setattr(tnwire.APIClient, "base_url", "http://later/")
    assert client.base_url == (given if own else "http://class/sdk/")  # the object's own from now on


@pytest.mark.parametrize("content", ["T-9\n", ""])
def test_the_stored_token_is_sent_as_it_stands(tnwire, root, server, content):
    write_token(root, content)
    client = tnwire.APIClient(base_url=server.url)
    with pytest.raises(tnwire.APIException, match="账号认证失败, 请重新登录!"):
        client._get_token()  # the server knows no such token
    (refresh,) = server.received_by("login")
    assert refresh.value == {"passport": content, "action": "refresh"}


@pytest.mark.parametrize("base_url, login_url", [
    ("http://127.0.0.1:1/sdk/", "http://127.0.0.1:1/sdk/login"),
    ("http://127.0.0.1:1/sdk", "http://127.0.0.1:1/sdklogin"),
])
def test_urls_are_joined_as_they_stand(tnwire, base_url, login_url):
    client = tnwire.APIClient(base_url=base_url)
    assert client._compose_url("login") == login_url
    with pytest.raises(TypeError):
        client._compose_url(5)


def test_an_empty_base_url_fails_in_the_http_library_before_sending(tnwire, monkeypatch):
    monkeypatch.setattr(tnwire.APIClient, "base_url", "")
    with pytest.raises(requests.exceptions.MissingSchema):
        tnwire.APIClient().login(*ACCOUNT)


# ---------------------------------------------------------------------------
# Sign-in

def test_sign_in_sends_the_passport_and_stores_the_token(client, server, root):
    assert client.login(*ACCOUNT) is True
    (request,) = server.received
    assert request.path == "/sdk/login" and request.method == "POST"
    assert request.headers["Content-Type"] == "application/json" and "Authorization" not in request.headers
    assert list(json.loads(request.body)) == ["passport", "action"]
    passport = base64.b64encode(pickle.dumps(ACCOUNT, 4)).decode()
    assert request.value == {"passport": passport, "action": "login"}
    assert (root / "auth").read_text() == client._refresh_token
    assert client._refresh_token.startswith("login-")


@pytest.mark.parametrize("body, message", [
    ({"meta": {"code": 200}, "data": {"token": "T-1"}}, None),
    ({"meta": {"code": 200.0}, "data": {"token": "T-1"}}, None),
    ({"meta": {"code": "200", "message": "m"}, "data": "拒绝"}, "拒绝"),
    ({"meta": {"code": 401, "message": "登录失败"}, "data": "用户名或密码错误"}, "用户名或密码错误"),
    ({"meta": {"code": 401, "message": "登录失败"}, "data": ""}, "登录失败"),
    ({"meta": {"code": 401, "message": "登录失败"}, "data": None}, "登录失败"),
    ({"meta": {"code": 401, "message": "登录失败"}, "data": 0}, "登录失败"),
    ({"meta": {"code": 401, "message": "登录失败"}, "data": {}}, "登录失败"),
    ({"meta": {"code": 401, "message": "登录失败"}, "data": ["locked"]}, ["locked"]),
])
def test_sign_in_accepted_or_refused_by_code(tnwire, client, server, root, body, message):
    server.script("login", Reply.json_body(body))
    if message is None:
        assert client.login(*ACCOUNT) is True
        assert client._refresh_token == "T-1" and (root / "auth").read_text() == "T-1"
    else:
        with pytest.raises(tnwire.APIException) as refused:
            client.login(*ACCOUNT)
        assert refused.value.args == (message,)
        assert client._refresh_token is None and not (root / "auth").exists()


def test_the_http_status_of_a_sign_in_is_not_looked_at(client, server):
    server.script("login", Reply.json_body({"meta": {"code": 200}, "data": {"token": "T-1"}}, status=500))
    assert client.login(*ACCOUNT) is True


def test_a_refused_sign_in_leaves_token_and_files(tnwire, client, server, root):
    assert client.login(*ACCOUNT) is True
    token = client._refresh_token
    with pytest.raises(tnwire.APIException, match="用户名或密码错误"):
        client.login("analyst", "wrong")
    assert client._refresh_token == token and (root / "auth").read_text() == token


@pytest.mark.parametrize("body, error", [
    (b"<html>gateway error</html>", ValueError),
    (json.dumps({"meta": {}}).encode(), KeyError),
    (json.dumps({"meta": {"code": 200}, "data": {}}).encode(), KeyError),
    (json.dumps([1]).encode(), TypeError),
])
def test_a_malformed_sign_in_reply_fails_unchanged(client, server, root, body, error):
    server.script("login", Reply(200, body))
    with pytest.raises(error):
        client.login(*ACCOUNT)
    assert client._refresh_token is None and not (root / "auth").exists()


def test_credentials_that_cannot_be_serialised_fail_before_sending(client, server):
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        client.login(lambda: None, "p")
    assert server.received == []


# ---------------------------------------------------------------------------
# Notice file

@pytest.mark.parametrize("action", ["login", "refresh"])
@pytest.mark.parametrize("data, after", [
    ({"notice": "系统将于今晚维护"}, "系统将于今晚维护"),
    ({"notice": ""}, ""),
    ({"notice": None}, "an earlier notice"),
    ({}, "an earlier notice"),
])
def test_an_accepted_reply_rewrites_the_notice_file(client, server, root, action, data, after):
    (root / "notice").write_text("an earlier notice")
    server.script("login", accepted("T-1", **data))
    if action == "login":
        client.login(*ACCOUNT)
    else:
        client._refresh_token = "T-0"
        assert client._get_token() == "T-1"
    assert (root / "notice").read_text() == after


def test_a_notice_that_is_not_text_fails_after_the_token_is_kept(tnwire, client, server, root):
    server.script("login", accepted("T-1", notice=5))
    with pytest.raises(TypeError):
        client.login(*ACCOUNT)
    assert client._refresh_token == "T-1" and (root / "auth").read_text() == "T-1"


# ---------------------------------------------------------------------------
# Token file: owner-only from its first byte

class OsWatch(object):
    """The module's `os`, noting the mode of the token file at every write
    and the mode it was opened with."""

    def __init__(self):
        self.opened_with = []
        self.written_at_mode = []

    def __getattr__(self, name):
        return getattr(os, name)

    def open(self, path, flags, mode=0o777, *args, **kwargs):
        self.opened_with.append(mode)
        return os.open(path, flags, mode, *args, **kwargs)

    def fdopen(self, fd, *args, **kwargs):
        watch, file = self, os.fdopen(fd, *args, **kwargs)

        class Watched(object):
            def __enter__(self):
                file.__enter__()
                return self

            def __exit__(self, *exc_info):
                return file.__exit__(*exc_info)

            def write(self, text):
                return watch.write(file, fd, text)

        return Watched()

    def write(self, file, fd, text):
        file.flush()
        self.written_at_mode.append((stat.S_IMODE(os.fstat(fd).st_mode), os.fstat(fd).st_size))
        return file.write(text)


@pytest.mark.parametrize("existing", [None, 0o644, 0o666])
def test_the_token_file_is_owner_only_before_the_token_is_in_it(tnwire, client, server, root, monkeypatch,
                                                                 umask_zero, existing):
    path = root / "auth"
    if existing is not None:
        path.write_text("an older token that is longer than the new one")
        os.chmod(path, existing)
    watch = OsWatch()
    monkeypatch.setattr(tnwire, "os", watch)
    server.script("login", accepted("T-1"))
    assert client.login(*ACCOUNT) is True
    assert watch.opened_with == [0o600]  # created owner-only, whatever the umask
    assert watch.written_at_mode == [(0o600, 0)]  # narrowed and emptied before the first byte
    assert mode(path) == 0o600 and path.read_text() == "T-1"


def test_the_token_file_keeps_the_login_token_through_refreshes(client, server, root, clock):
    client.login(*ACCOUNT)
    login_token = client._refresh_token
    client._get_token()
    clock.advance(7200)
    client._get_token()
    assert client._refresh_token != login_token
    assert (root / "auth").read_text() == login_token and mode(root / "auth") == 0o600


def test_a_missing_root_directory_fails_after_the_token_is_kept(tnwire, server, root, monkeypatch):
    monkeypatch.setattr(tnwire.setting, "ROOT_PATH", str(root / "missing"))
    client = tnwire.APIClient(base_url=server.url)
    server.script("login", accepted("T-1"))
    with pytest.raises(FileNotFoundError) as raised:
        client.login(*ACCOUNT)
    assert client._refresh_token == "T-1" and not (root / "missing").exists()
    # The error names the token file, as opening it would, not a file of the client's own.
    auth = str(root / "missing" / "auth")
    assert (raised.value.filename, raised.value.filename2) == (auth, None)
    assert str(raised.value) == "[Errno 2] No such file or directory: %r" % auth


def test_a_token_file_that_cannot_be_narrowed_keeps_its_content(tnwire, client, server, root, monkeypatch):
    write_token(root, "T-0")

    class NoChmod(OsWatch):
        def fchmod(self, fd, mode):
            raise PermissionError(1, "Operation not permitted")

    monkeypatch.setattr(tnwire, "os", NoChmod())
    server.script("login", accepted("T-1"))
    with pytest.raises(PermissionError):
        client.login(*ACCOUNT)
    assert (root / "auth").read_text() == "T-0"


# ---------------------------------------------------------------------------
# Token and notice files: what stands at the path is replaced, never written
# through, and a failed write leaves the previous file whole

FILES = {"auth": "T-1", "notice": "N-1"}  # each file and what the sign-in below writes into it
EARLIER = {"auth": "T-0", "notice": "an earlier notice"}


def sign_in_writing_both(client, server):
    server.script("login", accepted("T-1", notice="N-1"))
    return client.login(*ACCOUNT)


def link_to_a_file(path, target):
    target.write_text("the user's own file")
    os.chmod(target, 0o644)
    path.symlink_to(target)


PLANTED = {
    "a link to a file": link_to_a_file,
    "a link to nothing": lambda path, target: path.symlink_to(target),
    "a named pipe": lambda path, target: os.mkfifo(path),  # written into, it would block the sign-in
}


@pytest.mark.parametrize("planted", list(PLANTED))
@pytest.mark.parametrize("name", list(FILES))
def test_what_is_planted_at_the_path_is_replaced(client, server, root, tmp_path, name, planted):
    target = tmp_path / "elsewhere"
    PLANTED[planted](root / name, target)
    assert sign_in_writing_both(client, server) is True
    for each, text in FILES.items():
        assert stat.S_ISREG(os.lstat(root / each).st_mode) and (root / each).read_text() == text
    assert mode(root / "auth") == 0o600
    if planted == "a link to a file":
        assert target.read_text() == "the user's own file" and mode(target) == 0o644
    else:
        assert not os.path.lexists(target)
    assert sorted(os.listdir(root)) == ["auth", "notice"]


@pytest.mark.parametrize("name", list(FILES))
def test_a_directory_at_the_path_is_refused_and_left_as_it_was(client, server, root, name):
    (root / name).mkdir()
    (root / name / "inside").write_text("x")
    with pytest.raises(IsADirectoryError):
        sign_in_writing_both(client, server)
    assert client._refresh_token == "T-1"
    assert os.listdir(root / name) == ["inside"] and (root / name / "inside").read_text() == "x"
    assert set(os.listdir(root)) <= {"auth", "notice"}


class DiskFull(OsWatch):
    """The module's `os` on a disk that fills up half-way through the write
    of `text`."""

    def __init__(self, text):
        super(DiskFull, self).__init__()
        self.text = text

    def write(self, file, fd, text):
        if text != self.text:
            return file.write(text)
        file.write(text[:1])
        file.flush()
        raise OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize("name", list(FILES))
@pytest.mark.parametrize("failure", ["no text", "disk full"])
def test_a_failed_write_leaves_the_previous_file_whole(tnwire, client, server, root, monkeypatch, name, failure):
    for each, text in EARLIER.items():
        (root / each).write_text(text)
    written = dict(FILES)
    if failure == "no text":
        written[name] = 5
    else:
        monkeypatch.setattr(tnwire, "os", DiskFull(FILES[name]))
    server.script("login", accepted(written["auth"], notice=written["notice"]))
    with pytest.raises(TypeError if failure == "no text" else OSError):
        client.login(*ACCOUNT)
    assert (root / name).read_text() == EARLIER[name]
    assert sorted(os.listdir(root)) == ["auth", "notice"]  # nothing left beside them


# ---------------------------------------------------------------------------
# Sign-out

def test_sign_out_removes_the_file_and_nothing_else(tnwire, signed_in, root):
    token = signed_in._refresh_token
    assert signed_in.logout() is None and not (root / "auth").exists()
    assert signed_in.logout() is False
    assert signed_in._refresh_token == token
    assert tnwire.APIClient()._refresh_token is None  # a later client finds no token


def test_sign_out_fails_when_the_file_cannot_be_removed(tnwire, client, root, monkeypatch):
    write_token(root, "T-0")

    class NoRemove(OsWatch):
        def remove(self, path):
            raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(tnwire, "os", NoRemove())
    with pytest.raises(PermissionError):
        client.logout()
    assert (root / "auth").read_text() == "T-0"


# ---------------------------------------------------------------------------
# Time-out of sign-in and refresh

def test_sign_in_and_refresh_wait_30_seconds(http, client):
    client.login(*ACCOUNT)
    client._get_token()
    (login_call, refresh_call) = http.named("post")
    for args, kwargs in (login_call, refresh_call):
        assert args == (client.base_url + "login",) and kwargs["timeout"] == 30
        assert kwargs["allow_redirects"] is False
    assert login_call[1]["json"]["action"] == "login" and refresh_call[1]["json"]["action"] == "refresh"


@pytest.mark.parametrize("action", ["login", "refresh"])
def test_a_server_that_does_not_answer_fails_with_the_read_time_out(tnwire, client, server, http, monkeypatch,
                                                                     action, root):
    real_post = http.post

    def post_with_a_short_wait(*args, **kwargs):
        assert kwargs["timeout"] == 30
        return real_post(*args, **dict(kwargs, timeout=0.3))

    monkeypatch.setattr(http, "post", post_with_a_short_wait)
    server.script("login", Reply.json_body({}, delay=5))
    if action == "login":
        with pytest.raises(requests.exceptions.ReadTimeout):
            client.login(*ACCOUNT)
        assert not (root / "auth").exists()
    else:
        client._refresh_token = "T-0"
        with pytest.raises(requests.exceptions.ReadTimeout):
            client._get_token()
        assert client._refresh_token == "T-0"


# ---------------------------------------------------------------------------
# Errors never carry a credential

SECRET_TOKEN = "S3CR3T-T0KEN"


@pytest.mark.parametrize("case", ["refused refresh", "bearer with a line break", "reply not json",
                                  "server error"])
def test_errors_hold_neither_token_nor_credentials(tnwire, client, server, case):
    client._refresh_token = SECRET_TOKEN
    if case == "refused refresh":
        server.script("login", Reply.json_body({"meta": {"code": 401, "message": "x"}, "data": SECRET_TOKEN}))
    elif case == "bearer with a line break":
        server.script("login", accepted(SECRET_TOKEN + "\r\n"))
    elif case == "reply not json":
        server.script("login", Reply(200, b"not json: " + SECRET_TOKEN.encode()))
    else:
        server.script("login", accepted(SECRET_TOKEN))
        server.script("instruments", Reply.text(500, "内部错误"))
    with pytest.raises(Exception) as failure:
        client.instruments(code="000001.XSHE")
    error = failure.value
    shown = str(error) + repr(error) + repr(error.args)
    for secret in (SECRET_TOKEN, ACCOUNT[0], ACCOUNT[1]):
        assert secret not in shown
    if case == "bearer with a line break":
        assert type(error) is requests.exceptions.InvalidHeader
        assert error.__context__ is None and error.__cause__ is None
        assert server.received_by("instruments") == []
