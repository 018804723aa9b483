"""The stand-in web API server on its own: sign-in and refresh, the checks
in front of the operations, its default answers, and what it refuses to
read."""
import base64
import os
import pickle
import zlib

import msgpack
import pytest
import requests

from platform_webapi import Reply, WebAPIServer

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def server(monkeypatch):
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    with WebAPIServer(accounts={"analyst": "s3cret"}) as s:
        yield s


def sign(server, passport, action):
    return requests.post(server.url + "login", json={"passport": passport, "action": action}, timeout=10).json()


def passport(*pair, protocol=4):
    return base64.b64encode(pickle.dumps(pair, protocol)).decode()


def bearer(server):
    login = sign(server, passport("analyst", "s3cret"), "login")["data"]["token"]
    return sign(server, login, "refresh")["data"]["token"]


def call(server, name, token, body=None):
    return requests.post(server.url + "api/sdk_" + name, data=pickle.dumps({}) if body is None else body,
                         headers={"Authorization": "Bearer " + token}, timeout=10)


def payload(reply):
    return msgpack.unpackb(zlib.decompress(pickle.loads(reply.content)), raw=False)


def test_sign_in_and_refresh(server):
    assert server.url.startswith("http://127.0.0.1:") and server.url.endswith("/sdk/")
    accepted = sign(server, passport("analyst", "s3cret"), "login")
    assert accepted["meta"]["code"] == 200 and accepted["data"]["token"].startswith("login-")
    refused = sign(server, passport("analyst", "wrong"), "login")
    assert refused == {"meta": {"code": 401, "message": "登录失败"}, "data": "用户名或密码错误"}
    assert sign(server, "not a token", "refresh")["meta"]["code"] == 401
    assert sign(server, accepted["data"]["token"], "what")["meta"]["code"] == 400


def test_a_login_token_is_no_bearer_token(server):
    login = sign(server, passport("analyst", "s3cret"), "login")["data"]["token"]
    assert call(server, "api_usage", login).status_code == 401
    assert call(server, "api_usage", sign(server, login, "refresh")["data"]["token"]).status_code == 200


def test_a_passport_that_would_run_something_is_refused(server, tmp_path):
    marker = tmp_path / "ran"

    class Runs(object):
        def __reduce__(self):
            return os.system, ("touch " + str(marker),)

    hostile = base64.b64encode(pickle.dumps(Runs())).decode()
    assert sign(server, hostile, "login")["meta"]["code"] == 401 and not marker.exists()


def test_operations(server, tmp_path):
    token = bearer(server)
    assert payload(call(server, "api_usage", token)) == {"calls": 1, "quota": 10000}
    echo = call(server, "instruments", token, pickle.dumps({"code": "000001.XSHE"}))
    assert payload(echo) == {"operation": "instruments", "arguments": {"code": "000001.XSHE"}}
    marker = tmp_path / "ran"

    class Runs(object):
        def __reduce__(self):
            return os.system, ("touch " + str(marker),)

    refused = call(server, "instruments", token, pickle.dumps({"x": Runs()}))
    assert (refused.status_code, refused.content.decode()) == (400, "请求参数无法读取") and not marker.exists()
    assert call(server, "instruments", "forged").status_code == 401
    assert requests.post(server.url + "api/sdk_unknown", timeout=10).status_code == 404
    assert requests.get(server.url[:-len("sdk/")], timeout=10).status_code == 404


def test_scripted_replies_come_first_and_in_order(server):
    server.script("instruments", Reply.text(503, "维护中"), Reply(204))
    token = bearer(server)
    first, second, third = (call(server, "instruments", token) for _ in range(3))
    assert (first.status_code, first.content.decode()) == (503, "维护中")
    assert (second.status_code, second.content) == (204, b"")
    assert third.status_code == 200
    assert [r.value for r in server.received_by("instruments")] == [{}, {}, {}]


def test_a_scripted_redirect_is_followed_by_the_http_library(server):
    with WebAPIServer() as other:
        server.script("login", Reply.redirect(other.url + "login"))
        followed = requests.post(server.url + "login", json={"passport": "p", "action": "login"}, timeout=10)
        assert followed.history[0].status_code == 307
        assert followed.history[0].headers["Location"] == other.url + "login"
        assert [r.value for r in other.received_by("login")] == [{"passport": "p", "action": "login"}]
