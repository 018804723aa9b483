"""Funds (`portfolio`) and eligible stocks (`get_stocks`), and the row symbol
that every list query shares."""
from decimal import Decimal

import numpy as np
import pytest

from plovane.mod.tradeapi.api.trade_app import NameDict

from margin_doubles import QUERIES, fails, last_line, reply

PORTFOLIO, STOCKS = QUERIES[0], QUERIES[4]

FUNDS_ROW = {
    "EnableBalance": 50000.5, "MarketValue": 120000, "FundAsset": Decimal("180000.25"),
    "FrozenBalance": 10.0, "FinCompactalance": 3000, "SloCompactBalance": np.float64(1500.5),
    "TotalDebit": 4500.5, "WT_ZJ_JZC": 175000, "FinEnableQuota": "2000", "AvailableMargin": 12.5,
    "Unrelated": "left out",
}
FUNDS_FIELDS = ["available_cash", "market_value", "total_value", "frozen_cash", "finance_debt", "stock_debt",
                "total_debt", "net_assets", "finance_available", "available_margin"]
FUNDS_KEYS = ["EnableBalance", "MarketValue", "FundAsset", "FrozenBalance", "FinCompactalance",
              "SloCompactBalance", "TotalDebit", "WT_ZJ_JZC", "FinEnableQuota", "AvailableMargin"]


def test_funds_record_passes_values_unchanged(account, gateway, log):
    gateway.answer(reply(FUNDS_ROW))
    funds = account.portfolio
    assert type(funds) is NameDict and list(funds) == FUNDS_FIELDS
    for field, key in zip(FUNDS_FIELDS, FUNDS_KEYS):
        assert funds[field] is FUNDS_ROW[key]
    assert funds.available_cash == 50000.5
    assert log.messages == ["portfolio_success"]


@pytest.mark.parametrize("key", FUNDS_KEYS[1:2] + FUNDS_KEYS[3:])
def test_funds_optional_key_missing_or_null(account, gateway, key):
    missing = {k: v for k, v in FUNDS_ROW.items() if k != key}
    gateway.answer(reply(missing), reply(dict(FUNDS_ROW, **{key: None})))
    field = FUNDS_FIELDS[FUNDS_KEYS.index(key)]
    got = account.portfolio[field]
    assert got == 0 and type(got) is int
    assert account.portfolio[field] is None


@pytest.mark.parametrize("row, shown", [
    ({"FundAsset": 1}, "KeyError: 'EnableBalance'"),
    ({"EnableBalance": 1}, "KeyError: 'FundAsset'"),
    ({}, "KeyError: 'EnableBalance'"),  # the first field fails first
])
def test_funds_required_key_missing(account, gateway, log, row, shown):
    gateway.answer(reply(row))
    assert last_line(fails(PORTFOLIO, account).args[0]) == shown
    assert log.messages == ["portfolio_success", "portfolio_fail"]


def test_funds_from_the_first_row(account, gateway):
    gateway.answer(reply({"EnableBalance": 1, "FundAsset": 2}, {"EnableBalance": 3, "FundAsset": 4}))
    funds = account.portfolio
    assert (funds.available_cash, funds.total_value) == (1, 2)


@pytest.mark.parametrize("result, shown", [
    ({"Array": []}, "IndexError: list index out of range"),
    ({"rows": []}, "KeyError: 'Array'"),
    ({"Array": [None]}, "TypeError: 'NoneType' object is not subscriptable"),
])
def test_funds_without_a_row(account, gateway, log, result, shown):
    gateway.answer({"id": 1, "result": result})
    assert last_line(fails(PORTFOLIO, account).args[0]) == shown
    assert log.messages == ["portfolio_success", "portfolio_fail"]


def stock(code, name="证券", market="上海"):
    return {"SecurityID": code, "Symbol": name, "MarketName": market}


def test_eligible_stocks_in_reply_order(account, gateway, log):
    rows = [stock("600000", "浦发银行"), stock("000001", "平安银行", "深圳"), stock("600000", "浦发银行")]
    gateway.answer(reply(*rows))
    got = account.get_stocks()
    assert [type(r) for r in got] == [NameDict] * 3
    assert got == [{"symbol": "600000.SH", "name": "浦发银行", "market": "上海"},
                   {"symbol": "000001.SZ", "name": "平安银行", "market": "深圳"},
                   {"symbol": "600000.SH", "name": "浦发银行", "market": "上海"}]
    assert [list(r) for r in got] == [["symbol", "name", "market"]] * 3
    assert log.messages == ["stocks_success"]


@pytest.mark.parametrize("result", [{"Array": []}, {"Other": [stock("600000")]}])
def test_eligible_stocks_without_rows(account, gateway, log, result):
    gateway.answer({"id": 1, "result": result})
    assert account.get_stocks() == []
    assert log.messages == ["stocks_success"]


@pytest.mark.parametrize("code, symbol", [
    ("600000", "600000.SH"),
    ("000001", "000001.SZ"),
    ("300750", "300750.SZ"),
    ("159915", "159915.SZ"),   # funds beginning with 1: Shenzhen
    ("510300", "510300.SH"),   # and with 5: Shanghai
    ("430047", "430047.BJ"),
    (600036, "600036.SH"),     # the code's own text form
    ("H00700", "H00700"),      # no market known: the bare code
    ("", ""),
])
def test_row_symbol_through_the_market_converter(account, gateway, code, symbol):
    gateway.answer(reply(stock(code)))
    assert account.get_stocks()[0].symbol == symbol


class Markets:
    """A market converter on the instance, answering from a table."""

    def __init__(self, answers):
        self.answers = answers
        self.asked = []

    def revert(self, code):
        self.asked.append(code)
        return self.answers[code]


@pytest.mark.parametrize("market, symbol", [
    ("", "600000"), (None, "600000"), (0, "600000"),
    ("XSHG", "600000.XSHG"), (7, "600000.7"),
])
def test_row_symbol_with_the_instance_converter(account, gateway, market, symbol):
    account.MARKET = Markets({"600000": market})
    gateway.answer(reply(stock("600000")))
    assert account.get_stocks()[0].symbol == symbol
    assert account.MARKET.asked == ["600000"]


@pytest.mark.parametrize("rows, shown", [
    ([stock("600000"), {"SecurityID": "000001", "Symbol": "x"}], "KeyError: 'MarketName'"),
    ([stock("600000"), {"Symbol": "x", "MarketName": "y"}], "KeyError: 'SecurityID'"),
    ([{"SecurityID": "600000", "MarketName": "y"}], "KeyError: 'Symbol'"),
    ([stock("600000"), "600001"], "TypeError: string indices must be integers"),
])
def test_eligible_stocks_fail_as_a_whole(account, gateway, log, rows, shown):
    gateway.answer(reply(*rows))
    assert last_line(fails(STOCKS, account).args[0]) == shown
    assert log.messages == ["stocks_success", "stocks_fail"]


def test_a_failing_converter_fails_the_query(account, gateway):
    account.MARKET = Markets({})
    gateway.answer(reply(stock("600000")))
    assert last_line(fails(STOCKS, account).args[0]) == "KeyError: '600000'"
