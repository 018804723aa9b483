"""The stock repair hook: limits, factor, previous close, pause flag,
average price and rates of a live stock bar, or its drop."""
import collections
import math
import random

import numpy as np
import pandas as pd
import pytest

NAN = float("nan")
DAILY = []
MINUTE = ["0930"]


def at(hhmm):
    return pd.Timestamp("2024-01-05 {}:{}".format(hhmm[:2], hhmm[2:]))


def live(hhmm="1031", **values):
    row = {"trade_date": at(hhmm), "ticker": "000001", "close": 10.2, "high": 10.3, "low": 9.9,
           "volume": 2000.0, "turnover": 20300.0}
    row.update(values)
    return row


def yesterday(**values):
    row = {"order_book_id": "000001.XSHE", "close": 10.0, "high_limit": 11.0, "is_st": 0.0,
           "factor": 1.25, "is_paused": 0.0, "avg_price": 9.8, "turnover_rate": 0.4, "volume": 1000.0}
    row.update(values)
    return {k: v for k, v in row.items() if v is not ABSENT}


ABSENT = object()


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b)


@pytest.fixture
def fix(live_patch):
    return live_patch._data_fix


@pytest.mark.parametrize("code, ticker, is_st, close, high, low", [
    ("000001.XSHE", "000001", 0.0, 10.0, 11.0, 9.0),
    ("600000.XSHG", "600000", 1.0, 10.0, 10.5, 9.5),
    ("300750.XSHE", "300750", 1.0, 10.0, 12.0, 8.0),
    ("688001.XSHG", "688001", 0.0, 10.0, 12.0, 8.0),
    ("689009.XSHG", "689009", True, 10.0, 12.0, 8.0),
    ("430047.BJ", "300047", 1.0, 10.0, 13.0, 7.0),
    ("000001.XSHE", "000001", 0.0, 10.05, 11.06, 9.05),
    # halves go to the even hundredth
    ("000001.XSHE", "000001", 0.0, 3.75, 4.12, 3.38),
    ("600000.XSHG", "600000", 1.0, 2.5, 2.62, 2.38),
    ("430047.BJ", "430047", 0.0, 6.25, 8.12, 4.38),
    # a float rounds on its exact value, a numpy float64 as numpy rounds it
    ("000001.XSHE", "000001", 0.0, 0.15, 0.17, 0.14),
    ("000001.XSHE", "000001", 0.0, np.float64(0.15), np.float64(0.16), np.float64(0.14)),
    ("600000.XSHG", "600000", 1.0, 0.5, 0.53, 0.47),
    ("600000.XSHG", "600000", 1.0, np.float64(0.5), np.float64(0.52), np.float64(0.48)),
])
def test_limit_band(fix, code, ticker, is_st, close, high, low):
    row = fix(live(ticker=ticker), yesterday(order_book_id=code, is_st=is_st, close=close), {})
    assert same(row["high_limit"], high) and same(row["low_limit"], low)


@pytest.mark.parametrize("high_limit, expected", [
    (ABSENT, (NAN, NAN)),
    (None, (NAN, NAN)),
    (0.0, (NAN, NAN)),
    (NAN, (11.0, 9.0)),
    (np.float64(NAN), (11.0, 9.0)),
])
def test_missing_high_limit_gives_nan_limits(fix, high_limit, expected):
    row = fix(live(), yesterday(high_limit=high_limit), {})
    assert same(row["high_limit"], expected[0]) and same(row["low_limit"], expected[1])


def test_limits_round_as_python_rounds_the_product(fix):
    rng = random.Random(11)
    codes = {"000001.XSHE": 0.1, "600000.XSHG": 0.05, "688001.XSHG": 0.2, "430047.BJ": 0.3}
    for _ in range(3000):
        close = rng.choice([rng.randint(1, 400000) / 200, rng.uniform(0.01, 3000)])
        close = rng.choice([float, np.float64])(close)
        code = rng.choice(list(codes))
        is_st = 1.0 if codes[code] == 0.05 else 0.0
        row = fix(live(ticker=code[:6]), yesterday(order_book_id=code, is_st=is_st, close=close), {})
        band = codes[code]
        assert same(row["high_limit"], round(close * (1 + band), 2)), (close, band)
        assert same(row["low_limit"], round(close * (1 - band), 2)), (close, band)


def test_close_missing_beside_high_limit_gives_nan(fix):
    row = fix(live(), yesterday(close=ABSENT), {})
    for key in ("high_limit", "low_limit", "quote_rate", "amp_rate"):
        assert math.isnan(row[key]), key
    row = fix(live(), yesterday(close=ABSENT), {"close": 10.1})
    assert row["amp_rate"] == pytest.approx((10.3 - 9.9) / 10.1 * 100)
    row = fix(live(), yesterday(close=ABSENT, high_limit=ABSENT), {})
    assert row["quote_rate"] == pytest.approx((10.2 / 1 - 1) * 100)


@pytest.mark.parametrize("rm_mins, pre_field_fn, previous, expected", [
    (DAILY, ABSENT, {}, 10.0),
    (DAILY, lambda x: x - 0.5, {"close": 10.1}, 9.5),
    (MINUTE, lambda x: x - 0.5, {}, 10.0),
    (MINUTE, ABSENT, {"close": 10.1}, 10.1),
])
def test_prev_close(fix, rm_mins, pre_field_fn, previous, expected):
    row = fix(live(), yesterday(pre_field_fn=pre_field_fn), previous, rm_mins=rm_mins)
    assert row["prev_close"] == expected


def test_adjustment_without_yesterdays_close_fails(fix):
    row = live()
    before = dict(row)
    with pytest.raises(TypeError):
        fix(row, yesterday(close=ABSENT, pre_field_fn=lambda x: x - 0.5), {})
    assert row == before


@pytest.mark.parametrize("hhmm, rm_mins, dropped", [
    ("0930", MINUTE, True),
    ("0931", MINUTE, False),
    ("0930", DAILY, False),
    ("1500", MINUTE, False),
    ("1130", ["1130", "1500"], True),
])
def test_drop_of_listed_minutes(fix, hhmm, rm_mins, dropped):
    row = live(hhmm)
    before = dict(row)
    if dropped:
        with pytest.raises(Exception) as info:
            fix(row, yesterday(), {}, rm_mins=rm_mins)
        assert type(info.value) is Exception and info.value.args == ("useless value.",)
        assert row == before
    else:
        assert fix(row, yesterday(), {}, rm_mins=rm_mins) is row


def test_drop_reads_any_time_value_through_strftime(fix):
    row = live()
    row["trade_date"] = at("0930").to_pydatetime()
    with pytest.raises(Exception, match="useless value."):
        fix(row, yesterday(), {}, rm_mins=MINUTE)
    row["trade_date"] = np.datetime64("2024-01-05T09:30")  # has no strftime
    with pytest.raises(AttributeError):
        fix(row, yesterday(), {}, rm_mins=MINUTE)


@pytest.mark.parametrize("volume, previous, is_paused, expected", [
    (2000.0, {}, 1.0, 0.0),
    (0.0, {"volume": 300.0}, 1.0, 0.0),
    (0.0, {"volume": 0.0}, np.float64(1.0), 1.0),
    (0.0, {}, True, 1.0),
    (ABSENT, {}, 0, 0.0),
    (0.0, {"volume": 0.0}, ABSENT, NAN),
    (0.0, {"volume": 0.0}, None, NAN),
])
def test_is_paused(fix, volume, previous, is_paused, expected):
    row = live(volume=volume)
    if volume is ABSENT:
        del row["volume"]
    result = fix(row, yesterday(is_paused=is_paused), previous)["is_paused"]
    assert same(result, expected)


@pytest.mark.parametrize("values, previous, yesterday_values, avg_price, turnover_rate", [
    # traded: turnover / volume; rate scaled by the volume of the bar before
    ({}, {"volume": 4000.0, "turnover_rate": 0.2}, {}, 10.15, 0.1),
    # first kept bar: yesterday's volume and rate
    ({}, {}, {}, 10.15, 0.8),
    # no trade: the previous bar's values, else yesterday's, else 1
    ({"volume": 0.0}, {"avg_price": 10.1, "turnover_rate": 0.2}, {}, 10.1, 0.2),
    ({"volume": 0.0}, {}, {}, 9.8, 0.4),
    ({"volume": 0.0}, {}, {"avg_price": ABSENT, "turnover_rate": ABSENT}, 1, 1),
    # no volume key: the turnover over a volume of 1, a rate from a volume of 0
    ({"volume": ABSENT}, {}, {}, 20300.0, 0.0),
    # a zero volume the bar before: the rate falls back
    ({}, {"volume": 0.0, "turnover_rate": 0.3}, {}, 10.15, 0.3),
])
def test_average_price_and_turnover_rate(fix, values, previous, yesterday_values, avg_price, turnover_rate):
    row = live(**values)
    row = {k: v for k, v in row.items() if v is not ABSENT}
    result = fix(row, yesterday(**yesterday_values), previous)
    assert same(result["avg_price"], avg_price)
    assert result["turnover_rate"] == pytest.approx(turnover_rate) and \
        type(result["turnover_rate"]) is type(turnover_rate)


@pytest.mark.parametrize("yesterday_close, previous, quote_rate, amp_rate", [
    (10.0, {}, 2.0, 4.0),
    (10.0, {"close": 8.0}, 2.0, 5.0),
    (0.0, {}, NAN, NAN),
    (0.0, {"close": 8.0}, NAN, 5.0),
    (10.0, {"close": 0.0}, 2.0, NAN),
])
def test_rates(fix, yesterday_close, previous, quote_rate, amp_rate):
    row = fix(live(high=10.4, low=10.0), yesterday(close=yesterday_close), previous)
    assert (math.isnan(row["quote_rate"]) if math.isnan(quote_rate)
            else row["quote_rate"] == pytest.approx(quote_rate))
    assert (math.isnan(row["amp_rate"]) if math.isnan(amp_rate)
            else row["amp_rate"] == pytest.approx(amp_rate))


def test_zero_divisor_keeps_a_bad_numerator_error(fix):
    """Only the zero divisor's own error becomes NaN: a close that is no
    number still fails as Python's division fails."""
    with pytest.raises(TypeError, match="unsupported operand"):
        fix(live(close=None), yesterday(close=0.0), {})


def test_values_of_every_number_kind_compute_as_python(fix):
    kinds = [float, np.float64, np.float32, int, np.int64]
    rng = random.Random(3)
    for _ in range(500):
        k = [rng.choice(kinds) for _ in range(6)]
        row = live(close=k[0](10), high=k[1](11), low=k[2](9), volume=k[3](2000), turnover=k[4](20300))
        y = yesterday(close=k[5](8), volume=np.float64(1000.0))
        result = fix(dict(row), y, {})
        assert same(result["quote_rate"], (row["close"] / y["close"] - 1) * 100)
        assert same(result["amp_rate"], (row["high"] - row["low"]) / y["close"] * 100)
        assert same(result["avg_price"], row["turnover"] / row["volume"])
        assert same(result["turnover_rate"], row["volume"] * y["turnover_rate"] / y["volume"])
        assert same(result["high_limit"], round(y["close"] * (1 + 0.1), 2))


def test_keys_are_written_in_place_and_in_order(fix):
    row = {"trade_date": at("1031"), "ticker": "000001", "prev_close": None, "close": 10.2, "amp_rate": None}
    result = fix(row, yesterday(), {})
    assert result is row
    assert list(row) == ["trade_date", "ticker", "prev_close", "close", "amp_rate", "high_limit", "low_limit",
                         "factor", "is_paused", "is_st", "avg_price", "quote_rate", "turnover_rate"]
    assert row["factor"] == 1.25 and row["is_st"] == 0.0


def test_rows_of_other_mapping_types(fix):
    expected = fix(live(), yesterday(), {"close": 10.1, "volume": 10.0})
    row = collections.UserDict(live())
    result = fix(row, collections.UserDict(yesterday()), collections.UserDict({"close": 10.1, "volume": 10.0}))
    assert result is row
    assert all(same(result[k], v) for k, v in expected.items())


@pytest.mark.parametrize("row_values, yesterday_values, missing", [
    ({"trade_date": ABSENT}, {}, "trade_date"),
    ({}, {"order_book_id": ABSENT}, "order_book_id"),
    ({"ticker": ABSENT}, {}, "ticker"),
])
def test_direct_lookups_raise_key_error(fix, row_values, yesterday_values, missing):
    row = {k: v for k, v in live(**row_values).items() if v is not ABSENT}
    with pytest.raises(KeyError, match=missing):
        fix(row, yesterday(**yesterday_values), {})


def test_no_band_lookups_without_high_limit(fix):
    row = live()
    del row["ticker"]
    y = yesterday(high_limit=ABSENT, order_book_id=ABSENT)
    assert math.isnan(fix(row, y, {})["high_limit"])


def test_signature_and_defaults(live_patch, fix):
    assert fix.__name__ == "_data_fix"
    assert fix.__doc__ == "数据修补,根据昨天行情和上一个行情修复"
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'last_symbol_dict'"):
        fix(live(), yesterday())
    row = fix(symbol_dict=live("0930"), last_data=yesterday(), last_symbol_dict={})  # daily: kept
    assert row["prev_close"] == 10.0
