"""A paper-trading account read back from real saved state, through the
engine and simulation stand-ins."""
import gc
import json
import re

import pytest

from plovane.mod.tarnel.modules.zrcelery_utils.zrsimview import ZrSimView
from tnquant.environment import Environment
from tnquant.mod.simulation import SimulationBroker
from tnquant.utils.disk_persist_provider import DiskPersistProvider

PORTFOLIO = {
    "starting_cash": 1000000.0,
    "cash": 379000.0,
    "positions": {
        "000001.XSHE": {"quantity": 20000, "avg_price": 10.5, "last_price": 11.2},
        "600000.XSHG": {"quantity": 50000, "avg_price": 7.9, "last_price": 7.5},
        "601318.XSHG": {"quantity": 0, "avg_price": 0.0, "last_price": 45.1},
    },
}
BROKER = {"open_orders": [{"order_book_id": "000001.XSHE", "side": "SELL", "quantity": 5000, "price": 11.5}]}


@pytest.fixture
def saved(tmp_path):
    store = DiskPersistProvider(str(tmp_path))
    store.store("portfolio", PORTFOLIO)
    store.store("broker", BROKER)
    return tmp_path


@pytest.fixture(autouse=True)
def no_environment_left():
    saved = Environment.get_instance()
    yield
    Environment._env = saved


def test_figures_and_positions_of_a_saved_account(saved):
    view = ZrSimView("CN", "daily", "paper-1", 1000000.0, str(saved))
    assert view.ending_cash == 379000.0
    assert view.market_value == pytest.approx(20000 * 11.2 + 50000 * 7.5)
    assert view.total_asset_value == pytest.approx(379000.0 + 224000.0 + 375000.0)
    assert view.profit_and_loss == pytest.approx(-22000.0)

    records = view.positions
    assert [(r["order_book_id"], r["quantity"]) for r in records] == [("000001.XSHE", 20000), ("600000.XSHG", 50000)]
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", r["position_date"]) for r in records)

    env = Environment.get_instance()
    assert type(env.broker) is SimulationBroker and env.broker.open_orders == BROKER["open_orders"]
    assert env.portfolio is view.portfolio and env.config.base.frequency == "1d"
    assert env.config.base.market == "cn" and env.bar_dict.dt == env.calendar_dt
    del view
    gc.collect()
    assert Environment.get_instance() is None


def test_an_account_without_saved_state_is_as_opened(tmp_path):
    view = ZrSimView("cn", "minute", "paper-2", 50000, str(tmp_path / "never-saved"))
    assert (view.total_asset_value, view.ending_cash, view.market_value, view.profit_and_loss) == (50000, 50000, 0, 0)
    assert view.positions == [] and Environment.get_instance().config.base.frequency == "1m"
    assert not (tmp_path / "never-saved").exists()   # reading writes nothing


def test_the_saved_state_is_json(saved):
    assert json.loads((saved / "portfolio").read_text()) == PORTFOLIO
    assert json.loads((saved / "broker").read_text()) == BROKER


@pytest.mark.parametrize("market, frequency, error", [
    ("CN", "weekly", KeyError),
    ("NYSE", "daily", ValueError),
])
def test_what_the_service_refuses(saved, market, frequency, error):
    with pytest.raises(error):
        ZrSimView(market, frequency, "paper-3", 1.0, str(saved)).portfolio
