"""Operations built from other members reach them through the instance, so a
subclass, an assignment to the class or an instance attribute that replaces
a member is honoured, as Python code would honour it."""
import datetime

import numpy as np
import pandas as pd
import pytest

from plovane.mod.stock.model import Instrument

NAN = float("nan")
STOCK = Instrument({"order_book_id": "000001.XSHE"})
DAYS = ["2024-03-01", "2024-03-04", "2024-03-05"]


class Recorder(object):
    """A replacement member: records its arguments, answers `answer`."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return self.answer(*args) if callable(self.answer) else self.answer


@pytest.fixture(params=["instance attribute", "subclass", "class attribute"])
def replaced(request, history, use_calendar, market_history_module, monkeypatch):
    """replaced(name, answer): the data source to ask, with member `name`
    replaced by a Recorder in the way of the parameter."""
    use_calendar(DAYS)
    cls = market_history_module.MarketHistory

    def install(name, answer):
        recorder = Recorder(answer)
        if request.param == "instance attribute":
            # through __dict__, so that undoing it leaves no bound method behind
            monkeypatch.setitem(history.__dict__, name, recorder)
            return history, recorder
        method = lambda self, *args: recorder(*args)  # noqa: E731
        if request.param == "class attribute":
            monkeypatch.setattr(cls, name, method)
            return history, recorder
        sub = type("Sub", (cls,), {name: method})
        source = object.__new__(sub)
        source.__dict__.update(history.__dict__)
        return source, recorder
    return install


def day(text):
    return pd.Timestamp(text)


def test_close_price_reads_the_bar_through_get_bar(replaced):
    source, get_bar = replaced("get_bar", {"close": 12.5})
    assert source.get_close_price(STOCK, day("2024-03-05 10:00")) == 12.5
    assert get_bar.calls == [(STOCK, day("2024-03-05 10:00"), "1d")]


def test_the_close_walk_asks_get_bar_for_every_day(replaced):
    closes = {day("2024-03-05").value: NAN, day("2024-03-04").value: NAN, day("2024-03-01").value: 9.0}
    source, get_bar = replaced("get_bar", lambda inst, dt, f: {"close": closes[pd.Timestamp(dt).value]})
    assert source.get_close_price(STOCK, day("2024-03-05")) == 9.0
    assert [pd.Timestamp(c[1]) for c in get_bar.calls] == [day(d) for d in reversed(DAYS)]


def test_previous_close_calls_get_close_price(replaced):
    source, close = replaced("get_close_price", 7.0)
    assert source.get_pre_close_price(STOCK, day("2024-03-05 14:00")) == 7.0
    assert close.calls == [(STOCK, day("2024-03-04"))]


def test_a_nan_close_calls_get_pre_close_price(replaced, history, monkeypatch):
    monkeypatch.setitem(history._frequncy_bars, "stock_d", type("S", (), {
        "get_bar": lambda self, code, t: {"close": NAN}})())
    source, pre_close = replaced("get_pre_close_price", 3.0)
    assert source.get_close_price(STOCK, day("2024-03-05")) == 3.0
    assert pre_close.calls == [(STOCK, day("2024-03-05"))]


def test_the_previous_settle_fallback_calls_get_settle_price(replaced, history, monkeypatch):
    monkeypatch.setitem(history._frequncy_bars, "stock_d", type("S", (), {
        "get_bar": lambda self, code, t: None})())
    source, settle = replaced("get_settle_price", 4.25)
    assert source.get_pre_settle_price(STOCK, day("2024-03-05")) == 4.25
    assert settle.calls == [(STOCK, day("2024-03-04"))]


@pytest.mark.parametrize("answer, expected", [(day("2024-02-20"), 11.0), (None, NAN)])
def test_prices_take_the_previous_day_from_get_pre_trade_date(replaced, history, monkeypatch, answer, expected):
    bars = {day("2024-02-20").value: {"close": 11.0, "settle": 11.0}}
    monkeypatch.setitem(history._frequncy_bars, "stock_d", type("S", (), {
        "get_bar": lambda self, code, t: bars.get(t)})())
    source, pre = replaced("get_pre_trade_date", answer)
    got = source.get_pre_close_price(STOCK, day("2024-03-05"))
    assert got == expected or (np.isnan(got) and np.isnan(expected))
    assert pre.calls == [(day("2024-03-05"),)]


def test_delisting_date_is_get_pre_trade_date(replaced):
    source, pre = replaced("get_pre_trade_date", "the answer")
    assert source._get_de_list_date(day("2024-03-05")) == "the answer"
    assert source._get_de_list_date(day("2200-01-01")) == day("2200-01-01")
    assert pre.calls == [(day("2024-03-05"),)]


def test_trading_date_of_a_night_moment_calls_get_after_trade_date(replaced):
    source, after = replaced("get_after_trade_date", day("2024-03-08"))
    assert source.get_trading_date(datetime.datetime(2024, 3, 5, 21, 0)) == datetime.date(2024, 3, 8)
    assert source.get_trading_date(datetime.datetime(2024, 3, 5, 10, 0)) == datetime.date(2024, 3, 5)
    assert after.calls == [(datetime.datetime(2024, 3, 5, 21, 0),)]


class MinuteStore(object):
    def __init__(self, times):
        self.times = np.array([pd.Timestamp(t).value for t in times], dtype=np.int64)
        self.calls = []

    def get_bars(self, code, dt, fields):
        self.calls.append((code, dt, fields))
        return self.times


def test_trading_minutes_use_both_members(replaced, history, monkeypatch):
    store = MinuteStore(["2024-02-20 21:00", "2024-02-21 09:31", "2024-03-05 09:31", "2024-03-05 15:00"])
    monkeypatch.setitem(history._frequncy_bars, "stock_m", MinuteStore([]))
    source, pre = replaced("get_pre_trade_date", day("2024-02-20"))
    monkeypatch.setitem(source.__dict__, "_convert_to_type_bar_obj", Recorder(store))
    got = source.get_trading_minutes_for(STOCK, "2024-03-05 10:00")
    assert got == {day("2024-02-20 21:00"), day("2024-02-21 09:31"), day("2024-03-05 09:31"),
                   day("2024-03-05 15:00")}
    assert pre.calls == [(day("2024-03-05 10:00"),)] and type(pre.calls[0][0]) is pd.Timestamp
    assert source._convert_to_type_bar_obj.calls == [("000001.XSHE", "m")]


@pytest.mark.parametrize("operation, letter", [
    (lambda s: s.get_bar(STOCK, day("2024-03-05"), "1d"), "d"),
    (lambda s: s.get_offset_bars("000001.XSHE", day("2024-03-05"), "1m"), "m"),
    (lambda s: s.get_ticks(STOCK, None, None, None), "k"),
    (lambda s: s.is_st("000001.XSHE", day("2024-03-05")), "d"),
    (lambda s: s.is_suspended("000001.XSHE", [day("2024-03-05")]), "d"),
    (lambda s: s.get_settle_price(STOCK, day("2024-03-05")), "d"),
])
def test_stores_come_from_convert_to_type_bar_obj(replaced, operation, letter):
    source, lookup = replaced("_convert_to_type_bar_obj", None)
    with pytest.raises((NotImplementedError, ValueError, AttributeError)):
        operation(source)
    assert lookup.calls == [("000001.XSHE", letter)]


def test_loaders_come_from_covert_to_type_loader_obj(replaced):
    loader = type("L", (), {"history": lambda self, *args, **kwargs: ("window", args, kwargs)})()
    source, lookup = replaced("_covert_to_type_loader_obj", loader)
    got = source.history_bars(STOCK, 3, "1d", ["close"], day("2024-03-05 10:00"))
    assert got[0] == "window" and got[1][:2] == ("000001.XSHE", day("2024-03-05").value)
    assert lookup.calls == [("000001.XSHE", "d")]


def test_store_keys_follow_get_symbol_type_rough(replaced, history, monkeypatch):
    store = type("S", (), {"get_bar": lambda self, code, t: {"close": 5.5}})()
    monkeypatch.setitem(history._frequncy_bars, "mine_d", store)
    source, rough = replaced("get_symbol_type_rough", "mine")
    assert source.get_close_price(STOCK, day("2024-03-05")) == 5.5
    assert rough.calls == [("000001.XSHE",)]


def test_mappings_other_than_plain_dicts_answer_through_their_own_get(history, use_calendar, asked_dict,
                                                                      monkeypatch):
    use_calendar(DAYS)
    records = asked_dict(history._instruments_dict)
    monkeypatch.setattr(type(history), "_instruments_dict", property(lambda self: records))
    assert history.get_symbol_type_rough("000001.XSHE") == "stock"
    assert records.asked == ["000001.XSHE"]

    bar = asked_dict(close=12.5)
    store = type("Store", (), {"get_bar": lambda self, code, t: bar})()
    stores = asked_dict(history._frequncy_bars, stock_d=store)
    monkeypatch.setattr(history, "_frequncy_bars", stores)
    assert history._convert_to_type_bar_obj("000001.XSHE", "d") is store
    assert stores.asked == ["stock_d"]
    assert history.get_close_price(STOCK, day("2024-03-05")) == 12.5
    assert bar.asked == ["close"]
