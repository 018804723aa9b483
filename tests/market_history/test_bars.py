"""Rough asset types, store lookup, single and offset bars, bar windows."""
import datetime

import numpy as np
import pandas as pd
import pytest

from plovane.mod.stock.model import Instrument


class Record:
    def __init__(self, order_book_id, type_):
        self.order_book_id = order_book_id
        self.type = type_


TYPE_TABLE = [
    # code, record type, rough type
    ("510050.XSHG", "FUTURE", "futures"),   # type tests come before code prefixes
    ("IF2312", "FUTURE", "futures"),
    ("10005000", "OPTION", "option"),
    ("510050.XSHG", "ETF", "fund"),
    ("159915.XSHE", "ETF", "fund"),
    ("161725.XSHE", "LOF", "fund"),
    ("184801.XSHE", "REPO", "fund"),        # the prefix test comes before REPO
    ("204001.XSHG", "REPO", "repo"),
    ("123001.XSHE", "CONVERTIBLE", "stock"),  # begins with 1, none of the prefixes
    ("000001.XSHE", "CS", "stock"),
    ("000300.XSHG", "INDX", "stock"),
]


@pytest.fixture
def records(history, monkeypatch):
    """Replaces the instrument dictionary with a table the test fills."""
    table = {}
    monkeypatch.setattr(type(history), "_instruments_dict", property(lambda self: table))
    return table


class RecordingLoader:
    def __init__(self, result=None):
        self.calls = []
        self.result = result if result is not None else object()

    def history(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


class RecordingStore:
    def __init__(self, rows=None, fields=("trade_date", "close")):
        self.calls = []
        self.rows = rows
        self.fields = list(fields)

    def get_bar(self, *args):
        self.calls.append(("get_bar",) + args)
        return {"close": 1.0}

    def get_bars(self, *args):
        self.calls.append(("get_bars",) + args)
        return self.rows


@pytest.mark.parametrize("code, type_, rough", TYPE_TABLE)
def test_rough_asset_type(history, records, code, type_, rough):
    records[code] = Record(code, type_)
    assert history.get_symbol_type_rough(code) == rough


def test_rough_type_follows_the_collections_at_each_call(history, records, market_history_module, monkeypatch):
    records["000001.XSHE"] = Record("000001.XSHE", "CS")
    assert history.get_symbol_type_rough("000001.XSHE") == "stock"
    monkeypatch.setattr(market_history_module, "INST_TYPE_IN_OPTION_ACCOUNT",
                        [market_history_module.INSTRUMENT_TYPE.CS])
    assert history.get_symbol_type_rough("000001.XSHE") == "option"


def test_unknown_code_names_itself_before_any_store_is_asked(history, records, monkeypatch):
    store, loader = RecordingStore([[1, 2.0]]), RecordingLoader()
    monkeypatch.setitem(history._frequncy_bars, "fund_d", store)
    monkeypatch.setitem(history._frequncy_loader, "fund_d", loader)
    unknown = Instrument({"order_book_id": "510999.XSHG"})
    calls = [
        lambda: history.get_symbol_type_rough("510999.XSHG"),
        lambda: history.get_bar(unknown, datetime.datetime(2023, 1, 3), "1d"),
        lambda: history.get_offset_bars("510999.XSHG", 0, "1d"),
        lambda: history.history_bars(unknown, 5, "1d", ["close"], datetime.datetime(2023, 1, 3)),
        lambda: history.date_range_bars(unknown, "2023-01-03", "2023-02-03", "1d", ["close"]),
        lambda: history.history_window("510999.XSHG", 0, 5, "1d", ["close"], False, None),
    ]
    for call in calls:
        with pytest.raises(KeyError, match="510999.XSHG"):
            call()
    assert store.calls == [] and loader.calls == []


@pytest.mark.parametrize("code, type_, letter, key", [
    ("000001.XSHE", "CS", "d", "stock_d"),
    ("000001.XSHE", "CS", "k", "stock_k"),
    ("IF2312", "FUTURE", "m", "futures_m"),
    ("510050.XSHG", "ETF", "m", "fund_m"),
    ("204001.XSHG", "REPO", "d", "repo_d"),
    ("10005000", "OPTION", "d", "option_d"),
    ("IF2312", "FUTURE", "k", None),
    ("000001.XSHE", "CS", "w", None),
])
def test_store_and_loader_lookup(history, records, code, type_, letter, key):
    records[code] = Record(code, type_)
    store = history._convert_to_type_bar_obj(code, letter)
    loader = history._covert_to_type_loader_obj(code, letter)
    if key is None:
        assert store is None and loader is None
    else:
        assert store is history._frequncy_bars[key]
        assert loader is history._frequncy_loader[key]


WEEKLY_CALLS = [
    lambda h, i: h.get_bar(i, datetime.datetime(2023, 1, 3), "1w"),
    lambda h, i: h.get_offset_bars(i.order_book_id, 0, "1w"),
    lambda h, i: h.history_bars(i, 5, "1w", ["close"], datetime.datetime(2023, 1, 3)),
    lambda h, i: h.date_range_bars(i, "2023-01-03", "2023-02-03", "1w", ["close"]),
    lambda h, i: h.history_window(i.order_book_id, 0, 5, "1w", ["close"], False, None),
]
FUTURES_TICK_CALLS = [
    lambda h, i: h.history_bars(i, 5, "tick", ["close"], 0),
    lambda h, i: h.get_bar(i, 0, "tick"),
]


@pytest.mark.parametrize("code, type_, call",
                         [("000001.XSHE", "CS", c) for c in WEEKLY_CALLS]
                         + [("IF2312", "FUTURE", c) for c in WEEKLY_CALLS + FUTURES_TICK_CALLS])
def test_no_store_raises_bare_not_implemented(history, records, code, type_, call):
    records[code] = Record(code, type_)
    with pytest.raises(NotImplementedError) as info:
        call(history, Instrument({"order_book_id": code}))
    assert info.value.args == ()


def test_stock_tick_frequency_fails_on_the_step(history, records, monkeypatch):
    records["000001.XSHE"] = Record("000001.XSHE", "CS")
    loader = RecordingLoader()
    monkeypatch.setitem(history._frequncy_loader, "stock_k", loader)
    with pytest.raises(ValueError, match="invalid literal for int"):
        history.history_bars(Instrument({"order_book_id": "000001.XSHE"}), 5, "tick", ["last"], 0)
    assert loader.calls == []


def test_get_bar_asks_the_exact_moment(history, records, monkeypatch):
    records["000001.XSHE"] = Record("000001.XSHE", "CS")
    store = RecordingStore()
    monkeypatch.setitem(history._frequncy_bars, "stock_d", store)
    bar = history.get_bar(Instrument({"order_book_id": "000001.XSHE"}), datetime.datetime(2023, 3, 1, 14, 30), "1d")
    assert bar == {"close": 1.0}
    assert store.calls == [("get_bar", "000001.XSHE", pd.Timestamp("2023-03-01 14:30").value)]


def test_get_bar_of_the_sample_data(history):
    inst = history.instrument_dict["000001.XSHE"]
    day = history._trading_dates.get_trading_calendar()[-3]
    bar = history.get_bar(inst, day.to_pydatetime(), "1d")
    assert bar["trade_date"] == day.value
    assert history.get_bar(inst, day + pd.Timedelta(hours=14), "1d") is None


ROWS = np.array([[100.0, 1.0], [200.0, 2.0], [300.0, 3.0]])


@pytest.mark.parametrize("position, expected", [
    (-2, 1.0),   # below 0: the first row
    (0, 1.0),
    (2, 3.0),
    (3, 3.0),    # past the end: the last row
    (99, 3.0),
])
def test_offset_bar_position(history, records, market_history_module, monkeypatch, position, expected):
    records["000001.XSHE"] = Record("000001.XSHE", "CS")
    store = RecordingStore(ROWS)
    monkeypatch.setitem(history._frequncy_bars, "stock_m", store)
    seen = []

    def fdx(*args):
        seen.append(args)
        return position

    monkeypatch.setattr(market_history_module, "ensure_divider_fdx", fdx)
    bar = history.get_offset_bars("000001.XSHE", 250, "1m", 1)
    assert bar == {"trade_date": expected * 100, "close": expected}
    assert store.calls == [("get_bars", "000001.XSHE", 250)]
    assert seen[0][1:] == (250, 1, 1) and seen[0][0] is ROWS


def test_offset_bar_index_error_inside_the_position_function(history, records, market_history_module, monkeypatch):
    records["000001.XSHE"] = Record("000001.XSHE", "CS")
    monkeypatch.setitem(history._frequncy_bars, "stock_d", RecordingStore(ROWS))

    def fdx(*args):
        raise IndexError("no such bar")

    monkeypatch.setattr(market_history_module, "ensure_divider_fdx", fdx)
    assert history.get_offset_bars("000001.XSHE", 250, "1d") == {"trade_date": 300.0, "close": 3.0}


def test_offset_bar_other_errors_pass(history, records, market_history_module, monkeypatch):
    records["000001.XSHE"] = Record("000001.XSHE", "CS")
    monkeypatch.setitem(history._frequncy_bars, "stock_d", RecordingStore(ROWS))

    def fdx(*args):
        raise ValueError("bad time")

    monkeypatch.setattr(market_history_module, "ensure_divider_fdx", fdx)
    with pytest.raises(ValueError, match="bad time"):
        history.get_offset_bars("000001.XSHE", 250, "1d")


def test_offset_bar_without_rows_raises_index_error(history, records, monkeypatch):
    records["000001.XSHE"] = Record("000001.XSHE", "CS")
    monkeypatch.setitem(history._frequncy_bars, "stock_d", RecordingStore(np.empty((0, 2))))
    with pytest.raises(IndexError):
        history.get_offset_bars("000001.XSHE", 250, "1d")


def test_offset_bar_pairs_up_to_the_shorter(history, records, market_history_module, monkeypatch):
    records["000001.XSHE"] = Record("000001.XSHE", "CS")
    monkeypatch.setitem(history._frequncy_bars, "stock_d",
                        RecordingStore([[1, 2, 3]], fields=["trade_date", "close"]))
    monkeypatch.setattr(market_history_module, "ensure_divider_fdx", lambda *a: 0)
    assert history.get_offset_bars("000001.XSHE", 1, "1d") == {"trade_date": 1, "close": 2}


def test_offset_bars_of_the_sample_data(history):
    days = history._trading_dates.get_trading_calendar()
    bar = history.get_offset_bars("000001.XSHE", days[-2].value, "1d", 1)
    assert bar["trade_date"] == days[-1].value
    assert history.get_offset_bars("000001.XSHE", days[-2].value, "1d")["trade_date"] == days[-2].value


def test_offset_bars_documentation(market_history_module):
    assert market_history_module.MarketHistory.get_offset_bars.__doc__ == (
        ":param instrument: 需要的合约\n:param index_dt: 基准的时间\n:param frequency: 时间频率\n"
        ":param offset: 偏移\n:return:\n获取偏移的bar数据")
    assert market_history_module.MarketHistory.history_bars.__doc__ is None


STOCK = Instrument({"order_book_id": "000001.XSHE"})
MOMENT = datetime.datetime(2024, 3, 5, 14, 37)
MIDNIGHT_NS = pd.Timestamp("2024-03-05").value
MOMENT_NS = pd.Timestamp(MOMENT).value


@pytest.mark.parametrize("call, key, args, kwargs", [
    (lambda h: h.history_bars(STOCK, 20, "1d", ["close"], MOMENT),
     "stock_d", ("000001.XSHE", MIDNIGHT_NS, 20, 1, ["close"], False, None), {"fq_date": None, "include_now": False}),
    (lambda h: h.history_bars(STOCK, 5, "15m", "close", MOMENT, True, True, "pre", "2024-01-02 10:00"),
     "stock_m", ("000001.XSHE", MOMENT_NS, 5, 15, "close", True, "pre"),
     {"fq_date": pd.Timestamp("2024-01-02 10:00").value, "include_now": True}),
    (lambda h: h.history_bars(STOCK, 5, "1d", None, pd.Timestamp(MOMENT), adjust_orig=pd.Timestamp("2024-01-02 10:00")),
     "stock_d", ("000001.XSHE", MIDNIGHT_NS, 5, 1, None, False, None),
     {"fq_date": pd.Timestamp("2024-01-02").value, "include_now": False}),
    (lambda h: h.date_range_bars(STOCK, "2024-01-02 09:31", MOMENT, "1d", ["close"], adjust_orig="2024-01-02"),
     "stock_d", ("000001.XSHE", MIDNIGHT_NS, None, 1, ["close"], False, None, pd.Timestamp("2024-01-02").value),
     {"fq_date": "2024-01-02"}),
    (lambda h: h.date_range_bars(STOCK, MOMENT, MOMENT, "5m", ["close"], True, True, "post"),
     "stock_m", ("000001.XSHE", MOMENT_NS, None, 5, ["close"], True, "post", MOMENT_NS), {"fq_date": None}),
    (lambda h: h.history_window("000001.XSHE", MOMENT, 7, "1m", ["close"], True, "pre", df=False),
     "stock_m", ("000001.XSHE", MOMENT, 7, 1, ["close"], True, "pre", None, None), {}),
    (lambda h: h.history_window("000001.XSHE", MOMENT, None, "30m", ["close"], False, None, "2024-01-02", 123, 0),
     "stock_m", ("000001.XSHE", MOMENT, None, 30, ["close"], False, None, "2024-01-02", 123), {}),
])
def test_windows_hand_the_loader_exact_arguments(history, records, monkeypatch, call, key, args, kwargs):
    records["000001.XSHE"] = Record("000001.XSHE", "CS")
    data = np.arange(3.0)
    loader = RecordingLoader({"data": data, "index": np.arange(3)})
    monkeypatch.setitem(history._frequncy_loader, key, loader)
    result = call(history)
    assert loader.calls == [(args, kwargs)]
    assert all(type(a) is type(b) for a, b in zip(loader.calls[0][0], args))
    if "history_window" in call.__code__.co_names:
        assert result is data
    else:
        assert result is loader.result


def test_history_window_as_frame(history, records, monkeypatch):
    records["000001.XSHE"] = Record("000001.XSHE", "CS")
    index = np.array([MIDNIGHT_NS, MIDNIGHT_NS + 86400 * 10**9])
    data = pd.DataFrame({"close": [1.0, 2.0]})
    monkeypatch.setitem(history._frequncy_loader, "stock_d", RecordingLoader({"data": data.values, "index": index}))
    frame = history.history_window("000001.XSHE", MOMENT, 2, "1d", ["close"], False, None)
    assert isinstance(frame, pd.DataFrame)
    assert frame.index.dtype == "datetime64[ns]"
    assert list(frame.index) == [pd.Timestamp("2024-03-05"), pd.Timestamp("2024-03-06")]
    assert frame.values.tolist() == [[1.0], [2.0]]


def test_windows_of_the_sample_data(history):
    days = history._trading_dates.get_trading_calendar()
    inst = history.instrument_dict["000001.XSHE"]
    end = days[-1] + pd.Timedelta(hours=15)
    by_count = history.history_bars(inst, 10, "1d", ["trade_date", "close"], end.to_pydatetime())
    assert by_count["data"].shape == (10, 2)
    assert by_count["index"].tolist() == [d.value for d in days[-10:]]
    assert by_count["data"][:, 0].astype(np.int64).tolist() == [d.value for d in days[-10:]]
    by_range = history.date_range_bars(inst, days[-10], end, "1d", ["trade_date", "close"])
    assert by_range["data"].tolist() == by_count["data"].tolist()
    frame = history.history_window("000001.XSHE", days[-1].value, 3, "1d", ["close"], False, None)
    assert list(frame.index) == list(days[-3:])


def test_argument_errors_read_like_python(history):
    with pytest.raises(TypeError) as info:
        history.history_bars(STOCK, 5, "1d", ["close"])
    assert str(info.value) == "history_bars() missing 1 required positional argument: 'dt'"
    with pytest.raises(TypeError) as info:
        history.get_bar(STOCK, MOMENT, "1d", frequency="1d")
    assert str(info.value) == "get_bar() got multiple values for argument 'frequency'"
    with pytest.raises(TypeError) as info:
        history.get_bar()
    assert str(info.value) == "get_bar() missing 3 required positional arguments: 'instrument', 'dt', and 'frequency'"
