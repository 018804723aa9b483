"""The view with recording doubles of the engine and the service: what the
start-up asks of each, the figures, the position records and the release of
the environment."""
import datetime
import gc
import sys
import weakref
from types import MappingProxyType
from unittest.mock import ANY

import pytest

from tnquant.environment import Environment


def after_construction(engine):
    assert engine.calls[0] == ("DiskPersistProvider", "/saved/paper-7")
    return engine.calls[1:]


def test_construction_stores_the_settings_and_reads_nothing(zrsimview, engine):
    view = zrsimview.ZrSimView(path="/p", capital_base=5.5, paper_id=None, frequency="minute", stock_market="SZ")
    assert list(vars(view)) == ["stock_market", "frequency", "paper_id", "capital_base", "cluster_conn"]
    assert (view.stock_market, view.frequency, view.paper_id, view.capital_base) == ("SZ", "minute", None, 5.5)
    assert type(view.cluster_conn).__name__ == "Store" and engine.calls == [("DiskPersistProvider", "/p")]


@pytest.mark.parametrize("args, kwargs, message", [
    (("CN", "daily", 1, 2), {}, r"missing 1 required positional argument: 'path'"),
    (("CN", "daily", 1, 2, "/p", 6), {}, r"takes 6 positional arguments but 7 were given"),
    (("CN", "daily", 1, 2), {"root": "/p"}, r"got an unexpected keyword argument 'root'"),
    (("CN", "daily", 1, 2, "/p"), {"frequency": "x"}, r"got multiple values for argument 'frequency'"),
])
def test_construction_argument_errors(zrsimview, engine, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        zrsimview.ZrSimView(*args, **kwargs)
    assert engine.calls == []


def test_a_failing_store_fails_construction_after_the_settings(zrsimview, engine, monkeypatch):
    def no_store(path):
        raise PermissionError(path)

    monkeypatch.setattr(zrsimview, "DiskPersistProvider", no_store)
    view = zrsimview.ZrSimView.__new__(zrsimview.ZrSimView)
    with pytest.raises(PermissionError):
        view.__init__("CN", "daily", 1, 2, "/p")
    assert vars(view) == {"stock_market": "CN", "frequency": "daily", "paper_id": 1, "capital_base": 2}


def test_start_up_asks_the_engine_in_order(view, engine, start):
    engine.entries = {"portfolio": {"cash": 1}, "broker": {"orders": []}}
    portfolio = view.portfolio
    env, = engine.environments
    assert after_construction(engine) == [
        ("SimulateService", None, None, None, None),
        ("map_frequncy", "daily"),
        ("gen_mod_config", {"base": {"frequency": "1d"}}, "cn", 1000000),
        ("Environment", env.config),
        ("ModHandler",),
        ("set_env", env),
        ("start_up",),
        ("now",),
        ("BarMap", "data proxy", "engine 1d"),   # the frequency as the environment has it
        ("update_dt", start),
        ("set_bar_dict", ANY),
        ("set calendar_dt", start),
        ("get_portfolio",),
        ("load", "portfolio"),
        ("set_state", {"cash": 1}),
        ("set portfolio", portfolio),
        ("load", "broker"),
        ("set_state_conf", {"orders": []}),
    ]
    assert Environment.get_instance() is env and env.calendar_dt == start
    assert portfolio is engine.portfolio and vars(view)["portfolio"] is portfolio

    engine.calls.clear()
    assert view.portfolio is portfolio and engine.calls == []


@pytest.mark.parametrize("market, lowered", [("CN", "cn"), ("Hk", "hk"), ("cn", "cn")])
def test_the_market_goes_lower_cased_and_the_capital_unchanged(view, engine, market, lowered):
    capital = object()
    view.stock_market, view.capital_base = market, capital
    view.portfolio
    generated = [c for c in engine.calls if c[0] == "gen_mod_config"]
    assert generated == [("gen_mod_config", {"base": {"frequency": "1d"}}, lowered, capital)]
    assert generated[0][3] is capital


@pytest.mark.parametrize("entries, broker, restored, env_portfolio_set", [
    ({}, "plain", [("load", "portfolio")], False),
    ({"portfolio": {}}, "plain", [("load", "portfolio"), ("set_state", {})], False),
    ({"portfolio": [1], "broker": {"b": 1}}, "plain", [("load", "portfolio"), ("set_state", [1])], False),
    ({"broker": {"b": 1}}, "failing", [("load", "portfolio")], False),
    ({}, "restoring", [("load", "portfolio"), ("set portfolio", ANY), ("load", "broker")], True),
    ({"portfolio": 0, "broker": ""}, "restoring",
     [("load", "portfolio"), ("set_state", 0), ("set portfolio", ANY), ("load", "broker"), ("set_state_conf", "")],
     True),
    ({"broker": {"b": 1}}, "restoring",
     [("load", "portfolio"), ("set portfolio", ANY), ("load", "broker"), ("set_state_conf", {"b": 1})], True),
])
def test_saved_entries(view, engine, entries, broker, restored, env_portfolio_set):
    engine.entries, engine.broker = entries, broker
    portfolio = view.portfolio
    calls = engine.calls
    assert calls[calls.index(("get_portfolio",)) + 1:] == restored
    env, = engine.environments
    assert (env.portfolio is portfolio) is env_portfolio_set
    if not env_portfolio_set:
        assert env.portfolio is None


def test_an_unknown_frequency_fails_before_any_environment_and_a_later_read_succeeds(zrsimview, engine):
    view = zrsimview.ZrSimView("CN", "weekly", "p", 1, "/saved/paper-7")
    for _ in range(2):
        with pytest.raises(KeyError, match="weekly"):
            view.portfolio
    assert after_construction(engine) == [("SimulateService", None, None, None, None), ("map_frequncy", "weekly")] * 2
    assert "portfolio" not in vars(view) and engine.environments == []

    engine.frequencies["weekly"] = "1w"
    assert view.total_asset_value == 1000.5
    assert ("gen_mod_config", {"base": {"frequency": "1w"}}, "cn", 1) in engine.calls


def test_a_market_without_lower_fails_the_start_up(view, engine):
    view.stock_market = 7
    with pytest.raises(AttributeError, match="lower"):
        view.portfolio
    assert engine.environments == []


@pytest.mark.parametrize("name, attribute, value", [
    ("total_asset_value", "total_value", 1000.5),
    ("ending_cash", "available_cash", 400.25),
    ("market_value", "market_value", 600.25),
    ("profit_and_loss", "pnl", -0.5),
])
def test_figures_start_the_view_and_read_the_portfolio_anew(view, engine, name, attribute, value):
    assert getattr(view, name) == value
    assert ("start_up",) in engine.calls and len(engine.environments) == 1
    changed = object()
    setattr(engine.portfolio, attribute, changed)
    assert getattr(view, name) is changed and len(engine.environments) == 1


@pytest.mark.parametrize("name", ["total_asset_value", "ending_cash", "market_value", "profit_and_loss", "positions"])
def test_figures_and_positions_are_read_only(view, name):
    with pytest.raises(AttributeError):
        setattr(view, name, 1)
    with pytest.raises(AttributeError):
        delattr(view, name)


class Position:
    def __init__(self, *records):
        self.records = records
        self.asked = 0

    def output_json(self):
        self.asked += 1
        return iter(self.records)


def test_positions_flatten_the_records_and_stamp_the_time(view, engine, start):
    first = {"order_book_id": "000001.XSHE", "quantity": 100}
    second = {"order_book_id": "000001.XSHE", "quantity": -20, "position_date": "2001-01-01T00:00:00"}
    third = MappingProxyType({"order_book_id": "600000.XSHG"})
    positions = {"B": Position(first, second), "empty": Position(), "A": Position(third, [("pairs", 1)])}
    engine.positions = positions
    engine.clock.moments = [datetime.datetime(2024, 3, 1, 9, 59, 59, 999999), start]

    records = view.positions
    stamp = "2024-03-01T09:59:59"   # taken before the start-up
    assert records == [
        {"order_book_id": "000001.XSHE", "quantity": 100, "position_date": stamp},
        {"order_book_id": "000001.XSHE", "quantity": -20, "position_date": stamp},
        {"order_book_id": "600000.XSHG", "position_date": stamp},
        {"pairs": 1, "position_date": stamp},
    ]
    assert all(type(r) is dict for r in records) and records[0] is not first
    assert engine.calls[1] == ("now",) and engine.calls[2][0] == "SimulateService"
    # the engine's records are left as they were
    assert first == {"order_book_id": "000001.XSHE", "quantity": 100}
    assert second["position_date"] == "2001-01-01T00:00:00" and "position_date" not in third
    assert [p.asked for p in positions.values()] == [1, 1, 1]


def test_each_read_is_stamped_anew_while_the_view_clock_stays(view, engine, start):
    engine.positions = {"A": Position({"q": 1}, {"q": 2})}
    engine.clock.moments = [start, datetime.datetime(2024, 3, 1, 10, 0, 1), datetime.datetime(2024, 3, 1, 10, 0, 2)]
    view.portfolio
    first, second = view.positions, view.positions
    assert [r["position_date"] for r in first] == ["2024-03-01T10:00:01"] * 2
    assert [r["position_date"] for r in second] == ["2024-03-01T10:00:02"] * 2
    assert engine.environments[0].calendar_dt == start and view.positions is not second


def test_no_positions(view, engine):
    assert view.positions == []


class Triples(dict):
    def items(self):
        return [("a", "b", "c")]


@pytest.mark.parametrize("positions, error, message", [
    (None, AttributeError, "items"),
    (Triples(), ValueError, r"too many values to unpack \(expected 2\)"),
    ({"A": Position({"ok": 1}, None)}, TypeError, "'NoneType' object is not iterable"),
    ({"A": Position(5)}, TypeError, "'int' object is not iterable"),
    ({"A": Position([("a",)])}, ValueError, "dictionary update sequence element #0 has length 1; 2 is required"),
    ({"A": object()}, AttributeError, "output_json"),
])
def test_position_errors(view, engine, positions, error, message):
    engine.positions = positions
    with pytest.raises(error, match=message):
        view.positions


# ---------------------------------------------------------------------------
# Release of the environment: each test holds its views itself and drops
# them with `del`, which finalises them at once.


@pytest.fixture
def reported(monkeypatch):
    """What finalisers report to the host instead of raising."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def new_view(zrsimview, frequency="daily"):
    return zrsimview.ZrSimView("CN", frequency, "p", 1, "/p")


def test_a_view_that_never_started_releases_nothing(zrsimview, engine, reported):
    other = Environment("someone else's")
    view = new_view(zrsimview)
    del view
    assert Environment.get_instance() is other and ("del_instance",) not in engine.calls and reported == []


def test_a_started_view_releases_its_environment(zrsimview, engine, reported):
    view = new_view(zrsimview)
    view.portfolio
    del view
    assert Environment.get_instance() is None and engine.calls[-1] == ("del_instance",) and reported == []


def test_an_environment_made_current_by_someone_else_stays(zrsimview, engine):
    view = new_view(zrsimview)
    view.portfolio
    other = Environment("tax calculators' engine")
    del view
    assert Environment.get_instance() is other and ("del_instance",) not in engine.calls


def test_two_views(zrsimview, engine):
    first, second = new_view(zrsimview), new_view(zrsimview, "minute")
    first.portfolio, second.portfolio
    first_env, second_env = engine.environments
    assert Environment.get_instance() is second_env
    del first
    assert Environment.get_instance() is second_env and ("del_instance",) not in engine.calls
    del second
    assert Environment.get_instance() is None and engine.calls.count(("del_instance",)) == 1


def test_a_failed_start_up_leaves_its_environment_current_until_the_view_goes(zrsimview, engine, monkeypatch):
    class Broken:
        def set_env(self, env):
            pass

        def start_up(self):
            raise RuntimeError("mods failed")

    monkeypatch.setattr(zrsimview, "ModHandler", Broken)
    view = new_view(zrsimview)
    with pytest.raises(RuntimeError, match="mods failed"):
        view.portfolio
    env, = engine.environments
    assert Environment.get_instance() is env and "portfolio" not in vars(view)
    del view
    gc.collect()  # the traceback held the view
    assert Environment.get_instance() is None


def test_the_view_keeps_no_environment_alive(zrsimview, engine):
    view = new_view(zrsimview)
    view.portfolio
    env = weakref.ref(engine.environments.pop())
    engine.calls.clear()  # the record of set_env held it
    Environment.del_instance()
    gc.collect()
    assert env() is None
    del view
    assert engine.calls == []   # the view's finaliser found its environment gone


def test_an_environment_that_cannot_be_weakly_referenced_is_not_kept(zrsimview, engine, monkeypatch):
    """The view keeps no reference to such an environment, so it cannot tell
    it later: discarding the view releases nothing."""
    ended = []

    class Slotted:
        __slots__ = ("config", "data_proxy", "broker", "portfolio", "calendar_dt")
        current = None

        def __init__(self, config):
            Slotted.current = self
            self.config, self.data_proxy, self.broker = config, None, None

        def __del__(self):
            ended.append(self.config)

        @classmethod
        def get_instance(cls):
            return cls.current

        @classmethod
        def del_instance(cls):
            engine.calls.append(("del_instance",))
            cls.current = None

        def set_bar_dict(self, bar_dict):
            pass

    monkeypatch.setattr(zrsimview, "Environment", Slotted)
    view = new_view(zrsimview)
    assert view.ending_cash == 400.25 and Slotted.current is not None
    config = Slotted.current.config
    engine.calls.clear()  # the record of set_env held the environment
    Slotted.current = None
    assert ended == [config]  # the view did not keep it alive

    Slotted.current = later = Slotted("someone else's")
    del view
    assert Slotted.current is later and engine.calls == []


def test_finaliser_errors_are_reported_and_ignored(zrsimview, engine, monkeypatch, reported):
    view = new_view(zrsimview)
    view.portfolio

    def refuse():
        raise RuntimeError("cannot release")

    monkeypatch.setattr(type(engine.environments[0]), "del_instance", staticmethod(refuse))
    del view
    assert len(reported) == 1 and str(reported[0].exc_value) == "cannot release"


def test_a_view_whose_construction_failed_is_finalised_quietly(zrsimview, engine, monkeypatch, reported):
    def no_store(path):
        raise OSError("no store")

    monkeypatch.setattr(zrsimview, "DiskPersistProvider", no_store)
    with pytest.raises(OSError):
        new_view(zrsimview)
    gc.collect()
    assert reported == [] and ("del_instance",) not in engine.calls
