"""The price board: prices from the engine's bar dict, and the bars it asks
of the history data source at the opening moments and for the next open."""
import datetime
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from plovane.mod.stock.data import quote_panel
from plovane.mod.stock.data.quote_panel import QuotePanel
from tnquant.core.bar_dict_price_board import BarDictPriceBoard
from tnquant.environment import Environment
from tnquant.model.bar import BarTime

CODE = "000001.XSHE"
DAY = "2024-03-01 "


def moment(text, bar_name=None):
    """An engine moment on DAY (None stays None), marked with bar_name if given."""
    if text is None:
        return None
    dt = BarTime.fromisoformat(text if "-" in text else DAY + text)
    if bar_name is not None:
        dt.bar_name = bar_name
    return dt


def ns(text):
    return pd.Timestamp(text if "-" in text else DAY + text).value


class RecordingSource:
    def __init__(self):
        self.calls = []
        self.bar = {"open": 1.25, "close": 2.5}

    def get_offset_bars(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.bar


class BarDict:
    def __init__(self, bars):
        self.dt = None
        self.bars = bars
        self.read = []

    def __getitem__(self, order_book_id):
        self.read.append(order_book_id)
        return self.bars[order_book_id]


def make_bar(**fields):
    values = dict(last=9.5, open=10.0, close=11.0, prev_close=9.0, settle=10.5, high_limit=12.1,
                  low_limit=8.1, datetime=None, _data={})
    values.update(fields)
    return SimpleNamespace(**values)


@pytest.fixture
def engine():
    env = Environment(SimpleNamespace(base=SimpleNamespace(frequency="1m")))
    env.set_data_proxy(SimpleNamespace(_data_source=RecordingSource()))
    env.set_bar_dict(BarDict({CODE: make_bar()}))
    yield env
    Environment.del_instance()


@pytest.fixture
def board(engine):
    return QuotePanel()


def at(engine, dt, frequency="1m"):
    engine.bar_dict.dt = dt
    engine.config.base.frequency = frequency


# --------------------------------------------------------------------------
# the class

def test_module_and_class():
    names = [n for n in vars(quote_panel) if not n.startswith("__")]
    assert names == ["np", "pd", "BarDictPriceBoard", "QuotePanel"]
    assert (quote_panel.np, quote_panel.pd) == (np, pd) and quote_panel.__doc__ is None
    assert QuotePanel.__bases__ == (BarDictPriceBoard,) and type(QuotePanel) is type(BarDictPriceBoard)
    assert (QuotePanel.__module__, QuotePanel.__qualname__) == ("plovane.mod.stock.data.quote_panel", "QuotePanel")
    assert QuotePanel.__doc__ is None
    assert [n for n in vars(QuotePanel) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "get_last_price", "get_open_price", "get_next_open", "get_close_price",
        "get_prev_close_price", "get_settle_price", "is_exist_bar", "get_limit_up", "get_limit_down",
        "get_a1", "get_b1"]


def test_documentation_texts():
    assert QuotePanel.get_next_open.__doc__ == (
        "回测默认使用(最新价原则)\n"
        "        控制价格为当前的有效open价，如果为分钟级，则为下一个bar的open\n"
        + " " * 31 + "如果为日级，则为当前bar的open\n"
        "        :param order_book_id:\n"
        "        :return:\n"
        "        ")
    assert QuotePanel.get_close_price.__doc__ == "模拟默认使用(最新价原则)\n        "
    assert QuotePanel.get_last_price.__doc__ is None and QuotePanel.is_exist_bar.__doc__ is None


def test_constructor_runs_the_next_constructor_in_line(engine):
    assert QuotePanel()._env is engine

    class Mixin(BarDictPriceBoard):
        def __init__(self, *args):
            self.mixin_args = args
            super().__init__()

    class Board(QuotePanel, Mixin):
        pass

    b = Board()
    assert b.mixin_args == () and b._env is engine
    with pytest.raises(TypeError, match=r"__init__\(\) takes 1 positional argument but 2 were given"):
        QuotePanel(1)


# --------------------------------------------------------------------------
# prices from the bar dict

GETTERS = [("get_last_price", "last"), ("get_open_price", "open"), ("get_prev_close_price", "prev_close"),
           ("get_settle_price", "settle"), ("get_limit_up", "high_limit"), ("get_limit_down", "low_limit")]


@pytest.mark.parametrize("method, attribute", GETTERS)
def test_bar_attribute_getters(engine, board, method, attribute):
    held = object()
    engine.bar_dict.bars[CODE] = make_bar(**{attribute: held})
    at(engine, moment("10:00"))
    assert getattr(board, method)(CODE) is held
    assert getattr(board, method)(order_book_id=CODE) is held
    with pytest.raises(KeyError):
        getattr(board, method)("600000.XSHG")


@pytest.mark.parametrize("method", [m for m, _ in GETTERS] + ["get_next_open", "get_close_price"])
def test_nan_without_a_moment(engine, board, method):
    at(engine, None)
    got = getattr(board, method)(CODE)
    assert type(got) is float and math.isnan(got)
    assert engine.bar_dict.read == [] and engine.data_proxy._data_source.calls == []


# method, engine frequency, moment, bar_name, expected data-source call (T: the moment's
# time value), answer ("bar open"/"bar close": the engine bar's, else from the source's bar)
DISPATCH = [
    ("get_next_open", "1d", "09:31", None, None, 10.0),
    ("get_next_open", "1d", "09:25", "open_auction", None, 10.0),
    ("get_next_open", "1m", "09:25", "open_auction", (CODE, "T", "1d"), 1.25),
    ("get_next_open", "tick", "09:25", "open_auction", (CODE, "T", "1d"), 1.25),
    ("get_next_open", "1m", "09:31", None, (CODE, "T", "1m", 1), 1.25),
    ("get_next_open", "1m", "09:30", "open_bar", (CODE, "T", "1m", 1), 1.25),
    ("get_next_open", "tick", "09:31:03", None, (CODE, "T", "tick", 1), 1.25),
    ("get_close_price", "1m", "09:31", None, None, 11.0),
    ("get_close_price", "1d", "09:25", "open_auction", (CODE, "T", "1d"), 1.25),
    ("get_close_price", "1m", "09:25", "open_auction", (CODE, "T", "1d"), 1.25),
    ("get_close_price", "1m", "09:30", "open_bar", (CODE, ns("09:31"), "1m"), 2.5),
    ("get_close_price", "1d", "09:30", "open_bar", None, 11.0),
    ("get_close_price", "tick", "09:30", "open_bar", None, 11.0),
    ("get_close_price", "1m", "14:57", "close_auction", None, 11.0),
    ("get_close_price", "1m", "09:30", "", None, 11.0),
]


@pytest.mark.parametrize("method, frequency, time, bar_name, call, answer", DISPATCH)
def test_next_open_and_close_dispatch(engine, board, method, frequency, time, bar_name, call, answer):
    at(engine, moment(time, bar_name), frequency)
    assert getattr(board, method)(CODE) == answer
    source = engine.data_proxy._data_source
    if call is None:
        assert source.calls == [] and engine.bar_dict.read == [CODE]
    else:
        expected = tuple(ns(time) if x == "T" else x for x in call)
        assert source.calls == [(expected, {})] and engine.bar_dict.read == []
        assert all(type(x) is int for x in source.calls[0][0][1::2])


# The opening bar's close is the close of the first minute 1 or 31 after the
# moment: minute % -30 is floor modulo (31 % -30 == -29, not 1).
@pytest.mark.parametrize("time, asked", [
    ("09:30:00", "09:31:00"), ("09:31:00", "10:01:00"), ("09:45:00", "10:01:00"),
    ("10:00:00", "10:01:00"), ("10:29:00", "10:31:00"), ("13:00:00", "13:01:00"),
    ("14:59:00", "15:01:00"), ("21:00:00", "21:01:00"), ("09:30:15", "09:31:15"),
    ("23:45:00.000250", "2024-03-02 00:01:00.000250"),
])
def test_opening_bar_close_time(engine, board, time, asked):
    at(engine, moment(time, "open_bar"), "1m")
    assert board.get_close_price(CODE) == 2.5
    assert engine.data_proxy._data_source.calls == [((CODE, ns(asked), "1m"), {})]


def test_opening_bar_of_an_aware_moment(engine, board):
    dt = BarTime(2024, 3, 1, 9, 45, tzinfo=datetime.timezone(datetime.timedelta(hours=8)))
    dt.bar_name = "open_bar"
    at(engine, dt, "1m")
    assert board.get_close_price(CODE) == 2.5
    asked = (pd.Timestamp(dt) + pd.Timedelta(minutes=16)).value
    assert engine.data_proxy._data_source.calls == [((CODE, asked, "1m"), {})]


@pytest.mark.parametrize("text", ["2300-01-01 09:30", "1677-09-21 00:05"])
def test_opening_bar_past_the_range_fails_as_pandas_does(engine, board, text):
    at(engine, moment(text, "open_bar"), "1m")
    with pytest.raises(Exception) as ours:
        board.get_close_price(CODE)
    with pytest.raises(Exception) as theirs:
        (pd.Timestamp(engine.bar_dict.dt) - pd.Timedelta(minutes=-1)).value
    assert type(ours.value) is type(theirs.value)


class Troubled(BarTime):
    @property
    def bar_name(self):
        raise ValueError("engine trouble")


class Hidden(BarTime):
    @property
    def bar_name(self):
        raise AttributeError("not marked")


@pytest.mark.parametrize("method, args", [("get_next_open", ()), ("get_close_price", ()),
                                          ("is_exist_bar", ("1m",))])
def test_only_a_missing_bar_name_counts_as_none(engine, board, method, args):
    at(engine, Troubled.fromisoformat(DAY + "09:31"), "1m")
    with pytest.raises(ValueError, match="engine trouble"):
        getattr(board, method)(CODE, *args)
    at(engine, Hidden.fromisoformat(DAY + "09:31"), "1m")
    getattr(board, method)(CODE, *args)


def refuse(*args):
    raise NotImplementedError


@pytest.mark.parametrize("get_offset_bars, error", [(lambda *args: {"close": 1.0}, KeyError),
                                                    (refuse, NotImplementedError)])
def test_data_source_errors_reach_the_caller(engine, board, get_offset_bars, error):
    engine.data_proxy._data_source.get_offset_bars = get_offset_bars
    at(engine, moment("10:00"), "1m")
    with pytest.raises(error):
        board.get_next_open(CODE)


# --------------------------------------------------------------------------
# whether the bar belongs to the moment

MISSING = "not in the bar dict"  # reading the bar raises KeyError

# moment, bar_name, frequency, bar time, answer
EXIST = [
    ("09:25", "open_auction", "1m", MISSING, True),
    ("09:25", "anything", "1d", MISSING, True),
    ("09:31", None, "tick", MISSING, True),
    (None, None, "tick", MISSING, True),
    ("09:31", None, "1m", "09:31", True),
    ("09:31", None, "1m", "09:32", False),
    ("09:31", None, "1m", None, False),
    (None, None, "1m", "09:31", False),
    ("15:00:00", None, "1d", "2024-03-01", True),
    ("15:00:30", None, "1d", "2024-03-01", False),   # the seconds stay
    ("15:00:00", None, "1d", "2024-03-02", False),
    ("15:00:00", None, "1d", None, False),
    (None, None, "1d", "2024-03-01", False),
    ("10:00:00", None, "5m", "2024-03-01", True),
]


@pytest.mark.parametrize("time, bar_name, frequency, bar_time, answer", EXIST)
def test_is_exist_bar(engine, board, time, bar_name, frequency, bar_time, answer):
    if bar_time is not MISSING:
        engine.bar_dict.bars[CODE] = make_bar(datetime=None if bar_time is None else pd.Timestamp(
            bar_time if "-" in bar_time else DAY + bar_time))
    code = "600000.XSHG" if bar_time is MISSING else CODE
    at(engine, moment(time, bar_name))
    assert board.is_exist_bar(code, frequency) is answer
    assert board.is_exist_bar(frequency=frequency, order_book_id=code) is answer


# --------------------------------------------------------------------------
# best ask and bid

@pytest.mark.parametrize("raw, answer", [
    ({}, 0), ({"a1_p": None, "b1_p": None}, 0), ({"a1_p": float("nan"), "b1_p": float("nan")}, 0),
    ({"a1_p": np.float64("nan"), "b1_p": np.float32("nan")}, 0),
    ({"a1_p": 10.5, "b1_p": 10.5}, 10.5), ({"a1_p": 0.0, "b1_p": 0.0}, 0.0),
    ({"a1_p": np.float64(10.5), "b1_p": np.float64(10.5)}, np.float64(10.5)),
    ({"a1_p": 11, "b1_p": 11}, 11),
])
@pytest.mark.parametrize("method", ["get_a1", "get_b1"])
def test_best_quotes(engine, board, method, raw, answer):
    engine.bar_dict.bars[CODE] = make_bar(_data=raw)
    at(engine, moment("10:00"))
    got = getattr(board, method)(CODE)
    assert got == answer and type(got) is type(answer)


@pytest.mark.parametrize("method", ["get_a1", "get_b1"])
def test_best_quotes_without_a_moment(engine, board, method):
    at(engine, None)
    got = getattr(board, method)(CODE)
    assert got == 0 and type(got) is int and engine.bar_dict.read == []


def test_best_quote_that_is_not_a_number(engine, board):
    engine.bar_dict.bars[CODE] = make_bar(_data={"a1_p": "10.5"})
    at(engine, moment("10:00"))
    with pytest.raises(TypeError):
        board.get_a1(CODE)


# --------------------------------------------------------------------------
# over the sample data, through the engine stand-ins

def test_board_over_the_history_data_source(history):
    from tnquant.data.data_proxy import DataProxy
    from tnquant.model.bar import BarMap

    env = Environment(SimpleNamespace(base=SimpleNamespace(frequency="1m")))
    try:
        env.set_data_proxy(DataProxy(history))
        bar_dict = BarMap(env.data_proxy, "1m")
        env.set_bar_dict(bar_dict)
        board = QuotePanel()
        store = history._frequncy_bars["stock_m"]
        day = history._trading_dates.get_trading_calendar()[-1]

        def minute_bar(text):
            return store.get_bar(CODE, (day + pd.Timedelta(text)).value)

        bar_dict.update_dt((day + pd.Timedelta("10:00:00")).to_pydatetime())
        assert board.get_last_price(CODE) == board.get_close_price(CODE) == minute_bar("10:00:00")["close"]
        assert board.get_next_open(CODE) == minute_bar("10:01:00")["open"]
        assert board.is_exist_bar(CODE, "1m") is True

        opening = BarTime.combine(day.date(), pd.Timestamp("09:30").time())
        opening.bar_name = "open_bar"
        bar_dict.update_dt(opening)
        assert board.get_close_price(CODE) == minute_bar("09:31:00")["close"]
        opening.bar_name = "open_auction"
        assert board.get_close_price(CODE) == history._frequncy_bars["stock_d"].get_bar(CODE, day.value)["open"]
    finally:
        Environment.del_instance()
