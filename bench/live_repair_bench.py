"""Rows per second of the live repair hooks.

Repairs 100,000 stock minute rows with `_data_fix` and 100,000 futures minute
rows with `_data_future_fix`, each hook bound to yesterday's row (numpy
float64 values, as taken from a history array) with functools.partial and
called the way the live-data engine calls it. Prints, for each:

- hook loop: the engine's loop alone (call per row, previous kept row passed
  on for stocks, dropped rows skipped);
- bare loop: the same loop around a Python hook that returns the row
  untouched, the floor that the calling convention sets;
- engine request: a whole stand-in engine request over the same rows
  (sorting, copying and the result frame included).

Run with the project's venv: .venv/bin/python bench/live_repair_bench.py
"""
import functools
import time

import numpy as np
import pandas as pd

from plovane.mod.stock.data import live_patch, real_data
from plovane.mod.stock.model import Instrument
from tnquant.utils.logger import system_log

ROWS = 100000
STOCK_SESSIONS = [(9 * 60 + 30, 11 * 60 + 30), (13 * 60 + 1, 15 * 60)]  # 09:30 is stamped and dropped
FUTURES_SESSIONS = [(21 * 60 - 24 * 60, 23 * 60 - 24 * 60), (9 * 60, 10 * 60 + 15), (10 * 60 + 31, 11 * 60 + 30),
                    (13 * 60 + 31, 15 * 60)]  # the night session on the evening before


def minute_times(sessions, count):
    day = pd.Timestamp("2024-01-02")
    out = []
    while len(out) < count:
        for first, last in sessions:
            out.extend(day + pd.Timedelta(minutes=m) for m in range(first, last + 1))
        day += pd.Timedelta(days=1)
    return out[:count]


def live_rows(times, seed, **extra):
    rng = np.random.default_rng(seed)
    close = 10.0 * np.exp(np.cumsum(rng.normal(0, 0.001, len(times))))
    volume = rng.integers(0, 5000, len(times)).astype(float) * 100
    rows = []
    for t, c, v in zip(times, close.round(2), volume):
        row = {"trade_date": t, "open": float(c), "high": float(c) + 0.01, "low": float(c) - 0.01,
               "close": float(c), "volume": float(v), "turnover": float(v * c)}
        row.update(extra)
        rows.append(row)
    return rows


def engine_loop(hook, rows, passes_previous):
    """The engine's per-row loop: rows per second."""
    rows = [dict(r) for r in rows]
    start = time.perf_counter()
    previous = {}
    for row in rows:
        try:
            previous = hook(row, last_symbol_dict=previous) if passes_previous else hook(row)
        except Exception:
            continue
    return len(rows) / (time.perf_counter() - start)


def engine_request(request_class, hook, code, rows):
    real_data.feed(code, "minute", rows)
    try:
        request = request_class(Instrument({"order_book_id": code}), data_fix_fn=hook)
        engine = real_data.RealData(system_log, request)
        start = time.perf_counter()
        frame = engine.get_real_data(rows[0]["trade_date"], rows[-1]["trade_date"], "minute")
        elapsed = time.perf_counter() - start
    finally:
        real_data.clear()
    return len(rows) / elapsed, len(frame)


def best(fn, repeat=5):
    return max(fn() for _ in range(repeat))


def main():
    stock_yesterday = {"trade_date": np.int64(0), "open": np.float64(9.9), "high": np.float64(10.1),
                       "low": np.float64(9.8), "close": np.float64(10.0), "volume": np.float64(2.5e7),
                       "high_limit": np.float64(11.0), "low_limit": np.float64(9.0), "is_paused": np.float64(0.0),
                       "is_st": np.float64(0.0), "avg_price": np.float64(9.95), "turnover_rate": np.float64(0.3),
                       "factor": np.float64(1.25), "order_book_id": "000001.XSHE"}
    futures_yesterday = {"trade_date": np.int64(0), "close": np.float64(420.0), "settle": np.float64(419.5),
                         "open_interest": np.float64(1e5), "buy_margin": np.float64(0.08),
                         "sell_margin": np.float64(0.08), "flat_fee": np.float64(10.0)}
    stock_rows = live_rows(minute_times(STOCK_SESSIONS, ROWS), 1, ticker="000001")
    futures_rows = live_rows(minute_times(FUTURES_SESSIONS, ROWS), 2, open_interest=1e5, settle=0.0)

    def bare_hook(row, last_data, last_symbol_dict=None, rm_mins=()):
        return row

    cases = [
        ("stock minute", live_patch._data_fix, dict(last_data=stock_yesterday, rm_mins=["0930"]), stock_rows,
         True, real_data.StockBaseDataRequest, "000001.XSHE"),
        ("futures minute", live_patch._data_future_fix, dict(last_data=futures_yesterday), futures_rows,
         False, real_data.FutureBaseDataRequest, "AU2312"),
    ]
    print(f"{len(stock_rows)} stock rows, {len(futures_rows)} futures rows; best of 5 runs")
    print(f"{'rows':<16}{'hook loop':>16}{'bare loop':>16}{'engine request':>18}{'kept':>9}")
    for name, fix, bound, rows, passes_previous, request_class, code in cases:
        # a fresh bound row per run: the futures hook marks its first dropped bar in it
        def hook():
            return functools.partial(fix, **dict(bound, last_data=dict(bound["last_data"])))

        ours = best(lambda: engine_loop(hook(), rows, passes_previous))
        bare = best(lambda: engine_loop(functools.partial(bare_hook, **bound), rows, passes_previous))
        runs = [engine_request(request_class, hook(), code, rows) for _ in range(3)]
        whole, kept = max(r[0] for r in runs), runs[0][1]
        print(f"{name:<16}{ours:>12,.0f}/s{bare:>12,.0f}/s{whole:>14,.0f}/s{kept:>9}")


if __name__ == "__main__":
    main()
