"""The live-data engine and the SQL table store that the live patching uses."""
import functools
import logging

import pandas as pd
import pytest

from plovane.mod.stock.data import real_data
from plovane.mod.stock.model import Instrument
from plovane.mod.tarnel import setting
from plovane.mod.tarnel.data import extra_hdf_store
from tnquant.utils.logger import system_log

DAY = pd.Timestamp("2024-01-05")


def bar(minute, **values):
    row = {"trade_date": DAY + pd.Timedelta(hours=9, minutes=minute), "close": 10.0 + minute}
    row.update(values)
    return row


@pytest.fixture
def fed():
    real_data.feed("000001.XSHE", "minute", [bar(32), bar(30), bar(31)])
    yield
    real_data.clear()


def request_data(request_class, hook, date_type="minute"):
    request = request_class(Instrument({"order_book_id": "000001.XSHE"}), data_fix_fn=hook, extra=1)
    assert request.params == {"extra": 1}
    return real_data.RealData(system_log, request).get_real_data(DAY, DAY + pd.Timedelta(days=1), date_type)


@pytest.mark.parametrize("request_class", [real_data.StockBaseDataRequest, real_data.OptionBaseDataRequest])
def test_stock_and_option_hooks_get_the_previous_kept_row(fed, request_class):
    calls = []

    def hook(row, last_symbol_dict):
        calls.append((row["trade_date"].minute, dict(last_symbol_dict)))
        if row["trade_date"].minute == 31:
            raise Exception("useless value.")
        row["fixed"] = True
        return row

    frame = request_data(request_class, hook)
    assert [minute for minute, _ in calls] == [30, 31, 32]
    assert calls[0][1] == {} and calls[1][1]["close"] == 40.0 and calls[2][1]["close"] == 40.0
    assert list(frame.columns) == ["trade_date", "close", "fixed"]
    assert list(frame["close"]) == [40.0, 42.0]


def test_futures_hooks_get_the_row_alone(fed):
    seen = []
    frame = request_data(real_data.FutureBaseDataRequest, lambda row: seen.append(row) or row)
    assert len(seen) == 3 and len(frame) == 3


def test_rows_are_fresh_copies_for_every_request(fed):
    def hook(row, last_symbol_dict):
        row["close"] += 100
        return row

    assert list(request_data(real_data.StockBaseDataRequest, hook)["close"]) == [140.0, 141.0, 142.0]
    assert list(request_data(real_data.StockBaseDataRequest, hook)["close"]) == [140.0, 141.0, 142.0]


def test_no_feed_gives_none_and_all_dropped_an_empty_frame(fed):
    def drop(row, last_symbol_dict):
        raise Exception("useless value.")

    assert request_data(real_data.StockBaseDataRequest, drop, "daily") is None
    assert request_data(real_data.StockBaseDataRequest, drop).empty


def test_other_hook_errors_are_logged_and_raised(fed, caplog):
    def broken(row, last_symbol_dict):
        raise KeyError("close")

    with caplog.at_level(logging.ERROR, logger=system_log.name), pytest.raises(KeyError):
        request_data(real_data.StockBaseDataRequest, broken)
    assert [(r.getMessage(), r.symbol) for r in caplog.records] == [("real_data_fix_fail", "000001.XSHE")]


def test_partial_hooks_follow_the_calling_convention(fed):
    def hook(row, last_data, last_symbol_dict, rm_mins=()):
        row["previous"] = last_symbol_dict.get("close")
        row["yesterday"] = last_data["close"]
        return row

    frame = request_data(real_data.StockBaseDataRequest,
                         functools.partial(hook, last_data={"close": 9.0}, rm_mins=["0930"]))
    assert list(frame["previous"].fillna(0)) == [0, 40.0, 41.0]
    assert list(frame["yesterday"]) == [9.0, 9.0, 9.0]


@pytest.fixture
def table(tmp_path, monkeypatch):
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path))
    extra_hdf_store.write_table("last_stock_factor", pd.DataFrame({
        "trade_date": ["2024-01-04", "2024-01-05", "2024-01-05"],
        "symbol": ["000001.XSHE", "000001.XSHE", "600000.XSHG"],
        "factor": [1.0, 1.1, 2.0],
    }))


def test_table_store_answers_the_select(table):
    store = extra_hdf_store.ExtraHDFStore()
    with store as connection:
        assert store.open
        frame = connection.read("select symbol, factor from last_stock_factor where trade_date = '2024-01-05';")
    assert not store.open
    assert frame.to_dict("list") == {"symbol": ["000001.XSHE", "600000.XSHG"], "factor": [1.1, 2.0]}


@pytest.mark.parametrize("sql, error", [
    ("select symbol, factor from last_stock_factor where trade_date = '2024-01-05'", ValueError),
    ("select * from last_stock_factor;", ValueError),
    ("select symbol from other_table where trade_date = '2024-01-05';", FileNotFoundError),
])
def test_table_store_refuses_other_text(table, sql, error):
    with extra_hdf_store.ExtraHDFStore() as connection, pytest.raises(error):
        connection.read(sql)
