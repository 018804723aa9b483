"""Today's adjustment factor: one table load per calendar day into the
process-wide cache, on a controlled clock."""
import math

import pandas as pd
import pytest

QUERY = "select symbol, factor from last_stock_factor where trade_date = '{}';"

TABLE = [
    ("2024-01-04", "000001.XSHE", 1.01),
    ("2024-01-05", "000001.XSHE", 1.0234),
    ("2024-01-05", "600000.XSHG", 2.5),
    ("2024-01-08", "000001.XSHE", 1.05),
]


def test_first_call_loads_the_day_and_answers(live_patch, clock, factor_store):
    factor_store.write(TABLE)
    assert live_patch._real_factor("000001.XSHE") == 1.0234
    assert live_patch._real_factor("600000.XSHG") == 2.5
    assert live_patch._real_factor("688001.XSHG") is None
    assert factor_store.queries == [QUERY.format("2024-01-05")]
    cache = live_patch.real_factor_cache
    assert cache.date == "2024-01-05"
    assert dict(cache) == {"2024-01-05-000001.XSHE": 1.0234, "2024-01-05-600000.XSHG": 2.5}
    assert [store.open for store in factor_store.stores] == [False]


def test_module_cache_has_its_size_and_lifetime(live_patch):
    from cachetools import TTLCache
    assert type(live_patch.real_factor_cache) is TTLCache
    assert (live_patch.real_factor_cache.maxsize, live_patch.real_factor_cache.ttl) == (10240, 72000)


def test_empty_table_is_asked_again_on_every_call(live_patch, clock, factor_store):
    factor_store.write([("2024-01-04", "000001.XSHE", 1.01)])
    assert live_patch._real_factor("000001.XSHE") is None
    clock.advance(minutes=1)
    assert live_patch._real_factor("000001.XSHE") is None
    assert not hasattr(live_patch.real_factor_cache, "date")
    factor_store.write(TABLE)
    assert live_patch._real_factor("000001.XSHE") == 1.0234
    assert live_patch._real_factor("000001.XSHE") == 1.0234
    assert factor_store.queries == [QUERY.format("2024-01-05")] * 3


@pytest.mark.parametrize("failure", ["missing table", "read error", "no symbol column"])
def test_failed_load_is_not_repeated_that_day(live_patch, clock, factor_store, failure):
    if failure == "read error":
        factor_store.write(TABLE)
        factor_store.fail_with = OSError("store is locked")
    elif failure == "no symbol column":
        factor_store.write([("2024-01-05", 1.0234)], columns=("trade_date", "factor"))
    assert live_patch._real_factor("000001.XSHE") is None
    clock.advance(hours=10)
    factor_store.fail_with = None
    factor_store.write(TABLE)
    assert live_patch._real_factor("000001.XSHE") is None
    assert live_patch.real_factor_cache.date == "2024-01-05"
    assert len(factor_store.queries) == 1
    assert [store.open for store in factor_store.stores] == [False]
    clock.advance(days=3)
    assert live_patch._real_factor("000001.XSHE") == 1.05
    assert factor_store.queries[-1] == QUERY.format("2024-01-08")


def test_a_new_day_loads_its_own_factors(live_patch, clock, factor_store):
    factor_store.write(TABLE)
    clock.moment = clock.moment.replace(day=4, hour=15)
    assert live_patch._real_factor("000001.XSHE") == 1.01
    assert live_patch._real_factor("600000.XSHG") is None
    clock.advance(hours=10)  # 01:00 of the next day
    assert live_patch._real_factor("600000.XSHG") == 2.5
    assert live_patch._real_factor("000001.XSHE") == 1.0234
    assert factor_store.queries == [QUERY.format("2024-01-04"), QUERY.format("2024-01-05")]


def test_expired_entries_of_today_are_loaded_again(live_patch, clock, factor_store):
    factor_store.write(TABLE)
    assert live_patch._real_factor("000001.XSHE") == 1.0234  # loaded at 00:05
    clock.advance(seconds=71999)
    assert live_patch._real_factor("000001.XSHE") == 1.0234
    assert len(factor_store.queries) == 1
    clock.advance(seconds=1)  # 20:05, the entries are gone
    assert live_patch._real_factor("600000.XSHG") == 2.5
    assert live_patch._real_factor("000001.XSHE") == 1.0234
    assert factor_store.queries == [QUERY.format("2024-01-05")] * 2


def test_a_failed_reload_after_expiry_is_not_repeated(live_patch, clock, factor_store):
    factor_store.write(TABLE)
    assert live_patch._real_factor("000001.XSHE") == 1.0234
    clock.advance(hours=21)
    factor_store.fail_with = OSError("store is locked")
    assert live_patch._real_factor("000001.XSHE") is None
    clock.advance(minutes=30)
    assert live_patch._real_factor("000001.XSHE") is None
    assert len(factor_store.queries) == 2


@pytest.mark.parametrize("stored, expected", [
    (1.0234, 1.0234),
    (None, None),
    (float("nan"), "nan"),
    ("1.5", 1.5),
    ("n/a", None),
])
def test_stored_value_is_read_as_a_number(live_patch, clock, factor_store, stored, expected):
    factor_store.write([("2024-01-05", "000001.XSHE", stored)])
    result = live_patch._real_factor("000001.XSHE")
    if expected == "nan":
        assert type(result) is float and math.isnan(result)
    else:
        assert result == expected and type(result) is type(expected)


def test_frame_without_factor_column_stores_none(live_patch, clock, monkeypatch):
    frame = pd.DataFrame({"symbol": ["000001.XSHE"]})

    class Store(object):
        def __enter__(self):
            return type("Connection", (), {"read": staticmethod(lambda sql: frame)})()

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(live_patch, "ExtraHDFStore", Store)
    assert live_patch._real_factor("000001.XSHE") is None
    assert dict(live_patch.real_factor_cache) == {"2024-01-05-000001.XSHE": None}
    assert live_patch.real_factor_cache.date == "2024-01-05"


def test_interrupt_is_not_taken_for_a_failed_load(live_patch, clock, factor_store):
    factor_store.write(TABLE)
    factor_store.fail_with = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        live_patch._real_factor("000001.XSHE")
    assert not hasattr(live_patch.real_factor_cache, "date")
    assert [store.open for store in factor_store.stores] == [False]


def test_store_that_swallows_the_error_counts_as_failed(live_patch, clock, monkeypatch):
    class Store(object):
        def __enter__(self):
            return type("Connection", (), {"read": staticmethod(lambda sql: 1 / 0)})()

        def __exit__(self, *exc):
            return True

    monkeypatch.setattr(live_patch, "ExtraHDFStore", Store)
    assert live_patch._real_factor("000001.XSHE") is None
    assert live_patch.real_factor_cache.date == "2024-01-05"
