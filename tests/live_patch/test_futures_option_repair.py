"""The futures and option repair hooks, alone and through the live-data
engine's calling convention."""
import functools
import math

import numpy as np
import pandas as pd
import pytest

from plovane.mod.stock.data import real_data
from plovane.mod.stock.model import Instrument
from tnquant.utils.logger import system_log

ABSENT = object()
CARRIED = ["buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin",
           "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"]
FUTURE_KEYS = ["change", "change1", "amp_rate", "high_limit", "low_limit", "settle", "prev_close",
               "prev_settle"] + CARRIED + ["quote_rate", "main_contract", "pos_change"]
OPTION_KEYS = ["change", "change1", "prev_close", "prev_settle", "quote", "quote_rate", "settle", "avg_price",
               "date", "delta", "implied_volatility", "exercise_amount", "volume_num"]


def at(hhmm, day="2024-01-05"):
    return pd.Timestamp("{} {}:{}".format(day, hhmm[:2], hhmm[2:]))


def without_absent(values):
    return {k: v for k, v in values.items() if v is not ABSENT}


def live(hhmm="1031", **values):
    row = {"trade_date": at(hhmm), "close": 402.0, "high": 404.0, "low": 398.0, "settle": 401.0,
           "open_interest": 1500.0, "volume": 20.0, "turnover": 80200.0}
    row.update(values)
    return without_absent(row)


def yesterday(**values):
    row = {"close": 399.0, "settle": 400.0, "open_interest": 1000.0, "buy_margin": 0.1, "sell_margin": 0.1,
           "main_contract": 1.0}
    row.update(values)
    return without_absent(row)


def nan_or(value, expected):
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(value, float) and math.isnan(value)
    return value == pytest.approx(expected)


# ---------------------------------------------------------------------------
# Futures


def fetch(rows, hook, request_class, code="AU2312"):
    """The kept rows of one engine request over `rows`."""
    real_data.feed(code, "minute", rows)
    try:
        request = request_class(Instrument({"order_book_id": code}), data_fix_fn=hook)
        return real_data.RealData(system_log, request).get_real_data(at("0000"), at("2359"), "minute")
    finally:
        real_data.clear()


@pytest.mark.parametrize("times, kept", [
    (["2100", "2101", "0900", "0930", "0931"], ["2101", "0900", "0930", "0931"]),
    (["0900", "0901", "0930"], ["0901", "0930"]),
    (["0901", "0930", "0931", "1030"], ["0901", "0931", "1030"]),
    (["0931", "1030"], ["0931", "1030"]),
])
def test_futures_drop_the_first_opening_bar_of_each_request(live_patch, times, kept):
    # the night session runs on the evening before the trading day
    rows = [live(trade_date=at(t, "2024-01-04" if t >= "2000" else "2024-01-05")) for t in times]
    for _ in range(2):  # a second request drops its own first opening bar
        y = yesterday()
        hook = functools.partial(live_patch._data_future_fix, last_data=y)
        frame = fetch(rows, hook, real_data.FutureBaseDataRequest)
        assert [t.strftime("%H%M") for t in frame["trade_date"]] == kept
        assert ("rm_before_dt" in y) == (len(kept) < len(times))


def test_futures_drop_marks_yesterdays_row_only(live_patch):
    row, y = live("2100"), yesterday()
    before = dict(row)
    with pytest.raises(Exception) as info:
        live_patch._data_future_fix(row, y)
    assert type(info.value) is Exception and info.value.args == ("useless value.",)
    assert row == before and y["rm_before_dt"] is True


def test_futures_values(live_patch):
    original = live()
    row = live_patch._data_future_fix(dict(original), yesterday())
    assert list(row) == list(original) + [k for k in FUTURE_KEYS if k not in original]
    expected = {"change": 2.0, "change1": 1.0, "amp_rate": 1.5, "settle": 401.0, "prev_close": 399.0,
                "prev_settle": 400.0, "buy_margin": 0.1, "sell_margin": 0.1, "flat_fee": 0, "d3_sell_margin": 0,
                "quote_rate": 0.5, "main_contract": 1.0, "pos_change": 500.0}
    for key, value in expected.items():
        assert row[key] == pytest.approx(value), key
    assert math.isnan(row["high_limit"]) and math.isnan(row["low_limit"])
    assert type(row["flat_fee"]) is int


@pytest.mark.parametrize("settle, expected", [
    (ABSENT, 402.0), (None, 402.0), (0.0, 402.0), (403.0, 403.0), (float("nan"), float("nan")),
])
def test_futures_settle_falls_back_to_the_close(live_patch, settle, expected):
    row = live_patch._data_future_fix(live(settle=settle), yesterday())
    assert nan_or(row["settle"], expected)
    assert nan_or(row["change1"], expected - 400.0)


@pytest.mark.parametrize("yesterday_settle, change, amp_rate, quote_rate", [
    (ABSENT, 402.0, 600.0, 40100.0),
    (0.0, 402.0, float("nan"), float("nan")),
    (np.float64(400.0), 2.0, 1.5, 0.5),
])
def test_futures_against_yesterdays_settle(live_patch, yesterday_settle, change, amp_rate, quote_rate):
    row = live_patch._data_future_fix(live(), yesterday(settle=yesterday_settle))
    assert nan_or(row["change"], change)
    assert nan_or(row["amp_rate"], amp_rate)
    assert nan_or(row["quote_rate"], quote_rate)


# ---------------------------------------------------------------------------
# Options


def option_live(hhmm="1031", **values):
    row = {"trade_date": at(hhmm), "close": 0.125, "settle": 0.124, "volume": 5.0, "turnover": 50000.0,
           "delta": 0.45}
    row.update(values)
    return without_absent(row)


def option_yesterday(**values):
    row = {"close": 0.121, "settle": 0.12, "avg_price": 0.119}
    row.update(values)
    return without_absent(row)


def test_option_bars_of_0930_are_all_dropped(live_patch):
    rows = [option_live(t) for t in ("0930", "0930", "0931", "0932")]
    rows[1]["trade_date"] += pd.Timedelta(seconds=30)
    hook = functools.partial(live_patch._data_option_fix, last_data=option_yesterday())
    frame = fetch(rows, hook, real_data.OptionBaseDataRequest, code="10005000")
    assert [t.strftime("%H%M") for t in frame["trade_date"]] == ["0931", "0932"]
    assert list(frame["date"]) == list(frame["trade_date"])


def test_option_values(live_patch):
    original = option_live()
    row = live_patch._data_option_fix(dict(original), option_yesterday(), {})
    assert list(row) == list(original) + [k for k in OPTION_KEYS if k not in original]
    expected = {"change": 0.005, "change1": 0.004, "prev_close": 0.121, "prev_settle": 0.12, "quote": 0.005,
                "quote_rate": (0.125 / 0.12 - 1) * 100, "settle": 0.124, "avg_price": 1.0, "delta": 0.45,
                "implied_volatility": 0, "exercise_amount": 0, "volume_num": 0}
    for key, value in expected.items():
        assert row[key] == pytest.approx(value), key
    assert row["date"] is row["trade_date"]


@pytest.mark.parametrize("values, quote, quote_rate", [
    ({}, 0.005, (0.125 / 0.12 - 1) * 100),
    ({"settle": ABSENT}, 0.004, (0.125 / 0.121 - 1) * 100),
    ({"settle": ABSENT, "close": ABSENT}, 0.125, (0.125 - 1) * 100),
    ({"settle": 0.0}, 0.125, float("nan")),
])
def test_option_quote_against_yesterday(live_patch, values, quote, quote_rate):
    row = live_patch._data_option_fix(option_live(), option_yesterday(**values), {})
    assert nan_or(row["quote"], quote)
    assert nan_or(row["quote_rate"], quote_rate)


@pytest.mark.parametrize("values, previous, yesterday_values, expected", [
    ({}, {}, {}, 1.0),
    ({"volume": 0.0}, {"avg_price": 0.118}, {}, 0.118),
    ({"volume": 0.0}, {}, {}, 0.119),
    ({"volume": 0.0}, {}, {"avg_price": ABSENT}, 1),
    ({"volume": ABSENT, "turnover": 20000.0}, {}, {}, 2.0),
])
def test_option_average_price(live_patch, values, previous, yesterday_values, expected):
    row = live_patch._data_option_fix(option_live(**values), option_yesterday(**yesterday_values), previous)
    assert row["avg_price"] == expected and type(row["avg_price"]) is type(expected)


def test_option_hook_takes_the_previous_row(live_patch):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'last_symbol_dict'"):
        live_patch._data_option_fix(option_live(), option_yesterday())
    with pytest.raises(TypeError, match="unexpected keyword argument 'last_symbol_dict'"):
        live_patch._data_future_fix(live(), yesterday(), last_symbol_dict={})
