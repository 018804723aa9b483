"""Positions, trades and orders: the row loop, the computed fields and the
order query's limiter."""
import math
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from plovane.mod.tradeapi.api.margin_account import MarginAccount
from plovane.mod.tradeapi.api.trade_app import NameDict, TradeException

from margin_doubles import GOOD_ROWS, QUERIES, fails, last_line, reply

POSITIONS, TRADES, ORDERS = QUERIES[1], QUERIES[2], QUERIES[3]


def position(code="600000", **fields):
    row = dict(GOOD_ROWS["positions"], SecurityID=code)
    row.update(fields)
    return {k: v for k, v in row.items() if v is not ...}


def one_position(account, gateway, row):
    gateway.answer(reply(row))
    (record,) = account.positions.values()
    return record


def test_position_record(account, gateway, log):
    row = position(NetMoney=99.5)
    record = one_position(account, gateway, row)
    assert type(record) is NameDict
    assert list(record) == ["symbol", "name", "amount", "frozen_amount", "available_amount", "market_value",
                            "cost_basis", "last_price", "pnl", "profit_rate"]
    assert record == {"symbol": "600000.SH", "name": "浦发银行", "amount": 200, "frozen_amount": 0,
                      "available_amount": 200, "market_value": 2100.0, "cost_basis": 10, "last_price": 10.5,
                      "pnl": 99.5, "profit_rate": 0.05}
    assert log.messages == ["positions_success"]


@pytest.mark.parametrize("net_money, pnl", [
    (..., 100.0), (None, 100.0), (0, 100.0), (0.0, 100.0), ("", 100.0),
    (123.456789, 123.4568),
    (-7, -7),
    (Decimal("123.456789"), Decimal("123.4568")),
    (np.float64(2.675049), np.float64(2.675)),
])
def test_pnl_from_net_money_or_prices(account, gateway, net_money, pnl):
    record = one_position(account, gateway, position(LastPx=10.5, AvgPx=10, ActualAmt=200, NetMoney=net_money))
    assert record.pnl == pnl and type(record.pnl) is type(pnl)
    assert record.profit_rate == 0.05


def test_pnl_of_a_nan_net_money_stays_nan(account, gateway):
    """NaN is true: it is rounded, not recomputed."""
    record = one_position(account, gateway, position(NetMoney=float("nan")))
    assert math.isnan(record.pnl)


# Values a gateway may give, computed as Python computes them: the rounding
# (half to even on the binary value, numpy's own for numpy scalars) and the
# result type must come out the same.
PRICE_CASES = [
    (10.5, 10, 200),
    (4, 3, 100),
    (1.00005, 1, 3),
    (0.1 + 0.2, 0.1, 7),
    (np.float64(10.123456), np.float64(9.87654), 300),
    (np.float32(10.5), np.float32(10), 200),
    (np.int64(12), np.int64(10), np.int64(300)),
    (Decimal("10.55555"), Decimal("9.3"), 3),
    (2 ** 60, 3, 2),
    (10.5, -3, 1),
]


@pytest.mark.parametrize("last, average, amount", PRICE_CASES)
def test_pnl_and_profit_rate_as_python_computes_them(account, gateway, last, average, amount):
    record = one_position(account, gateway, position(LastPx=last, AvgPx=average, ActualAmt=amount))
    pnl = round((last - average) * amount, 4)
    rate = round((last - average) / average, 4)
    assert (record.pnl, record.profit_rate) == (pnl, rate)
    assert (type(record.pnl), type(record.profit_rate)) == (type(pnl), type(rate))


# float64 values whose arithmetic or rounding sets a floating-point flag:
# numpy warns or raises as np.seterr says, whether the step is a subtraction,
# a product, a quotient or the scaling inside round(value, 4).
F = np.float64
FLOAT64_PRICES = dict(LastPx=F(10.5), AvgPx=F(10), ActualAmt=200)
FLAGGED_CASES = [
    pytest.param(dict(NetMoney=F(1e305)), id="net money rounds to inf"),
    pytest.param(dict(LastPx=F(1e305)), id="pnl and profit rate round to inf"),
    pytest.param(dict(AvgPx=F(-1e305)), id="pnl rounds to -inf"),
    pytest.param(dict(ActualAmt=F(1e305)), id="product overflows"),
    pytest.param(dict(LastPx=F(1.5e308), AvgPx=F(-1.5e308)), id="difference overflows"),
    pytest.param(dict(LastPx=F(1e300), AvgPx=F(1e-10), NetMoney=1), id="quotient overflows"),
    pytest.param(dict(LastPx=F(np.inf), AvgPx=F(np.inf), NetMoney=1), id="inf minus inf"),
    pytest.param(dict(LastPx=F(3e-300), AvgPx=F(1e-300), ActualAmt=1e-30), id="product underflows"),
]


def as_python_computes(row):
    """pnl and profit rate of `row` in Python, and the warnings on the way."""
    last, average, amount, net = row["LastPx"], row["AvgPx"], row["ActualAmt"], row.get("NetMoney")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pnl = round(net if net else (last - average) * amount, 4)
        rate = round((last - average) / average, 4)
    return pnl, rate, [str(w.message) for w in caught]


@pytest.mark.parametrize("fields", FLAGGED_CASES)
def test_a_flagged_float64_step_warns_as_numpy_does(account, gateway, fields):
    row = position(**{**FLOAT64_PRICES, **fields})
    pnl, rate, expected = as_python_computes(row)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        record = one_position(account, gateway, row)
    assert [str(w.message) for w in caught] == expected
    assert all(w.category is RuntimeWarning for w in caught)
    np.testing.assert_equal((record.pnl, record.profit_rate), (pnl, rate))
    assert (type(record.pnl), type(record.profit_rate)) == (type(pnl), type(rate))


@pytest.mark.parametrize("fields", FLAGGED_CASES)
def test_a_flagged_float64_step_under_seterr_raise_fails_the_query(account, gateway, log, fields):
    row = position(**{**FLOAT64_PRICES, **fields})
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError) as expected:
            as_python_computes(row)
        gateway.answer(reply(row))
        shown = last_line(fails(POSITIONS, account).args[0])
    assert shown == "FloatingPointError: " + str(expected.value)
    assert log.messages == ["positions_success", "positions_fail"]


def test_float64_values_that_flag_nothing_stay_quiet(account, gateway):
    """Large, tiny, infinite and NaN values that numpy computes without a
    flag give no warning, even with every flag raising."""
    rows = [position("60000%d" % i, **fields) for i, fields in enumerate([
        dict(LastPx=F(1e300), AvgPx=F(1e299), ActualAmt=F(2.0)),
        dict(LastPx=F(2e-300), AvgPx=F(1e-300), ActualAmt=0),
        dict(LastPx=F(np.inf), AvgPx=F(10), ActualAmt=200),
        dict(LastPx=F(np.nan), AvgPx=F(10), ActualAmt=200),
        dict(NetMoney=F(-np.inf)),
    ])]
    gateway.answer(reply(*rows))
    with np.errstate(all="raise"), warnings.catch_warnings():
        warnings.simplefilter("error")
        got = [(r.pnl, r.profit_rate) for r in account.positions.values()]
    np.testing.assert_equal(got, [as_python_computes(row)[:2] for row in rows])


def test_profit_rate_of_a_third(account, gateway):
    assert one_position(account, gateway, position(AvgPx=3, LastPx=4)).profit_rate == 0.3333


@pytest.mark.parametrize("average", [0, 0.0, None, ""])
def test_profit_rate_without_a_cost(account, gateway, average):
    record = one_position(account, gateway, position(AvgPx=average, LastPx=10.5, ActualAmt=200, NetMoney=50))
    assert record.profit_rate is None and record.cost_basis is average and record.pnl == 50


def test_pnl_computed_with_a_zero_cost(account, gateway):
    record = one_position(account, gateway, position(AvgPx=0, LastPx=10.5, ActualAmt=200))
    assert (record.pnl, record.profit_rate) == (2100.0, None)


@pytest.mark.parametrize("fields, shown", [
    ({"AvgPx": ...}, "KeyError: 'AvgPx'"),                        # at cost_basis, before pnl
    ({"LastPx": ..., "NetMoney": 5}, "KeyError: 'LastPx'"),
    ({"ActualAmt": ...}, "KeyError: 'ActualAmt'"),
    ({"SecurityID": ...}, "KeyError: 'SecurityID'"),
    ({"LastPx": "10.5", "AvgPx": "10"}, "TypeError: unsupported operand type(s) for -: 'str' and 'str'"),
    ({"LastPx": "10.5", "AvgPx": "10", "NetMoney": 3},
     "TypeError: unsupported operand type(s) for -: 'str' and 'str'"),  # the profit rate still computes
    ({"AvgPx": None}, "TypeError: unsupported operand type(s) for -: 'float' and 'NoneType'"),
    ({"NetMoney": "12.5"}, "TypeError: type str doesn't define __round__ method"),
])
def test_a_position_row_that_fails_the_query(account, gateway, log, fields, shown):
    gateway.answer(reply(position("000001"), position(**fields)))
    assert last_line(fails(POSITIONS, account).args[0]) == shown
    assert log.messages == ["positions_success", "positions_fail"]


def test_positions_keyed_by_symbol_later_rows_replace(account, gateway):
    gateway.answer(reply(position("600000", Symbol="first"), position("000001", Symbol="second"),
                         position("600000", Symbol="third")))
    got = account.positions
    assert type(got) is dict and list(got) == ["600000.SH", "000001.SZ"]
    assert [r.name for r in got.values()] == ["third", "second"]


def test_replies_other_than_plain_dicts_are_read_through_their_own_get(account, gateway, asked_dict):
    row = asked_dict(position(NetMoney=99.5))
    result = asked_dict(Array=[row])
    answer = asked_dict(id=1, result=result)
    gateway.answer(answer)
    (record,) = account.positions.values()
    assert record.pnl == 99.5
    assert "result" in answer.asked and result.asked == ["Array"] and "NetMoney" in row.asked


@pytest.mark.parametrize("result", [{"Array": []}, {"Total": 0}])
def test_no_positions(account, gateway, log, result):
    gateway.answer({"id": 1, "result": result})
    assert account.positions == {}
    assert log.messages == ["positions_success"]


def test_each_read_of_positions_asks_again(account, gateway):
    gateway.answer(reply(position()), reply(position()))
    first, second = account.positions, account.positions
    assert first == second and first is not second
    assert first["600000.SH"] is not second["600000.SH"]
    assert len(gateway.requests) == 2


def trade(code="000001", **fields):
    row = dict(GOOD_ROWS["get_tradelogs"], SecurityID=code)
    row.update(fields)
    return {k: v for k, v in row.items() if v is not ...}


def order(code="000001", **fields):
    row = dict(GOOD_ROWS["secondary_orders"], SecurityID=code)
    row.update(fields)
    return {k: v for k, v in row.items() if v is not ...}


def test_trade_records_in_row_order(account, gateway, log):
    gateway.answer(reply(trade("000001", OrderID="T1", Side="1"), trade("000001", OrderID="T2", Side=2),
                         trade("600000", OrderID="T3", Side="9")))
    got = account.get_tradelogs()
    assert [type(r) for r in got] == [NameDict] * 3
    assert list(got[0]) == ["symbol", "name", "secondary_order_id", "amount", "side", "trade_price", "datetime"]
    assert got[0] == {"symbol": "000001.SZ", "name": "平安银行", "secondary_order_id": "T1", "amount": 100,
                      "side": "BUY", "trade_price": 12.3, "datetime": pd.Timestamp("2023-01-05 09:30:15")}
    assert [(r.symbol, r.secondary_order_id, r.side) for r in got] == [
        ("000001.SZ", "T1", "BUY"), ("000001.SZ", "T2", "SELL"), ("600000.SH", "T3", None)]
    assert log.messages == ["tradelogs_success"]


def test_order_records_in_row_order(account, gateway, log):
    gateway.answer(reply(order(OrderID="O1", OrderTypeMsg="限价", OrderStatusMsg="已报"),
                         order(OrderID="O2"), order(OrderID="O3", OrderTypeMsg=None, OrderStatusMsg=0)))
    first, second, third = account.secondary_orders()
    assert list(first) == ["symbol", "name", "secondary_order_id", "amount", "side", "price", "price_type",
                           "datetime", "status", "trade_amount", "trade_price"]
    assert first == {"symbol": "000001.SZ", "name": "平安银行", "secondary_order_id": "O1", "amount": 100,
                     "side": "SELL", "price": 12.5, "price_type": "限价",
                     "datetime": pd.Timestamp("2023-01-05 09:31:00"), "status": "已报", "trade_amount": 0,
                     "trade_price": 0}
    assert (second.secondary_order_id, second.price_type, second.status) == ("O2", None, None)
    assert len(second) == 11
    assert (third.price_type, third.status) == (None, 0)  # present values pass unchanged
    assert log.messages == ["orders_success"]


@pytest.mark.parametrize("query, empty", [(TRADES, []), (ORDERS, [])])
def test_no_trades_or_orders(account, gateway, log, query, empty):
    gateway.answer({"id": 1, "result": {"Array": []}})
    assert query.run(account) == empty
    assert log.messages == [query.record + "_success"]


@pytest.mark.parametrize("make, date_key, time_key", [(trade, "SettleDate", "TransactTime"),
                                                      (order, "TradeDate", "OrderEntryTime")])
@pytest.mark.parametrize("date, time, text", [
    ("2023-01-05", "09:30:15", "2023-01-05 09:30:15"),
    (20230105, "093015", "20230105 093015"),
    (..., "2023-02-01 14:55:00", "2023-02-01 14:55:00"),   # no date: the time's text alone
    ("", "2023-02-01 14:55:00", "2023-02-01 14:55:00"),
])
def test_date_time_of_trades_and_orders(account, gateway, make, date_key, time_key, date, time, text):
    query = TRADES if make is trade else ORDERS
    gateway.answer(reply(make(**{date_key: date, time_key: time})))
    (record,) = query.run(account)
    assert record.datetime == pd.Timestamp(text) and type(record.datetime) is pd.Timestamp


@pytest.mark.parametrize("make, date_key, time_key", [(trade, "SettleDate", "TransactTime"),
                                                      (order, "TradeDate", "OrderEntryTime")])
@pytest.mark.parametrize("date, time, shown", [
    (None, "09:30:15", "NoneNone09:30:15"),  # a null date stands in both places
    ("2023-01-05", ..., "KeyError"),
    ("2023-01-05", "not a time", "2023-01-05 not a time"),
])
def test_date_time_that_fails_the_query(account, gateway, log, make, date_key, time_key, date, time, shown):
    query = TRADES if make is trade else ORDERS
    gateway.answer(reply(make(**{date_key: date, time_key: time})))
    line = last_line(fails(query, account).args[0])
    assert (time_key in line) if shown == "KeyError" else (shown in line)
    assert log.messages == [query.record + "_success", query.record + "_fail"]


@pytest.mark.parametrize("query, make, key", [
    (TRADES, trade, "OrderID"), (TRADES, trade, "TradeVolume"), (TRADES, trade, "Side"),
    (TRADES, trade, "AvgPx"), (ORDERS, order, "OrderQty"), (ORDERS, order, "Price"),
    (ORDERS, order, "TradeVolume"), (ORDERS, order, "AvgPx"),
])
def test_a_required_key_missing_fails_the_whole_list(account, gateway, query, make, key):
    gateway.answer(reply(make(), make(**{key: ...})))
    assert last_line(fails(query, account).args[0]) == "KeyError: %r" % key


def test_the_side_converter_is_reached_through_the_instance(account, gateway):
    class Sides:
        @staticmethod
        def revert(code):
            return ("side", code)

    account.SIDE = Sides
    gateway.answer(reply(trade(Side=5)))
    assert account.get_tradelogs()[0].side == ("side", 5)


def test_order_query_is_limited_to_one_call_in_3_seconds(account, gateway, log, clock):
    gateway.answer(reply(order()), reply(order()), reply(order()))
    assert len(account.secondary_orders()) == 1
    for elapsed in (0, 1, 2.999):
        clock.now = 1000.0 + elapsed
        with pytest.raises(TradeException) as info:
            account.secondary_orders()
        assert info.value.args == ("该查询函数使用最小间隔为3秒，请稍后重试。",)
    assert len(gateway.requests) == 1 and log.messages == ["orders_success"]
    clock.now = 1003.0
    assert len(account.secondary_orders()) == 1
    # The limit holds for the method, whichever account calls it.
    other = MarginAccount(account.account_id)
    other._trader_rpc = gateway
    clock.advance(1)
    with pytest.raises(TradeException):
        other.secondary_orders()
    clock.advance(2)
    assert len(other.secondary_orders()) == 1
    assert len(gateway.requests) == 3


def test_other_queries_are_not_limited(account, gateway):
    gateway.answer(*[reply(trade())] * 3)
    for _ in range(3):
        assert len(account.get_tradelogs()) == 1
