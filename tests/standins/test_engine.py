"""The engine stand-ins the price board and the tax calculators rely on:
environment, data proxy, bar dict, price-board base and constants."""
import datetime
import importlib
import math
import os
from types import SimpleNamespace

import pandas as pd
import pytest

from tnquant.const import SIDE, CustomEnum
from tnquant.core.bar_dict_price_board import BarDictPriceBoard
from tnquant.data.data_proxy import DataProxy
from tnquant.environment import Environment
from tnquant.model.bar import BarMap, BarTime


@pytest.mark.parametrize("name", ["tnquant.core", "tnquant.model"])
def test_packages(name):
    assert os.path.basename(importlib.import_module(name).__file__) == "__init__.py"


def test_constants():
    assert issubclass(SIDE, CustomEnum) and [m.value for m in SIDE] == ["BUY", "SELL"]
    assert repr(SIDE.SELL) == "SIDE.SELL"


class Source:
    """A data source of two instruments with one bar at 10:00."""

    def __init__(self):
        self.asked = []

    def get_all_instruments(self):
        return [SimpleNamespace(order_book_id="A", type="CS", symbol="a"),
                SimpleNamespace(order_book_id="F", type="FUTURE", symbol="f")]

    def get_bar(self, instrument, dt, frequency):
        self.asked.append((instrument.order_book_id, dt, frequency))
        if dt == datetime.datetime(2024, 3, 1, 10):
            return {"trade_date": pd.Timestamp(dt).value, "open": 1.0, "close": 2.0}
        return None


@pytest.fixture
def env():
    e = Environment({"any": "config"})
    yield e
    Environment.del_instance()


def test_environment_is_current_until_deleted(env):
    assert Environment.get_instance() is env and env.config == {"any": "config"}
    later = Environment(None)
    assert Environment.get_instance() is later
    Environment.del_instance()
    assert Environment.get_instance() is None


def test_instruments_in_the_engine_words(env):
    env.set_data_proxy(DataProxy(Source()))
    stock, future = env.get_instrument("A"), env.get_instrument("F")
    assert (stock.type, stock.symbol, future.type) == ("stock", "a", "future")
    assert env.get_instrument("missing") is None


def test_bar_dict_and_price_board_base(env):
    source = Source()
    env.set_data_proxy(DataProxy(source))
    bars = BarMap(env.data_proxy, "1m")
    env.set_bar_dict(bars)
    board = BarDictPriceBoard()
    assert board._env is env and board._bar_dict is bars and bars.dt is None

    now = BarTime(2024, 3, 1, 10)
    now.bar_name = "open_bar"
    bars.update_dt(now)
    bar = board._bar_dict["A"]
    assert (bar.open, bar.close, bar.last) == (1.0, 2.0, 2.0)
    assert math.isnan(bar.settle) and math.isnan(bar.high_limit)
    assert bar.datetime == pd.Timestamp("2024-03-01 10:00") and bar._data["open"] == 1.0
    assert source.asked == [("A", now, "1m")]

    bars.update_dt(BarTime(2024, 3, 1, 10, 1))
    empty = bars["A"]
    assert empty.datetime is None and empty._data == {} and math.isnan(empty.close)


def test_bar_time_is_a_datetime_that_can_be_marked():
    t = BarTime(2024, 3, 1, 9, 30)
    assert not hasattr(t, "bar_name")
    t.bar_name = "open_auction"
    assert t == datetime.datetime(2024, 3, 1, 9, 30) and t.minute == 30
    assert pd.Timestamp(t).value == pd.Timestamp("2024-03-01 09:30").value
