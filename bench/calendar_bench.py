"""Cost per call of the calendar walks over a 20-year calendar.

Prints, for the previous and next trading day, get_trading_minutes_for and
get_close_price, what one call of ours costs beside the same question
answered in Python with numpy searchsorted over the calendar's time values
plus pandas conversions, all in the same run, with a check that both give
the same answers. Run with the project's venv:
.venv/bin/python bench/calendar_bench.py
"""
import math
import os
import tempfile
import timeit

import numpy as np
import pandas as pd

import sample_market
from plovane.mod.tarnel import setting

START, END = "2004-01-02", "2023-12-29"
NAN_RUN = 20  # the close is known on one day in NAN_RUN; get_close_price walks back over the rest
MINUTE_DAYS = 250  # AU2312 gets night-session minutes on its last MINUTE_DAYS trading days
MIN = 60 * 10 ** 9


def night_session_minutes(days):
    """555 minute times a day: 21:01 to 02:30 after the previous trading day, then the day sessions."""
    sessions = [(9 * 60, 10 * 60 + 15), (10 * 60 + 30, 11 * 60 + 30), (13 * 60 + 30, 15 * 60)]
    out = []
    for prev, day in zip(days[:-1], days[1:]):
        out.append(prev + (21 * 60 + np.arange(1, 331)) * MIN)
        out.extend(day + np.arange(a + 1, b + 1) * MIN for a, b in sessions)
    return np.concatenate(out).astype(np.int64)


def write_minutes(stock_dir, code, times):
    """Replaces the code's minute bars with bars at these times (prices do not matter here)."""
    code_dir = os.path.join(stock_dir, "minute_futures", code)
    for name in os.listdir(code_dir):
        column = times if name == "trade_date.npy" else np.zeros(len(times))
        np.save(os.path.join(code_dir, name), column)


def per_call_us(fn, args, repeat=5):
    """Microseconds per call, the best of `repeat` passes over all `args`."""
    def run():
        for a in args:
            fn(*a)
    return min(timeit.repeat(run, number=1, repeat=repeat)) / len(args) * 1e6


class NumpyPandas:
    """The same questions with np.searchsorted over the calendar and pandas conversions."""

    def __init__(self, history):
        self.days = history.get_trading_calendar().asi8
        self.daily = history._frequncy_bars["stock_d"]
        self.minutes = history._frequncy_bars["futures_m"]

    def pre(self, dt):
        i = int(np.searchsorted(self.days, pd.Timestamp(dt).normalize().value, "left")) - 1
        return pd.Timestamp(self.days[i]) if i >= 0 else None

    def after(self, dt):
        i = int(np.searchsorted(self.days, pd.Timestamp(dt).normalize().value, "right"))
        return pd.Timestamp(self.days[i]) if i < len(self.days) else None

    def trading_minutes(self, instrument, dt, fill_miss=False):
        t = pd.Timestamp(dt)
        pre = self.pre(t)
        start = (pre + pd.Timedelta(hours=20)).value if pre is not None else t.replace(hour=9, minute=0).value
        end = t.replace(hour=15, minute=30).value
        tds = self.minutes.get_bars(instrument.order_book_id, t.value, ["trade_date"])
        minutes = tds[(tds >= start) & (tds <= end)]
        if fill_miss and pre is not None:
            pre_end = (pre + pd.Timedelta(hours=15, minutes=30)).value
            delta = end - pre_end
            pre_start = minutes[-1] - delta if len(minutes) else start - 86400 * 10 ** 9
            minutes = np.concatenate([minutes, tds[(tds >= pre_start) & (tds <= pre_end)] + delta])
        return set(pd.DatetimeIndex(minutes))

    def close(self, instrument, dt):
        code = instrument.order_book_id
        bar = self.daily.get_bar(code, pd.Timestamp(dt).value)
        i = int(np.searchsorted(self.days, pd.Timestamp(dt).normalize().value, "left"))
        while bar is not None:
            price = bar.get("close", np.nan)
            if price == price:
                return price
            i -= 1
            if i < 0:
                break
            bar = self.daily.get_bar(code, int(self.days[i]))
        return np.nan


class Counting:
    """A bar store that notes the arguments of every get_bar."""

    def __init__(self, store, reads):
        self.store, self.reads = store, reads

    def get_bar(self, *args):
        self.reads.append(args)
        return self.store.get_bar(*args)


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def main():
    with tempfile.TemporaryDirectory() as root:
        stock_dir = sample_market.generate(root, start=START, end=END)
        # Closes known on one day in NAN_RUN, NaN on the others, before any store reads them.
        close_file = os.path.join(stock_dir, "daily", "000001.XSHE", "close.npy")
        close = np.load(close_file)
        close[np.arange(len(close)) % NAN_RUN != 0] = np.nan
        np.save(close_file, close)
        days = sample_market.trading_calendar(START, "2023-12-15").asi8[-MINUTE_DAYS - 1:]
        write_minutes(stock_dir, "AU2312", night_session_minutes(days))
        setting.INFO_PATH = root
        from plovane.mod.stock.data.market_history import MarketHistory

        history = MarketHistory()
        other = NumpyPandas(history)
        calendar = history.get_trading_calendar()
        rng = np.random.default_rng(1)
        span = np.arange(calendar[0].value, calendar[-1].value, 86400 * 10 ** 9, dtype=np.int64)
        moments = [(pd.Timestamp(int(v)) + pd.Timedelta(minutes=int(m))).to_pydatetime()
                   for v, m in zip(rng.choice(span, 2000), rng.integers(0, 1440, 2000))]
        stock = history.instrument_dict["000001.XSHE"]
        stock_days = [(stock, d.to_pydatetime()) for d in calendar[-len(close):][rng.integers(0, len(close), 500)]]
        gold = history.instrument_dict["AU2312"]
        minute_days = [(gold, pd.Timestamp(int(d)).to_pydatetime()) for d in days[1:]]
        same_days = minute_days[-5:]

        rows = [
            ("get_pre_trade_date", history.get_pre_trade_date, other.pre, [(m,) for m in moments]),
            ("get_after_trade_date", history.get_after_trade_date, other.after, [(m,) for m in moments]),
            ("get_trading_minutes_for", history.get_trading_minutes_for, other.trading_minutes, same_days),
            ("  with fill_miss", lambda i, d: history.get_trading_minutes_for(i, d, True),
             lambda i, d: other.trading_minutes(i, d, True), same_days),
            ("  a new day each call", history.get_trading_minutes_for, other.trading_minutes, minute_days),
            ("get_close_price", history.get_close_price, other.close, stock_days),
        ]

        print(f"calendar: {len(calendar)} trading days, {calendar[0].date()} .. {calendar[-1].date()}; "
              f"closes NaN but one day in {NAN_RUN}")
        print(f"trading minutes: AU2312 with {MINUTE_DAYS} days of night-session minutes (555 a day); "
              f"the same 5 days asked again, or each of the {MINUTE_DAYS} days in turn")
        print(f"{'operation':<26}{'ours':>10}{'numpy+pandas':>15}{'speed-up':>10}")
        for name, ours, theirs, args in rows:
            for a in args:
                assert same(ours(*a), theirs(*a)), (name, a)
            mine, base = per_call_us(ours, args), per_call_us(theirs, args)
            verdict = "" if mine < base else "  SLOWER"
            print(f"{name:<26}{mine:>8.2f}us{base:>13.2f}us{base / mine:>9.1f}x{verdict}")

        # What the close walk's store reads cost by themselves.
        store, reads = history._frequncy_bars["stock_d"], []
        history._frequncy_bars["stock_d"] = Counting(store, reads)
        for a in stock_days:
            history.get_close_price(*a)
        history._frequncy_bars["stock_d"] = store
        bare = per_call_us(store.get_bar, reads)
        print(f"get_close_price reads {len(reads) / len(stock_days):.1f} daily bars a call; the store's get_bar "
              f"alone takes {bare * len(reads) / len(stock_days):.2f}us of that")


if __name__ == "__main__":
    main()
