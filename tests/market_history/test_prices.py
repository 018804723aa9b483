"""Close and settle prices with their walks back, suspension and special
treatment flags, dividends and split ratios."""
import collections
import datetime
import math

import numpy as np
import pandas as pd
import pytest

from plovane.mod.stock.model import Instrument

NAN = float("nan")
STOCK = Instrument({"order_book_id": "000001.XSHE"})


class DailyStore:
    """Daily bars by time value; None where a day has no bar."""

    def __init__(self, bars):
        self.bars = {pd.Timestamp(day).value: bar for day, bar in bars.items()}
        self.calls = []

    def get_bar(self, code, dt_ns):
        self.calls.append((code, dt_ns))
        bar = self.bars.get(dt_ns)
        return None if bar is None else dict(bar)


@pytest.fixture
def daily(history, use_calendar, monkeypatch):
    """daily({day: bar or None}): the calendar is those days, the stock daily store those bars."""
    def install(bars):
        use_calendar(list(bars))
        store = DailyStore(bars)
        monkeypatch.setitem(history._frequncy_bars, "stock_d", store)
        return store
    return install


DAYS = ["2024-03-01", "2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07"]


def closes(*values):
    """Bars with these closes on DAYS; a value None means no bar that day."""
    return {day: None if v is None else {"close": v} for day, v in zip(DAYS, values)}


def same(a, b):
    """Equal, NaN counting as equal to NaN."""
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("values, asked, expected", [
    ((1.0, 2.0, 3.0, 4.0, 5.0), "2024-03-07", 5.0),
    ((1.0, 2.0, 3.0, NAN, NAN), "2024-03-07", 3.0),    # walks back over NaN closes
    ((1.0, None, NAN, NAN, NAN), "2024-03-07", NAN),   # a day without a bar ends the walk
    ((1.0, 2.0, 3.0, 4.0, None), "2024-03-07", NAN),   # no bar: no walk
    ((NAN, 2.0, 3.0, 4.0, 5.0), "2024-03-01", NAN),    # the first trading day
    ((7.0, NAN, NAN, NAN, NAN), "2024-03-07", 7.0),
    ((1.0, 2.0, 3.0, 4.0, 5.0), "2024-03-09", NAN),    # a day outside the calendar has no bar
])
def test_close_price(history, daily, values, asked, expected):
    daily(closes(*values))
    assert same(history.get_close_price(STOCK, pd.Timestamp(asked)), expected)


def test_close_price_asks_the_exact_moment_then_the_previous_days(history, daily):
    store = daily(closes(1.0, 2.0, NAN, NAN, NAN))
    store.bars[pd.Timestamp("2024-03-07 15:00").value] = {"close": NAN}
    assert history.get_close_price(STOCK, datetime.datetime(2024, 3, 7, 15, 0)) == 2.0
    assert store.calls == [("000001.XSHE", pd.Timestamp(t).value)
                           for t in ["2024-03-07 15:00", "2024-03-06", "2024-03-05", "2024-03-04"]]


def test_bar_without_close_walks_back(history, daily):
    bars = closes(1.0, 2.0, 3.0, 4.0, 5.0)
    bars["2024-03-07"] = {"open": 9.0}
    daily(bars)
    assert history.get_close_price(STOCK, pd.Timestamp("2024-03-07")) == 4.0


def test_close_walk_agrees_with_the_recursion(history, gap_calendar, day_walk, monkeypatch):
    """The walk over a calendar with gaps, against the two operations calling
    each other with a day-by-day previous trading day."""
    rng = np.random.default_rng(5)
    bars = {}
    for day in gap_calendar:
        r = rng.random()
        bars[day.value] = None if r < 0.03 else {"close": NAN if r < 0.5 else float(day.day)}
    store = DailyStore({})
    store.bars = bars
    monkeypatch.setitem(history._frequncy_bars, "stock_d", store)

    def close(day):
        bar = bars.get(pd.Timestamp(day).value)
        if bar is None:
            return NAN
        price = bar.get("close", NAN)
        return price if price == price else pre_close(day)

    def pre_close(day):
        pre = day_walk.pre(gap_calendar, day)
        return NAN if pre is None else close(pre)

    for day in gap_calendar[::3]:
        assert same(history.get_close_price(STOCK, day), close(day)), day
        assert same(history.get_pre_close_price(STOCK, day), pre_close(day)), day


@pytest.mark.parametrize("asked, expected", [("2024-03-05 10:00", 2.0), ("2024-03-01", NAN), ("2024-02-01", NAN)])
def test_previous_close(history, daily, asked, expected):
    daily(closes(1.0, 2.0, 3.0, 4.0, 5.0))
    assert same(history.get_pre_close_price(STOCK, pd.Timestamp(asked)), expected)


def test_previous_close_before_the_calendar_asks_no_store(history, daily):
    store = daily(closes(1.0, 2.0, 3.0, 4.0, 5.0))
    assert math.isnan(history.get_pre_close_price(Instrument({"order_book_id": "NOT.KNOWN"}), pd.Timestamp("2024-03-01")))
    assert store.calls == []


def settles(*bars):
    return dict(zip(DAYS, bars))


@pytest.mark.parametrize("bar, expected", [
    ({"settle": 3.5}, 3.5),
    ({"settle": NAN}, NAN),       # no earlier day is tried
    (None, NAN),
])
def test_settle_price(history, daily, bar, expected):
    daily(settles({"settle": 1.0}, bar))
    assert same(history.get_settle_price(STOCK, "2024-03-04"), expected)


def test_settle_price_needs_a_settle(history, daily):
    daily(settles({"settle": 1.0}, {"close": 2.0}))
    with pytest.raises(KeyError):
        history.get_settle_price(STOCK, "2024-03-04")


@pytest.mark.parametrize("previous, current, expected", [
    ({"settle": 1.0}, {"prev_settle": 2.5, "settle": 3.0}, 2.5),
    ({"settle": 1.0}, {"prev_settle": NAN}, NAN),     # a stored NaN is the answer
    ({"settle": 1.0}, None, 1.0),                     # no bar: the previous day's settle
    ({"settle": 1.0}, {"settle": 3.0}, 1.0),          # no prev_settle: likewise
    (None, None, NAN),
    ({"close": 1.0}, None, "KeyError"),               # the fallback's own errors pass
])
def test_previous_settle_price(history, daily, previous, current, expected):
    daily(settles(previous, current))
    if expected == "KeyError":
        with pytest.raises(KeyError):
            history.get_pre_settle_price(STOCK, pd.Timestamp("2024-03-04"))
    else:
        assert same(history.get_pre_settle_price(STOCK, pd.Timestamp("2024-03-04")), expected)


def test_previous_settle_of_the_first_trading_day(history, daily):
    daily(settles(None))
    assert math.isnan(history.get_pre_settle_price(STOCK, pd.Timestamp("2024-03-01")))


def test_price_documentation(market_history_module):
    cls = market_history_module.MarketHistory
    tail = "\n:param instrument: Instrument\n:param trade_date: datetime\n:return: float"
    assert cls.get_close_price.__doc__ == "获取某一交易日收盘价" + tail
    assert cls.get_pre_close_price.__doc__ == "获取某一交易日的上一个交易日的收盘价" + tail
    assert cls.get_pre_settle_price.__doc__ == "获取某一交易日的上一个交易日的结算价" + tail
    assert cls.get_settle_price.__doc__ is None


def test_prices_of_the_sample_data(history):
    gold = history.instrument_dict["AU2312"]
    day = pd.Timestamp("2023-12-14")
    bar = history.get_bar(gold, day, "1d")
    assert history.get_settle_price(gold, day) == bar["settle"]
    assert history.get_pre_settle_price(gold, day) == bar["prev_settle"]
    assert history.get_close_price(gold, day) == bar["close"]
    assert history.get_pre_close_price(gold, day) == history.get_bar(gold, pd.Timestamp("2023-12-13"), "1d")["close"]


# --------------------------------------------------------------------------
# flags

@pytest.mark.parametrize("days, expected", [
    (["2024-03-04 14:00", datetime.datetime(2024, 3, 1), pd.Timestamp("2024-03-05")], (0.0, 1.0, None)),
    ([], ()),
])
def test_suspension_flags(history, daily, days, expected):
    store = daily(settles({"is_paused": 1.0, "is_st": 0.0}, {"is_paused": 0.0, "is_st": 1.0}, {}))
    assert history.is_suspended("000001.XSHE", iter(days)) == expected
    assert [dt for _, dt in store.calls] == [pd.Timestamp(d).normalize().value for d in days]


def test_special_treatment_flag(history, daily):
    store = daily(settles({"is_paused": 1.0, "is_st": 0.0}, {"is_paused": 0.0, "is_st": 1.0}, {}))
    assert history.is_st("000001.XSHE", "2024-03-04 10:00") == 1.0
    assert history.is_st("000001.XSHE", pd.Timestamp("2024-03-05")) is None
    assert store.calls[0] == ("000001.XSHE", pd.Timestamp("2024-03-04").value)


@pytest.mark.parametrize("call", [
    lambda h: h.is_suspended("000001.XSHE", ["2024-03-04", "2024-03-06"]),
    lambda h: h.is_st("000001.XSHE", "2024-03-06"),
])
def test_flags_of_a_day_without_a_bar_fail(history, daily, call):
    daily(settles({"is_paused": 1.0}, {"is_paused": 0.0}))
    with pytest.raises(AttributeError):
        call(history)


def test_flags_of_an_unknown_code_fail_even_for_no_days(history):
    with pytest.raises(KeyError, match="NOT.KNOWN"):
        history.is_suspended("NOT.KNOWN", [])


def test_flags_of_the_sample_data(history):
    store = history._frequncy_bars["stock_d"]
    days = store.get_bars("600000.XSHG", 0, ["trade_date"])
    flags = store.get_bars("600000.XSHG", 0, ["is_paused"])
    paused = int(np.flatnonzero(flags)[0])
    asked = [pd.Timestamp(int(days[i])) + pd.Timedelta(hours=10) for i in (paused - 1, paused, paused + 3)]
    assert history.is_suspended("600000.XSHG", asked) == (0.0, 1.0, 0.0)
    assert history.is_st("600000.XSHG", asked[1]) == 0.0


# --------------------------------------------------------------------------
# corporate actions

Record = collections.namedtuple("Record", "split_ratio dividend_ratio")


class Dividends:
    def __init__(self, split=None, dividend=None):
        self.split, self.dividend = split, dividend
        self.calls = []

    def get_splits_with_ex_date(self, code, dt):
        self.calls.append(("split", code, dt))
        return self.split

    def get_stock_dividends_with_ex_date(self, code, dt):
        self.calls.append(("dividend", code, dt))
        return self.dividend


@pytest.mark.parametrize("split, dividend, expected", [
    (None, None, None),
    (Record(0.5, 0.0), None, 2.0),
    (None, Record(1.0, 0.3), 1.3),
    (Record(0.5, 0.0), Record(1.0, 0.3), 2.3),
    (Record(2.0, 0.0), None, 0.5),
])
def test_split_ratio(history, monkeypatch, split, dividend, expected):
    store = Dividends(split, dividend)
    monkeypatch.setattr(history, "_dividends", store)
    got = history.get_split("ANY.CODE", "2024-03-04")
    assert got is None if expected is None else got == pytest.approx(expected)
    assert store.calls == [("split", "ANY.CODE", "2024-03-04"), ("dividend", "ANY.CODE", "2024-03-04")]


def test_split_ratio_of_zero_fails(history, monkeypatch):
    monkeypatch.setattr(history, "_dividends", Dividends(Record(0, 0.0)))
    with pytest.raises(ZeroDivisionError):
        history.get_split("ANY.CODE", "2024-03-04")


def ex_date(info_path, code):
    return int(np.load(str(info_path / "stock" / "dividends" / code / "ex_date.npy"))[0])


def test_corporate_actions_of_the_sample_data(history, info_path):
    split_day = pd.Timestamp(ex_date(info_path, "600000.XSHG"))
    cash_day = pd.Timestamp(ex_date(info_path, "000001.XSHE"))
    assert history.get_split("600000.XSHG", split_day) == 2.0
    assert history.get_split("000001.XSHE", cash_day) is None
    assert history.get_dividend("000001.XSHE", cash_day)["amount"] == 0.5
    assert history.get_dividend("000001.XSHE", cash_day + pd.Timedelta(days=1)) is None
