"""The stand-ins behind the paper-trading view: the state store, the
simulation service, the mods with their brokers, and the portfolio."""
import os

import pytest

from plovane.mod.tarnel.simulate import SimulateService
from tnquant.environment import Environment
from tnquant.mod import ModHandler
from tnquant.mod.simulation import Broker, SimulationBroker
from tnquant.portfolio import Portfolio, StockPosition
from tnquant.utils.disk_persist_provider import DiskPersistProvider


def test_store_round_trip_and_absent_entries(tmp_path):
    store = DiskPersistProvider(tmp_path / "new")
    assert store.load("portfolio") is None and not (tmp_path / "new").exists()
    store.store("portfolio", {"cash": 1.5, "positions": {"中文": [1, None]}})
    store.store("portfolio", {"cash": 2.5})
    assert store.load("portfolio") == {"cash": 2.5} and store.load("broker") is None
    assert os.listdir(tmp_path / "new") == ["portfolio"]


def test_a_value_json_cannot_hold_leaves_the_entry_as_it_was(tmp_path):
    store = DiskPersistProvider(str(tmp_path))
    store.store("broker", [1])
    with pytest.raises(TypeError):
        store.store("broker", {"order": object()})
    assert store.load("broker") == [1] and os.listdir(tmp_path) == ["broker"]


@pytest.mark.parametrize("key", ["", ".", "..", "../outside", "a/b", None, 5])
def test_entry_names_stay_inside_the_store(tmp_path, key):
    store = DiskPersistProvider(str(tmp_path / "store"))
    for call in (lambda: store.store(key, 1), lambda: store.load(key)):
        with pytest.raises(ValueError, match="not an entry name"):
            call()
    assert not (tmp_path / "outside").exists()


def test_store_path_must_be_a_path():
    with pytest.raises(TypeError):
        DiskPersistProvider(None)


def test_service_configuration():
    service = SimulateService(None, None, None, None)
    assert service.map_frequncy["daily"] == "1d" and service.map_frequncy["minute"] == "1m"
    with pytest.raises(KeyError):
        service.map_frequncy["weekly"]
    config = service.gen_mod_config({"base": {"frequency": "1m"}}, "cn", 250000)
    assert (config.base.frequency, config.base.market, config.base.stock_starting_cash) == ("1m", "cn", 250000)
    assert config.mod.sys_simulation.enabled and config.mod.sys_simulation.persist_orders
    with pytest.raises(ValueError, match="unknown market: 'CN'"):
        service.gen_mod_config({"base": {"frequency": "1d"}}, "CN", 1)


@pytest.fixture
def configured():
    def make(persist_orders=True, enabled=True):
        config = SimulateService(None, None, None, None).gen_mod_config({"base": {"frequency": "1d"}}, "cn", 1000)
        config.mod.sys_simulation.persist_orders = persist_orders
        config.mod.sys_simulation.enabled = enabled
        return Environment(config)
    yield make
    Environment.del_instance()


@pytest.mark.parametrize("persist_orders, enabled, broker", [
    (True, True, SimulationBroker), (False, True, Broker), (True, False, type(None))])
def test_mods_install_the_broker(configured, persist_orders, enabled, broker):
    env = configured(persist_orders, enabled)
    assert (env.broker, env.portfolio, env.calendar_dt) == (None, None, None)
    handler = ModHandler()
    handler.set_env(env)
    handler.start_up()
    assert type(env.broker) is broker
    if env.broker is not None:
        assert env.broker.get_portfolio() is env.broker.get_portfolio()
        assert env.broker.get_portfolio().total_value == 1000
    assert hasattr(env.broker, "set_state_conf") is (broker is SimulationBroker)


def test_broker_state_round_trip(configured):
    broker = SimulationBroker(configured())
    broker.set_state_conf({"open_orders": [{"id": 1}]})
    assert broker.open_orders == [{"id": 1}] and broker.get_state() == {"open_orders": [{"id": 1}]}
    broker.set_state_conf({})
    assert broker.open_orders == []


def test_portfolio_figures_state_and_records():
    portfolio = Portfolio(1000.0)
    portfolio.set_state({"cash": 100.0, "positions": {"A": {"quantity": 10, "avg_price": 50.0, "last_price": 60.0},
                                                      "B": {"quantity": 0, "avg_price": 0.0, "last_price": 3.0}}})
    assert (portfolio.available_cash, portfolio.market_value, portfolio.total_value, portfolio.pnl) == (
        100.0, 600.0, 700.0, -300.0)
    assert list(portfolio.positions) == ["A", "B"]
    assert list(portfolio.positions["A"].output_json()) == [
        {"order_book_id": "A", "direction": "LONG", "quantity": 10, "avg_price": 50.0, "last_price": 60.0,
         "market_value": 600.0, "pnl": 100.0}]
    assert list(portfolio.positions["B"].output_json()) == []
    restored = Portfolio(0)
    restored.set_state(portfolio.get_state())
    assert restored.get_state() == portfolio.get_state() and restored.starting_cash == 1000.0
    restored.set_state({})
    assert restored.get_state() == portfolio.get_state()
    assert StockPosition("C").market_value == 0
