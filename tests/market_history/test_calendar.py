"""Trading calendar: previous and next trading day, the trading date of a
moment, the trading minutes of a day, the data range."""
import datetime

import numpy as np
import pandas as pd
import pytest

from plovane.mod.stock.model import Instrument

STOCK = Instrument({"order_book_id": "000001.XSHE"})


def ts(text):
    return pd.Timestamp(text)


# --------------------------------------------------------------------------
# previous and next trading day

def test_walks_agree_with_the_day_by_day_walk(history, gap_calendar, day_walk):
    first, last = gap_calendar[0], gap_calendar[-1]
    days = pd.date_range(first - pd.Timedelta(days=12), last + pd.Timedelta(days=12))
    moments = [d + pd.Timedelta(hours=h, minutes=m) for d in days for h, m in [(0, 0), (15, 0), (23, 59)]]
    for moment in moments:
        for given in (moment, moment.to_pydatetime()):
            assert history.get_pre_trade_date(given) == day_walk.pre(gap_calendar, given), given
            assert history.get_after_trade_date(given) == day_walk.after(gap_calendar, given), given


@pytest.mark.parametrize("moment", [datetime.datetime(1990, 1, 1), datetime.datetime(2030, 6, 1, 9)])
def test_dates_years_away_agree_with_the_walk(history, gap_calendar, day_walk, moment):
    assert history.get_pre_trade_date(moment) == day_walk.pre(gap_calendar, moment)
    assert history.get_after_trade_date(moment) == day_walk.after(gap_calendar, moment)


@pytest.mark.parametrize("moment, pre, after", [
    (datetime.datetime(1, 1, 1), None, 0),
    (datetime.datetime(9999, 12, 31, 23, 59), -1, None),
])
def test_the_ends_of_the_date_range(history, gap_calendar, moment, pre, after):
    """Where the walk would take millions of steps."""
    assert history.get_pre_trade_date(moment) == (None if pre is None else gap_calendar[pre])
    assert history.get_after_trade_date(moment) == (None if after is None else gap_calendar[after])


@pytest.mark.parametrize("moment, pre, after", [
    ("2023-12-18 10:00", "2023-12-15", "2023-12-19"),   # Monday: the Friday before
    ("2023-12-18 00:00", "2023-12-15", "2023-12-19"),
    ("2023-12-16 12:00", "2023-12-15", "2023-12-18"),   # a Saturday
    ("2021-01-04 09:30", None, "2021-01-05"),           # the first trading day
    ("2020-06-01", None, "2021-01-04"),                 # before the calendar
    ("2023-12-29 15:00", "2023-12-28", None),           # the last trading day
    ("2024-03-01", "2023-12-29", None),                 # after the calendar
])
def test_calendar_edges_of_the_sample_data(history, moment, pre, after):
    moment = ts(moment)
    assert history.get_pre_trade_date(moment) == (None if pre is None else ts(pre))
    assert history.get_after_trade_date(moment) == (None if after is None else ts(after))
    found = history.get_pre_trade_date(moment.to_pydatetime())
    if found is not None:
        assert type(found) is pd.Timestamp and found == found.normalize()


def test_a_new_calendar_from_the_store_is_followed(history, use_calendar):
    use_calendar(["2024-01-02", "2024-01-05"])
    assert history.get_pre_trade_date(ts("2024-01-05")) == ts("2024-01-02")
    use_calendar(["2024-01-02", "2024-01-04", "2024-01-05"])
    assert history.get_pre_trade_date(ts("2024-01-05")) == ts("2024-01-04")


def test_an_unordered_calendar_agrees_with_the_walk(history, use_calendar, day_walk):
    """The walk is bounded by the first and last elements, whatever their order,
    and only finds midnights."""
    calendar = use_calendar(["2024-01-03", "2024-01-12", "2023-12-28", "2024-01-05 10:00", "2024-01-09",
                             "2024-01-10"])
    for day in pd.date_range("2023-12-20", "2024-01-20"):
        assert history.get_pre_trade_date(day) == day_walk.pre(calendar, day), day
        assert history.get_after_trade_date(day) == day_walk.after(calendar, day), day


@pytest.mark.parametrize("call", [
    lambda h: h.get_pre_trade_date(ts("2024-01-05")),
    lambda h: h.get_after_trade_date(ts("2024-01-05")),
    lambda h: h.get_trading_date(ts("2024-01-05 21:00")),
    lambda h: h.get_trading_minutes_for(STOCK, "2024-01-05"),
])
def test_an_empty_calendar_has_no_bounds(history, use_calendar, call):
    use_calendar([])
    with pytest.raises(IndexError):
        call(history)


@pytest.mark.parametrize("value", [datetime.date(2023, 12, 18), "2023-12-18 10:00", 1702857600000000000])
def test_walks_need_a_date_time(history, value):
    for method in (history.get_pre_trade_date, history.get_after_trade_date):
        with pytest.raises(AttributeError, match="has no attribute 'date'"):
            method(value)


# --------------------------------------------------------------------------
# trading date of a moment

@pytest.mark.parametrize("moment, expected", [
    ("2023-12-14 20:00:00", "2023-12-14"),
    ("2023-12-14 20:00:59.999999", "2023-12-14"),
    ("2023-12-14 20:01:00", "2023-12-15"),
    ("2023-12-14 23:59:59", "2023-12-15"),
    ("2023-12-15 00:30:00", "2023-12-15"),
    ("2023-12-15 21:00:00", "2023-12-18"),   # Friday night: Monday
    ("2023-12-16 10:00:00", "2023-12-16"),   # a Saturday keeps its own date
    ("2023-12-16 21:00:00", "2023-12-18"),
])
def test_night_rule(history, moment, expected):
    for given in (ts(moment), ts(moment).to_pydatetime()):
        got = history.get_trading_date(given)
        assert type(got) is datetime.date and got == ts(expected).date()


def test_trading_date_of_an_aware_moment(history):
    tz = datetime.timezone(datetime.timedelta(hours=8))
    assert history.get_trading_date(datetime.datetime(2023, 12, 15, 21, 0, tzinfo=tz)) == datetime.date(2023, 12, 18)
    assert history.get_trading_date(ts("2023-12-15 20:00:30+08:00")) == datetime.date(2023, 12, 15)


@pytest.mark.parametrize("moment, expected", [
    (datetime.datetime(3000, 1, 1, 10), datetime.date(3000, 1, 1)),
    (datetime.datetime(1600, 5, 1, 9, 30), datetime.date(1600, 5, 1)),
])
def test_trading_date_of_a_moment_past_the_nanosecond_range(history, moment, expected):
    assert history.get_trading_date(moment) == expected


def test_not_a_time_has_no_trading_days_around_it(history):
    assert history.get_pre_trade_date(pd.NaT) is None
    assert history.get_after_trade_date(pd.NaT) is None


def test_night_after_the_last_trading_day_says_so(history):
    with pytest.raises(ValueError) as info:
        history.get_trading_date(datetime.datetime(2023, 12, 29, 21, 0))
    assert str(info.value) == ("2023-12-29 21:00:00 has no trading date: "
                               "the trading calendar has no next trading day after 2023-12-29")


def test_trading_date_needs_a_date_time(history):
    with pytest.raises(AttributeError):
        history.get_trading_date(datetime.date(2023, 12, 15))


# --------------------------------------------------------------------------
# the calendar itself

def test_trading_calendar_is_the_stores(history):
    assert history.get_trading_calendar() is history._trading_dates.get_trading_calendar()


def test_calendar_in_nanoseconds_is_kept(history, use_calendar):
    calendar = history.get_trading_calendar()
    nano = history.trading_calendar_nano
    assert nano.dtype == np.int64 and nano.tolist() == calendar.asi8.tolist()
    use_calendar(["2024-01-02"])
    assert history.trading_calendar_nano is nano


def test_available_data_range(history):
    this_year = datetime.date.today().year
    expected = (datetime.date(2005, 1, 1), datetime.date(this_year, 12, 31))
    assert history.available_data_range("1m") == history.available_data_range("1d") == expected


@pytest.mark.parametrize("shift, expected", [(-1, True), (1, False), (3600, False)])
def test_is_real_data(history, shift, expected):
    moment = pd.Timestamp.now() + pd.Timedelta(seconds=shift)
    assert history.is_real_data(moment) is expected
    assert history.is_real_data(str(moment)) is expected


def test_documentation(market_history_module):
    cls = market_history_module.MarketHistory
    assert cls.get_pre_trade_date.__doc__ == "获取某一交易日的前一个交易日\n:param trading_dt: datetime\n:return: datetime"
    assert cls.get_trading_minutes_for.__doc__ == (
        "获取某个交易日的全部分钟时间，若该交易的前一个交易日有夜盘，则包括前一交易日的夜盘（不包括当天的夜盘）\n"
        ":param instrument: Instrument\n:param trading_dt: datetime\n:return: set")
    assert cls.get_after_trade_date.__doc__ is None and cls.get_trading_date.__doc__ is None


# --------------------------------------------------------------------------
# trading minutes

class MinuteStore:
    def __init__(self, times):
        self.times = np.array([ts(t).value for t in times], dtype=np.int64)
        self.calls = []

    def get_bars(self, *args):
        self.calls.append(args)
        return self.times


@pytest.fixture
def minutes(history, use_calendar, monkeypatch):
    """minutes(calendar days, stored times): the stock minute store holds these times."""
    def install(days, times):
        use_calendar(days)
        store = MinuteStore(times)
        monkeypatch.setitem(history._frequncy_bars, "stock_m", store)
        return store
    return install


def stamps(*texts):
    return {ts(t) for t in texts}


def test_window_runs_from_the_previous_evening_to_1530(history, minutes):
    store = minutes(["2024-03-01", "2024-03-04", "2024-03-05"], [
        "2024-03-01 21:01", "2024-03-04 19:59:59", "2024-03-04 20:00", "2024-03-04 21:01",
        "2024-03-05 09:31", "2024-03-05 15:30", "2024-03-05 15:30:01", "2024-03-05 21:01",
    ])
    got = history.get_trading_minutes_for(STOCK, datetime.datetime(2024, 3, 5, 14, 0))
    assert got == stamps("2024-03-04 20:00", "2024-03-04 21:01", "2024-03-05 09:31", "2024-03-05 15:30")
    assert all(type(t) is pd.Timestamp for t in got)
    assert store.calls == [("000001.XSHE", ts("2024-03-05 14:00").value, ["trade_date"])]


def test_first_trading_day_keeps_the_seconds_of_the_moment(history, minutes):
    minutes(["2024-03-01", "2024-03-04"], [
        "2024-03-01 09:00:00", "2024-03-01 09:00:37", "2024-03-01 15:30:00", "2024-03-01 15:30:37",
        "2024-03-01 15:30:38",
    ])
    got = history.get_trading_minutes_for(STOCK, "2024-03-01 10:15:37")
    assert got == stamps("2024-03-01 09:00:37", "2024-03-01 15:30:00", "2024-03-01 15:30:37")
    assert history.get_trading_minutes_for(STOCK, "2024-03-01 10:15:37", fill_miss=True) == got


def test_fill_after_the_last_stored_minute(history, minutes):
    previous = ["2024-03-04 09:31", "2024-03-04 09:59", "2024-03-04 10:00", "2024-03-04 11:30",
                "2024-03-04 15:00", "2024-03-04 15:31"]
    minutes(["2024-03-04", "2024-03-05"], previous + ["2024-03-05 09:31", "2024-03-05 10:00"])
    assert history.get_trading_minutes_for(STOCK, "2024-03-05") == stamps("2024-03-05 09:31", "2024-03-05 10:00")
    got = history.get_trading_minutes_for(STOCK, "2024-03-05", fill_miss=True)
    assert got == stamps("2024-03-05 09:31", "2024-03-05 10:00", "2024-03-05 11:30", "2024-03-05 15:00")


def test_fill_when_the_window_holds_no_minute(history, minutes):
    """From 20:00 of the calendar day before the previous trading day, moved
    forward by the distance between the days (Friday to Monday: three days)."""
    minutes(["2024-02-29", "2024-03-01", "2024-03-04"], [
        "2024-02-28 20:00", "2024-02-28 19:59", "2024-02-29 20:00", "2024-03-01 09:31", "2024-03-01 15:30",
        "2024-03-01 15:31",
    ])
    assert history.get_trading_minutes_for(STOCK, "2024-03-04") == set()
    got = history.get_trading_minutes_for(STOCK, "2024-03-04", True)
    assert got == stamps("2024-03-03 20:00", "2024-03-04 09:31", "2024-03-04 15:30")


@pytest.mark.parametrize("fill_miss", [False, True])
def test_no_stored_minutes(history, minutes, fill_miss):
    minutes(["2024-03-04", "2024-03-05"], [])
    assert history.get_trading_minutes_for(STOCK, "2024-03-05", fill_miss) == set()


def test_night_session_minutes_of_the_sample_data(history):
    gold = history.instrument_dict["AU2312"]
    got = history.get_trading_minutes_for(gold, datetime.datetime(2023, 12, 14))
    assert len(got) == 555
    assert min(got) == ts("2023-12-13 21:01") and max(got) == ts("2023-12-14 15:00")
    assert ts("2023-12-14 02:30") in got and ts("2023-12-14 02:31") not in got
    assert history.get_trading_minutes_for(gold, "2023-12-14", fill_miss=True) == got


def test_minutes_stay_right_past_the_kept_timestamps(history, minutes):
    """Seventy days of 600 minutes each: more than the Timestamps kept between calls."""
    days = pd.bdate_range("2024-01-01", periods=70)
    by_day = {d: {d + pd.Timedelta(hours=5, minutes=m) for m in range(600)} for d in days}
    minutes(days, sorted(t for day_times in by_day.values() for t in day_times))
    for _ in range(2):
        for day in days[1:]:
            assert history.get_trading_minutes_for(STOCK, day) == by_day[day], day
