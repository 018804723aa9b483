"""A margin-credit account whose gateway client and logger are recorders of
the test, and the order limiter's clock under the test's control."""
import pytest

from plovane.mod.tradeapi.api import margin_account, trade_app
from plovane.mod.tradeapi.api.margin_account import MarginAccount

from margin_doubles import ACCOUNT_ID, FUND_TOKEN, Clock, Gateway, Log


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    """Every test starts with an empty order-query window on its own clock."""
    fake = Clock()
    monkeypatch.setattr(trade_app, "clock", fake)
    MarginAccount.secondary_orders.window.clear()
    yield fake
    MarginAccount.secondary_orders.window.clear()


@pytest.fixture
def log(monkeypatch):
    recorder = Log()
    monkeypatch.setattr(margin_account, "system_log", recorder)
    return recorder


@pytest.fixture
def gateway():
    return Gateway()


@pytest.fixture
def account(gateway, log, monkeypatch):
    monkeypatch.setitem(trade_app._fund_tokens, ACCOUNT_ID, FUND_TOKEN)
    account = MarginAccount(ACCOUNT_ID)
    account._trader_rpc = gateway
    return account
