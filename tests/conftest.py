"""Fixtures shared by every test: a generated sample data set and the
history data source over it."""
import pytest

import sample_market
from plovane.mod.tarnel import setting


@pytest.fixture(scope="session")
def info_path(tmp_path_factory):
    """INFO_PATH with the sample data set written under "stock"."""
    root = tmp_path_factory.mktemp("info")
    sample_market.generate(str(root))
    previous = setting.INFO_PATH
    setting.INFO_PATH = str(root)
    yield root
    setting.INFO_PATH = previous


@pytest.fixture(scope="session")
def market_history_module(info_path):
    from plovane.mod.stock.data import market_history
    return market_history


@pytest.fixture
def history(market_history_module):
    """The process's shared MarketHistory over the sample data set."""
    return market_history_module.MarketHistory()


@pytest.fixture
def fresh_singleton(market_history_module):
    """Lets a test construct MarketHistory as if for the first time; the
    shared instance is put back afterwards."""
    cls = market_history_module.MarketHistory
    saved = cls.__dict__.get("_instance")
    if saved is not None:
        del cls._instance
    yield cls
    if "_instance" in cls.__dict__:
        del cls._instance
    if saved is not None:
        cls._instance = saved


class AskedDict(dict):
    """A dict subclass with a `get` of its own that records the keys it is
    asked: code that reads a plain dict directly must still call `get` on
    anything else, as Python's `.get` would."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.asked = []

    def get(self, key, *fallback):
        self.asked.append(key)
        return super().get(key, *fallback)


@pytest.fixture
def asked_dict():
    return AskedDict
