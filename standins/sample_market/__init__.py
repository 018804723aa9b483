"""A small deterministic market data set in the layout the stand-in stores read.

``generate(info_path)`` writes ``info_path/stock``:

- ``trading_dates.bcolz/trading_dates.npy``: weekdays minus fixed holidays
  (Jan 1, Feb 10-16 standing in for the spring festival, May 1-3, Oct 1-7)
- ``instruments.pk``: a pickled list of plain dicts; listing and de-listing
  dates are datetimes, 2200-01-01 for an instrument still listed
- ``<store>/_meta.json`` and ``<store>/<order_book_id>/<column>.npy`` for the bar
  stores, ``dividends/`` and ``extra/<table>/``

Prices are random walks rounded to each instrument's tick. ``prev_close`` is the
previous close, except on an ex-date where it is the ex-rights reference price
((previous close - cash amount) / (1 / split_ratio), split_ratio being old shares
per new share) that the limits are set from.
Index and repo rows have no price limits and store 0 for them. Suspended days
repeat the reference price with zero volume. On days with minute bars the day
is built from a 3-second path: ticks are its points, minute bars aggregate 20
of them, and the daily open/high/low/close/volume/turnover aggregate the
minutes. Tick ``volume`` and ``total_turnover`` accumulate over the day.
Futures and options turnover includes the contract multiplier; their settle is
the day's volume-weighted price and limits follow the previous settle.
"""
import datetime
import json
import os
import pickle

import numpy as np
import pandas as pd

__all__ = ["generate", "trading_calendar", "INSTRUMENTS", "NOT_DELISTED"]

_SEC = 10 ** 9
_MIN = 60 * _SEC
_DAY = 86400 * _SEC
_STEPS = 20  # 3-second points per minute

DAILY_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "total_turnover",
                "prev_close", "high_limit", "low_limit", "is_paused", "is_st"]
FUTURE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "total_turnover",
                 "prev_close", "high_limit", "low_limit", "settle", "prev_settle", "open_interest"]
OPTION_FIELDS = FUTURE_FIELDS + ["strike_price"]
MINUTE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "total_turnover"]
MINUTE_OI_FIELDS = MINUTE_FIELDS + ["open_interest"]
TICK_FIELDS = ["trade_date", "last", "open", "high", "low", "prev_close", "volume",
               "total_turnover", "a1", "b1", "a1_v", "b1_v"]
DIVIDEND_FIELDS = ["ex_date", "amount", "dividend_ratio", "split_ratio", "allotment_price",
                   "allotment_num", "consideration_cash", "consideration_num", "share_split_num"]


NOT_DELISTED = datetime.datetime(2200, 1, 1)  # the de-listing date of an instrument still listed
_ACCOUNT_TYPES = {"FUTURE": "FUTURE", "OPTION": "OPTION"}  # every other type trades in a stock account


def _rec(code, symbol, type_, exchange, listed, de_listed=None, round_lot=100, **extra):
    d = {"order_book_id": code, "symbol": symbol, "type": type_, "exchange": exchange,
         "listed_date": datetime.datetime.fromisoformat(listed),
         "de_listed_date": datetime.datetime.fromisoformat(de_listed) if de_listed else NOT_DELISTED,
         "round_lot": round_lot, "account_type": _ACCOUNT_TYPES.get(type_, "STOCK"),
         "margin": extra.get("margin_rate", 1.0)}
    d.update(extra)
    return d


INSTRUMENTS = [
    _rec("000001.XSHE", "平安银行", "CS", "XSHE", "1991-04-03"),
    _rec("600000.XSHG", "浦发银行", "CS", "XSHG", "1999-11-10"),
    _rec("688001.XSHG", "华兴源创", "CS", "XSHG", "2019-07-22", round_lot=200),
    _rec("430047.BJSE", "诺思兰德", "CS", "BJSE", "2021-11-15"),
    _rec("000300.XSHG", "沪深300", "INDX", "XSHG", "2005-04-08", round_lot=1),
    _rec("510050.XSHG", "50ETF", "ETF", "XSHG", "2005-02-23"),
    _rec("204001.XSHG", "GC001", "REPO", "XSHG", "2006-05-08", round_lot=10),
    _rec("IF2312", "沪深300股指2312", "FUTURE", "CCFX", "2023-04-24", "2023-12-15", 1,
         underlying_symbol="IF", contract_multiplier=300.0, margin_rate=0.12,
         maturity_date="2023-12-15", futures_variety_code="IF", futures_variety_name="沪深300股指",
         transaction_fee=0.000023, min_price_change=0.2),
    _rec("AU2312", "黄金2312", "FUTURE", "XSGE", "2022-12-16", "2023-12-15", 1,
         underlying_symbol="AU", contract_multiplier=1000.0, margin_rate=0.08,
         maturity_date="2023-12-15", futures_variety_code="AU", futures_variety_name="黄金",
         transaction_fee=10.0, min_price_change=0.02),
    _rec("10005000", "50ETF购12月2700", "OPTION", "XSHG", "2023-04-27", "2023-12-27", 1,
         underlying_symbol="510050.XSHG", contract_multiplier=10000.0, margin_rate=0.12,
         maturity_date="2023-12-27", strike_price=2.7, option_type="C"),
]

# how each code is simulated: start price, daily sigma, tick, decimals, limit
# fraction (0: none), volume scale (in lots), lot size, contract multiplier, start
# open interest, pull back towards the start price (the repo rate)
_PARAMS = {
    "000001.XSHE": dict(p0=21.0, sigma=0.018, tick=0.01, dec=2, limit=0.10, vol=9e5, lot=100),
    "600000.XSHG": dict(p0=10.0, sigma=0.015, tick=0.01, dec=2, limit=0.10, vol=4e5, lot=100),
    "688001.XSHG": dict(p0=45.0, sigma=0.030, tick=0.01, dec=2, limit=0.20, vol=3e4, lot=100),
    "430047.BJSE": dict(p0=15.0, sigma=0.040, tick=0.01, dec=2, limit=0.30, vol=2e4, lot=100),
    "000300.XSHG": dict(p0=5200.0, sigma=0.012, tick=0.01, dec=2, limit=0.0, vol=1e8, lot=100),
    "510050.XSHG": dict(p0=3.6, sigma=0.012, tick=0.001, dec=3, limit=0.10, vol=5e6, lot=100),
    "204001.XSHG": dict(p0=2.0, sigma=0.08, tick=0.005, dec=3, limit=0.0, vol=5e6, lot=10,
                        revert=0.2),
    "IF2312": dict(p0=4000.0, sigma=0.012, tick=0.2, dec=1, limit=0.10, vol=3e3, lot=1,
                   mult=300.0, oi=2e4),
    "AU2312": dict(p0=420.0, sigma=0.008, tick=0.02, dec=2, limit=0.08, vol=2e4, lot=1,
                   mult=1000.0, oi=1e5),
    "10005000": dict(p0=0.12, sigma=0.06, tick=0.0001, dec=4, limit=0.0, vol=5e4, lot=1,
                     mult=10000.0, oi=1e5),
}

_SESSIONS = {
    # (start, end] minutes of each session, as (hh, mm) pairs; the night session is
    # handled apart in _minute_times
    "stock": [((9, 30), (11, 30)), ((13, 0), (15, 0))],
    "shfe": [((9, 0), (10, 15)), ((10, 30), (11, 30)), ((13, 30), (15, 0))],
}


def trading_calendar(start, end):
    """Weekdays from start to end minus the fixed holidays, as a DatetimeIndex."""
    days = pd.bdate_range(start, end)
    keep = [not ((d.month == 1 and d.day == 1) or (d.month == 2 and 10 <= d.day <= 16)
                 or (d.month == 5 and d.day <= 3) or (d.month == 10 and d.day <= 7))
            for d in days]
    return days[np.array(keep, dtype=bool)]


def _minute_times(day, prev_day, night):
    """Minute bar times (bar end) of one trading day; a night session runs on the
    evening of the previous trading day (21:01..23:59, then 00:00..02:30 of the
    calendar day after it)."""
    out = []
    if night and prev_day is not None:
        evening = prev_day + 21 * 60 * _MIN
        out.append(evening + np.arange(1, 331, dtype=np.int64) * _MIN)
    for (h0, m0), (h1, m1) in _SESSIONS["shfe" if night else "stock"]:
        a, b = (h0 * 60 + m0), (h1 * 60 + m1)
        out.append(day + np.arange(a + 1, b + 1, dtype=np.int64) * _MIN)
    return np.concatenate(out)


class _Round(object):
    """Rounds half up to the tick, as exchanges round limits and reference prices;
    the small slack absorbs binary error in products like 19.55 * 1.1."""

    def __init__(self, tick, dec):
        self.tick, self.dec = tick, dec

    def __call__(self, x):
        ticks = np.floor(np.asarray(x, dtype=np.float64) / self.tick + 0.5 + 1e-6)
        return np.round(ticks * self.tick, self.dec)


def _intraday(rng, o, c, ref, sigma, n_min, rnd, lo, hi, volume, lot, mult):
    """A 3-second path from o to c (a bridge), clipped to the limits, with volumes."""
    n = n_min * _STEPS
    w = np.concatenate([[0.0], np.cumsum(rng.standard_normal(n - 1))])
    t = np.linspace(0.0, 1.0, n)
    path = o + (c - o) * t + (w - t * w[-1]) * ref * sigma * 0.6 / np.sqrt(n)
    path = rnd(np.clip(path, lo, hi))
    path[0], path[-1] = o, c
    weights = rng.dirichlet(np.full(n, 2.0))
    vol = rng.multinomial(int(volume // lot), weights).astype(np.float64) * lot
    turnover = np.round(vol * path * mult, 2)
    return path, vol, turnover


def _simulate(days, rng, params, prev_days, intraday_days=(), tick_days=(),
              events=None, paused=(), underlying=None, night=False, kind="stock"):
    """Daily columns of one code, plus minute and tick columns of the chosen days."""
    p = params
    rnd = _Round(p["tick"], p["dec"])
    mult = p.get("mult", 1.0)
    events = events or {}
    n = len(days)
    z = rng.standard_normal((n, 5))
    cols = {f: np.zeros(n) for f in set(DAILY_FIELDS) | set(OPTION_FIELDS)}
    minutes, ticks = [], []
    prev_close = float(rnd(p["p0"]))
    prev_settle = prev_close
    oi = p.get("oi", 0.0)
    for i, day in enumerate(days):
        ref = prev_close
        if day in events:
            amount, split_ratio = events[day]
            ref = float(rnd((prev_close - amount) / (1.0 / split_ratio)))
        base = prev_settle if kind != "stock" else ref
        if kind == "option":
            width = 0.1 * underlying[prev_days[i]]
            hi, lo = float(rnd(base + width)), float(max(rnd(base - width), p["tick"]))
        elif p["limit"]:
            hi, lo = float(rnd(base * (1 + p["limit"]))), float(rnd(base * (1 - p["limit"])))
        else:
            hi, lo = 0.0, 0.0
        clip_lo, clip_hi = (lo, hi) if hi else (p["tick"], np.inf)
        if i in paused:
            o = h = l = c = ref
            v = amt = 0.0
        else:
            o = float(rnd(np.clip(ref * (1 + z[i, 0] * p["sigma"] / 3), clip_lo, clip_hi)))
            pull = p.get("revert", 0.0) * (p["p0"] / ref - 1)
            c = float(rnd(np.clip(ref * (1 + pull + z[i, 1] * p["sigma"]), clip_lo, clip_hi)))
            v = float(np.round(p["vol"] * np.exp(0.4 * z[i, 2])) * p["lot"])
            if day in intraday_days:
                times = _minute_times(day, prev_days[i], night)
                path, vol, turnover = _intraday(rng, o, c, ref, p["sigma"], len(times), rnd,
                                                clip_lo, clip_hi, v, p["lot"], mult)
                h, l = float(path.max()), float(path.min())
                v, amt = float(vol.sum()), float(turnover.sum())
                blocks = path.reshape(-1, _STEPS)
                m = {"trade_date": times, "open": blocks[:, 0], "high": blocks.max(1),
                     "low": blocks.min(1), "close": blocks[:, -1],
                     "volume": vol.reshape(-1, _STEPS).sum(1),
                     "total_turnover": np.round(turnover.reshape(-1, _STEPS).sum(1), 2)}
                if kind != "stock":
                    oi_new = max(0.0, float(np.round(oi * (1 + 0.02 * z[i, 4]))))
                    m["open_interest"] = np.round(np.linspace(oi, oi_new, len(times)))
                minutes.append(m)
                if day in tick_days:
                    ticks.append(_ticks(rng, times, path, vol, turnover, o, ref, p))
            else:
                spread = abs(z[i, 3]) * p["sigma"] / 2
                h = float(rnd(min(max(o, c) * (1 + spread), clip_hi)))
                l = float(rnd(max(min(o, c) * (1 - spread), clip_lo)))
                amt = float(np.round(v * (o + h + l + c) / 4 * mult, 2))
        row = {"trade_date": day, "open": o, "high": h, "low": l, "close": c, "volume": v,
               "total_turnover": amt, "prev_close": ref, "high_limit": hi, "low_limit": lo,
               "is_paused": float(i in paused)}
        if kind != "stock":
            settle = float(rnd(np.clip(amt / (v * mult), l, h))) if v else c
            oi = minutes[-1]["open_interest"][-1] if day in intraday_days else \
                max(0.0, float(np.round(oi * (1 + 0.02 * z[i, 4]))))
            row.update(settle=settle, prev_settle=prev_settle, open_interest=oi,
                       strike_price=p.get("strike", 0.0))
            prev_settle = settle
        for f, val in row.items():
            cols[f][i] = val
        prev_close = c
    fields = DAILY_FIELDS if kind == "stock" else (OPTION_FIELDS if kind == "option" else FUTURE_FIELDS)
    daily = {f: cols[f] for f in fields}
    daily["trade_date"] = np.asarray(days, dtype=np.int64)
    return daily, _concat(minutes), _concat(ticks)


def _ticks(rng, times, path, vol, turnover, o, ref, p):
    n = len(path)
    stamps = (times[:, None] - np.arange(_STEPS - 1, -1, -1, dtype=np.int64) * 3 * _SEC).ravel()
    rnd = _Round(p["tick"], p["dec"])
    b1 = rnd(path - p["tick"] * (rng.random(n) < 0.5))
    return {"trade_date": stamps, "last": path, "open": np.full(n, o),
            "high": np.maximum.accumulate(path), "low": np.minimum.accumulate(path),
            "prev_close": np.full(n, ref), "volume": np.cumsum(vol),
            "total_turnover": np.round(np.cumsum(turnover), 2),
            "a1": rnd(b1 + p["tick"]), "b1": b1,
            "a1_v": rng.integers(1, 500, n) * 100.0, "b1_v": rng.integers(1, 500, n) * 100.0}


def _concat(parts):
    if not parts:
        return None
    return {k: np.concatenate([part[k] for part in parts]) for k in parts[0]}


def _first_on_or_after(days, date, fallback):
    i = int(np.searchsorted(days, pd.Timestamp(date).value))
    return i if 0 < i < len(days) - 10 else fallback


def _write_table(root, name, fields, per_code, time_field="trade_date"):
    d = os.path.join(root, name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "_meta.json"), "w", encoding="utf-8") as fh:
        json.dump({"fields": list(fields)}, fh)
    for code, cols in per_code.items():
        cd = os.path.join(d, code)
        os.makedirs(cd, exist_ok=True)
        for f in fields:
            dtype = np.int64 if f == time_field else np.float64
            np.save(os.path.join(cd, f + ".npy"), np.asarray(cols[f], dtype=dtype))


def generate(info_path, seed=7, start="2021-01-04", end="2023-12-29"):
    """Write the data set into ``info_path/stock`` (overwriting its files); returns that path."""
    root = os.path.join(str(info_path), "stock")
    calendar = trading_calendar(start, end).asi8
    os.makedirs(os.path.join(root, "trading_dates.bcolz"), exist_ok=True)
    np.save(os.path.join(root, "trading_dates.bcolz", "trading_dates.npy"), calendar)
    with open(os.path.join(root, "instruments.pk"), "wb") as fh:
        pickle.dump(INSTRUMENTS, fh, protocol=4)

    stores = {}   # store name -> {code: columns}
    dividends = {}
    daily_close = {}
    for k, rec in enumerate(INSTRUMENTS):
        code = rec["order_book_id"]
        rng = np.random.default_rng([seed, k])
        lo = np.searchsorted(calendar, pd.Timestamp(rec["listed_date"]).value)
        hi = len(calendar) if rec["de_listed_date"] == NOT_DELISTED else \
            np.searchsorted(calendar, pd.Timestamp(rec["de_listed_date"]).value, "right")
        days = calendar[lo:hi]
        if not len(days):
            continue
        prev_days = [calendar[lo + i - 1] if lo + i > 0 else None for i in range(len(days))]
        params = dict(_PARAMS[code], strike=rec.get("strike_price", 0.0))
        kind = {"FUTURE": "future", "OPTION": "option"}.get(rec["type"], "stock")
        events, paused = {}, set()
        n = len(days)
        if code == "000001.XSHE":
            i = _first_on_or_after(days, "2023-07-12", n // 2)
            events[days[i]] = (0.5, 1.0)
            dividends[code] = [(days[i], 0.5, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)]
        elif code == "600000.XSHG":
            i = _first_on_or_after(days, "2022-08-15", n // 2)
            events[days[i]] = (0.0, 0.5)  # a 1-to-2 split
            dividends[code] = [(days[i], 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 1.0)]
            p = int(n * 0.45)
            paused = {p, p + 1, p + 2}
        elif code == "688001.XSHG":
            paused = {int(n * 0.3)}
        daily, minute, tick = _simulate(
            days, rng, params, prev_days,
            intraday_days=set(days[-5:]) if code in ("000001.XSHE", "510050.XSHG", "IF2312",
                                                     "AU2312", "10005000") else (),
            tick_days=set(days[-2:]) if code == "000001.XSHE" else (),
            events=events, paused=paused, kind=kind, night=(code == "AU2312"),
            underlying=daily_close.get(rec.get("underlying_symbol")))
        daily_close[code] = dict(zip(days.tolist(), daily["close"].tolist()))
        t = rec["type"]
        names = {"CS": ["daily"], "INDX": ["daily"], "ETF": ["daily", "daily_fund"],
                 "REPO": ["daily_repo"], "FUTURE": ["daily_futures"],
                 "OPTION": ["daily_option"]}[t]
        for name in names:
            stores.setdefault(name, {})[code] = daily
        if minute is not None:
            mname = {"FUTURE": "minute_futures", "OPTION": "minute_option"}.get(t, "minute")
            stores.setdefault(mname, {})[code] = minute
        if tick is not None:
            stores.setdefault("tick", {})[code] = tick

    layouts = {"daily": DAILY_FIELDS, "daily_fund": DAILY_FIELDS, "daily_repo": DAILY_FIELDS,
               "daily_futures": FUTURE_FIELDS, "daily_option": OPTION_FIELDS,
               "minute": MINUTE_FIELDS, "minute_futures": MINUTE_OI_FIELDS,
               "minute_option": MINUTE_OI_FIELDS, "tick": TICK_FIELDS}
    for name, per_code in stores.items():
        _write_table(root, name, layouts[name], per_code)

    div = {code: dict(zip(DIVIDEND_FIELDS, map(list, zip(*recs)))) for code, recs in dividends.items()}
    _write_table(root, "dividends", DIVIDEND_FIELDS, div, time_field="ex_date")

    _write_extra(root, seed, calendar, stores)
    return root


def _write_extra(root, seed, calendar, stores):
    rng = np.random.default_rng([seed, 1000])
    extra = os.path.join(root, "extra")
    months = pd.DatetimeIndex(calendar.view("datetime64[ns]")).to_period("M")
    first_of_month = calendar[np.r_[True, months[1:] != months[:-1]]]
    members = ["000001.XSHE", "600000.XSHG", "688001.XSHG"]
    weights = {"date": first_of_month}
    for code, w0 in zip(members, (0.95, 0.55, 0.12)):
        weights[code] = np.round(w0 * np.exp(np.cumsum(rng.normal(0, 0.03, len(first_of_month)))), 4)
    _write_table(extra, "index_weight", ["date"] + members, {"000300.XSHG": weights}, "date")

    bars = stores["daily"]["000001.XSHE"]
    live = bars["is_paused"] == 0
    turnover = bars["total_turnover"][live]
    share = rng.uniform(0.4, 0.6, len(turnover))
    flow = {"date": bars["trade_date"][live], "buy_value": np.round(turnover * share, 2),
            "sell_value": np.round(turnover * (1 - share), 2)}
    _write_table(extra, "money_flow", ["date", "buy_value", "sell_value"],
                 {"000001.XSHE": flow}, "date")

    fund = stores["daily"]["510050.XSHG"]
    nav = np.round(fund["close"] * (1 + rng.normal(0, 0.001, len(fund["close"]))), 4)
    _write_table(extra, "fund_net_value", ["date", "net_value", "acc_net_value"],
                 {"510050.XSHG": {"date": fund["trade_date"], "net_value": nav,
                                  "acc_net_value": np.round(nav + 0.634, 4)}}, "date")
