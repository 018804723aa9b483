"""End to end: a history window from MarketHistory over the sample data set,
today's live bars through the live-data engine, and the rows that
quotation_get_remote appends, field by field.

Today's live bars are the sample data set's own bars of the chosen day, so
every appended row must read as the stored row of that day where the repair
hooks carry the value over."""
import numpy as np
import pandas as pd
import pytest

from plovane.mod.stock.data import real_data

DAILY_STOCK = ["trade_date", "open", "high", "low", "close", "volume", "prev_close", "high_limit", "low_limit",
               "is_paused", "is_st"]
DAILY_CONTRACT = ["trade_date", "open", "high", "low", "close", "volume", "settle", "prev_settle", "prev_close",
                  "open_interest"]
MINUTE = ["trade_date", "open", "high", "low", "close", "volume"]
CARRIED = ["open", "high", "low", "close", "volume", "settle", "open_interest"]  # as the live source gives them


@pytest.fixture
def feed():
    yield real_data.feed
    real_data.clear()


def stored(history, code, frequency, fields, count, dt):
    """The stored bars up to dt, one dict per bar."""
    window = history.history_bars(history.instrument_dict[code], count, frequency, fields, dt)["data"]
    return [dict(zip(fields, row)) for row in window]


def live_row(bar, stamp, code):
    """A live row as the source gives it: the bar's prices and volume, its
    turnover and the security code."""
    row = {"trade_date": stamp, "ticker": code.split(".")[0], "turnover": bar["total_turnover"]}
    row.update((k, bar[k]) for k in CARRIED if k in bar)
    return row


def appended(result, window, fields):
    assert np.array_equal(result[:len(window)], window)
    return [dict(zip(fields, row)) for row in result[len(window):]]


@pytest.mark.parametrize("code, adjust", [
    ("000001.XSHE", lambda close: close - 0.5),   # 0.5 in cash
    ("600000.XSHG", lambda close: close / 2),     # a 1-to-2 split, split_ratio 0.5
])
def test_stock_daily_bar_on_an_ex_date(live_patch, history, clock, feed, code, adjust):
    ex = pd.Timestamp(int(history._dividends.get_adjust_factors(code)["ex_date"][0]))
    clock.moment = ex + pd.Timedelta(hours=15, minutes=5)
    yesterday = history.get_pre_trade_date(ex)
    window = history.history_bars(history.instrument_dict[code], 5, "1d", DAILY_STOCK, yesterday)["data"]
    (today,) = stored(history, code, "1d", DAILY_STOCK + ["total_turnover"], 1, ex)
    feed(code, "daily", [live_row(today, ex + pd.Timedelta(hours=15), code)])

    result = live_patch.quotation_get_remote(history.instrument_dict[code], ex + pd.Timedelta(hours=9, minutes=30),
                                             clock.moment, window, "1d", DAILY_STOCK)

    (row,) = appended(result, window, DAILY_STOCK)
    close = window[-1, DAILY_STOCK.index("close")]
    assert row["trade_date"] == ex.value
    assert all(row[k] == today[k] for k in ("open", "high", "low", "close", "volume"))
    # yesterday's close adjusted by today's record: the ex-rights reference price the day stores
    assert row["prev_close"] == today["prev_close"] == round(adjust(close), 2)
    # the limits follow yesterday's close, the band of a main-board stock
    assert row["high_limit"] == pytest.approx(close * 1.1, abs=0.005)
    assert row["low_limit"] == pytest.approx(close * 0.9, abs=0.005)
    assert row["is_paused"] == 0.0 and row["is_st"] == window[-1, DAILY_STOCK.index("is_st")]


def test_stock_daily_bar_without_a_record_keeps_yesterdays_close(live_patch, history, clock, feed):
    code = "000001.XSHE"
    day = history.get_trading_calendar()[-1]
    clock.moment = day + pd.Timedelta(hours=15)
    window = history.history_bars(history.instrument_dict[code], 5, "1d", DAILY_STOCK,
                                  history.get_pre_trade_date(day))["data"]
    (today,) = stored(history, code, "1d", DAILY_STOCK + ["total_turnover"], 1, day)
    feed(code, "daily", [live_row(today, day + pd.Timedelta(hours=15), code)])
    result = live_patch.quotation_get_remote(history.instrument_dict[code], day, clock.moment, window, "1d",
                                             DAILY_STOCK)
    (row,) = appended(result, window, DAILY_STOCK)
    assert row["prev_close"] == today["prev_close"] == window[-1, DAILY_STOCK.index("close")]


@pytest.mark.parametrize("code, time_column", [("IF2312", "trade_date"), ("10005000", "date")])
def test_contract_daily_bar(live_patch, history, clock, feed, code, time_column):
    instrument = history.instrument_dict[code]
    day = pd.Timestamp(history.history_bars(instrument, 1, "1d", ["trade_date"], "2023-12-29")["data"][0, 0])
    clock.moment = day + pd.Timedelta(hours=15)
    window = history.history_bars(instrument, 5, "1d", DAILY_CONTRACT, history.get_pre_trade_date(day))["data"]
    (today,) = stored(history, code, "1d", DAILY_CONTRACT + ["total_turnover"], 1, day)
    feed(code, "daily", [live_row(today, day + pd.Timedelta(hours=15), code)])
    # the live frame of option daily bars carries its time in "date"
    fields = [time_column] + DAILY_CONTRACT[1:]

    result = live_patch.quotation_get_remote(instrument, day, clock.moment, window, "1d", fields)

    (row,) = appended(result, window, DAILY_CONTRACT)
    assert row["trade_date"] == day.value
    # the settle and previous prices from yesterday's row are the day's stored ones
    assert all(row[k] == today[k] for k in DAILY_CONTRACT[1:])


@pytest.mark.parametrize("code, opening", [
    # stocks and options drop their 09:30 bar
    ("000001.XSHE", lambda day, yesterday: day + pd.Timedelta(hours=9, minutes=30)),
    ("10005000", lambda day, yesterday: day + pd.Timedelta(hours=9, minutes=30)),
    # a request's first bar at 21:00, the night session's opening, is dropped
    ("AU2312", lambda day, yesterday: yesterday + pd.Timedelta(hours=21)),
])
def test_minute_bars_of_the_day(live_patch, history, clock, feed, code, opening):
    instrument = history.instrument_dict[code]
    day = pd.Timestamp(history.history_bars(instrument, 1, "1d", ["trade_date"], "2023-12-29")["data"][0, 0])
    yesterday = history.get_pre_trade_date(day)
    yesterday_close = yesterday + pd.Timedelta(hours=15)
    window = history.history_bars(instrument, 30, "1m", MINUTE, yesterday_close)["data"]
    bars = stored(history, code, "1m", MINUTE + ["total_turnover"], 400, day + pd.Timedelta(hours=15))
    bars = [b for b in bars if b["trade_date"] > yesterday_close.value][:10]
    rows = [live_row(bars[0], opening(day, yesterday), code)]
    rows += [live_row(b, pd.Timestamp(int(b["trade_date"])), code) for b in bars]
    feed(code, "minute", rows)
    clock.moment = pd.Timestamp(int(bars[-1]["trade_date"]))

    results = [live_patch.quotation_get_remote(instrument, day, clock.moment, window, "1m", MINUTE)
               for _ in range(2)]

    # every request drops its own opening bar; the rest are the stored minutes
    expected = np.array([[b[k] for k in MINUTE] for b in bars])
    for result in results:
        assert np.array_equal(result, np.concatenate((window, expected)))
