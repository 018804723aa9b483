"""Recorders and scripted replies for the margin-credit account tests."""
import traceback
from collections import namedtuple

import pytest

from plovane.mod.tradeapi.api.margin_account import MarginAccount
from plovane.mod.tradeapi.api.trade_app import TradeException

ACCOUNT_ID = "880012"
FUND_TOKEN = "ftk-5c1e9a7b42d0"


class Gateway:
    """A gateway client: records each request mapping as it was passed and
    answers with the next scripted reply; a scripted exception is raised."""

    def __init__(self):
        self.replies = []
        self.requests = []

    def answer(self, *replies):
        self.replies.extend(replies)
        return self

    def call_rpc_json(self, args):
        self.requests.append(args)
        reply = self.replies.pop(0)
        if isinstance(reply, BaseException):
            raise reply
        return reply


class Log:
    """The module's system_log: records (level, message, extra)."""

    def __init__(self):
        self.records = []

    def info(self, message, extra):
        self.records.append(("info", message, extra))

    def error(self, message, extra):
        self.records.append(("error", message, extra))

    @property
    def messages(self):
        return [message for _, message, _ in self.records]


class Clock:
    """The limiter's clock: stands still until the test moves it."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


def reply(*rows, **fields):
    """An accepted reply holding `rows` under "Array"."""
    return dict({"id": 1, "result": {"Array": list(rows)}}, **fields)


Query = namedtuple("Query", "name req_type fun_id record prefix run")

# The five queries: request numbers, log record stem, failure prefix, and how
# a script runs each.
QUERIES = [
    Query("portfolio", 1205, 501001, "portfolio", "账号资金查询失败", lambda account: account.portfolio),
    Query("positions", 1206, 501002, "positions", "账号持仓查询失败", lambda account: account.positions),
    Query("get_tradelogs", 1208, 501004, "tradelogs", "账号成交查询失败", MarginAccount.get_tradelogs),
    Query("secondary_orders", 1204, 500013, "orders", "账号委托查询失败", MarginAccount.secondary_orders),
    Query("get_stocks", 1435, 501005, "stocks", "标的查询失败", MarginAccount.get_stocks),
]

# One row each query maps without fault.
GOOD_ROWS = {
    "portfolio": {"EnableBalance": 50000.0, "FundAsset": 180000.0},
    "positions": {"SecurityID": "600000", "Symbol": "浦发银行", "ActualAmt": 200, "FrozenAmt": 0,
                  "AvailableAmt": 200, "OutMainCntryUIndex": 2100.0, "AvgPx": 10, "LastPx": 10.5},
    "get_tradelogs": {"SecurityID": "000001", "Symbol": "平安银行", "OrderID": "T1", "TradeVolume": 100,
                      "Side": "1", "AvgPx": 12.3, "SettleDate": "2023-01-05", "TransactTime": "09:30:15"},
    "secondary_orders": {"SecurityID": "000001", "Symbol": "平安银行", "OrderID": "O1", "OrderQty": 100,
                         "Side": "2", "Price": 12.5, "TradeDate": "2023-01-05", "OrderEntryTime": "09:31:00",
                         "TradeVolume": 0, "AvgPx": 0},
    "get_stocks": {"SecurityID": "510300", "Symbol": "沪深300ETF", "MarketName": "上海"},
}


def fails(query, account):
    """The TradeException that the query raises."""
    with pytest.raises(TradeException) as info:
        query.run(account)
    return info.value


def outer_text(prefix, caught):
    """The text of a failed query: its prefix, ": " and the traceback of
    the caught error."""
    return prefix + ": " + "".join(traceback.format_exception(type(caught), caught, caught.__traceback__))


def last_line(text):
    return text.rstrip("\n").split("\n")[-1]
