"""Inputs at the edges: an empty calendar, the first day of the time range,
stores that answer what numpy cannot read, odd keyword names, long codes."""
import datetime
import re
import sys
import time

import numpy as np
import pandas as pd
import pytest

from plovane.mod.stock.model import Instrument

STOCK = Instrument({"order_book_id": "000001.XSHE"})


class Calendar(object):
    def __init__(self, calendar):
        self.calendar = calendar

    def get_trading_calendar(self):
        return self.calendar


@pytest.mark.parametrize("calendar, error", [
    (pd.DatetimeIndex([]), IndexError),            # the calendar's own error
    (pd.DataFrame({0: pd.Series([], dtype="datetime64[ns]")}), IndexError),  # calendar[0] answers
])
@pytest.mark.parametrize("walk", ["get_pre_trade_date", "get_after_trade_date"])
def test_an_empty_calendar_has_no_first_or_last_day(history, monkeypatch, calendar, error, walk):
    monkeypatch.setattr(history, "_trading_dates", Calendar(calendar))
    with pytest.raises(error):
        getattr(history, walk)(datetime.datetime(2024, 3, 5))


FIRST_DAY = [
    pd.Timestamp.min,
    pd.Timestamp(pd.Timestamp.min.value + 1),
    pd.Timestamp("1677-09-21 23:59:59.999999999"),
    datetime.datetime(1677, 9, 21, 0, 12, 44),
    datetime.datetime(1677, 9, 21, 18, 0),
    pd.Timestamp("1677-09-21 12:00"),
]


def pandas_answer(compute):
    try:
        return compute()
    except Exception as e:  # pandas' own error, by type
        return type(e)


@pytest.mark.parametrize("moment", FIRST_DAY, ids=str)
def test_the_first_day_of_the_time_range_answers_as_pandas(history, moment):
    daily = history._frequncy_dt_normal["d"]
    assert pandas_answer(lambda: daily(moment)) == pandas_answer(lambda: pd.Timestamp(moment).normalize().value)
    exact = history._frequncy_dt_normal["m"]
    assert pandas_answer(lambda: exact(moment)) == pandas_answer(lambda: pd.Timestamp(moment).value)
    assert history.get_pre_trade_date(moment) is None
    night = moment.hour * 60 + moment.minute > 20 * 60
    assert history.get_trading_date(moment) == (history.get_after_trade_date(moment) if night else moment).date()


def test_trading_minutes_on_the_first_day_of_the_time_range(history):
    assert history.get_trading_minutes_for(STOCK, pd.Timestamp("1677-09-21 10:00").as_unit("ns")) == set()


class MinuteStore(object):
    def __init__(self, answer):
        self.answer = answer

    def get_bars(self, *args):
        return self.answer


@pytest.mark.parametrize("answer, error", [
    (None, TypeError),
    (["a", "b"], ValueError),
    ({"x": 1}, TypeError),
    (np.array(["2024-03-05"]), ValueError),
])
def test_stores_answering_garbage_fail_with_numpys_error(history, monkeypatch, answer, error):
    monkeypatch.setitem(history._frequncy_bars, "stock_m", MinuteStore(answer))
    with pytest.raises(error):
        history.get_trading_minutes_for(STOCK, "2023-12-29 10:00")


@pytest.mark.parametrize("values", [None, ["x"], {"a": 1}])
def test_calendars_answering_garbage_fail_with_pythons_error(history, monkeypatch, values):
    calendar = type("C", (), {"values": values})()
    monkeypatch.setattr(history, "_trading_dates", Calendar(calendar))
    with pytest.raises((AttributeError, TypeError, ValueError)):
        history.get_pre_trade_date(datetime.datetime(2024, 3, 5))


@pytest.mark.parametrize("name", ["\ud800", "x\udfff", "\x00"])
def test_odd_keyword_names_are_unexpected_keywords(history, name):
    with pytest.raises(TypeError, match="got an unexpected keyword argument"):
        history.get_bar(STOCK, datetime.datetime(2024, 3, 5), "1d", **{name: 1})


def test_code_completion_reads_a_long_code_in_linear_time(history):
    started = time.perf_counter()
    with pytest.raises(AttributeError):
        history.normalize_instryment("A" * 200000)
    assert history.normalize_instryment("A" * 200000 + "1") == "A" * 200000 + "1"
    assert time.perf_counter() - started < 1.0


def test_code_completion_finds_what_the_pattern_finds(history, monkeypatch):
    """Codes of letters, commas, digits (also non-ASCII ones) and others,
    against re's own search."""
    monkeypatch.setitem(history.__dict__, "instruments_df", pd.DataFrame({"type": [], "order_book_id": []}))
    pattern = re.compile("[a-z,A-Z]*\\d+")
    rng = np.random.default_rng(2)
    alphabet = list("aZ,.-_ 09") + ["\u0663", "\uff11", "\u00e9", "\u4e2d"]
    for _ in range(3000):
        code = "".join(rng.choice(alphabet, size=rng.integers(0, 9)))
        found = pattern.search(code)
        if found is None:
            with pytest.raises(AttributeError):
                history.normalize_instryment(code)
        else:
            assert history.normalize_instryment(code) == code, code  # nothing to complete it with


def test_closures_release_their_parameter_names(monkeypatch):
    from plovane.mod.stock.data import live_patch, market_history

    class Source(object):
        class _dividends(object):
            @staticmethod
            def get_pre_with_symbol(*args):
                return []

    monkeypatch.setattr(market_history, "MarketHistory", Source)
    name = sys.intern("x")
    before = sys.getrefcount(name)
    for _ in range(1000):
        live_patch._real_pre_field("000001.XSHE")
    assert sys.getrefcount(name) - before < 10
