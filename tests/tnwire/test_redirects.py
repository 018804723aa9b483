"""Redirects are not followed, to another server or within the same one: the
passport, the token and an operation's arguments go to the address the
client asked for and nowhere else, and the redirect is read as any reply."""
import pytest

from platform_webapi import Reply, WebAPIServer

pytestmark = pytest.mark.timeout(60)

ACCOUNT = ("analyst", "s3cret")


@pytest.fixture
def other():
    """A second server, where a redirect points."""
    with WebAPIServer(accounts=dict([ACCOUNT])) as s:
        yield s


def location(server, other, target, path):
    if target == "another port":
        return other.url + path
    if target == "localhost":
        return other.url.replace("127.0.0.1", "localhost") + path
    return server.url + path  # the same origin, another path


def sign_in(tnwire, client, root):
    with pytest.raises(ValueError):  # the redirect's empty body is no JSON
        client.login(*ACCOUNT)
    assert client._refresh_token is None and not (root / "auth").exists()


def refresh(tnwire, client, root):
    client._refresh_token = "T-0"
    with pytest.raises(ValueError):
        client._get_token()
    assert client._refresh_token == "T-0"


def operation(tnwire, client, root):
    client.login(*ACCOUNT)
    client._get_token()
    with pytest.raises(tnwire.APIException) as refused:  # a status other than 200, its body as the text
        client.instruments(code="000001.XSHE")
    assert refused.value.args == ("",)


# The call, the route of its redirected request, the path the redirect names
# and how many requests the server receives in all.
CALLS = {"sign-in": (sign_in, "login", "login", 1), "refresh": (refresh, "login", "login", 1),
         "operation": (operation, "instruments", "api/sdk_trading_dates", 3)}


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("target", ["another port", "localhost", "same origin"])
@pytest.mark.parametrize("call", list(CALLS))
def test_a_redirect_is_not_followed(tnwire, client, server, other, root, call, target, status):
    run, route, path, requests = CALLS[call]
    server.script(route, Reply.redirect(location(server, other, target, path), status))
    run(tnwire, client, root)
    assert other.received == []
    assert len(server.received) == requests and server.received[-1].route == route
