"""Recording doubles of the engine and the simulation service, put in place
of the view module's names: every call the view makes lands in one list."""
import datetime
from types import SimpleNamespace

import pytest

from plovane.mod.tarnel.modules.zrcelery_utils import zrsimview as zrsimview_module
from tnquant.environment import Environment

START = datetime.datetime(2024, 3, 1, 10, 0, 0, 250000)


class Clock:
    """Stands for the module `datetime`: now() answers the moments queued,
    then keeps the last one."""

    def __init__(self, calls, moments):
        clock = self

        class _datetime:
            @staticmethod
            def now():
                calls.append(("now",))
                if len(clock.moments) > 1:
                    return clock.moments.pop(0)
                return clock.moments[0]

        self.datetime = _datetime
        self.moments = list(moments)


class Engine:
    """The doubles and what they were asked. Settings a test may change
    before the first read: `entries` (saved state by entry name, absent:
    None), `frequencies` (the service's map), `broker` (the kind of broker
    the mods install: "restoring" has set_state_conf, "plain" has not, and
    asking "failing" for it raises), `positions` (the portfolio's mapping)."""

    def __init__(self):
        self.calls = []
        self.entries = {}
        self.frequencies = {"daily": "1d", "minute": "1m"}
        self.broker = "restoring"
        self.positions = {}
        self.environments = []
        self.portfolio = None


def install(monkeypatch, engine):
    calls = engine.calls

    class Frequencies(dict):
        def __getitem__(self, key):
            calls.append(("map_frequncy", key))
            return engine.frequencies[key]

    class Service:
        def __init__(self, *args):
            calls.append(("SimulateService",) + args)
            self.map_frequncy = Frequencies()

        def gen_mod_config(self, *args):
            calls.append(("gen_mod_config",) + args)
            # The engine settles on a frequency of its own: the bar map must
            # take this one, not the view's.
            return SimpleNamespace(base=SimpleNamespace(frequency="engine " + args[0]["base"]["frequency"]))

    class RecordingEnvironment(Environment):
        def __init__(self, config):
            calls.append(("Environment", config))
            super().__init__(config)
            self.data_proxy = "data proxy"
            self.ready = True
            engine.environments.append(self)

        def __setattr__(self, name, value):
            if name in ("calendar_dt", "portfolio") and self.__dict__.get("ready"):
                calls.append(("set " + name, value))
            object.__setattr__(self, name, value)

        def set_bar_dict(self, bar_dict):
            calls.append(("set_bar_dict", bar_dict))

        @classmethod
        def del_instance(cls):
            calls.append(("del_instance",))
            super().del_instance()

    class Portfolio:
        total_value, available_cash, market_value, pnl = 1000.5, 400.25, 600.25, -0.5

        def __init__(self):
            self.positions = engine.positions

        def set_state(self, state):
            calls.append(("set_state", state))

    class Broker:
        def get_portfolio(self):
            calls.append(("get_portfolio",))
            engine.portfolio = Portfolio()
            return engine.portfolio

    class RestoringBroker(Broker):
        def set_state_conf(self, state):
            calls.append(("set_state_conf", state))

    class FailingBroker(RestoringBroker):
        def __getattribute__(self, name):
            if name == "set_state_conf":
                raise RuntimeError("lookup failed")
            return object.__getattribute__(self, name)

    brokers = {"restoring": RestoringBroker, "plain": Broker, "failing": FailingBroker}

    class Handler:
        def __init__(self):
            calls.append(("ModHandler",))

        def set_env(self, env):
            calls.append(("set_env", env))
            self.env = env

        def start_up(self):
            calls.append(("start_up",))
            self.env.broker = brokers[engine.broker]()

    class BarMap:
        def __init__(self, data_proxy, frequency):
            calls.append(("BarMap", data_proxy, frequency))

        def update_dt(self, dt):
            calls.append(("update_dt", dt))

    class Store:
        def __init__(self, path):
            calls.append(("DiskPersistProvider", path))

        def load(self, key):
            calls.append(("load", key))
            return engine.entries.get(key)

    engine.clock = Clock(calls, [START])
    for name, value in [("SimulateService", Service), ("Environment", RecordingEnvironment),
                        ("ModHandler", Handler), ("BarMap", BarMap), ("DiskPersistProvider", Store),
                        ("datetime", engine.clock)]:
        monkeypatch.setattr(zrsimview_module, name, value)
    return engine


@pytest.fixture
def zrsimview():
    return zrsimview_module


@pytest.fixture
def engine(monkeypatch):
    """The recording doubles in place; the engine's current environment is
    put back as it was afterwards."""
    saved = Environment.get_instance()
    yield install(monkeypatch, Engine())
    Environment._env = saved


@pytest.fixture
def start():
    """The moment the doubles' clock gives the start-up."""
    return START


@pytest.fixture
def view(zrsimview, engine):
    return zrsimview.ZrSimView("CN", "daily", "paper-7", 1000000, "/saved/paper-7")
