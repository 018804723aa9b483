"""Construction of the shared instance and the wiring of its stores."""
import os

import pytest

from plovane.mod.tarnel import setting

STORE_KEYS = ["stock_d", "stock_m", "stock_k", "futures_d", "futures_m", "fund_d",
              "fund_m", "repo_d", "repo_m", "option_d", "option_m"]
EXTRA_TABLES = ["index_stocks", "symbol_industry", "concept_stocks", "industry_stocks",
                "index_weight", "mtss", "money_flow", "fund_net_value"]


def test_module_binds_its_names_in_order(market_history_module):
    names = [n for n in vars(market_history_module) if not n.startswith("__")]
    expected = ["os", "re", "pd", "np", "datetime", "setting", "BaseDataSource", "InstrumentStore",
                "TradingDatesStore", "lazy_property", "ttllazyval", "activedictval", "ensure_divider_fdx",
                "HistoryLoader", "DividendStore", "Instrument", "date", "timedelta",
                "INST_TYPE_IN_FUTURE_ACCOUNT", "INSTRUMENT_TYPE", "INST_TYPE_IN_OPTION_ACCOUNT",
                "StockBarDataStore", "ExtraDataStore", "StockTickDataStore", "MarketHistory"]
    assert names == expected
    assert "StockBarBcolzStore" not in names and "ExtraBcolzStore" not in names
    import datetime
    assert market_history_module.datetime is datetime


def test_class_derives_from_the_engine_base(market_history_module):
    from tnquant.data.base_data_source import BaseDataSource
    cls = market_history_module.MarketHistory
    assert cls.__bases__ == (BaseDataSource,)
    assert type(cls) is type(BaseDataSource)
    assert cls.__module__ == "plovane.mod.stock.data.market_history"
    assert cls.get_all_instruments is BaseDataSource.get_all_instruments


MEMBERS = [
    "__new__", "__init__", "_init", "_instruments", "instrument_dict", "_instruments_dict", "_get_de_list_date",
    "_convert_int", "_convert_percentage", "instruments_df", "date_instryments", "normalize_instryment", "get_bar",
    "get_offset_bars", "get_futures_info", "get_symbol_type_rough", "_convert_to_type_bar_obj",
    "_covert_to_type_loader_obj", "history_window", "history_bars", "date_range_bars", "extra_bar", "extra_bars",
    "extra_history_bars", "extra_date_range_bars", "get_trading_calendar", "get_trading_minutes_for",
    "get_pre_trade_date", "get_after_trade_date", "get_trading_date", "trading_calendar_nano",
    "available_data_range", "get_dividend", "get_split", "is_suspended", "is_st", "get_settle_price",
    "get_close_price", "get_pre_close_price", "get_pre_settle_price", "get_margin_info", "is_real_data",
    "get_ticks", "get_merge_ticks", "history_ticks",
]


def test_members_in_class_order(market_history_module):
    cls = market_history_module.MarketHistory
    members = [n for n in vars(cls) if n in ("__new__", "__init__") or not n.startswith("__") and n != "_instance"]
    assert members == MEMBERS
    lazy = market_history_module.lazy_property
    assert type(vars(cls)["instruments_df"]) is lazy and type(vars(cls)["trading_calendar_nano"]) is lazy


def test_one_instance_per_process(history, market_history_module):
    cls = market_history_module.MarketHistory
    assert cls() is history
    later = cls(path="other")
    assert later is history
    assert history._path == os.path.join(setting.INFO_PATH, "stock")
    assert cls("anything", unknown=1) is history


@pytest.fixture
def no_instruments(fresh_singleton, monkeypatch):
    """A data set that has no instrument file yet."""
    monkeypatch.setattr(fresh_singleton, "get_all_instruments", lambda self: [])


def test_first_construction_creates_the_directory(fresh_singleton, no_instruments, tmp_path, monkeypatch):
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "deep" / "info"))
    source = fresh_singleton(path="mine")
    assert os.path.isdir(tmp_path / "deep" / "info" / "mine")
    assert source._path == str(tmp_path / "deep" / "info" / "mine")
    assert fresh_singleton._instance is source


def test_existing_directory_is_left_alone(fresh_singleton, no_instruments, tmp_path, monkeypatch):
    data_dir = tmp_path / "stock"
    data_dir.mkdir()
    (data_dir / "keep.txt").write_text("x")
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path))
    fresh_singleton()
    assert (data_dir / "keep.txt").read_text() == "x"


def test_directory_made_by_another_process_meanwhile(fresh_singleton, no_instruments, tmp_path, monkeypatch,
                                                     market_history_module):
    """The existence test says no, yet the directory appears before the create."""
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path))
    target = tmp_path / "stock"
    real_os = market_history_module.os

    class RacingPath:
        def __getattr__(self, name):
            return getattr(real_os.path, name)

        def exists(self, p):
            target.mkdir()
            return False

    class RacingOs:
        path = RacingPath()

        def __getattr__(self, name):
            return getattr(real_os, name)

    monkeypatch.setattr(market_history_module, "os", RacingOs())
    assert fresh_singleton()._path == str(target)


def test_failed_first_construction_is_retried(fresh_singleton, market_history_module, monkeypatch):
    real = market_history_module.DividendStore

    def broken():
        raise OSError("dividends unavailable")

    monkeypatch.setattr(market_history_module, "DividendStore", broken)
    with pytest.raises(OSError, match="dividends unavailable"):
        fresh_singleton()
    assert "_instance" not in fresh_singleton.__dict__

    monkeypatch.setattr(market_history_module, "DividendStore", real)
    source = fresh_singleton()
    assert fresh_singleton() is source
    assert isinstance(source._dividends, real)


@pytest.mark.parametrize("args, kwargs, message", [
    (("stock", "extra"), {}, "_init() takes from 1 to 2 positional arguments but 3 were given"),
    ((), {"root": "x"}, "_init() got an unexpected keyword argument 'root'"),
])
def test_arguments_init_does_not_accept(fresh_singleton, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        fresh_singleton(*args, **kwargs)
    assert str(info.value) == message
    assert "_instance" not in fresh_singleton.__dict__


def test_derived_class_finds_the_shared_instance(history, market_history_module):
    class Derived(market_history_module.MarketHistory):
        pass

    assert Derived() is history


def test_store_tables(history, market_history_module):
    bars = history._frequncy_bars
    assert list(bars) == STORE_KEYS
    assert list(history._frequncy_loader) == STORE_KEYS
    assert list(history._extra_reader) == EXTRA_TABLES
    assert list(history._frequncy_dt_normal) == ["d", "m", "t"]

    assert bars["fund_m"] is not bars["stock_m"]
    assert bars["fund_m"].name == bars["stock_m"].name == "minute"
    assert isinstance(bars["stock_k"], market_history_module.StockTickDataStore)
    for key in STORE_KEYS:
        if key != "stock_k":
            assert type(bars[key]) is market_history_module.StockBarDataStore
    for key, loader in history._frequncy_loader.items():
        assert isinstance(loader, market_history_module.HistoryLoader)
        assert loader._store is bars[key]
        assert loader._dividends is history._dividends
    assert [store.table for store in history._extra_reader.values()] == EXTRA_TABLES


def test_trading_dates_store_gets_the_data_set_name(fresh_singleton, market_history_module, monkeypatch):
    calls = []

    class RecordingDates:
        def __init__(self, *args):
            calls.append(args)

    monkeypatch.setattr(market_history_module, "TradingDatesStore", RecordingDates)
    source = fresh_singleton()
    assert calls == [(os.path.join(source._path, "trading_dates.bcolz"), "stock")]


def test_each_store_reads_the_instrument_dictionary_afresh(fresh_singleton, market_history_module, monkeypatch):
    reads = []
    cls = fresh_singleton
    original = cls.__dict__["_instruments_dict"]

    class CountingDict:
        def __get__(self, obj, owner):
            reads.append(1)
            return original.__get__(obj, owner)

    monkeypatch.setattr(cls, "_instruments_dict", CountingDict())
    cls()
    assert len(reads) == 11


def test_instrument_store_names_the_stock_data_set(fresh_singleton, info_path, monkeypatch, market_history_module):
    """A data source over another data set still names "stock" to its store."""
    calls = []

    class RecordingStore:
        def __init__(self, *args):
            calls.append(args)

        def get_all_instruments(self):
            return []

    monkeypatch.setattr(market_history_module, "InstrumentStore", RecordingStore)
    source = fresh_singleton(path="other")
    assert source._instruments is source._instruments
    assert calls == [(os.path.join(str(info_path), "other", "instruments.pk"), "stock",
                      market_history_module.Instrument)]


def test_instrument_dictionary_keeps_the_later_duplicate(fresh_singleton, monkeypatch):
    from plovane.mod.stock.model import Instrument
    first = Instrument({"order_book_id": "A", "type": "CS", "n": 1})
    other = Instrument({"order_book_id": "B", "type": "CS", "n": 2})
    later = Instrument({"order_book_id": "A", "type": "CS", "n": 3})
    monkeypatch.setattr(fresh_singleton, "get_all_instruments", lambda self: [first, other, later])
    table = fresh_singleton().instrument_dict
    assert list(table) == ["A", "B"]
    assert table["A"] is later


def test_instrument_dictionary_of_the_sample_data(history):
    table = history.instrument_dict
    assert table["000001.XSHE"].order_book_id == "000001.XSHE"
    assert history._instruments_dict is not None
    assert set(history._instruments_dict) == set(table)


FAILING_OUTSIDE_IMPORT = """
import importlib.util, sys

class Failing:
    def find_spec(self, name, path=None, target=None):
        if name == "plovane.mod.tarnel.data.trading_dates_store":
            return importlib.util.spec_from_loader(name, self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        raise RuntimeError("calendar library is broken")

sys.meta_path.insert(0, Failing())
try:
    import plovane.mod.stock.data.market_history
except Exception as e:
    print(type(e).__name__, e)
"""


def test_a_failing_outside_import_reaches_the_importer_as_itself():
    """An outside module that fails while it loads makes this module fail to
    load with that very error (in a process of its own: a module loads once)."""
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", FAILING_OUTSIDE_IMPORT], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "RuntimeError calendar library is broken"
