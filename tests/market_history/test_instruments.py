"""Instrument catalogue: the instrument table, instruments listed on a date,
code completion, futures and margin information, the last trading day before
de-listing, and the two record conversions."""
import datetime
import math

import pandas as pd
import pytest

from plovane.mod.stock.model import Instrument


@pytest.fixture
def table(history, monkeypatch):
    """table(records): instruments_df over these records, in this order."""
    def install(records):
        frame = pd.DataFrame([dict(r) for r in records])
        monkeypatch.setitem(history.__dict__, "instruments_df", frame)
        return frame
    return install


def test_instrument_table_of_the_sample_data(history):
    df = history.instruments_df
    records = history._instruments.get_all_instruments()
    assert df.index.tolist() == list(range(len(records)))
    assert df["order_book_id"].tolist() == [r.order_book_id for r in records]
    assert list(df.columns[:4]) == ["order_book_id", "symbol", "type", "exchange"]
    assert "futures_variety_code" in df.columns  # from the futures records only
    assert math.isnan(df.set_index("order_book_id").loc["000001.XSHE", "min_price_change"])
    assert history.instruments_df is df


def test_instrument_table_is_built_from_the_store_records(fresh_singleton, market_history_module, monkeypatch):
    class Store:
        def __init__(self, *args):
            pass

        def get_all_instruments(self):
            return [Instrument({"order_book_id": "B", "x": 1}), Instrument({"order_book_id": "A", "y": 2})]

    monkeypatch.setattr(market_history_module, "InstrumentStore", Store)
    df = fresh_singleton().instruments_df
    assert list(df.columns) == ["order_book_id", "x", "y"]
    assert df["order_book_id"].tolist() == ["B", "A"] and math.isnan(df["y"][0])


@pytest.mark.parametrize("date, listed", [
    (pd.Timestamp("2023-04-24"), True),              # IF2312's listing day
    (datetime.datetime(2023, 12, 15), True),         # its de-listing day
    (pd.Timestamp("2023-12-15 00:00:01"), False),
    ("2023-04-23", False),
    (pd.Timestamp("2199-12-31"), False),
])
def test_instruments_listed_on_a_date(history, date, listed):
    got = history.date_instryments(date)
    assert ("IF2312" in got["order_book_id"].tolist()) is listed
    assert "000001.XSHE" in got["order_book_id"].tolist()
    assert got.index.tolist() == sorted(got.index.tolist())
    assert list(got.columns) == list(history.instruments_df.columns)


CODES = [
    {"order_book_id": "000300.XSHG", "type": "INDX"},
    {"order_book_id": "600000.XSHG", "type": "CS"},
    {"order_book_id": "IF2312", "type": "FUTURE"},
    {"order_book_id": "000001.XSHE", "type": "CS"},
    {"order_book_id": "159001.XSHE", "type": "ETF"},
    {"order_book_id": "000001.XSHG", "type": "INDX"},
    {"order_book_id": "a300.XSHG", "type": "CS"},
]


@pytest.mark.parametrize("code, ty, expected", [
    ("000001", None, "000001.XSHE"),           # the INDX row is passed over
    ("000001", "INDX", "000001.XSHG"),
    ("000001.SZ", None, "000001.XSHE"),        # the head is the digits before the point
    ("000300", None, "000300"),                # only an INDX row has it
    ("001", None, "000001.XSHE"),              # contained anywhere in the code
    ("if23", "FUTURE", "if23"),                # case-sensitive
    ("IF23", "FUTURE", "IF2312"),
    ("IF23", None, "IF23"),
    ("x:a300", None, "a300.XSHG"),             # the head need not start the text
    ("99", None, "99"),
])
def test_code_completion(history, table, code, ty, expected):
    table(CODES)
    assert history.normalize_instryment(code, ty) == expected
    if ty is None:
        assert history.normalize_instryment(code) == expected


@pytest.mark.parametrize("code, error", [("abc", AttributeError), (300, TypeError)])
def test_code_completion_errors(history, code, error):
    with pytest.raises(error):
        history.normalize_instryment(code)


def test_code_completion_of_the_sample_data(history):
    assert history.normalize_instryment("000001") == "000001.XSHE"
    assert history.normalize_instryment("AU2312", "FUTURE") == "AU2312"


def futures(code, variety, **extra):
    return Instrument(dict({"order_book_id": code, "futures_variety_code": variety, "futures_variety_name": variety,
                            "transaction_fee": 1.0, "margin": 0.1, "contract_multiplier": 10.0,
                            "exchange": "X", "min_price_change": 1.0}, **extra))


def test_futures_information(history):
    assert history.get_futures_info("AU", "2023-12-01") == {
        "symbol": "AU", "name": "黄金", "commission": 10.0, "margin_rate": 0.08,
        "contract_multiplier": 1000.0, "exchange": "XSGE", "unit": 0.02}
    assert history.get_futures_info("ZZ", None) is None


def test_futures_information_from_the_first_matching_record(history, monkeypatch):
    records = [Instrument({"order_book_id": "000001.XSHE"}), futures("AU2401", "AU"),
               futures("RB2401", "RB", margin=0.2), futures("RB2405", "RB", margin=0.3)]
    monkeypatch.setattr(type(history), "get_all_instruments", lambda self: records)
    assert history.get_futures_info("RB", None)["margin_rate"] == 0.2
    assert list(history.get_futures_info("RB", None)) == [
        "symbol", "name", "commission", "margin_rate", "contract_multiplier", "exchange", "unit"]


def test_margin_information(history):
    assert history.get_margin_info(history.instrument_dict["IF2312"]) == {
        "margin_type": "FUTURE", "long_margin_ratio": 0.12, "short_margin_ratio": 0.12}
    with pytest.raises(AttributeError):
        history.get_margin_info(Instrument({"order_book_id": "X", "margin": 1.0}))


@pytest.mark.parametrize("given, expected", [
    (pd.Timestamp("2023-12-15"), pd.Timestamp("2023-12-14")),
    (datetime.datetime(2023, 12, 18, 9, 30), pd.Timestamp("2023-12-15")),
    (pd.Timestamp("2020-12-31"), None),
    (pd.Timestamp("2200-01-01 00:00:01"), pd.Timestamp("2023-12-29")),
])
def test_last_trading_day_before_de_listing(history, given, expected):
    assert history._get_de_list_date(given) == expected


def test_not_delisted_stays(history):
    for sentinel in (pd.Timestamp("2200-01-01"), datetime.datetime(2200, 1, 1)):
        assert history._get_de_list_date(sentinel) is sentinel
    assert type(history).__dict__["_get_de_list_date"].__doc__ == (
        "因为数据库里存的是终止交易日，即最后能交易的日期需要往前推一天\n:param trading_date:\n:return:")


# --------------------------------------------------------------------------
# record conversion

INF = float("inf")


@pytest.mark.parametrize("value, fallback, expected", [
    ("12", 0, 12),
    ("x", -1, -1),
    (3.9, 0, 3),
    (-3.9, 0, -3),
    ("1.5", 7, 7),
    ("", 7, 7),
    (float("nan"), 7, 7),
    (None, 7, 7),       # falls back, as for an unconvertible text
    (INF, 7, 7),
    (-INF, 7, 7),
    (True, 0, 1),
])
def test_convert_int(history, value, fallback, expected):
    record = {"f": value}
    assert history._convert_int(record, {"f": fallback}) is record
    assert record == {"f": expected} and type(record["f"]) is type(expected)


@pytest.mark.parametrize("value, rule, expected", [
    ("12.5", (0, 100), 0.125),
    ("", (0.0, 100), 0.0),
    ("abc", ("n/a", 100), "n/a"),      # the fallback is stored as it is
    (3, (0, 4), 0.75),
    (INF, (0, 100), INF),
    (None, (-1, 100), -1),
    ("5", (-1, 0), -1),                # a zero divisor falls back
    (float("nan"), (-1, 0), -1),
])
def test_convert_percentage(history, value, rule, expected):
    record = {"r": value}
    assert history._convert_percentage(record, {"r": rule}) is record
    assert record == {"r": expected}


def test_convert_percentage_of_nan(history):
    record = history._convert_percentage({"r": "nan"}, {"r": (0, 100)})
    assert math.isnan(record["r"])


@pytest.mark.parametrize("convert, mapping, error", [
    ("_convert_int", {"a": 0, "missing": 0, "b": 0}, KeyError),
    ("_convert_percentage", {"a": (0, 10), "missing": (0, 10), "b": (0, 10)}, KeyError),
    ("_convert_percentage", {"a": (0, 10), "b": (0,)}, IndexError),
])
def test_conversion_stops_at_other_errors(history, convert, mapping, error):
    record = {"a": "5", "b": "6"}
    with pytest.raises(error):
        getattr(history, convert)(record, mapping)
    assert record["a"] in (5, 0.5) and record["b"] == "6"


def test_conversion_follows_the_mapping_order(history):
    record = {"a": "1", "b": "2", "c": "3"}
    history._convert_int(record, {"c": 0, "a": 0})
    assert record == {"a": 1, "b": "2", "c": 3}
