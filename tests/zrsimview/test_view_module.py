"""The view module as a whole: what it binds when it loads, its class,
introspection, a second module object, and exit while a view starts up."""
import datetime
import importlib.util
import inspect
import subprocess
import sys
import textwrap

import pytest

from plovane.mod.tarnel import simulate
from plovane.mod.tarnel.utils.wrap_utils import lazy_property
from tnquant import mod, model
from tnquant.environment import Environment
from tnquant.utils.disk_persist_provider import DiskPersistProvider

DOC = ("实时读取simulate序列化信息获取数据\n    portfolio读取当前交易组合相关信息\n"
       "    ps:trade_logs交易日志将考虑像回测日志一样实时落库\n    ")


def test_names_are_bound_in_import_order(zrsimview):
    names = [n for n in vars(zrsimview) if not n.startswith("__")]
    assert names == ["datetime", "ModHandler", "Environment", "BarMap", "DiskPersistProvider", "lazy_property",
                     "SimulateService", "ZrSimView"]
    assert (zrsimview.datetime, zrsimview.ModHandler, zrsimview.Environment, zrsimview.BarMap) == (
        datetime, mod.ModHandler, Environment, model.bar.BarMap)
    assert (zrsimview.DiskPersistProvider, zrsimview.lazy_property, zrsimview.SimulateService) == (
        DiskPersistProvider, lazy_property, simulate.SimulateService)


def test_class(zrsimview):
    cls = zrsimview.ZrSimView
    assert cls.__doc__ == DOC and cls.__bases__ == (object,) and cls.__module__ == zrsimview.__name__
    members = [n for n in vars(cls) if not n.startswith("__") or n in ("__init__", "__del__")]
    assert members == ["__init__", "portfolio", "total_asset_value", "ending_cash", "market_value",
                       "profit_and_loss", "positions", "__del__"]
    assert type(vars(cls)["portfolio"]) is lazy_property
    for name in members[2:7]:
        assert type(vars(cls)[name]) is property and vars(cls)[name].fset is None


@pytest.mark.parametrize("get, signature, qualname", [
    (lambda c: c.__init__, "(self, stock_market, frequency, paper_id, capital_base, path)", "ZrSimView.__init__"),
    (lambda c: c.__del__, "(self)", "ZrSimView.__del__"),
    (lambda c: vars(c)["portfolio"].fn, "(self)", "ZrSimView.portfolio"),
    (lambda c: c.total_asset_value.fget, "(self)", "ZrSimView.total_asset_value"),
    (lambda c: c.positions.fget, "(self)", "ZrSimView.positions"),
])
def test_introspection(zrsimview, get, signature, qualname):
    function = get(zrsimview.ZrSimView)
    assert str(inspect.signature(function)) == signature and function.__qualname__ == qualname
    assert function.__doc__ is None and function.__module__ == zrsimview.__name__


def test_a_second_module_object_reads_its_own_names(zrsimview, tmp_path):
    spec = importlib.util.find_spec(zrsimview.__name__)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second.ZrSimView is not zrsimview.ZrSimView

    made = []
    second.DiskPersistProvider = lambda path: made.append(path) or "store"
    assert second.ZrSimView("CN", "daily", "p", 1, "/second").cluster_conn == "store"
    assert type(zrsimview.ZrSimView("CN", "daily", "p", 1, str(tmp_path)).cluster_conn) is DiskPersistProvider
    assert made == ["/second"]


def test_exit_while_a_daemon_thread_starts_a_view_up(tmp_path):
    script = textwrap.dedent("""
        import threading, time
        import tnquant.mod
        from plovane.mod.tarnel.modules.zrcelery_utils.zrsimview import ZrSimView

        inside = threading.Event()
        start_up = tnquant.mod.ModHandler.start_up

        def slow_start_up(self):
            inside.set()
            time.sleep(0.3)
            start_up(self)

        tnquant.mod.ModHandler.start_up = slow_start_up
        view = ZrSimView("CN", "daily", "p", 100.0, %r)
        threading.Thread(target=lambda: print("cash", view.ending_cash, flush=True), daemon=True).start()
        inside.wait()
        print("exiting", flush=True)
    """ % str(tmp_path))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[0] == "exiting" and "Fatal" not in run.stderr
