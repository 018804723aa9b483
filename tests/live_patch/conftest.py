"""Fixtures of the live patching tests: the module, a controlled clock and a
factor table behind the table store."""
import pandas as pd
import pytest
from cachetools import TTLCache

from plovane.mod.tarnel import setting
from plovane.mod.tarnel.data import extra_hdf_store


@pytest.fixture(scope="session")
def live_patch():
    from plovane.mod.stock.data import live_patch
    return live_patch


class Clock(object):
    """The wall clock that the module reads through `pd.Timestamp.now`, and
    the timer of the factor cache, in seconds, on the same time line."""

    def __init__(self, start):
        self.moment = pd.Timestamp(start)

    def advance(self, **delta):
        self.moment += pd.Timedelta(**delta)

    def seconds(self):
        return self.moment.value / 1e9


class _PandasAtClock(object):
    """pandas, except that Timestamp.now() answers the clock."""

    def __init__(self, clock):
        class Timestamp(object):
            def __new__(cls, *args, **kwargs):
                return pd.Timestamp(*args, **kwargs)

            now = staticmethod(lambda: clock.moment)

        self.Timestamp = Timestamp

    def __getattr__(self, name):
        return getattr(pd, name)


@pytest.fixture
def clock(live_patch, monkeypatch):
    """A clock at 2024-01-05 00:05; the module's `pd` reads it and a fresh
    factor cache of the module's size and lifetime runs on it."""
    c = Clock("2024-01-05 00:05")
    monkeypatch.setattr(live_patch, "pd", _PandasAtClock(c))
    monkeypatch.setattr(live_patch, "real_factor_cache", TTLCache(maxsize=10240, ttl=72000, timer=c.seconds))
    return c


class FactorStore(object):
    """The factor table, and the statements and contexts the store saw."""

    def __init__(self, live_patch, monkeypatch):
        self.queries = []
        self.stores = []
        self.fail_with = None
        owner = self

        class CountingStore(extra_hdf_store.ExtraHDFStore):
            def __init__(self):
                super().__init__()
                owner.stores.append(self)

            def __enter__(self):
                connection = super().__enter__()
                read = connection.read

                def counted_read(sql):
                    owner.queries.append(sql)
                    if owner.fail_with is not None:
                        raise owner.fail_with
                    return read(sql)

                connection.read = counted_read
                return connection

        monkeypatch.setattr(live_patch, "ExtraHDFStore", CountingStore)

    def write(self, rows, columns=("trade_date", "symbol", "factor")):
        extra_hdf_store.write_table("last_stock_factor", pd.DataFrame(list(rows), columns=list(columns)))


@pytest.fixture
def factor_store(live_patch, monkeypatch, tmp_path):
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path))
    return FactorStore(live_patch, monkeypatch)
