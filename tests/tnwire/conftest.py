"""Fixtures of the web API client tests: the module with its token cache on a
clock the tests move, the stand-in server on 127.0.0.1, clients over a fresh
root directory, a spy on the HTTP library, and a child process that reads
replies under an audit hook.

Test modules here reach `tnwire` through its fixture only: a module object
of their own, loaded from the module's file by that fixture."""
import importlib.util
import os

import cachetools.func
import pytest
import requests

from hostile import AuditedReader
from platform_webapi import WebAPIServer
from plovane.mod.tarnel import setting

MODULE = "plovane.mod.tarnel.utils.tnwire"
ACCOUNT = ("analyst", "s3cret")


class Clock(object):
    """Monotonic seconds as the token cache reads them; only tests move it."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


CLOCK = Clock()


@pytest.fixture(scope="session")
def token_caches():
    """The arguments of every `ttl_cache(...)` the module made while loading."""
    return []


@pytest.fixture(scope="session")
def tnwire(tmp_path_factory, token_caches):
    """The module, loaded once over an empty ROOT_PATH as a module object of
    these tests' own, with cachetools' `ttl_cache` handing its caches CLOCK as
    their timer."""
    real_ttl_cache = cachetools.func.ttl_cache

    def ttl_cache_on_clock(*args, **kwargs):
        token_caches.append((args, kwargs))
        return real_ttl_cache(*args, timer=CLOCK, **kwargs)

    saved_root = setting.ROOT_PATH
    setting.ROOT_PATH = str(tmp_path_factory.mktemp("empty-root"))
    cachetools.func.ttl_cache = ttl_cache_on_clock
    try:
        spec = importlib.util.find_spec(MODULE)
        tnwire = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(tnwire)
    finally:
        cachetools.func.ttl_cache = real_ttl_cache
        setting.ROOT_PATH = saved_root
    return tnwire


@pytest.fixture(autouse=True)
def root(tmp_path, monkeypatch):
    """A fresh ROOT_PATH for each test; traffic to 127.0.0.1 never goes
    through a proxy."""
    path = tmp_path / "root"
    path.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(path))
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.setenv(name, "127.0.0.1,localhost")
    return path


@pytest.fixture(autouse=True)
def empty_token_cache(request):
    """Each test starts without a cached bearer token."""
    if "tnwire" in request.fixturenames:
        request.getfixturevalue("tnwire").APIClient._get_token.cache_clear()


@pytest.fixture
def clock():
    return CLOCK


@pytest.fixture
def server():
    with WebAPIServer(accounts=dict([ACCOUNT])) as s:
        yield s


@pytest.fixture
def client(tnwire, server):
    """A client of the server that has not signed in."""
    return tnwire.APIClient(base_url=server.url)


@pytest.fixture
def signed_in(client):
    assert client.login(*ACCOUNT) is True
    return client


class RequestsSpy(object):
    """The HTTP library as the module reaches it: records every call, and
    raises the errors queued in `failures` instead of sending an operation's
    request (sign-in and refresh go through)."""

    def __init__(self):
        self.calls = []
        self.failures = []
        self.exceptions = requests.exceptions

    def _send(self, function, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        if name == "request" and self.failures:
            raise self.failures.pop(0)
        return function(*args, **kwargs)

    def post(self, *args, **kwargs):
        return self._send(requests.post, "post", args, kwargs)

    def request(self, *args, **kwargs):
        return self._send(requests.request, "request", args, kwargs)

    def named(self, name):
        return [(args, kwargs) for n, args, kwargs in self.calls if n == name]


@pytest.fixture
def http(tnwire, monkeypatch):
    spy = RequestsSpy()
    monkeypatch.setattr(tnwire, "requests", spy)
    return spy


@pytest.fixture
def umask_zero():
    previous = os.umask(0)
    yield
    os.umask(previous)


@pytest.fixture(scope="module")
def audited_reader(tmp_path_factory):
    """A child process that reads replies under an audit hook, one at a
    time, started again after a reply that ends it (hostile.AuditedReader)."""
    reader = AuditedReader(tmp_path_factory.mktemp("audited-reader"))
    yield reader
    reader.close()
