"""The operation table, the request each operation sends, the settings a
caller may pass, and the retries after read time-outs."""
import functools
import pickle
import socket

import pytest
import requests

from platform_webapi import Reply

pytestmark = pytest.mark.timeout(60)

TABLE = [
    ("api_usage", 10), ("instruments", 10), ("trading_dates", 10), ("extra_hdf_store", 10),
    ("arsenal_request", 10), ("data_array", 10), ("all_api", 30), ("run_api", 30), ("trade_api", 30),
    ("upload_file", 30), ("download_file", 30), ("get_fundamentals", 60),
]
SETTINGS = ("_method", "_path", "_headers", "_timeout", "_timeout_retry")


def test_the_table(tnwire):
    table = tnwire.APIClient.request_methods
    assert list(table) == [name for name, _ in TABLE]
    for name, timeout in TABLE:
        entry = {"_method": "POST", "_path": "api/sdk_" + name}
        if timeout != 10:
            entry["_timeout"] = timeout
        assert table[name] == entry and list(table[name]) == list(entry)
        assert type(table[name].get("_timeout", 0)) is int


@pytest.mark.parametrize("name, timeout", TABLE)
def test_each_operation_sends_its_arguments_to_its_path(tnwire, signed_in, server, http, name, timeout):
    got = getattr(signed_in, name)(code="000001.XSHE", when=None)
    if name != "api_usage":
        assert got == {"operation": name, "arguments": {"code": "000001.XSHE", "when": None}}
    (sent,) = server.received_by(name)
    assert (sent.method, sent.path) == ("POST", "/sdk/api/sdk_" + name)
    assert sent.body == pickle.dumps({"code": "000001.XSHE", "when": None}, 4)
    ((args, kwargs),) = http.named("request")
    assert args == ("POST", signed_in.base_url + "api/sdk_" + name)
    assert list(kwargs) == ["headers", "timeout", "data", "allow_redirects"] and kwargs["timeout"] == timeout
    assert kwargs["allow_redirects"] is False


def test_headers_of_a_request(tnwire, signed_in, server, monkeypatch):
    monkeypatch.setattr(tnwire, "__version__", "9.9.9")  # read at each call
    signed_in.instruments()
    (sent,) = server.received_by("instruments")
    bearer = signed_in._get_token()
    assert {k: v for k, v in sent.headers.items() if k in ("serialize-type", "x-consumer-sdk-version",
                                                           "Authorization")} == {
        "serialize-type": "0", "x-consumer-sdk-version": "9.9.9", "Authorization": "Bearer " + bearer}


def test_extra_headers_replace_or_add_and_are_never_kept(tnwire, signed_in, server, http):
    server.script("instruments", Reply.packed(1), Reply.packed(2))
    mine = {"Authorization": "Bearer mine", "X-Trace": "7"}
    signed_in.instruments(_headers=mine)
    signed_in.instruments()
    first, second = [kwargs["headers"] for _, kwargs in http.named("request")]
    assert list(first) == ["serialize-type", "x-consumer-sdk-version", "Authorization", "X-Trace"]
    assert first["Authorization"] == "Bearer mine" and first["X-Trace"] == "7"
    assert "X-Trace" not in second and second["Authorization"].startswith("Bearer access-")
    assert mine == {"Authorization": "Bearer mine", "X-Trace": "7"}
    assert len(server.received_by("login")) == 2  # the token is still taken first (sign-in, one refresh)


@pytest.mark.parametrize("settings, path, method, timeout", [
    ({"_timeout": 5}, "api/sdk_instruments", "POST", 5),
    ({"_timeout": 0.5}, "api/sdk_instruments", "POST", 0.5),
    ({"_path": "api/sdk_data_array"}, "api/sdk_data_array", "POST", 10),
    ({"_method": "put"}, "api/sdk_instruments", "PUT", 10),
    ({"_headers": {"X-A": "1"}, "_timeout_retry": 0}, "api/sdk_instruments", "POST", 10),
])
def test_request_settings_override_the_entry_and_are_not_sent(signed_in, server, http, settings, path, method,
                                                              timeout):
    server.script(path[len("api/sdk_"):], Reply.packed("ok"))
    assert signed_in.instruments(code="x", **settings) == "ok"
    ((args, kwargs),) = http.named("request")
    assert args == (method, signed_in.base_url + path) and kwargs["timeout"] == timeout
    assert pickle.loads(kwargs["data"]) == {"code": "x"}


def test_an_operation_is_a_new_partial_of_request_on_every_access(tnwire, signed_in):
    first, second = signed_in.get_fundamentals, signed_in.get_fundamentals
    assert isinstance(first, functools.partial) and first is not second
    assert first.func == signed_in._request and first.args == ()
    assert first.keywords == {"_method": "POST", "_path": "api/sdk_get_fundamentals", "_timeout": 60}
    first.keywords["_timeout"] = 1  # a copy: the table is untouched
    assert tnwire.APIClient.request_methods["get_fundamentals"]["_timeout"] == 60


@pytest.mark.parametrize("name", ["no_such_operation", "Instruments", "__deepcopy__", "tn_api"])
def test_an_unknown_name_is_an_unsupported_operation(tnwire, signed_in, server, name):
    for read in (lambda: getattr(signed_in, name), lambda: hasattr(signed_in, name),
                 lambda: getattr(signed_in, name, None)):
        with pytest.raises(tnwire.APIException) as unsupported:
            read()
        assert unsupported.value.args == ("该方法(%s)暂不支持." % name,)
    assert server.received_by(name) == []


@pytest.mark.parametrize("call, error", [
    (lambda c: c.instruments("000001.XSHE"), TypeError),
    (lambda c: c.instruments(_headers=None), TypeError),
    (lambda c: c.instruments(_headers=5), TypeError),
    (lambda c: c.instruments(fn=lambda: 0), (pickle.PicklingError, AttributeError)),
    (lambda c: c.instruments(sock=socket.socket()), TypeError),
])
def test_bad_calls_fail_before_sending(signed_in, server, call, error):
    with pytest.raises(error):
        call(signed_in)
    assert server.received_by("instruments") == []


# ---------------------------------------------------------------------------
# Retries after read time-outs

SHORT = 0.25  # seconds the client waits in these tests; held replies wait far longer


@pytest.mark.parametrize("retry, held, attempts, answered", [
    (0, 1, 1, False),
    (None, 1, 2, True),   # the default: one more attempt
    (None, 2, 2, False),
    (1, 1, 2, True),
    (3, 3, 4, True),
    (3, 4, 4, False),
    (-2, 1, 1, False),
    (1.5, 2, 3, True),
])
def test_read_time_outs_are_tried_again(signed_in, server, retry, held, attempts, answered):
    server.script("instruments", *([Reply.packed("late", delay=10)] * held + [Reply.packed("in time")]))
    settings = {"_timeout": SHORT} if retry is None else {"_timeout": SHORT, "_timeout_retry": retry}
    if answered:
        assert signed_in.instruments(code="x", **settings) == "in time"
    else:
        with pytest.raises(requests.exceptions.ReadTimeout):
            signed_in.instruments(code="x", **settings)
    sent = server.received_by("instruments")
    assert len(sent) == attempts
    assert len({s.body for s in sent}) == 1 and sent[0].body == pickle.dumps({"code": "x"})
    assert len({s.headers["Authorization"] for s in sent}) == 1
    assert len(server.received_by("login")) == 2  # sign-in and one refresh: the token is taken once


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_refused_connection_is_not_tried_again(tnwire, signed_in, http):
    signed_in._get_token()
    signed_in.base_url = "http://127.0.0.1:%d/sdk/" % closed_port()
    with pytest.raises(requests.exceptions.ConnectionError):
        signed_in.instruments(_timeout_retry=3)
    assert len(http.named("request")) == 1


@pytest.mark.parametrize("failure", [
    requests.exceptions.ConnectTimeout("connect timed out"),
    requests.exceptions.ConnectionError("reset"),
    requests.exceptions.TooManyRedirects("loop"),
])
def test_other_errors_of_the_http_library_are_not_tried_again(signed_in, http, failure):
    http.failures.append(failure)
    with pytest.raises(type(failure)) as raised:
        signed_in.instruments(_timeout_retry=3)
    assert raised.value is failure and len(http.named("request")) == 1


def test_a_refused_reply_is_not_tried_again(tnwire, signed_in, server):
    server.script("instruments", Reply.text(503, "维护中"), Reply.packed("never"))
    with pytest.raises(tnwire.APIException, match="维护中"):
        signed_in.instruments(_timeout_retry=3)
    assert len(server.received_by("instruments")) == 1


def test_a_read_time_out_of_a_subclass_is_tried_again(signed_in, http):
    class Slow(requests.exceptions.ReadTimeout):
        pass

    http.failures.extend([Slow("late"), Slow("late")])
    with pytest.raises(Slow):
        signed_in.instruments(_timeout_retry=1)
    assert len(http.named("request")) == 2
