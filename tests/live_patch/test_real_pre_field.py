"""The previous close of a live daily bar, forward-adjusted by today's
corporate-action record of the dividend store."""
import math
import sys
import types

import numpy as np
import pandas as pd
import pytest

NO_CHANGE = (0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)  # amount .. share_split_num


def record(**values):
    names = ["amount", "dividend_ratio", "split_ratio", "allotment_price", "allotment_num",
             "consideration_cash", "consideration_num", "share_split_num"]
    base = dict(zip(names, NO_CHANGE))
    base.update(values)
    return (0,) + tuple(base[n] for n in names)


@pytest.fixture
def records(history, monkeypatch):
    """The dividend store of the shared data source answers `records.answer`
    and notes its calls."""
    class Records(object):
        answer = []
        calls = []

    def get_pre_with_symbol(*args):
        Records.calls.append(args)
        return Records.answer

    monkeypatch.setattr(history._dividends, "get_pre_with_symbol", get_pre_with_symbol)
    return Records


@pytest.mark.parametrize("values, x, expected", [
    (dict(amount=0.5), 10.0, 9.5),
    (dict(dividend_ratio=1.0), 10.0, 5.0),
    ({}, 10.125, 10.12),
    ({}, 10.375, 10.38),
    (dict(split_ratio=0.5), 10.0, 5.0),
    (dict(allotment_price=8.0, allotment_num=0.3), 10.0, 9.54),  # (10 + 2.4) / 1.3
    (dict(consideration_cash=1.0, consideration_num=0.25), 10.0, 7.2),
    (dict(share_split_num=10.0), 10.0, 1.0),
])
def test_record_of_today_adjusts_the_close(live_patch, clock, records, values, x, expected):
    records.answer = [record(**values)]
    adjust = live_patch._real_pre_field("000001.XSHE")
    result = adjust(x)
    assert result == expected and type(result) is float


def test_store_is_asked_for_today_midnight(live_patch, clock, records, history):
    clock.advance(hours=14)
    live_patch._real_pre_field("000001.XSHE")
    midnight = pd.Timestamp("2024-01-05").value
    assert records.calls == [("000001.XSHE", midnight, midnight)]
    assert type(records.calls[0][1]) is int


def test_no_record_gives_the_identity(live_patch, clock, records):
    records.answer = []
    adjust = live_patch._real_pre_field("000001.XSHE")
    close = np.float64(10.05)
    assert adjust(close) is close


def test_only_the_first_record_counts(live_patch, clock, records):
    records.answer = [record(amount=0.5), record(amount=2.0)]
    assert live_patch._real_pre_field("000001.XSHE")(10.0) == 9.5


def test_record_values_are_kept_when_the_function_is_made(live_patch, clock, records):
    values = list(record(amount=0.5))
    records.answer = [values]
    adjust = live_patch._real_pre_field("000001.XSHE")
    values[1] = 5.0
    records.answer = []
    assert adjust(10.0) == 9.5


@pytest.mark.parametrize("answer, error, text", [
    ([record()[:8]], ValueError, "not enough values to unpack (expected 9, got 8)"),
    ([record() + (0,)], ValueError, "too many values to unpack (expected 9)"),
    ([None], TypeError, "cannot unpack non-iterable NoneType object"),
    (None, TypeError, "object of type 'NoneType' has no len()"),
])
def test_malformed_answers_fail(live_patch, clock, records, answer, error, text):
    records.answer = answer
    with pytest.raises(error) as info:
        live_patch._real_pre_field("000001.XSHE")
    assert str(info.value) == text


@pytest.mark.parametrize("values", [
    dict(split_ratio=0.0),
    dict(dividend_ratio=-1.0),          # d = -1 + 1 / 1 = 0
    dict(share_split_num=0.0),
    dict(split_ratio=np.float64(0.0)),
])
def test_zero_divisor_gives_nan(live_patch, clock, records, values):
    records.answer = [record(**values)]
    result = live_patch._real_pre_field("000001.XSHE")(10.0)
    assert type(result) is float and math.isnan(result)


@pytest.mark.parametrize("x", [np.float64(10.125), 10.125, 10, np.float32(10.125), np.int64(10)])
def test_numbers_of_any_kind_adjust_as_python_does(live_patch, clock, records, x):
    values = record(amount=np.float64(0.5), split_ratio=1)
    records.answer = [values]
    _, amount, dividend_ratio, split_ratio, price, num, cash, cnum, share = values
    t = ((x - amount) + price * num - cash) / (dividend_ratio + 1 / split_ratio + num + cnum) / share * 100
    expected = round(t) / 100
    result = live_patch._real_pre_field("000001.XSHE")(x)
    assert result == expected and type(result) is type(expected)


def test_a_close_that_is_not_a_number_fails(live_patch, clock, records):
    records.answer = [record(amount=0.5)]
    with pytest.raises(TypeError):
        live_patch._real_pre_field("000001.XSHE")(None)


def test_sample_dividend_on_its_ex_date(live_patch, clock, history):
    # 000001.XSHE pays 0.5 in cash going ex on 2023-07-12 in the sample data
    clock.moment = pd.Timestamp("2023-07-12 09:45")
    assert live_patch._real_pre_field("000001.XSHE")(np.float64(12.34)) == 11.84
    clock.moment = pd.Timestamp("2023-07-13 09:45")
    assert live_patch._real_pre_field("000001.XSHE")(12.34) == 12.34


def test_history_source_is_imported_at_call_time(live_patch, clock, monkeypatch):
    assert "MarketHistory" not in vars(live_patch)
    answer = [record(amount=1.0)]
    fake = types.ModuleType("plovane.mod.stock.data.market_history")
    fake.MarketHistory = lambda: types.SimpleNamespace(
        _dividends=types.SimpleNamespace(get_pre_with_symbol=lambda *args: answer))
    monkeypatch.setitem(sys.modules, "plovane.mod.stock.data.market_history", fake)
    assert live_patch._real_pre_field("000001.XSHE")(10.0) == 9.0
    del fake.MarketHistory
    with pytest.raises(ImportError, match="cannot import name 'MarketHistory'"):
        live_patch._real_pre_field("000001.XSHE")
