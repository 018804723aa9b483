"""The bearer token: one cached value for the whole process, 7200 seconds
from the refresh that produced it, on the controlled clock."""
import cachetools
import pytest

pytestmark = pytest.mark.timeout(60)

ACCOUNT = ("analyst", "s3cret")


def refreshes(server):
    return [r.value["passport"] for r in server.received_by("login") if r.value["action"] == "refresh"]


def test_the_cache_holds_one_token_for_7200_seconds(tnwire, token_caches):
    assert token_caches == [((), {"maxsize": 1, "ttl": 7200})]
    cache = tnwire.APIClient._get_token.cache
    assert type(cache) is cachetools.TTLCache and (cache.maxsize, cache.ttl) == (1, 7200)


def test_one_refresh_per_7200_seconds(signed_in, server, clock):
    login_token = signed_in._refresh_token
    first = signed_in._get_token()
    assert [signed_in._get_token() for _ in range(3)] == [first] * 3
    for _ in range(3):
        signed_in.instruments()
    clock.advance(7199.5)
    assert signed_in._get_token() == first
    clock.advance(0.5)
    second = signed_in._get_token()
    assert second != first
    # each refresh presents the token of the one before
    assert refreshes(server) == [login_token, first]
    assert [r.headers["Authorization"] for r in server.received_by("instruments")] == ["Bearer " + first] * 3


def test_a_second_client_takes_the_single_entry(tnwire, signed_in, server):
    other = tnwire.APIClient(base_url=server.url)
    other.login(*ACCOUNT)
    a1 = signed_in._get_token()
    b1 = other._get_token()
    assert other._get_token() == b1
    a2 = signed_in._get_token()  # evicted by the other client: refreshed again
    assert len({a1, b1, a2}) == 3 and len(refreshes(server)) == 3


def test_a_refused_refresh_is_not_cached(tnwire, signed_in, server):
    from platform_webapi import Reply
    token = signed_in._refresh_token
    server.script("login", Reply.json_body({"meta": {"code": 401, "message": "认证失败"}, "data": None}))
    with pytest.raises(tnwire.APIException) as refused:
        signed_in._get_token()
    assert refused.value.args == ("账号认证失败, 请重新登录!",)
    assert signed_in._refresh_token == token
    bearer = signed_in._get_token()  # tried again with the same token
    assert refreshes(server) == [token, token] and signed_in._get_token() == bearer


@pytest.mark.parametrize("call", [lambda c: c._get_token(), lambda c: c.instruments(code="000001.XSHE"),
                                  lambda c: c.api_usage(_headers={"Authorization": "Bearer mine"})])
def test_no_token_no_request(tnwire, client, server, call):
    for _ in range(2):
        with pytest.raises(tnwire.APIException) as refused:
            call(client)
        assert refused.value.args == ("账号未登录, 请先登录!",)
    assert server.received == []


def test_signing_in_again_keeps_the_cached_token(tnwire, signed_in, server, clock):
    bearer = signed_in._get_token()
    server.accounts["other"] = "pw"
    signed_in.login("other", "pw")
    second_login = signed_in._refresh_token
    assert signed_in._get_token() == bearer and len(refreshes(server)) == 1
    clock.advance(7200)
    signed_in._get_token()
    assert refreshes(server)[-1] == second_login  # the refresh after expiry presents the new login token


def test_signing_out_keeps_the_cached_and_the_held_token(tnwire, signed_in, server, clock, root):
    bearer = signed_in._get_token()
    signed_in.logout()
    assert signed_in._get_token() == bearer and len(refreshes(server)) == 1
    clock.advance(7200)
    assert signed_in._get_token() != bearer
    assert refreshes(server)[-1] == bearer  # the token held in memory
    later = tnwire.APIClient(base_url=server.url)
    with pytest.raises(tnwire.APIException, match="账号未登录, 请先登录!"):
        later._get_token()
