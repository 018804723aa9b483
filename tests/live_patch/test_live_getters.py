"""The six live getters and stock_base: yesterday's row bound into the hook,
the request to the live-data engine, and the live rows appended after the
history."""
import math
import types

import numpy as np
import pandas as pd
import pytest

from plovane.mod.stock.data import real_data

CODE = "000001.XSHE"
INSTRUMENT = types.SimpleNamespace(order_book_id=CODE)
START, END = "2024-01-05 09:30", pd.Timestamp("2024-01-05 15:00")
STOCK = ["stock_daily_quotation_get", "stock_minute_quotation_get"]
CONTRACT = ["futures_daily_quotation_get", "futures_minute_quotation_get",
            "option_daily_quotation_get", "option_minute_quotation_get"]


class Engine(object):
    """Stands for RealData: notes what each request asked and answers
    `answer` (a frame, or None)."""

    def __init__(self):
        self.answer = None
        self.requests = []

    def __call__(self, log, request):
        owner = self

        class Fetch(object):
            def get_real_data(self, *args):
                owner.requests.append(types.SimpleNamespace(log=log, request=request, args=args))
                return owner.answer
        return Fetch()

    @property
    def hook(self):
        return self.requests[-1].request.data_fix_fn

    @property
    def yesterday(self):
        return self.hook.keywords["last_data"]


@pytest.fixture
def engine(live_patch, monkeypatch):
    stub = Engine()
    monkeypatch.setattr(live_patch, "RealData", stub)
    return stub


@pytest.fixture
def real_factor(live_patch, monkeypatch):
    """_real_factor answers `answer` and notes its calls."""
    calls = []
    state = types.SimpleNamespace(answer=None, calls=calls)

    def fake(symbol):
        calls.append(symbol)
        return state.answer

    monkeypatch.setattr(live_patch, "_real_factor", fake)
    return state


@pytest.fixture
def pre_field(live_patch, monkeypatch):
    calls = []

    def fake(symbol):
        calls.append(symbol)
        return abs

    monkeypatch.setattr(live_patch, "_real_pre_field", fake)
    return calls


def history(*rows):
    return np.array(rows, dtype=np.float64)


# --------------------------------------------------------------------------
# the engine request

def test_stock_base_asks_the_engine_once(live_patch, engine):
    engine.answer = pd.DataFrame({"close": [1.0]})
    hook = lambda row, last_symbol_dict: row  # noqa: E731
    result = live_patch.stock_base(INSTRUMENT, START, END, "daily", data_fix_fn=hook, level=2)
    assert result is engine.answer
    (asked,) = engine.requests
    assert type(asked.request) is real_data.StockBaseDataRequest
    assert asked.request.instrument is INSTRUMENT and asked.request.data_fix_fn is hook
    assert asked.request.params == {"level": 2} and asked.log is live_patch.system_log
    assert asked.args == (pd.Timestamp(START), END, "daily")
    assert all(type(a) is pd.Timestamp for a in asked.args[:2])


def test_stock_base_defaults(live_patch, engine):
    live_patch.stock_base(instrument=INSTRUMENT)
    (asked,) = engine.requests
    assert asked.args[0] is pd.NaT and asked.args[1] is pd.NaT and asked.args[2] == "minute"
    assert asked.request.data_fix_fn is None and asked.request.params == {}


@pytest.mark.parametrize("getter, request_class, hook, date_type, rm_mins", [
    ("stock_daily_quotation_get", real_data.StockBaseDataRequest, "_data_fix", "daily", None),
    ("stock_minute_quotation_get", real_data.StockBaseDataRequest, "_data_fix", "minute", ["0930"]),
    ("futures_daily_quotation_get", real_data.FutureBaseDataRequest, "_data_future_fix", "daily", None),
    ("futures_minute_quotation_get", real_data.FutureBaseDataRequest, "_data_future_fix", "minute", None),
    ("option_daily_quotation_get", real_data.OptionBaseDataRequest, "_data_option_fix", "daily", None),
    ("option_minute_quotation_get", real_data.OptionBaseDataRequest, "_data_option_fix", "minute", None),
])
def test_each_getter_binds_its_hook(live_patch, engine, getter, request_class, hook, date_type, rm_mins):
    getattr(live_patch, getter)(INSTRUMENT, START, END, ["trade_date", "close"], history([1.0, 10.0]))
    (asked,) = engine.requests
    assert type(asked.request) is request_class and asked.request.instrument is INSTRUMENT
    assert asked.args == (pd.Timestamp(START), END, date_type)
    bound = asked.request.data_fix_fn
    assert bound.func is getattr(live_patch, hook) and bound.args == ()
    expected = {"last_data": bound.keywords["last_data"]}
    if rm_mins is not None:
        expected["rm_mins"] = rm_mins
    assert bound.keywords == expected


def test_stock_minute_drop_list_is_new_every_call(live_patch, engine):
    lists = []
    for _ in range(2):
        live_patch.stock_minute_quotation_get(INSTRUMENT, START, END, ["close"], history([10.0]))
        lists.append(engine.hook.keywords["rm_mins"])
    assert lists[0] == lists[1] == ["0930"] and lists[0] is not lists[1]


# --------------------------------------------------------------------------
# yesterday's row

@pytest.mark.parametrize("getter, field, row, expected", [
    ("stock_daily_quotation_get", ["trade_date", "close"], [1.0, 10.0],
     {"trade_date": 1.0, "close": 10.0, "order_book_id": CODE}),
    # the time column alone is paired with "open" as well
    ("stock_daily_quotation_get", ["trade_date"], [1.0, 9.5, 7.0],
     {"trade_date": 1.0, "open": 9.5, "order_book_id": CODE}),
    ("stock_minute_quotation_get", ["trade_date"], [1.0],
     {"trade_date": 1.0, "order_book_id": CODE}),
    # the instrument's code replaces the row's, in its place
    ("stock_minute_quotation_get", ["order_book_id", "close"], [7.0, 10.0],
     {"order_book_id": CODE, "close": 10.0}),
    # pairing stops at the shorter of names and values
    ("stock_daily_quotation_get", ["trade_date", "close", "volume"], [1.0, 10.0],
     {"trade_date": 1.0, "close": 10.0, "order_book_id": CODE}),
    ("futures_daily_quotation_get", ["trade_date"], [1.0, 3500.0], {"trade_date": 1.0, "open": 3500.0}),
    ("futures_minute_quotation_get", ["trade_date", "settle"], [1.0, 3500.0, 2.0],
     {"trade_date": 1.0, "settle": 3500.0}),
    ("option_daily_quotation_get", ["date"], [1.0, 0.5], {"date": 1.0}),
    ("option_minute_quotation_get", ["trade_date", "close"], [1.0, 0.5], {"trade_date": 1.0, "close": 0.5}),
])
def test_yesterday_row(live_patch, engine, getter, field, row, expected):
    given = list(field)
    last_data = history([0.0] * len(row), row)
    getattr(live_patch, getter)(INSTRUMENT, START, END, field, last_data)
    assert engine.yesterday == expected and list(engine.yesterday) == list(expected)
    assert all(type(v) is np.float64 for k, v in engine.yesterday.items() if k != "order_book_id")
    assert field == given


def test_yesterday_row_is_made_afresh_for_every_request(live_patch, engine):
    last_data = history([1.0, 3500.0])
    rows = []
    for _ in range(2):
        live_patch.futures_minute_quotation_get(INSTRUMENT, START, END, ["trade_date", "settle"], last_data)
        rows.append(engine.yesterday)
    rows[0]["rm_before_dt"] = True
    assert rows[0] is not rows[1] and "rm_before_dt" not in rows[1]


NAN = float("nan")


@pytest.mark.parametrize("getter", STOCK)
@pytest.mark.parametrize("field, row, today, expected", [
    (["trade_date", "factor"], [1.0, 1.25], 1.05, 1.05),
    (["trade_date", "factor"], [1.0, 1.25], NAN, NAN),
    # no factor for today: the history row's
    (["trade_date", "factor"], [1.0, 1.25], None, 1.25),
    (["trade_date", "factor"], [1.0, 1.25], 0.0, 1.25),
    (["trade_date", "factor"], [1.0, 1.25], 0, 1.25),
    # nor in the history row
    (["trade_date", "close", "factor"], [1.0, 10.0], None, None),
])
def test_factor_fallback(live_patch, engine, real_factor, getter, field, row, today, expected):
    real_factor.answer = today
    getattr(live_patch, getter)(INSTRUMENT, START, END, field, history(row))
    factor = engine.yesterday["factor"]
    assert factor is expected or factor == expected or (math.isnan(expected) and math.isnan(factor))
    assert real_factor.calls == [CODE]
    assert list(engine.yesterday)[-1] == ("factor" if len(row) < len(field) else "order_book_id")


@pytest.mark.parametrize("getter", STOCK)
def test_factor_only_when_asked(live_patch, engine, real_factor, getter):
    getattr(live_patch, getter)(INSTRUMENT, START, END, ["trade_date", "close"], history([1.0, 10.0]))
    assert real_factor.calls == [] and "factor" not in engine.yesterday


@pytest.mark.parametrize("getter, field, expected", [
    ("stock_daily_quotation_get", ["trade_date", "close", "prev_close"], True),
    ("stock_daily_quotation_get", ["trade_date", "close"], False),
    ("stock_minute_quotation_get", ["trade_date", "close", "prev_close"], False),
])
def test_pre_field_fn_only_for_daily_stock_rows(live_patch, engine, pre_field, getter, field, expected):
    getattr(live_patch, getter)(INSTRUMENT, START, END, field, history([1.0, 10.0, 9.8]))
    assert ("pre_field_fn" in engine.yesterday) is expected
    assert pre_field == ([CODE] if expected else [])
    if expected:
        assert engine.yesterday["pre_field_fn"] is abs and list(engine.yesterday)[-1] == "pre_field_fn"


@pytest.mark.parametrize("getter", STOCK + CONTRACT)
def test_history_without_rows_fails(live_patch, engine, getter):
    with pytest.raises(IndexError):
        getattr(live_patch, getter)(INSTRUMENT, START, END, ["trade_date"], np.zeros((0, 1)))
    assert engine.requests == []


# --------------------------------------------------------------------------
# the live rows appended

@pytest.mark.parametrize("getter", STOCK + CONTRACT)
@pytest.mark.parametrize("answer", [None, pd.DataFrame(), pd.DataFrame({"trade_date": []})])
def test_no_live_rows_give_the_history_itself(live_patch, engine, getter, answer):
    engine.answer = answer
    field = ["trade_date"]
    last_data = history([1.0, 10.0])[:, :1]
    assert getattr(live_patch, getter)(INSTRUMENT, START, END, field, last_data) is last_data
    assert field == ["trade_date"]


def frame(time_column, times, **columns):
    data = {time_column: [pd.Timestamp(t) for t in times]}
    data.update(columns)
    return pd.DataFrame(data)


@pytest.mark.parametrize("getter, time_column, stamp, expected", [
    ("stock_daily_quotation_get", "trade_date", "2024-01-05 15:00", "2024-01-05"),
    ("stock_minute_quotation_get", "trade_date", "2024-01-05 10:31", "2024-01-05 10:31"),
    ("futures_daily_quotation_get", "trade_date", "2024-01-05 15:00", "2024-01-05"),
    ("futures_minute_quotation_get", "trade_date", "2024-01-04 21:05:30", "2024-01-04 21:05:30"),
    ("option_daily_quotation_get", "date", "2024-01-05 15:00", "2024-01-05"),
    ("option_minute_quotation_get", "trade_date", "2024-01-05 10:31", "2024-01-05 10:31"),
])
def test_live_rows_follow_the_history(live_patch, engine, getter, time_column, stamp, expected):
    field = [time_column, "close"]
    engine.answer = frame(time_column, [stamp, stamp], close=[10.5, 10.6], volume=[1.0, 2.0])
    last_data = history([1.0, 10.0], [2.0, 10.2])
    result = getattr(live_patch, getter)(INSTRUMENT, START, END, field, last_data)
    assert result.dtype == np.float64 and field == [time_column, "close"]
    assert result.tolist() == [[1.0, 10.0], [2.0, 10.2],
                               [pd.Timestamp(expected).value, 10.5], [pd.Timestamp(expected).value, 10.6]]


def test_time_column_alone(live_patch, engine):
    engine.answer = frame("trade_date", ["2024-01-05 15:00"], open=[10.0], close=[10.5])
    field = ["trade_date"]
    last_data = np.array([[pd.Timestamp("2024-01-04").value]], dtype=np.int64)
    result = live_patch.futures_daily_quotation_get(INSTRUMENT, START, END, field, last_data)
    assert result.dtype == np.int64 and field == ["trade_date"]
    assert result[:, 0].tolist() == [pd.Timestamp("2024-01-04").value, pd.Timestamp("2024-01-05").value]


def test_option_daily_converts_date_only(live_patch, engine):
    stamp = pd.Timestamp("2024-01-05 15:00")
    engine.answer = frame("date", [stamp], trade_date=[stamp], close=[0.5])
    result = live_patch.option_daily_quotation_get(INSTRUMENT, START, END, ["date", "trade_date", "close"],
                                                   np.array([[1, 2, 0.4]], dtype=object))
    assert result[1].tolist() == [pd.Timestamp("2024-01-05").value, stamp, 0.5]


@pytest.mark.parametrize("getter", STOCK + CONTRACT)
def test_missing_column_fails_and_field_list_is_kept(live_patch, engine, getter):
    time_column = "date" if getter == "option_daily_quotation_get" else "trade_date"
    engine.answer = frame(time_column, ["2024-01-05 15:00"], close=[10.5])
    field = [time_column, "vwap"]
    with pytest.raises(KeyError, match="vwap"):
        getattr(live_patch, getter)(INSTRUMENT, START, END, field, history([1.0, 10.0]))
    assert field == [time_column, "vwap"]


@pytest.mark.parametrize("getter", STOCK + CONTRACT)
def test_missing_time_column_fails(live_patch, engine, getter):
    engine.answer = pd.DataFrame({"close": [10.5]})
    with pytest.raises(KeyError):
        getattr(live_patch, getter)(INSTRUMENT, START, END, ["close"], history([10.0]))


def test_option_getters_need_a_list(live_patch, engine):
    with pytest.raises(AttributeError, match="'tuple' object has no attribute 'copy'"):
        live_patch.option_minute_quotation_get(INSTRUMENT, START, END, ("trade_date",), history([1.0]))
    assert engine.requests == []


def test_getters_find_their_collaborators_at_call_time(live_patch, monkeypatch):
    seen = []
    monkeypatch.setattr(live_patch, "stock_base",
                        lambda *args, **kwargs: seen.append((args, kwargs)) or None)
    last_data = history([1.0, 10.0])
    assert live_patch.stock_daily_quotation_get(INSTRUMENT, START, END, ["trade_date", "close"], last_data) \
        is last_data
    ((args, kwargs),) = seen
    assert args == (INSTRUMENT, START, END, "daily") and list(kwargs) == ["data_fix_fn"]
    live_patch.stock_minute_quotation_get(INSTRUMENT, START, END, ["trade_date", "close"], last_data)
    assert seen[1][0] == (INSTRUMENT, START, END) and list(seen[1][1]) == ["data_fix_fn"]

