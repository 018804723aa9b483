"""Ticks by range, by count and merged across codes."""
import datetime

import numpy as np
import pandas as pd
import pytest

from plovane.mod.stock.model import Instrument

STOCK = Instrument({"order_book_id": "000001.XSHE"})
BANK = Instrument({"order_book_id": "600000.XSHG"})


class TickStore:
    """Frames by code, handed out as they are; records the calls."""

    def __init__(self, frames):
        self.frames = frames
        self.calls = []

    def get_ticks(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.frames[args[0]]


def ticks(*times, **columns):
    return pd.DataFrame(dict({"trade_date": np.array(times, dtype=np.int64)}, **columns))


@pytest.fixture
def tick_store(history, monkeypatch):
    def install(frames):
        store = TickStore(frames)
        monkeypatch.setitem(history._frequncy_bars, "stock_k", store)
        return store
    return install


@pytest.mark.parametrize("fields", [None, ["last"], ("a1", "b1")])
def test_ticks_by_range_are_the_stores_frame(history, tick_store, fields):
    frame = ticks(1, 2, last=[1.0, 2.0])
    store = tick_store({"000001.XSHE": frame})
    assert history.get_ticks(STOCK, "2024-03-04 09:30", 123, fields) is frame
    assert store.calls == [(("000001.XSHE", "2024-03-04 09:30", 123, fields), {})]


@pytest.mark.parametrize("count, kept", [(2, [4, 5]), (5, [1, 2, 3, 4, 5]), (9, [1, 2, 3, 4, 5]), (0, [])])
def test_ticks_by_count_keep_the_last_rows(history, tick_store, count, kept):
    frame = ticks(1, 2, 3, 4, 5, last=[1.0, 2.0, 3.0, 4.0, 5.0])
    store = tick_store({"000001.XSHE": frame})
    got = history.history_ticks(STOCK, count, ["last"], "2024-03-04 15:00")
    assert got["trade_date"].tolist() == kept
    assert list(got.columns) == ["trade_date", "last"]
    assert store.calls == [(("000001.XSHE", None, "2024-03-04 15:00", ["last"]), {"bar_count": count})]
    assert frame["trade_date"].tolist() == [1, 2, 3, 4, 5]


def test_ticks_of_the_sample_data(history):
    day = history.get_trading_calendar()[-1]
    end = day + pd.Timedelta(hours=10)
    by_range = history.get_ticks(STOCK, day + pd.Timedelta(hours=9, minutes=31), end, ["last"])
    assert by_range["trade_date"].iloc[-1] <= end.value and len(by_range) > 100
    last = history.history_ticks(STOCK, 4, ["last"], end)
    assert last.values.tolist() == by_range.iloc[-4:].values.tolist()


@pytest.mark.parametrize("call", [
    lambda h: h.get_ticks(Instrument({"order_book_id": "IF2312"}), None, None, None),
    lambda h: h.history_ticks(Instrument({"order_book_id": "IF2312"}), 5, None, None),
    lambda h: h.get_merge_ticks(["000001.XSHE", "IF2312"], datetime.date(2023, 12, 29)),
])
def test_only_stocks_have_ticks(history, call):
    with pytest.raises(ValueError, match="no tick store for 'IF2312'"):
        call(history)


def test_merged_ticks_are_ordered_by_time_then_code(history, tick_store):
    store = tick_store({
        "600000.XSHG": ticks(10, 20, 30, last=[1.0, 2.0, 3.0]),
        "000001.XSHE": ticks(20, 25, last=[7.0, 8.0]),
    })
    handed_out = {code: frame.copy() for code, frame in store.frames.items()}
    got = history.get_merge_ticks(["600000.XSHG", "000001.XSHE"], datetime.date(2024, 3, 4))
    assert got.to_dict("list") == {
        "trade_date": [10, 20, 20, 25, 30],
        "last": [1.0, 7.0, 2.0, 8.0, 3.0],
        "order_book_id": ["600000.XSHG", "000001.XSHE", "600000.XSHG", "000001.XSHE", "600000.XSHG"],
    }
    assert got.index.tolist() == [0, 1, 2, 3, 4]
    for code, frame in store.frames.items():  # the stores' frames stay as handed out
        pd.testing.assert_frame_equal(frame, handed_out[code])


@pytest.mark.parametrize("trading_date, last_dt, start, end", [
    (datetime.date(2024, 3, 4), None, datetime.date(2024, 3, 4), "2024-03-04 23:59"),
    ("2024-03-04 10:00:30", None, "2024-03-04 10:00:30", "2024-03-04 23:59:30"),
    (datetime.date(2024, 3, 4), datetime.datetime(2024, 3, 4, 14, 0), datetime.datetime(2024, 3, 4, 14, 0),
     "2024-03-04 23:59"),
])
def test_merged_ticks_ask_every_code_alike(history, tick_store, trading_date, last_dt, start, end):
    store = tick_store({"000001.XSHE": ticks(1), "600000.XSHG": ticks(2)})
    history.get_merge_ticks(["000001.XSHE", "600000.XSHG", "000001.XSHE"], trading_date, last_dt)
    expected = (start, pd.Timestamp(end))
    assert [args[1:] for args, _ in store.calls] == [expected] * 3
    assert [args[0] for args, _ in store.calls] == ["000001.XSHE", "600000.XSHG", "000001.XSHE"]
    assert type(store.calls[0][0][1]) is type(start)


@pytest.mark.parametrize("codes", [[], ["000001.XSHE", "600000.XSHG"]])
def test_merged_ticks_without_rows(history, tick_store, codes):
    tick_store({"000001.XSHE": ticks(last=[]), "600000.XSHG": ticks(last=[])})
    got = history.get_merge_ticks(codes, datetime.date(2024, 3, 4))
    assert isinstance(got, pd.DataFrame) and got.shape == (0, 0)


def test_merged_ticks_of_the_sample_data(history):
    day = history.get_trading_calendar()[-1]
    last_dt = day + pd.Timedelta(hours=14, minutes=59, seconds=51)
    got = history.get_merge_ticks(["000001.XSHE", "000001.XSHE"], day.date(), last_dt)
    assert got["trade_date"].tolist() == [t for t in range(last_dt.value, (day + pd.Timedelta(hours=15)).value + 1,
                                                          3 * 10 ** 9) for _ in range(2)]
    assert set(got["order_book_id"]) == {"000001.XSHE"}


def test_merge_ticks_documentation(market_history_module):
    assert market_history_module.MarketHistory.get_merge_ticks.__doc__ == (
        "获取合并的 ticks\n\n:param list order_book_id_list: 合约名列表\n:param datetime.date trading_date: 交易日\n"
        ":param datetime.datetime last_dt: 仅返回 last_dt 之后的时间\n\n:return: DataFrame")
