"""The trading-API base stand-in: the limiter, the converters, the record
type, the fund token and the lazily made gateway client."""
import sys
import types

import pytest

from plovane.mod.tradeapi.api import trade_app
from plovane.mod.tradeapi.api.trade_app import NameDict, TradeAPI, TradeException, rate_limit


@pytest.fixture
def clock(monkeypatch):
    now = [0.0]
    monkeypatch.setattr(trade_app, "clock", lambda: now[0])
    return now


def test_rate_limit_is_a_sliding_window_per_function(clock):
    ran = []

    @rate_limit(calls=2, period=10, raise_message="too soon")
    def query(x):
        ran.append(x)
        return x * 2

    @rate_limit(calls=1, period=10, raise_message="other")
    def other():
        return "other"

    assert query.__name__ == "query" and query.__wrapped__ is not None
    assert query(1) == 2
    clock[0] = 5.0
    assert query(2) == 4
    clock[0] = 9.5
    with pytest.raises(TradeException) as info:
        query(3)
    assert info.value.args == ("too soon",) and ran == [1, 2]
    assert other() == "other"  # a window of its own
    clock[0] = 10.0  # the first call has left the window, the second not yet
    assert query(4) == 8
    with pytest.raises(TradeException):
        query(5)
    clock[0] = 20.0
    assert query(6) == 12 and ran == [1, 2, 4, 6]


def test_a_failing_call_counts(clock):
    @rate_limit(calls=1, period=3, raise_message="wait")
    def failing():
        raise ValueError("gateway")

    with pytest.raises(ValueError):
        failing()
    with pytest.raises(TradeException, match="wait"):
        failing()


def test_name_dict_reads_keys_as_attributes():
    record = NameDict({"symbol": "600000.SH", "amount": 0})
    assert isinstance(record, dict) and record.symbol == "600000.SH" and record.amount == 0
    with pytest.raises(AttributeError, match="price"):
        record.price


@pytest.mark.parametrize("code, market", [
    ("600000", "SH"), ("510300", "SH"), ("900901", "SH"), ("000001", "SZ"), ("159915", "SZ"),
    ("300750", "SZ"), ("200002", "SZ"), ("430047", "BJ"), ("830799", "BJ"), ("920002", "BJ"),
    (600000, "SH"), ("700001", None), ("H00700", None), ("", None), (None, None),
])
def test_market_revert(code, market):
    assert TradeAPI.MARKET.revert(code) == market


def test_market_convert_uses_the_pattern_table():
    class Market(TradeAPI.MARKET):
        re_convert = {r"^(.+)\.XSHG$": 82}

    assert Market.convert("600000.XSHG") == ("600000", 82)
    with pytest.raises(TradeException):
        Market.convert("600000.SH")


@pytest.mark.parametrize("code, side", [("1", "BUY"), (1, "BUY"), ("2", "SELL"), (2, "SELL"), ("3", None)])
def test_side_revert(code, side):
    assert TradeAPI.SIDE.revert(code) == side


def test_fund_token_of_a_signed_in_account(monkeypatch):
    monkeypatch.setattr(trade_app, "_fund_tokens", {})
    api = TradeAPI("acc-1")
    with pytest.raises(TradeException) as info:
        api._get_account_token()
    assert str(info.value) == "account acc-1 is not signed in"
    trade_app.set_fund_token("acc-1", "token-1")
    assert api._get_account_token() == "token-1"
    assert api._trade_type == "1"


def test_gateway_client_is_made_on_first_use(monkeypatch):
    made = []

    class Client:
        def __init__(self, ip, port):
            made.append((ip, port))

    monkeypatch.setitem(sys.modules, "plovane.mod.tradeapi.sdk.gate_link",
                        types.SimpleNamespace(OrvistoClient=Client))
    api = TradeAPI("acc-1")
    assert made == []
    client = api._trader_rpc
    assert type(client) is Client and api._trader_rpc is client and made == [("127.0.0.1", 9999)]
    api.gateway_port = 19999
    other = TradeAPI("acc-2")
    other.gateway_ip, other.gateway_port = "10.0.0.5", 9000
    other._trader_rpc
    assert made[1] == ("10.0.0.5", 9000)
    replaced = TradeAPI("acc-3")
    replaced._trader_rpc = "mine"
    assert replaced._trader_rpc == "mine" and len(made) == 2
