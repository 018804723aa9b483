"""The four extra-table reads: one record, all rows, rows by count and rows
by date range, indexed by the table's "date" column."""
import datetime

import numpy as np
import pandas as pd
import pytest

DAY = 86400 * 10 ** 9
DATES = np.array([pd.Timestamp("2024-03-04").value, pd.Timestamp("2024-03-05").value], dtype=np.int64)


class ExtraStore:
    """Answers every row query with a new mapping; records the calls."""

    fields = ["date", "a", "b"]

    def __init__(self, dates=DATES):
        self.dates = dates
        self.calls = []

    def _rows(self, *call):
        self.calls.append(call)
        return {"date": self.dates, "a": np.arange(len(self.dates), dtype=np.float64),
                "b": np.ones(len(self.dates))}

    def get_bar(self, *args):
        self.calls.append(("get_bar",) + args)
        return {"answer": args}

    def get_bars(self, *args):
        return self._rows("get_bars", *args)

    def history_bars(self, *args):
        return self._rows("history_bars", *args)

    def date_range_bars(self, *args):
        return self._rows("date_range_bars", *args)


@pytest.fixture
def store(history, monkeypatch):
    fake = ExtraStore()
    monkeypatch.setitem(history._extra_reader, "mtss", fake)
    return fake


ALL_FOUR = [
    lambda h, t: h.extra_bar(t, "000001.XSHE", object()),
    lambda h, t: h.extra_bars(t, "000001.XSHE", 5),
    lambda h, t: h.extra_history_bars(t, "000001.XSHE", None, 3, "not a time"),
    lambda h, t: h.extra_date_range_bars(t, "000001.XSHE", None, object(), object()),
]


@pytest.mark.parametrize("call", ALL_FOUR)
@pytest.mark.parametrize("table", ["daily", "Mtss", None])
def test_unknown_table_comes_first(history, call, table):
    with pytest.raises(NotImplementedError) as info:
        call(history, table)
    assert info.value.args == ()


@pytest.mark.parametrize("dt, asked", [
    ("2024-03-04 10:30", pd.Timestamp("2024-03-04 10:30").value),
    (datetime.date(2024, 3, 4), pd.Timestamp("2024-03-04").value),
    (None, -9223372036854775808),
])
def test_one_record(history, store, dt, asked):
    assert history.extra_bar("mtss", "000001.XSHE", dt) == {"answer": ("000001.XSHE", asked)}
    assert type(store.calls[0][2]) is int


@pytest.mark.parametrize("fields, asked", [
    (None, ExtraStore.fields),
    (("a",), ExtraStore.fields),       # not a list: the store's own fields
    (["a"], ["date", "a"]),
    (["date", "b"], ["date", "date", "b"]),
])
def test_all_rows(history, store, fields, asked):
    got = history.extra_bars("mtss", "000001.XSHE", fields)
    assert store.calls == [("get_bars", "000001.XSHE", asked)]
    assert list(got.columns) == ["a", "b"] and got.index.name is None
    assert got.index.dtype == "datetime64[ns]" and got.index.asi8.tolist() == DATES.tolist()
    if isinstance(fields, list):
        assert store.calls[0][2] is not fields


def test_rows_by_count_and_by_range(history, store):
    fields = ["b"]
    history.extra_history_bars("mtss", "X", fields, 7, "2024-03-05 15:00")
    history.extra_date_range_bars("mtss", "X", fields, datetime.datetime(2024, 3, 1), "2024-03-05")
    assert store.calls == [
        ("history_bars", "X", ["date", "b"], 7, pd.Timestamp("2024-03-05 15:00").value),
        ("date_range_bars", "X", ["date", "b"], pd.Timestamp("2024-03-01").value, pd.Timestamp("2024-03-05").value),
    ]
    assert fields == ["b"]


@pytest.mark.parametrize("call", [
    lambda h: h.extra_history_bars("mtss", "X", None, 3, "2024-03-05"),
    lambda h: h.extra_date_range_bars("mtss", "X", ("a",), "2024-03-01", "2024-03-05"),
])
def test_row_reads_need_a_field_list(history, store, call):
    with pytest.raises(TypeError, match="can only concatenate list"):
        call(history)
    assert store.calls == []


@pytest.mark.parametrize("dates, expected", [
    (DATES, DATES),
    (DATES.astype(str), DATES),
    # counts that are not whole seconds stay exact when given as text
    (np.array(["1709510400123456789", "1709596800000000001"]), [1709510400123456789, 1709596800000000001]),
    (np.array(["1.7095104e18", "1709596800000000000"]), [1709510400000000000, 1709596800000000000]),
])
def test_date_column(history, store, dates, expected):
    store.dates = dates
    got = history.extra_bars("mtss", "X")
    assert got.index.dtype == "datetime64[ns]" and got.index.asi8.tolist() == list(expected)


def test_date_column_of_iso_texts_fails(history, store):
    store.dates = np.array(["2024-03-04", "2024-03-05"])
    with pytest.raises(ValueError):
        history.extra_bars("mtss", "X")


def test_extra_tables_of_the_sample_data(history):
    flow = history.extra_bars("money_flow", "000001.XSHE")
    assert list(flow.columns) == ["buy_value", "sell_value"] and len(flow) > 100
    day = flow.index[-3]
    last = history.extra_history_bars("money_flow", "000001.XSHE", ["sell_value"], 2, day + pd.Timedelta(hours=15))
    assert last.index.tolist() == flow.index[-4:-2].tolist()
    assert last["sell_value"].tolist() == flow["sell_value"].iloc[-4:-2].tolist()
    span = history.extra_date_range_bars("fund_net_value", "510050.XSHG", ["net_value"], flow.index[-5], day)
    assert span.index.tolist() == flow.index[-5:-2].tolist()
    assert history.extra_bar("money_flow", "000001.XSHE", day)["buy_value"] == flow.loc[day, "buy_value"]
    assert history.extra_bars("mtss", "000001.XSHE").shape == (0, 0)
