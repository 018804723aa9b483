"""The module as a whole: what it binds while it loads and in which order,
the class it builds, the base URL from the environment, a load that fails,
a second copy of the module, and daemon threads inside its calls at exit."""
import inspect
import json
import subprocess
import sys
import textwrap

import pytest

from hostile import another_copy

pytestmark = pytest.mark.timeout(120)

CLEAN_LOAD = textwrap.dedent("""
    import json, sys
    {prepare}
    try:
        from plovane.mod.tarnel.utils import tnwire
    except BaseException as e:
        print(json.dumps({{"error": [type(e).__name__, str(e)]}}))
        sys.exit(0)
    import base64, functools, os, pickle, zlib
    import cachetools.func, msgpack, requests
    import plovane
    from plovane.mod.tarnel import setting
    from plovane.utils.exception import APIException
    expected = [os, zlib, base64, pickle, msgpack, requests, functools.partial, cachetools.func.ttl_cache,
                plovane.__version__, setting, APIException]
    os.environ["PLOVANE_URL"] = "http://changed-later/sdk/"
    print(json.dumps({{
        "names": [n for n in vars(tnwire) if not n.startswith("__") or n == "__version__"],
        "imports": [getattr(tnwire, n) is v for n, v in zip(
            ["os", "zlib", "base64", "pickle", "msgpack", "requests", "partial", "ttl_cache", "__version__",
             "setting", "APIException"], expected)],
        "base_url": tnwire.APIClient.base_url,
        "client_url": tnwire.tn_api.base_url,
        "client": type(tnwire.tn_api) is tnwire.APIClient,
        "token": tnwire.tn_api._refresh_token,
    }}))
""")


def load_in_child(tmp_path, env=None, prepare=""):
    """Loads the module in a fresh interpreter over ROOT_PATH = tmp_path."""
    environment = {k: v for k, v in __import__("os").environ.items() if k != "PLOVANE_URL"}
    environment["PLOVANE_ROOT_PATH"] = str(tmp_path)
    environment.update(env or {})
    done = subprocess.run([sys.executable, "-c", CLEAN_LOAD.format(prepare=prepare)], capture_output=True,
                          text=True, env=environment, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_names_are_bound_in_order(tmp_path):
    got = load_in_child(tmp_path)
    assert got["names"] == ["os", "zlib", "base64", "pickle", "msgpack", "requests", "partial", "ttl_cache",
                            "__version__", "setting", "APIException", "_DataUnpickler", "APIClient", "tn_api"]
    assert all(got["imports"])
    assert got["client"] and got["token"] is None


@pytest.mark.parametrize("env, expected", [
    ({}, None),  # the built-in default
    ({"PLOVANE_URL": ""}, ""),
    ({"PLOVANE_URL": "http://127.0.0.1:8000/api/"}, "http://127.0.0.1:8000/api/"),
])
def test_base_url_comes_from_the_environment_once(tmp_path, env, expected):
    got = load_in_child(tmp_path, env)
    if expected is None:
        assert got["base_url"].startswith("https://") and got["base_url"].endswith("/sdk/")
    else:
        assert got["base_url"] == expected
    assert got["client_url"] == got["base_url"]  # a later change of the environment is not seen


@pytest.mark.parametrize("prepare, error", [
    ("import os, sys; os.mkdir(os.path.join(os.environ['PLOVANE_ROOT_PATH'], 'auth'))", "IsADirectoryError"),
    ("open(__import__('os').path.join(__import__('os').environ['PLOVANE_ROOT_PATH'], 'auth'), 'wb')"
     ".write(b'\\xff\\xfe\\x00')", "UnicodeDecodeError"),
    ("sys.modules['msgpack'] = None", "ModuleNotFoundError"),
    ("sys.modules['cachetools.func'] = None", "ModuleNotFoundError"),
])
def test_a_failing_load_fails_with_its_own_error(tmp_path, prepare, error):
    env = {"LC_ALL": "C.UTF-8", "PYTHONUTF8": "1"}
    got = load_in_child(tmp_path, env, prepare)
    assert got["error"][0] == error


def test_class_layout(tnwire):
    cls = tnwire.APIClient
    assert cls.__bases__ == (object,) and cls.__module__ == "plovane.mod.tarnel.utils.tnwire"
    assert [k for k in vars(cls) if not k.startswith("__") or k in ("__init__", "__getattr__")] == [
        "base_url", "request_methods", "__init__", "_get_token", "login", "logout", "_compose_url",
        "_handle_response", "_request", "__getattr__"]
    assert isinstance(tnwire.tn_api, cls) and tnwire.tn_api.base_url == cls.base_url


@pytest.mark.parametrize("member, signature", [
    ("__init__", "(self, encoding='utf-8', base_url=None)"),
    ("_get_token", "(self)"),
    ("login", "(self, username, password)"),
    ("logout", "(self)"),
    ("_compose_url", "(self, path)"),
    ("_handle_response", "(self, response)"),
    ("_request", "(self, _method='POST', _path='', _headers={}, _timeout=10, _timeout_retry=1, **kwargs)"),
    ("__getattr__", "(self, func)"),
])
def test_methods_introspect_like_python(tnwire, member, signature):
    method = vars(tnwire.APIClient)[member]
    assert str(inspect.signature(method)) == signature
    assert method.__qualname__ == "APIClient." + member and method.__name__ == member
    assert method.__module__ == "plovane.mod.tarnel.utils.tnwire"


def test_the_shared_default_headers_are_one_empty_mapping(tnwire, signed_in, server):
    default = inspect.signature(tnwire.APIClient._request).parameters["_headers"].default
    signed_in.instruments(_headers={"X-Extra": "1"})
    signed_in.instruments()
    assert default == {} and inspect.signature(tnwire.APIClient._request).parameters["_headers"].default is default
    assert "X-Extra" not in server.received_by("instruments")[-1].headers


def test_a_second_copy_is_a_module_of_its_own(tnwire, server, monkeypatch):
    first, second = tnwire, another_copy(tnwire)
    assert second is not first
    assert second.APIClient is not first.APIClient and type(second.tn_api) is second.APIClient
    assert second._DataUnpickler is not first._DataUnpickler

    class Refusing(object):
        def __getattr__(self, name):
            raise AssertionError("the first copy's HTTP library was used")

    monkeypatch.setattr(first, "requests", Refusing())
    client = second.APIClient(base_url=server.url)
    assert client.login("analyst", "s3cret") is True
    assert client.api_usage() == {"calls": 1, "quota": 10000}
    with pytest.raises(AssertionError, match="first copy"):
        first.APIClient(base_url=server.url).login("analyst", "s3cret")


DAEMONS_AT_EXIT = textwrap.dedent("""
    import pickle, sys, threading, time, zlib
    from types import SimpleNamespace
    import msgpack
    from plovane.mod.tarnel.utils.tnwire import APIClient
    from platform_webapi import Reply, WebAPIServer

    server = WebAPIServer().start()
    client = APIClient(base_url=server.url)
    client.login("analyst", "s3cret")
    reply = SimpleNamespace(status_code=200, content=pickle.dumps(zlib.compress(msgpack.packb(list(range(5000))))))

    def decode():
        while True:
            client._handle_response(reply)

    def wait_on_server():
        server.script("instruments", *[Reply.packed(1, delay=0.002)] * 100000)
        while True:
            client.instruments()

    for work in (decode, decode, decode, wait_on_server):
        threading.Thread(target=work, daemon=True).start()
    time.sleep(0.3)
""")


def test_daemon_threads_inside_its_calls_end_cleanly_at_exit(tmp_path):
    for run in range(3):
        done = subprocess.run([sys.executable, "-c", DAEMONS_AT_EXIT], capture_output=True, timeout=60,
                              env=dict(__import__("os").environ, PLOVANE_ROOT_PATH=str(tmp_path)))
        assert done.returncode == 0, (run, done.stderr.decode()[-2000:])


class Hostile(object):
    """An outside object every protocol of which fails."""

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    __gt__ = __lt__ = __eq__

    def __bool__(self):
        raise ZeroDivisionError("bool")

    def __hash__(self):
        raise ZeroDivisionError("hash")

    def __getattr__(self, name):
        raise ZeroDivisionError("attribute " + name)


HOSTILE = [None, -1, float("nan"), "", b"x", [], {}, Hostile(), object(), 2 ** 100, "\udc80"]


@pytest.mark.parametrize("value", HOSTILE, ids=repr)
def test_hostile_arguments_get_pythons_own_errors(tnwire, value):
    from types import SimpleNamespace
    client = tnwire.APIClient(base_url="http://127.0.0.1:9/sdk/")
    calls = [
        lambda: tnwire.APIClient(value, value), lambda: client._compose_url(value),
        lambda: client._handle_response(value),
        lambda: client._handle_response(SimpleNamespace(status_code=value, content=value)),
        lambda: client._handle_response(SimpleNamespace(status_code=200, content=value)),
        lambda: client.__getattr__(value),
        lambda: client._request(_method=value, _path=value, _headers=value, _timeout=value, _timeout_retry=value),
        lambda: tnwire._DataUnpickler(value).find_class(value, value),
        lambda: tnwire.APIClient.login(value, value, value), lambda: tnwire.APIClient.logout(value),
    ]
    for call in calls:
        try:
            call()
        except Exception as e:
            assert type(e) not in (RuntimeError, SystemError) and "pybind11" not in str(e)
