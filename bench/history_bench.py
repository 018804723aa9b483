"""Cost per call of the history data source's hot paths.

Prints, for history_bars, get_bar and the daily time normaliser, what one
call of ours costs beside a bare call of the stand-in loader or store with
the same arguments and beside pd.Timestamp(dt).normalize().value, all in
the same run. Run with the project's venv: .venv/bin/python bench/history_bench.py
"""
import datetime
import tempfile
import timeit

import pandas as pd

import sample_market
from plovane.mod.tarnel import setting


def per_call_ns(fn, number=20000, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


def main():
    with tempfile.TemporaryDirectory() as root:
        sample_market.generate(root)
        setting.INFO_PATH = root
        from plovane.mod.stock.data.market_history import MarketHistory

        history = MarketHistory()
        inst = history.instrument_dict["000001.XSHE"]
        day = history._trading_dates.get_trading_calendar()[-5]
        dt = (day + pd.Timedelta(hours=15)).to_pydatetime()
        day_dt = day.to_pydatetime()
        loader = history._frequncy_loader["stock_d"]
        store = history._frequncy_bars["stock_d"]
        normal = history._frequncy_dt_normal["d"]
        day_ns = day.value
        fields = ["close"]

        pandas_normalize = per_call_ns(lambda: pd.Timestamp(dt).normalize().value)
        rows = [
            ("history_bars", per_call_ns(lambda: history.history_bars(inst, 5, "1d", fields, dt)),
             per_call_ns(lambda: loader.history("000001.XSHE", day_ns, 5, 1, fields, False, None,
                                                fq_date=None, include_now=False))),
            ("get_bar", per_call_ns(lambda: history.get_bar(inst, day_dt, "1d")),
             per_call_ns(lambda: store.get_bar("000001.XSHE", day_ns))),
            ("daily normaliser", per_call_ns(lambda: normal(dt)), 0.0),
        ]

        print(f"pd.Timestamp(dt).normalize().value: {pandas_normalize:8.0f} ns per call")
        print(f"{'operation':<18}{'ours':>10}{'bare':>10}{'added':>10}")
        for name, ours, bare in rows:
            print(f"{name:<18}{ours:>8.0f}ns{bare:>8.0f}ns{ours - bare:>8.0f}ns")
        added = rows[0][1] - rows[0][2]
        verdict = "meets" if added < pandas_normalize else "MISSES"
        print(f"history_bars adds {added:.0f} ns over the bare loader call: {verdict} the target "
              f"(< {pandas_normalize:.0f} ns, one pandas normalize)")


if __name__ == "__main__":
    main()
