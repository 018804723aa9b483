"""A paper-trading account read back from real saved state, through the
engine and simulation stand-ins."""
import gc
import json
import re

import pytest

from plovane.mod.tarnel.modules.zrcelery_utils.zrsimview import ZrSimView
from sample_market import paper_account
from sample_market.paper_account import BROKER, PORTFOLIO
from tnquant.environment import Environment
from tnquant.mod.simulation import SimulationBroker


@pytest.fixture
def saved(tmp_path):
    return paper_account.save(tmp_path)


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
