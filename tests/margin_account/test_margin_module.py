"""The module: what it binds when it loads, the market converter, the class
and its constructor."""
import subprocess
import sys
import textwrap
import traceback

import pandas
import pytest

from plovane.mod.tradeapi.api import margin_account, trade_app
from plovane.mod.tradeapi.api.margin_account import MARKET, MarginAccount
from plovane.mod.tradeapi.api.trade_app import TradeAPI


def run(script):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()


def test_names_are_bound_in_order():
    names = [n for n in vars(margin_account) if not n.startswith("__")]
    assert names == ["traceback", "pd", "TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit",
                     "MARKET", "MarginAccount"]
    assert margin_account.__all__ == ["MarginAccount"]
    assert (margin_account.traceback, margin_account.pd) == (traceback, pandas)
    for name in ("TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"):
        assert getattr(margin_account, name) is getattr(trade_app, name)
    assert margin_account.__doc__ is None


def test_star_import_gives_the_account_class_only():
    namespace = {}
    exec("from plovane.mod.tradeapi.api.margin_account import *", namespace)
    assert [n for n in namespace if n != "__builtins__"] == ["MarginAccount"]


def test_market_converter_adds_only_its_pattern_table():
    assert MARKET.__bases__ == (TradeAPI.MARKET,) and type(MARKET) is type(TradeAPI.MARKET)
    assert (MARKET.__name__, MARKET.__qualname__, MARKET.__module__) == (
        "MARKET", "MARKET", "plovane.mod.tradeapi.api.margin_account")
    # The base's metaclass compiles the table of the class it makes; nothing
    # else is added.
    assert set(vars(MARKET)) == {"__module__", "__doc__", "re_convert", "patterns"}
    assert MARKET.__doc__ is None
    assert list(MARKET.re_convert.items()) == [
        ("^(.+)\\.SZ$", 81), ("^(.+)\\.SH$", 82), ("^(1.+)\\.OF$", 81), ("^(5.+)\\.OF$", 82)]
    assert [pattern.count("\\") for pattern in MARKET.re_convert] == [1, 1, 1, 1]
    assert [MARKET.convert(c) for c in ("000001.SZ", "600000.SH", "159915.OF", "510300.OF")] == [
        ("000001", 81), ("600000", 82), ("159915", 81), ("510300", 82)]
    assert MARKET.revert("600000") == "SH" and MARKET.revert is not None


def test_account_class():
    assert MarginAccount.__bases__ == (TradeAPI,) and type(MarginAccount) is type(TradeAPI)
    assert MarginAccount.__module__ == "plovane.mod.tradeapi.api.margin_account"
    assert MarginAccount.__doc__ is None
    members = [n for n in vars(MarginAccount) if n not in ("__module__", "__qualname__", "__doc__")]
    assert members == ["MARKET", "__init__", "portfolio", "positions", "get_tradelogs", "secondary_orders",
                       "get_stocks"]
    assert MarginAccount.MARKET is MARKET
    for name in ("portfolio", "positions"):
        prop = vars(MarginAccount)[name]
        assert type(prop) is property and prop.fset is None and prop.fdel is None
        assert prop.fget.__name__ == name
    for name in ("__init__", "get_tradelogs", "secondary_orders", "get_stocks"):
        assert getattr(MarginAccount, name).__name__ == name
    # The order query is what the base's limiter made of the query method.
    orders = vars(MarginAccount)["secondary_orders"]
    assert hasattr(orders, "window") and orders.__wrapped__.__name__ == "secondary_orders"


@pytest.mark.parametrize("name", ["portfolio", "positions"])
def test_properties_are_read_only(account, gateway, name):
    with pytest.raises(AttributeError):
        setattr(account, name, {})
    with pytest.raises(AttributeError):
        delattr(account, name)
    assert gateway.requests == []


def test_constructor_sets_the_margin_trade_type():
    account = MarginAccount("880012")
    assert account.account_id == "880012"  # the base's constructor ran
    assert account._trade_type == "2" and TradeAPI("x")._trade_type == "1"
    assert MarginAccount(account_id=7).account_id == 7


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "missing 1 required positional argument: 'account_id'"),
    (("a", "b"), {}, "takes 2 positional arguments but 3 were given"),
    ((), {"account": "a"}, "unexpected keyword argument 'account'"),
    (("a",), {"account_id": "b"}, "multiple values for argument 'account_id'"),
])
def test_constructor_arguments(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        MarginAccount(*args, **kwargs)


def test_an_error_of_the_base_constructor(monkeypatch):
    def refuse(self, account_id):
        raise ValueError("unknown account %s" % account_id)

    monkeypatch.setattr(TradeAPI, "__init__", refuse)
    account = MarginAccount.__new__(MarginAccount)
    with pytest.raises(ValueError, match="unknown account 9"):
        account.__init__(9)
    assert not hasattr(account, "_trade_type")


def test_a_subclass_runs_the_whole_constructor_chain():
    seen = []

    class Audited(MarginAccount):
        def __init__(self, account_id):
            seen.append(account_id)
            super().__init__(account_id)

    account = Audited("a1")
    assert seen == ["a1"] and account._trade_type == "2" and account.account_id == "a1"


@pytest.mark.parametrize("call, error", [
    (lambda: MarginAccount.get_stocks(), TypeError),
    (lambda: MarginAccount("a").get_stocks(1), TypeError),
    (lambda: MarginAccount.get_stocks(None), AttributeError),
    (lambda: vars(MarginAccount)["portfolio"].fget(object()), AttributeError),
    (lambda: MarginAccount.__init__(object(), "a"), TypeError),
])
def test_hostile_calls_raise_python_errors(call, error):
    with pytest.raises(error):
        call()


def test_the_limiter_is_made_once_with_keywords_only():
    out = run("""
        from plovane.mod.tradeapi.api import trade_app
        made = []
        real = trade_app.rate_limit

        def recording(*args, **kwargs):
            made.append((args, kwargs))
            return real(*args, **kwargs)

        trade_app.rate_limit = recording
        from plovane.mod.tradeapi.api import margin_account
        print(made)
    """)
    assert out == ["[((), {'calls': 1, 'period': 3, 'raise_message': '该查询函数使用最小间隔为3秒，请稍后重试。'})]"]


def test_a_base_module_without_one_of_its_names():
    out = run("""
        from plovane.mod.tradeapi.api import trade_app
        del trade_app.rate_limit
        try:
            import plovane.mod.tradeapi.api.margin_account
        except ImportError as e:
            print(type(e).__name__, str(e).split(" (")[0])
    """)
    assert out == ["ImportError cannot import name 'rate_limit' from 'plovane.mod.tradeapi.api.trade_app'"]


def test_two_module_objects_work_each_on_their_own():
    out = run("""
        import importlib.util
        from plovane.mod.tradeapi.api import margin_account as first, trade_app

        class Gateway:
            def call_rpc_json(self, args):
                return {"result": {"Array": [{"SecurityID": "600000", "Symbol": "s", "MarketName": "m"}]}}

        spec = importlib.util.find_spec("plovane.mod.tradeapi.api.margin_account")
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(second)
        print(second is not first, second.MarginAccount is not first.MarginAccount)
        trade_app.set_fund_token("a", "t")
        for module in (first, second):
            account = module.MarginAccount("a")
            account._trader_rpc = Gateway()
            print(account._trade_type, account.get_stocks()[0].symbol)
    """)
    assert out == ["True True", "2 600000.SH", "2 600000.SH"]
