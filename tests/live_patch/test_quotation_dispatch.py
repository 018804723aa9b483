"""quotation_get_remote: the getter by instrument kind and frequency, and
every failure logged once with the history handed back."""
import numpy as np
import pandas as pd
import pytest

from plovane.mod.stock.model import INSTRUMENT_TYPE

GETTERS = [
    "stock_daily_quotation_get", "stock_minute_quotation_get",
    "futures_daily_quotation_get", "futures_minute_quotation_get",
    "option_daily_quotation_get", "option_minute_quotation_get",
]
START, END = pd.Timestamp("2024-01-05 09:30"), pd.Timestamp("2024-01-05 15:00")


class Contract(object):
    """An instrument record that counts the reads of its kind."""

    def __init__(self, enum_type, order_book_id="000001.XSHE"):
        self._enum_type = enum_type
        self.order_book_id = order_book_id
        self.kind_reads = 0

    @property
    def enum_type(self):
        self.kind_reads += 1
        return self._enum_type


class Log(object):
    """Stands for system_log: the error calls it saw."""

    def __init__(self):
        self.calls = []

    def error(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.fixture
def log(live_patch, monkeypatch):
    recorder = Log()
    monkeypatch.setattr(live_patch, "system_log", recorder)
    return recorder


@pytest.fixture
def getters(live_patch, monkeypatch):
    """Each getter replaced by one that notes its name and arguments and
    answers a fresh object."""
    calls = []

    def recorder(name):
        def getter(*args, **kwargs):
            calls.append((name, args, kwargs))
            return object()
        return getter

    for name in GETTERS:
        monkeypatch.setattr(live_patch, name, recorder(name))
    return calls


@pytest.mark.parametrize("kind, fre, getter, kind_reads", [
    (INSTRUMENT_TYPE.FUTURE, "1d", "futures_daily_quotation_get", 1),
    (INSTRUMENT_TYPE.FUTURE, "1m", "futures_minute_quotation_get", 1),
    (INSTRUMENT_TYPE.CS, "1d", "stock_daily_quotation_get", 2),
    (INSTRUMENT_TYPE.ETF, "1d", "stock_daily_quotation_get", 2),
    (INSTRUMENT_TYPE.CS, "1m", "stock_minute_quotation_get", 2),
    (INSTRUMENT_TYPE.CS, "5m", "stock_minute_quotation_get", 2),
    (INSTRUMENT_TYPE.CS, "tick", "stock_minute_quotation_get", 2),
    (INSTRUMENT_TYPE.CS, "d", "stock_minute_quotation_get", 2),
    (INSTRUMENT_TYPE.CS, "2d", "stock_minute_quotation_get", 2),
    (INSTRUMENT_TYPE.CS, "1D", "stock_minute_quotation_get", 2),
    (INSTRUMENT_TYPE.CS, None, "stock_minute_quotation_get", 2),
    (INSTRUMENT_TYPE.OPTION, "1d", "option_daily_quotation_get", 3),
    (INSTRUMENT_TYPE.OPTION, "1m", "option_minute_quotation_get", 3),
])
def test_kind_and_frequency_pick_the_getter(live_patch, getters, log, kind, fre, getter, kind_reads):
    instrument, last_data, fields = Contract(kind), np.zeros((1, 2)), ["trade_date", "close"]
    result = live_patch.quotation_get_remote(instrument, START, END, last_data, fre, fields)
    assert len(getters) == 1
    name, args, kwargs = getters[0]
    assert name == getter and kwargs == {}
    # the field list comes before the history array
    assert [id(a) for a in args] == [id(instrument), id(START), id(END), id(fields), id(last_data)]
    assert instrument.kind_reads == kind_reads
    assert log.calls == [] and type(result) is object


@pytest.mark.parametrize("also_in, kind, getter", [
    ("INST_TYPE_IN_STOCK_ACCOUNT", INSTRUMENT_TYPE.FUTURE, "futures_daily_quotation_get"),
    ("INST_TYPE_IN_STOCK_ACCOUNT", INSTRUMENT_TYPE.OPTION, "stock_daily_quotation_get"),
])
def test_first_matching_kind_wins(live_patch, getters, monkeypatch, also_in, kind, getter):
    monkeypatch.setattr(live_patch, also_in, getattr(live_patch, also_in) + (kind,))
    live_patch.quotation_get_remote(Contract(kind), START, END, np.zeros((1, 1)), "1d", ["trade_date"])
    assert [name for name, _, _ in getters] == [getter]


def test_no_kind_gives_the_history_itself(live_patch, getters, log):
    instrument, last_data = Contract("WARRANT"), np.zeros((1, 1))
    assert live_patch.quotation_get_remote(instrument, START, END, last_data, "1d", ["trade_date"]) is last_data
    assert getters == [] and log.calls == [] and instrument.kind_reads == 3


def test_a_failure_is_logged_once_and_the_history_comes_back(live_patch, log, monkeypatch):
    def missing_close(*args):
        raise KeyError("close")

    monkeypatch.setattr(live_patch, "stock_daily_quotation_get", missing_close)
    last_data = np.zeros((1, 2))
    result = live_patch.quotation_get_remote(Contract(INSTRUMENT_TYPE.CS), START, END, last_data, "1d", ["x"])
    assert result is last_data
    assert log.calls == [(("quotation_get_remote_fail",), {"extra": {
        "symbol": "000001.XSHE", "start_date": "2024-01-05 09:30:00", "end_date": "2024-01-05 15:00:00",
        "reason": "'close'"}})]
    assert list(log.calls[0][1]["extra"]) == ["symbol", "start_date", "end_date", "reason"]


def test_a_failure_in_the_real_getter_is_logged(live_patch, log):
    # a field that the live frame lacks fails the column selection
    from plovane.mod.stock.data import real_data
    real_data.feed("IF2401", "daily", [{"trade_date": pd.Timestamp("2024-01-05 15:00"), "close": 3500.0}])
    try:
        last_data = np.array([[1.0, 3400.0]])
        result = live_patch.quotation_get_remote(Contract(INSTRUMENT_TYPE.FUTURE, "IF2401"), "2024-01-05",
                                                 END, last_data, "1d", ["trade_date", "vwap"])
    finally:
        real_data.clear()
    assert result is last_data
    (args, kwargs), = log.calls
    assert args == ("quotation_get_remote_fail",)
    assert kwargs["extra"]["symbol"] == "IF2401" and kwargs["extra"]["start_date"] == "2024-01-05"
    assert "vwap" in kwargs["extra"]["reason"]


@pytest.mark.parametrize("instrument, reason", [
    (type("NoKind", (), {"order_book_id": "X"})(), "'NoKind' object has no attribute 'enum_type'"),
    (Contract(["unhashable"]), "unhashable type: 'list'"),
])
def test_a_failing_kind_test_is_logged(live_patch, log, monkeypatch, instrument, reason):
    monkeypatch.setattr(live_patch, "INST_TYPE_IN_FUTURE_ACCOUNT", frozenset(live_patch.INST_TYPE_IN_FUTURE_ACCOUNT))
    last_data = np.zeros((1, 1))
    assert live_patch.quotation_get_remote(instrument, START, END, last_data, "1d", ["trade_date"]) is last_data
    assert [kwargs["extra"]["reason"] for _, kwargs in log.calls] == [reason]


def test_a_failing_frequency_test_is_logged(live_patch, getters, log):
    last_data = np.zeros((1, 1))
    result = live_patch.quotation_get_remote(Contract(INSTRUMENT_TYPE.CS), START, END, last_data,
                                             np.array(["1d", "1m"]), ["trade_date"])
    assert result is last_data and getters == []
    assert "truth value of an array" in log.calls[0][1]["extra"]["reason"]


def test_an_instrument_without_a_code_fails_in_the_log_record(live_patch, log):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'order_book_id'") as info:
        live_patch.quotation_get_remote(None, START, END, np.zeros((1, 1)), "1d", ["trade_date"])
    assert isinstance(info.value.__context__, AttributeError)
    assert "enum_type" in str(info.value.__context__)
    assert log.calls == []


def test_a_failing_logger_reaches_the_caller(live_patch, monkeypatch):
    class Broken(object):
        def error(self, *args, **kwargs):
            raise RuntimeError("log is full")

    monkeypatch.setattr(live_patch, "system_log", Broken())
    with pytest.raises(RuntimeError, match="log is full"):
        live_patch.quotation_get_remote(type("NoKind", (), {"order_book_id": "X"})(), START, END,
                                        np.zeros((1, 1)), "1d", ["trade_date"])


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_errors_outside_the_exception_family_pass(live_patch, log, monkeypatch, error):
    def interrupted(*args):
        raise error()

    monkeypatch.setattr(live_patch, "stock_minute_quotation_get", interrupted)
    with pytest.raises(error):
        live_patch.quotation_get_remote(Contract(INSTRUMENT_TYPE.CS), START, END, np.zeros((1, 1)), "1m", ["x"])
    assert log.calls == []


@pytest.mark.parametrize("call, text", [
    (lambda f: f(1, 2, 3, 4, 5), "quotation_get_remote() missing 1 required positional argument: 'fields'"),
    (lambda f: f(1, 2, 3, 4, 5, 6, 7), "quotation_get_remote() takes 6 positional arguments but 7 were given"),
    (lambda f: f(1, 2, 3, 4, 5, field=6),
     "quotation_get_remote() got an unexpected keyword argument 'field'"),
])
def test_argument_errors_come_before_the_guard(live_patch, log, call, text):
    with pytest.raises(TypeError) as info:
        call(live_patch.quotation_get_remote)
    assert str(info.value) == text and log.calls == []


def test_arguments_by_keyword(live_patch, getters):
    last_data = np.zeros((1, 1))
    live_patch.quotation_get_remote(fields=["trade_date"], fre="1d", last_data=last_data, end_date=END,
                                    start_date=START, instrument=Contract(INSTRUMENT_TYPE.OPTION))
    assert getters[0][0] == "option_daily_quotation_get" and getters[0][1][4] is last_data


def test_the_logger_runs_as_inside_the_except_block(live_patch, monkeypatch):
    """The logger sees the failure as the exception being handled, and an
    error it raises after handling one of its own keeps the failure in the
    context chain, as with a Python except block."""
    import sys
    seen = []

    class Chaining(object):
        def error(self, *args, **kwargs):
            seen.append(sys.exc_info()[1])
            try:
                raise ValueError("formatter trouble")
            except ValueError:
                raise RuntimeError("log is full")

    monkeypatch.setattr(live_patch, "system_log", Chaining())
    with pytest.raises(RuntimeError) as info:
        live_patch.quotation_get_remote(type("NoKind", (), {"order_book_id": "X"})(), START, END,
                                        np.zeros((1, 1)), "1d", ["trade_date"])
    assert isinstance(seen[0], AttributeError) and "enum_type" in str(seen[0])
    chain = [type(info.value), type(info.value.__context__), type(info.value.__context__.__context__)]
    assert chain == [RuntimeError, ValueError, AttributeError]
    assert sys.exc_info() == (None, None, None)


def test_the_logger_is_looked_up_before_the_record_is_built(live_patch, monkeypatch):
    monkeypatch.setattr(live_patch, "system_log", object())
    with pytest.raises(AttributeError, match="'object' object has no attribute 'error'"):
        live_patch.quotation_get_remote(None, START, END, np.zeros((1, 1)), "1d", ["trade_date"])
