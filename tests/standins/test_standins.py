"""The stand-in packages: the sample data generator, the stores, the history
loader and the descriptors, all over real files."""
import ctypes
import datetime
import importlib
import json
import os
import pickle
import subprocess
import sys
from decimal import ROUND_HALF_UP, Decimal

import numpy as np
import pandas as pd
import pytest

import sample_market
from plovane.mod.stock.data.dividend_store import DividendStore
from plovane.mod.stock.data.history_loader import HistoryLoader
from plovane.mod.stock.data.stock_bar_data_store import StockBarBcolzStore, StockTickBcolzStore
from plovane.mod.stock.model import (
    INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT, INST_TYPE_IN_STOCK_ACCOUNT,
    INSTRUMENT_TYPE, Instrument,
)
from plovane.mod.tarnel import setting
from plovane.mod.tarnel.data._calendar_adapter import ensure_divider_fdx
from plovane.mod.tarnel.data.extra_bcolz_store import ExtraBcolzStore
from plovane.mod.tarnel.data.instrument_store import InstrumentStore
from plovane.mod.tarnel.data.trading_dates_store import TradingDatesStore
from plovane.mod.tarnel.utils import wrap_utils
from tnquant.data.base_data_source import BaseDataSource

MIN = 60 * 10 ** 9
HOUR = 60 * MIN
DAY = 24 * HOUR

DAILY_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "total_turnover",
                "prev_close", "high_limit", "low_limit", "is_paused", "is_st"]
FUTURE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "total_turnover",
                 "prev_close", "high_limit", "low_limit", "settle", "prev_settle", "open_interest"]
TICK_FIELDS = ["trade_date", "last", "open", "high", "low", "prev_close", "volume",
               "total_turnover", "a1", "b1", "a1_v", "b1_v"]


def ns(x):
    return pd.Timestamp(x).value


def half_up(x, quantum="0.01"):
    """A Decimal rounded half up to the quantum, as a float."""
    return float(x.quantize(Decimal(quantum), rounding=ROUND_HALF_UP))


def frame(store, code):
    d = pd.DataFrame(store.get_bars(code, None), columns=store.fields)
    d["trade_date"] = store.get_bars(code, None, ["trade_date"])
    return d


def write_columns(directory, columns, fields_meta=None):
    os.makedirs(directory, exist_ok=True)
    for name, values in columns.items():
        np.save(os.path.join(directory, name + ".npy"), np.asarray(values))
    if fields_meta is not None:
        with open(os.path.join(os.path.dirname(directory), "_meta.json"), "w") as fh:
            json.dump({"fields": fields_meta}, fh)


def instancemethod(fn):
    """What pybind11 puts on a class for a member function."""
    new = ctypes.pythonapi.PyInstanceMethod_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.py_object]
    return new(fn)


@pytest.fixture
def calendar(info):
    return np.load(os.path.join(str(info), "stock", "trading_dates.bcolz", "trading_dates.npy"))


@pytest.fixture
def daily(info):
    return StockBarBcolzStore("daily", {})


@pytest.fixture
def loader(daily):
    return HistoryLoader(daily, DividendStore())


@pytest.fixture
def ex_dates(info):
    return {code: int(np.load(os.path.join(str(info), "stock", "dividends", code, "ex_date.npy"))[0])
            for code in ("000001.XSHE", "600000.XSHG")}


# --------------------------------------------------------------------------
# packages and settings

PACKAGES = [
    "plovane", "plovane.mod", "plovane.mod.stock", "plovane.mod.stock.data",
    "plovane.mod.stock.decider", "plovane.mod.stock.utils", "plovane.mod.tarnel",
    "plovane.mod.tarnel.utils", "plovane.mod.tarnel.data", "plovane.mod.tarnel.research",
    "plovane.mod.tarnel.research.normal_query", "plovane.mod.tarnel.modules",
    "plovane.mod.tarnel.modules.zrcelery_utils", "plovane.mod.tradeapi",
    "plovane.mod.tradeapi.sdk", "plovane.mod.tradeapi.sdk.common",
    "plovane.mod.tradeapi.sdk.protogen", "plovane.mod.tradeapi.api", "tnquant", "tnquant.data",
]


@pytest.mark.parametrize("name", PACKAGES)
def test_every_package_is_a_regular_package(name):
    module = importlib.import_module(name)
    assert os.path.basename(module.__file__) == "__init__.py"


def test_sdk_version():
    import plovane
    assert plovane.__version__ == "3.2.0"


@pytest.mark.parametrize("env, expected_info, expected_root", [
    ({}, "{home}/.plovane/info", "{home}/.plovane"),
    ({"PLOVANE_INFO_PATH": "/data/info", "PLOVANE_ROOT_PATH": "/data/root"}, "/data/info", "/data/root"),
])
def test_setting_paths_come_from_the_environment(tmp_path, env, expected_info, expected_root):
    environ = {k: v for k, v in os.environ.items() if not k.startswith("PLOVANE_")}
    environ.update(env, HOME=str(tmp_path))
    out = subprocess.run(
        [sys.executable, "-c",
         "from plovane.mod.tarnel import setting; print(setting.INFO_PATH); print(setting.ROOT_PATH)"],
        env=environ, capture_output=True, text=True, check=True, cwd=str(tmp_path)).stdout.split()
    assert out == [expected_info.format(home=tmp_path), expected_root.format(home=tmp_path)]


# --------------------------------------------------------------------------
# the sample data generator

def tree(root):
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            path = os.path.join(d, f)
            with open(path, "rb") as fh:
                out[os.path.relpath(path, root)] = fh.read()
    return out


def test_generate_is_deterministic_and_the_cli_matches(tmp_path, info_path):
    first = tree(str(info_path / "stock"))
    returned = sample_market.generate(str(tmp_path / "a"))
    assert returned == str(tmp_path / "a" / "stock")
    assert tree(returned) == first
    subprocess.run([sys.executable, "-m", "sample_market", str(tmp_path / "b")],
                   check=True, capture_output=True, cwd=str(tmp_path))
    assert tree(str(tmp_path / "b" / "stock")) == first

    other = tree(sample_market.generate(str(tmp_path / "c"), seed=8))
    assert other.keys() == first.keys()
    assert other["daily/000001.XSHE/close.npy"] != first["daily/000001.XSHE/close.npy"]


def test_generated_layout(info_path):
    root = info_path / "stock"
    expected = {
        "daily": {"000001.XSHE", "600000.XSHG", "688001.XSHG", "430047.BJSE", "000300.XSHG",
                  "510050.XSHG"},
        "daily_fund": {"510050.XSHG"}, "daily_repo": {"204001.XSHG"},
        "daily_futures": {"IF2312", "AU2312"}, "daily_option": {"10005000"},
        "minute": {"000001.XSHE", "510050.XSHG"}, "minute_futures": {"IF2312", "AU2312"},
        "minute_option": {"10005000"}, "tick": {"000001.XSHE"},
        "dividends": {"000001.XSHE", "600000.XSHG"},
    }
    for store, codes in expected.items():
        assert {p.name for p in (root / store).iterdir() if p.is_dir()} == codes, store
    for table, code in [("index_weight", "000300.XSHG"), ("money_flow", "000001.XSHE"),
                        ("fund_net_value", "510050.XSHG")]:
        assert (root / "extra" / table / code / "date.npy").is_file()
    with open(str(root / "daily" / "_meta.json")) as fh:
        assert json.load(fh)["fields"] == DAILY_FIELDS
    assert sum(p.stat().st_size for p in root.rglob("*") if p.is_file()) < 8 * 2 ** 20


@pytest.mark.parametrize("day, trading", [
    ("2021-01-04", True), ("2022-01-03", True), ("2022-10-10", True), ("2023-12-29", True),
    ("2021-01-01", False), ("2021-01-02", False), ("2023-02-13", False), ("2022-05-02", False),
    ("2022-10-03", False),
])
def test_trading_calendar(calendar, day, trading):
    assert (ns(day) in set(calendar.tolist())) is trading
    assert calendar.dtype == np.int64
    assert (np.diff(calendar) > 0).all() and (calendar % DAY == 0).all()


def test_instruments_file(info):
    with open(str(info / "stock" / "instruments.pk"), "rb") as fh:
        records = pickle.load(fh)
    assert all(type(r) is dict for r in records)
    by_code = {r["order_book_id"]: r for r in records}
    assert {c: r["type"] for c, r in by_code.items()} == {
        "000001.XSHE": "CS", "600000.XSHG": "CS", "688001.XSHG": "CS", "430047.BJSE": "CS",
        "000300.XSHG": "INDX", "510050.XSHG": "ETF", "204001.XSHG": "REPO",
        "IF2312": "FUTURE", "AU2312": "FUTURE", "10005000": "OPTION"}
    assert by_code["IF2312"]["underlying_symbol"] == "IF"
    assert by_code["10005000"]["underlying_symbol"] == "510050.XSHG"
    assert by_code["000001.XSHE"]["de_listed_date"] == sample_market.NOT_DELISTED == datetime.datetime(2200, 1, 1)
    assert by_code["IF2312"]["de_listed_date"] == datetime.datetime(2023, 12, 15)
    for r in by_code.values():
        assert type(r["listed_date"]) is type(r["de_listed_date"]) is datetime.datetime


@pytest.mark.parametrize("store, code", [
    ("daily", "000001.XSHE"), ("daily", "430047.BJSE"), ("daily", "000300.XSHG"),
    ("daily_fund", "510050.XSHG"), ("daily_repo", "204001.XSHG"), ("daily_futures", "IF2312"),
    ("daily_futures", "AU2312"), ("daily_option", "10005000"),
])
def test_daily_rows_cover_the_listed_span(info, calendar, store, code):
    with open(str(info / "stock" / "instruments.pk"), "rb") as fh:
        rec = {r["order_book_id"]: r for r in pickle.load(fh)}[code]
    dates = StockBarBcolzStore(store, {}).get_bars(code, None, ["trade_date"])
    listed = ns(rec["listed_date"])
    end = calendar[-1] if rec["de_listed_date"] == sample_market.NOT_DELISTED else ns(rec["de_listed_date"])
    assert dates.tolist() == [d for d in calendar.tolist() if listed <= d <= end]


@pytest.mark.parametrize("code, pct, quantum", [
    ("000001.XSHE", 0.10, "0.01"), ("600000.XSHG", 0.10, "0.01"), ("688001.XSHG", 0.20, "0.01"),
    ("430047.BJSE", 0.30, "0.01"), ("510050.XSHG", 0.10, "0.001"), ("000300.XSHG", None, None),
])
def test_daily_prices_chain_and_stay_within_limits(daily, ex_dates, code, pct, quantum):
    d = frame(daily, code)
    ex = d["trade_date"].isin(ex_dates.values())
    chained = d["prev_close"].iloc[1:].values == d["close"].iloc[:-1].values
    assert (chained | ex.iloc[1:].values).all()
    assert (d["low"] <= d[["open", "close"]].min(axis=1)).all()
    assert (d["high"] >= d[["open", "close"]].max(axis=1)).all()
    if pct is None:
        assert (d["high_limit"] == 0).all() and (d["low_limit"] == 0).all()
    else:
        up, down = Decimal(1) + Decimal(str(pct)), Decimal(1) - Decimal(str(pct))
        prev = [Decimal(str(p)) for p in d["prev_close"]]
        assert d["high_limit"].tolist() == [half_up(p * up, quantum) for p in prev]
        assert d["low_limit"].tolist() == [half_up(p * down, quantum) for p in prev]
        assert (d["high"] <= d["high_limit"] + 1e-9).all() and (d["low"] >= d["low_limit"] - 1e-9).all()


@pytest.mark.parametrize("code, amount, split", [("000001.XSHE", 0.5, 1.0), ("600000.XSHG", 0.0, 0.5)])
def test_ex_date_prices_drop_by_the_record(daily, ex_dates, code, amount, split):
    d = frame(daily, code).set_index("trade_date")
    ex = ex_dates[code]
    before = d.loc[:ex - 1].iloc[-1]
    reference = (Decimal(str(before["close"])) - Decimal(str(amount))) * Decimal(str(split))
    assert d.loc[ex, "prev_close"] == half_up(reference)


@pytest.mark.parametrize("code, days", [("600000.XSHG", 3), ("688001.XSHG", 1), ("000001.XSHE", 0)])
def test_suspended_days(daily, code, days):
    d = frame(daily, code)
    paused = d[d["is_paused"] == 1]
    assert len(paused) == days
    assert (paused["volume"] == 0).all()
    for col in ("open", "high", "low", "close"):
        assert (paused[col] == paused["prev_close"]).all()
    assert (d.loc[d["is_paused"] == 0, "volume"] > 0).all()


def trading_day_of(times, calendar):
    """The trading day a bar time belongs to: the first whose 15:00 is not before it."""
    return calendar[np.searchsorted(calendar + 15 * HOUR, times, "left")]


@pytest.mark.parametrize("daily_store, minute_store, code, per_day", [
    ("daily", "minute", "000001.XSHE", 240), ("daily", "minute", "510050.XSHG", 240),
    ("daily_futures", "minute_futures", "IF2312", 240),
    ("daily_futures", "minute_futures", "AU2312", 555),
    ("daily_option", "minute_option", "10005000", 240),
])
def test_minute_bars_add_up_to_the_daily_bar(info, calendar, daily_store, minute_store, code, per_day):
    m = frame(StockBarBcolzStore(minute_store, {}), code)
    d = frame(StockBarBcolzStore(daily_store, {}), code).set_index("trade_date")
    m["day"] = trading_day_of(m["trade_date"].values, calendar)
    groups = m.groupby("day")
    assert list(groups.size()) == [per_day] * 5
    assert list(groups.size().index) == list(d.index[-5:])
    for day, g in groups:
        row = d.loc[day]
        assert (g["open"].iloc[0], g["close"].iloc[-1]) == (row["open"], row["close"])
        assert (g["high"].max(), g["low"].min()) == (row["high"], row["low"])
        assert g["volume"].sum() == row["volume"]
        assert g["total_turnover"].sum() == pytest.approx(row["total_turnover"], rel=1e-9)
    assert (m["trade_date"] % MIN == 0).all()


def test_night_session_minutes(info, calendar):
    m = StockBarBcolzStore("minute_futures", {}).get_bars("AU2312", None, ["trade_date"])
    last = ns("2023-12-15")  # the contract's last trading day, a Friday
    prev = calendar[np.searchsorted(calendar, last) - 1]
    day = m[(m > prev + 15 * HOUR) & (m <= last + 15 * HOUR)]
    assert day[0] == prev + 21 * HOUR + MIN
    assert prev + DAY + 2 * HOUR + 30 * MIN in day.tolist()
    assert day[-1] == last + 15 * HOUR
    assert len(day) == 555


def test_ticks_add_up_to_the_minute_bars(info, calendar):
    ticks = StockTickBcolzStore("tick", {}).get_ticks("000001.XSHE", None, None)
    minutes = frame(StockBarBcolzStore("minute", {}), "000001.XSHE").set_index("trade_date")
    assert len(ticks) == 2 * 4800
    assert set(ticks["trade_date"] // DAY * DAY) == set(calendar[-2:].tolist())
    t = ticks["trade_date"].values
    ticks["minute"] = (t + MIN - 1) // MIN * MIN
    ticks["day"] = t // DAY
    ticks["traded"] = ticks.groupby("day")["volume"].diff().fillna(ticks["volume"])
    for minute, g in ticks.groupby("minute"):
        bar = minutes.loc[minute]
        assert len(g) == 20
        assert (g["last"].iloc[0], g["last"].iloc[-1]) == (bar["open"], bar["close"])
        assert (g["last"].max(), g["last"].min()) == (bar["high"], bar["low"])
        assert g["traded"].sum() == bar["volume"]
    assert (ticks["b1"] <= ticks["last"]).all() and (ticks["last"] <= ticks["a1"]).all()


# --------------------------------------------------------------------------
# model, instrument store, calendar store, engine base

@pytest.mark.parametrize("code, kind, account", [
    ("000001.XSHE", INSTRUMENT_TYPE.CS, INST_TYPE_IN_STOCK_ACCOUNT),
    ("000300.XSHG", INSTRUMENT_TYPE.INDX, INST_TYPE_IN_STOCK_ACCOUNT),
    ("510050.XSHG", INSTRUMENT_TYPE.ETF, INST_TYPE_IN_STOCK_ACCOUNT),
    ("204001.XSHG", INSTRUMENT_TYPE.REPO, INST_TYPE_IN_STOCK_ACCOUNT),
    ("IF2312", INSTRUMENT_TYPE.FUTURE, INST_TYPE_IN_FUTURE_ACCOUNT),
    ("10005000", INSTRUMENT_TYPE.OPTION, INST_TYPE_IN_OPTION_ACCOUNT),
])
def test_instrument_store_records(info, code, kind, account):
    path = str(info / "stock" / "instruments.pk")
    with open(path, "rb") as fh:
        raw = pickle.load(fh)
    records = InstrumentStore(path, "stock", Instrument).get_all_instruments()
    assert [r.order_book_id for r in records] == [d["order_book_id"] for d in raw]
    rec = next(r for r in records if r.order_book_id == code)
    assert rec.__dict__ == next(d for d in raw if d["order_book_id"] == code)
    assert rec.enum_type is kind and kind in account
    others = [g for g in (INST_TYPE_IN_STOCK_ACCOUNT, INST_TYPE_IN_FUTURE_ACCOUNT,
                          INST_TYPE_IN_OPTION_ACCOUNT) if g is not account]
    assert all(kind not in g for g in others)
    assert code in repr(rec)


def test_instrument_store_reads_once_with_any_record_class(tmp_path):
    path = str(tmp_path / "instruments.pk")
    with open(path, "wb") as fh:
        pickle.dump([{"order_book_id": "A"}, {"order_book_id": "B"}], fh)
    store = InstrumentStore(path, "stock", dict)
    os.remove(path)
    first = store.get_all_instruments()
    assert first == [{"order_book_id": "A"}, {"order_book_id": "B"}]
    first.clear()
    assert len(store.get_all_instruments()) == 2


def test_trading_dates_store(info, calendar):
    days = TradingDatesStore(str(info / "stock" / "trading_dates.bcolz"), "stock").get_trading_calendar()
    assert isinstance(days, pd.DatetimeIndex) and days.dtype == np.dtype("datetime64[ns]")
    assert days.asi8.tolist() == calendar.tolist()


class _Source(BaseDataSource):
    def __init__(self, instruments):  # never calls the base __init__
        self._instruments = instruments


def test_base_data_source_takes_records_from_its_instrument_store(info):
    store = InstrumentStore(str(info / "stock" / "instruments.pk"), "stock", Instrument)
    source = _Source(store)
    got = source.get_all_instruments()
    assert type(got) is list and got == store.get_all_instruments()


@pytest.mark.parametrize("method, args", [
    ("get_trading_calendar", ()), ("get_bar", (None, None, "1d")),
    ("history_bars", (None, 1, "1d", "close", None)),
])
def test_base_data_source_leaves_data_to_subclasses(method, args):
    with pytest.raises(NotImplementedError):
        getattr(BaseDataSource(), method)(*args)


# --------------------------------------------------------------------------
# bar and tick stores

@pytest.mark.parametrize("cls, name, fields", [
    (StockBarBcolzStore, "daily", DAILY_FIELDS),
    (StockBarBcolzStore, "daily_futures", FUTURE_FIELDS),
    (StockBarBcolzStore, "daily_option", FUTURE_FIELDS + ["strike_price"]),
    (StockBarBcolzStore, "minute_futures", ["trade_date", "open", "high", "low", "close", "volume",
                                            "total_turnover", "open_interest"]),
    (StockTickBcolzStore, "tick", TICK_FIELDS),
    (StockBarBcolzStore, "minute_repo", DAILY_FIELDS),  # no directory: the daily layout
])
def test_store_fields(info, cls, name, fields):
    assert cls(name, {}).fields == fields


def test_store_reads_info_path_when_built(info, tmp_path, monkeypatch):
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path))
    empty = StockBarBcolzStore("daily", {})
    monkeypatch.setattr(setting, "INFO_PATH", str(info))
    assert empty.get_bars("000001.XSHE", 0).shape == (0, len(DAILY_FIELDS))
    assert StockBarBcolzStore("daily", {}).get_bars("000001.XSHE", 0).shape[0] > 0


def test_get_bar_returns_the_exact_row(daily):
    rows = daily.get_bars("600000.XSHG", 0)
    bar = daily.get_bar("600000.XSHG", int(rows[100, 0]))
    assert list(bar) == daily.fields
    assert type(bar["trade_date"]) is int and all(type(bar[f]) is float for f in daily.fields[1:])
    assert [bar[f] for f in daily.fields] == rows[100].tolist()


@pytest.mark.parametrize("code, when", [
    ("600000.XSHG", lambda d: d[100] + 1), ("600000.XSHG", lambda d: d[100] - MIN),
    ("600000.XSHG", lambda d: ns("2021-01-02")), ("600000.XSHG", lambda d: d[0] - DAY),
    ("600000.XSHG", lambda d: d[-1] + DAY), ("430047.BJSE", lambda d: ns("2021-06-01")),
    ("NOSUCH.XSHE", lambda d: ns("2021-06-01")),
])
def test_get_bar_is_none_without_an_exact_row(daily, calendar, code, when):
    assert daily.get_bar(code, int(when(calendar))) is None


def test_get_bars_shapes(daily):
    code = "000001.XSHE"
    everything = daily.get_bars(code, 0)
    n = everything.shape[0]
    assert everything.dtype == np.float64 and everything.shape == (n, len(daily.fields))
    dates = daily.get_bars(code, 0, ["trade_date"])
    assert dates.dtype == np.int64 and dates.shape == (n,)
    assert (everything[:, 0] == dates).all() and (np.diff(dates) > 0).all()
    close = daily.get_bars(code, 0, ["close"])
    assert close.dtype == np.float64 and (close == everything[:, daily.fields.index("close")]).all()
    pair = daily.get_bars(code, 0, ["close", "open"])
    assert pair.shape == (n, 2)
    assert (pair == everything[:, [daily.fields.index("close"), daily.fields.index("open")]]).all()
    # index_dt does not cut rows
    assert daily.get_bars(code, int(dates[10]), ["trade_date"]).shape == (n,)
    with pytest.raises(KeyError, match="vwap"):
        daily.get_bars(code, 0, ["close", "vwap"])


def test_get_bars_of_an_unknown_code_has_no_rows(daily):
    assert daily.get_bars("NOSUCH.XSHE", 0).shape == (0, len(DAILY_FIELDS))
    assert daily.get_bars("NOSUCH.XSHE", 0, ["trade_date"]).dtype == np.int64


def test_store_keeps_what_it_loaded(daily):
    first = daily.get_bars("000001.XSHE", 0)
    assert daily.get_bars("000001.XSHE", 0) is first
    with pytest.raises(ValueError):
        first[0, 1] = 0.0


@pytest.mark.parametrize("start, end, fields, bar_count", [
    (None, None, None, None),
    ("2023-12-28 10:00:00", "2023-12-28 10:00:30", None, None),
    (pd.Timestamp("2023-12-28 14:59:00"), "2023-12-29 09:30:09", ["last", "volume"], None),
    (None, ns("2023-12-28 09:31:00"), ["volume", "trade_date"], 5),
    ("2023-12-29 14:00:00", None, ["a1"], 3),
    ("2023-12-29 11:00:00", "2023-12-29 10:00:00", None, None),
    (None, None, None, 0),
])
def test_get_ticks(info, start, end, fields, bar_count):
    store = StockTickBcolzStore("tick", {})
    everything = pd.DataFrame(store.get_bars("000001.XSHE", None), columns=store.fields)
    t = everything["trade_date"]
    mask = np.ones(len(t), dtype=bool)
    if start is not None:
        mask &= t >= ns(start)
    if end is not None:
        mask &= t <= ns(end)
    keep = everything[mask]
    if bar_count is not None:
        keep = keep.iloc[len(keep) - bar_count:]
    columns = store.fields if fields is None else ["trade_date"] + [f for f in fields if f != "trade_date"]
    got = store.get_ticks("000001.XSHE", start, end, fields=fields, bar_count=bar_count)
    assert list(got.columns) == columns
    assert got["trade_date"].dtype == np.int64
    assert got.values.tolist() == keep[columns].values.tolist()


# --------------------------------------------------------------------------
# row positions

BARS = np.array([[10.0, 1.0], [20.0, 2.0], [30.0, 3.0]])


@pytest.mark.parametrize("index_dt, offset, expected", [
    (20, 0, 1), (25, 0, 1), (30, 0, 2), (35, 0, 2), (5, 0, -1), (10, 0, 0),
    (30, 1, 3), (20, -1, 0), (10, -2, -2), (35, 4, 6),
])
def test_ensure_divider_fdx(index_dt, offset, expected):
    assert ensure_divider_fdx(BARS, index_dt, offset, offset) == expected


def test_ensure_divider_fdx_is_exact_on_real_time_values(daily):
    bars = daily.get_bars("000001.XSHE", 0)
    day = int(bars[50, 0])
    assert ensure_divider_fdx(bars, day, 0, 0) == 50
    assert ensure_divider_fdx(bars, day + 1, 0, 0) == 50
    assert ensure_divider_fdx(bars, day - 1, 0, 0) == 49


def test_ensure_divider_fdx_without_rows():
    with pytest.raises(IndexError):
        ensure_divider_fdx(np.empty((0, 5)), 10, 0, 0)
    with pytest.raises(ValueError):
        ensure_divider_fdx(BARS, 10, 1, 2)


# --------------------------------------------------------------------------
# history loader

def raw_rows(daily, code, end, start=None, skip=False):
    d = frame(daily, code)
    d = d[d["trade_date"] <= end]
    if start is not None:
        d = d[d["trade_date"] >= start]
    if skip:
        d = d[d["is_paused"] == 0]
    return d


@pytest.mark.parametrize("step", [1, 2, 3, 5])
@pytest.mark.parametrize("bar_count", [1, 7, None])
def test_history_by_count_with_step(daily, loader, step, bar_count):
    end = ns("2022-06-15")
    d = raw_rows(daily, "600000.XSHG", end)
    times = d["trade_date"].tolist()[::-1][::step][::-1]
    if bar_count is not None:
        times = times[-bar_count:]
    got = loader.history("600000.XSHG", end, bar_count, step, ["close", "volume"])
    assert got["index"].dtype == np.int64 and got["index"].tolist() == times
    expected = d.set_index("trade_date").loc[times, ["close", "volume"]]
    assert got["data"].dtype == np.float64 and got["data"].tolist() == expected.values.tolist()


@pytest.mark.parametrize("start, end", [
    ("2022-03-01", "2022-03-31"), (ns("2022-03-01"), ns("2022-03-31")),
    (pd.Timestamp("2022-03-05"), datetime.date(2022, 3, 6)),  # no trading day in range
    ("2021-01-04", "2021-01-04"),
])
def test_history_by_date_range(daily, loader, start, end):
    d = raw_rows(daily, "000001.XSHE", ns(end), start=ns(start))
    got = loader.history("000001.XSHE", end, None, 1, ["open"], start_dt=start)
    assert got["index"].tolist() == d["trade_date"].tolist()
    assert got["data"][:, 0].tolist() == d["open"].tolist()


@pytest.mark.parametrize("skip", [False, True])
def test_history_skip_suspended(daily, loader, skip):
    paused = frame(daily, "600000.XSHG").query("is_paused == 1")["trade_date"]
    end = int(paused.max()) + 3 * DAY
    got = loader.history("600000.XSHG", end, 10, 1, ["is_paused", "close"], skip_suspended=skip)
    expected = raw_rows(daily, "600000.XSHG", end, skip=skip).iloc[-10:]
    assert got["index"].tolist() == expected["trade_date"].tolist()
    assert (got["data"][:, 0] == 1).sum() == (0 if skip else len(paused))


def test_history_field_forms(daily, loader):
    end = ns("2021-03-01")
    as_text = loader.history("000001.XSHE", end, 4, 1, "close")["data"]
    as_list = loader.history("000001.XSHE", end, 4, 1, ["close"])["data"]
    everything = loader.history("000001.XSHE", end, 4, 1, None)["data"]
    assert as_text.shape == (4,) and as_list.shape == (4, 1)
    assert everything.shape == (4, len(daily.fields))
    assert as_text.tolist() == as_list[:, 0].tolist() == everything[:, daily.fields.index("close")].tolist()
    with pytest.raises(KeyError, match="vwap"):
        loader.history("000001.XSHE", end, 4, 1, ["close", "vwap"])
    assert loader.history("000001.XSHE", ns("2020-01-01"), 4, 1, ["close"])["data"].shape == (0, 1)


def ex_ratio(daily, code, ex, amount, split):
    d = frame(daily, code)
    close = d.loc[d["trade_date"] < ex, "close"].iloc[-1]
    return (close - amount) / close / (1 / split)


@pytest.mark.parametrize("code, amount, split", [("000001.XSHE", 0.5, 1.0), ("600000.XSHG", 0.0, 0.5)])
@pytest.mark.parametrize("adjust_type, origin, before, after", [
    ("pre", None, "r", 1),           # relative to the last row
    ("post", None, 1, "1/r"),        # relative to the first row
    ("pre", "before", 1, "1/r"),
    ("post", "before", 1, "1/r"),
    ("pre", "after", "r", 1),
    ("post", "after", "r", 1),
])
def test_history_adjustment(daily, loader, ex_dates, code, amount, split, adjust_type, origin,
                            before, after):
    ex = ex_dates[code]
    r = ex_ratio(daily, code, ex, amount, split)
    factors = {1: 1.0, "r": r, "1/r": 1 / r}
    end = ex + 30 * DAY
    fq_date = {None: None, "before": ex - 20 * DAY, "after": ex + 10 * DAY}[origin]
    fields = ["open", "close", "prev_close", "high_limit", "volume", "total_turnover"]
    raw = loader.history(code, end, 40, 1, fields)
    got = loader.history(code, end, 40, 1, fields, adjust_type=adjust_type, fq_date=fq_date)
    assert got["index"].tolist() == raw["index"].tolist()
    factor = np.where(raw["index"] < ex, factors[before], factors[after])
    assert np.allclose(got["data"][:, :4], raw["data"][:, :4] * factor[:, None], rtol=1e-12)
    assert np.allclose(got["data"][:, 4], raw["data"][:, 4] / factor, rtol=1e-12)
    assert got["data"][:, 5].tolist() == raw["data"][:, 5].tolist()


@pytest.mark.parametrize("code", ["000001.XSHE", "600000.XSHG"])
def test_pre_adjusted_closes_run_on_across_the_ex_date(daily, loader, ex_dates, code):
    ex = ex_dates[code]
    got = loader.history(code, ex, 2, 1, ["close", "prev_close"], adjust_type="pre")["data"]
    assert got[0, 0] == pytest.approx(got[1, 1], abs=0.006)


@pytest.mark.parametrize("code, end_offset", [("000001.XSHE", -DAY), ("510050.XSHG", 30 * DAY)])
def test_history_adjustment_without_effect(loader, ex_dates, code, end_offset):
    # a window ending before the ex-date, and a code without records
    end = ex_dates["000001.XSHE"] + end_offset
    raw = loader.history(code, end, 20, 1, ["close", "volume"])["data"]
    for adjust_type in ("pre", "post", "none"):
        assert loader.history(code, end, 20, 1, ["close", "volume"], adjust_type=adjust_type,
                              include_now=True)["data"].tolist() == raw.tolist()
    with pytest.raises(ValueError):
        loader.history(code, end, 20, 1, ["close"], adjust_type="forward")


@pytest.fixture
def crafted(tmp_path, monkeypatch, request):
    """A tiny hand-written data set: four days of one code, a record with cash
    and bonus shares going ex on the third day, with the split ratio the test
    asks for (no split by default)."""
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path))
    days = [ns(d) for d in ("2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05")]
    write_columns(str(tmp_path / "stock" / "daily" / "TEST"), {
        "trade_date": np.array(days, dtype=np.int64),
        "close": np.array([10.0, 11.0, 6.0, 6.5]), "volume": np.array([100.0, 200.0, 300.0, 400.0]),
    }, fields_meta=["trade_date", "close", "volume"])
    record = {"ex_date": [days[2]], "amount": [1.0], "dividend_ratio": [0.5],
              "split_ratio": [getattr(request, "param", 1.0)],
              "allotment_price": [0.0], "allotment_num": [0.0], "consideration_cash": [0.0],
              "consideration_num": [0.0], "share_split_num": [10.0]}
    write_columns(str(tmp_path / "stock" / "dividends" / "TEST"),
                  {k: np.array(v, dtype=np.int64 if k == "ex_date" else np.float64)
                   for k, v in record.items()})
    return days


def test_crafted_stock_dividend(crafted):
    store = DividendStore()
    rec = store.get_stock_dividends_with_ex_date("TEST", crafted[2] + 10 * HOUR)
    assert rec.dividend_ratio == 0.5 and rec.ex_date == crafted[2]
    assert store.get_splits_with_ex_date("TEST", crafted[2]) is None
    assert store.get_stock_dividends_with_ex_date("TEST", crafted[1]) is None
    got = HistoryLoader(StockBarBcolzStore("daily", {}), store).history(
        "TEST", crafted[3], None, 1, ["close", "volume"], adjust_type="pre")
    r = (11.0 - 1.0) / 11.0 / 1.5
    assert np.allclose(got["data"][:, 0], [10.0 * r, 11.0 * r, 6.0, 6.5])
    assert np.allclose(got["data"][:, 1], [100.0 / r, 200.0 / r, 300.0, 400.0])


@pytest.mark.parametrize("crafted", [0.5], indirect=True)
def test_crafted_split_with_bonus_shares(crafted):
    # split_ratio is old shares per new share: one old share becomes 1 / 0.5 + 0.5 = 2.5 shares
    got = HistoryLoader(StockBarBcolzStore("daily", {}), DividendStore()).history(
        "TEST", crafted[3], None, 1, ["close"], adjust_type="pre")
    r = (11.0 - 1.0) / 11.0 / 2.5
    assert np.allclose(got["data"][:, 0], [10.0 * r, 11.0 * r, 6.0, 6.5])


# --------------------------------------------------------------------------
# dividend store

@pytest.mark.parametrize("code, start, end, count", [
    ("000001.XSHE", lambda ex: None, lambda ex: None, 1),
    ("000001.XSHE", lambda ex: ex, lambda ex: ex, 1),
    ("000001.XSHE", lambda ex: ex + 1, lambda ex: None, 0),
    ("000001.XSHE", lambda ex: None, lambda ex: ex - 1, 0),
    ("600000.XSHG", lambda ex: ns("2021-01-01"), lambda ex: ns("2023-12-31"), 1),
    ("510050.XSHG", lambda ex: None, lambda ex: None, 0),
])
def test_get_pre_with_symbol(info, ex_dates, code, start, end, count):
    ex = ex_dates.get(code)
    got = DividendStore().get_pre_with_symbol(code, start(ex), end(ex))
    assert len(got) == count
    for rec in got:
        assert len(rec) == 9 and type(rec[0]) is int and all(type(v) is float for v in rec[1:])
        assert rec[0] == ex


@pytest.mark.parametrize("when", [
    lambda ex: ex, lambda ex: ex + 13 * HOUR + 5 * MIN, lambda ex: pd.Timestamp(ex),
    lambda ex: str(pd.Timestamp(ex).date()), lambda ex: pd.Timestamp(ex).date(),
])
def test_dividend_queries_on_the_ex_date(info, ex_dates, when):
    store = DividendStore()
    cash = store.get_dividends_with_ex_date("000001.XSHE", when(ex_dates["000001.XSHE"]))
    assert cash == {"ex_date": ex_dates["000001.XSHE"], "amount": 0.5, "dividend_ratio": 0.0,
                    "split_ratio": 1.0, "allotment_price": 0.0, "allotment_num": 0.0,
                    "consideration_cash": 0.0, "consideration_num": 0.0, "share_split_num": 1.0}
    split = store.get_splits_with_ex_date("600000.XSHG", when(ex_dates["600000.XSHG"]))
    assert split.split_ratio == 0.5 and split.ex_date == ex_dates["600000.XSHG"]


@pytest.mark.parametrize("method, code, shift", [
    ("get_dividends_with_ex_date", "000001.XSHE", DAY),
    ("get_dividends_with_ex_date", "000001.XSHE", -1),
    ("get_dividends_with_ex_date", "600000.XSHG", 0),   # a split pays no cash
    ("get_splits_with_ex_date", "000001.XSHE", 0),      # cash only, no split
    ("get_stock_dividends_with_ex_date", "000001.XSHE", 0),
    ("get_splits_with_ex_date", "NOSUCH.XSHE", 0),
])
def test_dividend_queries_answer_none(info, ex_dates, method, code, shift):
    ex = ex_dates.get(code, ns("2023-01-03"))
    assert getattr(DividendStore(), method)(code, ex + shift) is None


# --------------------------------------------------------------------------
# extra tables

@pytest.mark.parametrize("table, code, fields", [
    ("index_weight", "000300.XSHG", ["date", "000001.XSHE", "600000.XSHG", "688001.XSHG"]),
    ("money_flow", "000001.XSHE", ["date", "buy_value", "sell_value"]),
    ("fund_net_value", "510050.XSHG", ["date", "net_value", "acc_net_value"]),
])
def test_extra_tables(info, table, code, fields):
    store = ExtraBcolzStore(table)
    assert store.fields == fields
    everything = store.get_bars(code)
    assert list(everything) == fields and everything["date"].dtype == np.int64
    dates = everything["date"]
    assert len(dates) > 10 and (np.diff(dates) > 0).all()
    first = store.get_bars(code, [fields[-1]])
    assert list(first) == ["date", fields[-1]]
    first["date"] = None
    assert store.get_bars(code, [fields[-1]]) is not first
    assert store.get_bars(code, [fields[-1]])["date"].tolist() == dates.tolist()

    end = int(dates[8]) + HOUR
    last = store.history_bars(code, [fields[1]], 3, end)
    assert list(last) == ["date", fields[1]] and last["date"].tolist() == dates[6:9].tolist()
    assert last[fields[1]].tolist() == everything[fields[1]][6:9].tolist()
    assert store.history_bars(code, None, 100, end)["date"].tolist() == dates[:9].tolist()
    span = store.date_range_bars(code, ["date"], int(dates[2]), int(dates[5]))
    assert list(span) == ["date"] and span["date"].tolist() == dates[2:6].tolist()

    bar = store.get_bar(code, int(dates[4]))
    assert bar == {f: (int(v[4]) if f == "date" else float(v[4])) for f, v in everything.items()}
    assert store.get_bar(code, int(dates[4]) + 1) is None
    with pytest.raises(KeyError, match="nosuch"):
        store.get_bars(code, ["nosuch"])


@pytest.mark.parametrize("table", ["index_stocks", "symbol_industry", "concept_stocks",
                                   "industry_stocks", "mtss"])
def test_absent_extra_tables_are_empty(info, table):
    store = ExtraBcolzStore(table)
    assert store.fields == ["date"]
    for got in (store.get_bars("000001.XSHE"), store.history_bars("000001.XSHE", None, 5, 0),
                store.date_range_bars("000001.XSHE", ["date"], None, None)):
        assert list(got) == ["date"] and got["date"].dtype == np.int64 and len(got["date"]) == 0
    assert store.get_bar("000001.XSHE", 0) is None


# --------------------------------------------------------------------------
# descriptors

class Counter(object):
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def compute(self):
        """the current value"""
        self.calls += 1
        return self.value


class Box(object):
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)


@pytest.mark.parametrize("make", [wrap_utils.lazy_property, wrap_utils.ttllazyval(10),
                                  wrap_utils.activedictval])
def test_descriptors_on_the_class(make):
    descriptor = make(Counter.compute)
    Holder = type("Holder", (Counter,), {"compute": descriptor})
    assert Holder.compute is descriptor
    assert descriptor.__name__ == "compute" and descriptor.__doc__ == "the current value"
    assert Holder(5).compute == 5


def test_lazy_property_computes_once_per_instance():
    class Holder(Counter):
        compute = wrap_utils.lazy_property(Counter.compute)

    a, b = Holder(1), Holder(2)
    assert (a.compute, a.compute, b.compute) == (1, 1, 2)
    a.value = 9
    assert a.compute == 1 and a.calls == 1 and a.__dict__["compute"] == 1


def test_descriptors_accept_a_wrapped_builtin(monkeypatch):
    clock = [0.0]
    monkeypatch.setattr(wrap_utils, "_clock", lambda: clock[0])

    class LazyBox(Box):
        len = wrap_utils.lazy_property(instancemethod(len))

    class TTLBox(Box):
        len = wrap_utils.ttllazyval(5)(instancemethod(len))

    class LiveBox(Box):
        len = wrap_utils.activedictval(instancemethod(len))

    boxes = [LazyBox([1, 2]), TTLBox([1, 2]), LiveBox([1, 2])]
    assert [b.len for b in boxes] == [2, 2, 2]
    for b in boxes:
        b.items.append(3)
    assert [b.len for b in boxes] == [2, 2, 3]
    clock[0] = 5.0
    assert boxes[1].len == 3


def test_ttllazyval_expires(monkeypatch):
    clock = [100.0]
    monkeypatch.setattr(wrap_utils, "_clock", lambda: clock[0])

    class Holder(Counter):
        compute = wrap_utils.ttllazyval(10)(Counter.compute)

    a, b = Holder(1), Holder(2)
    reads = [  # (time, new value, expected read, calls so far)
        (100.0, 1, 1, 1), (105.0, 7, 1, 1), (109.999, 7, 1, 1), (110.0, 7, 7, 2),
        (115.0, 8, 7, 2), (119.9, 8, 7, 2), (125.0, 9, 9, 3),
    ]
    for now, value, expected, calls in reads:
        clock[0], a.value = now, value
        assert (a.compute, a.calls) == (expected, calls), now
    assert b.compute == 2 and b.calls == 1
    assert a.__dict__["_ttl_compute"] == (9, 135.0)


def test_activedictval_follows_the_current_value():
    class Holder(Counter):
        compute = wrap_utils.activedictval(Counter.compute)

    a = Holder({"x": 1})
    first = a.compute
    a.value = {"y": 2}
    assert (first, a.compute, a.calls) == ({"x": 1}, {"y": 2}, 2)
    assert "compute" not in a.__dict__
    with pytest.raises(AttributeError):
        a.compute = {}
