"""Cost per read of a started ZrSimView's cached members beside a Python
class that does the same steps (`portfolio` kept by lazy_property, each
figure a property reading `self.portfolio.<attribute>`), both over the same
portfolio: the stand-in engine's, restored from a saved state (its figures
are computed over its positions), and a portfolio whose figures are plain
attributes, where the view's own steps are nearly all there is. (A read of
`portfolio` itself runs no native code: lazy_property left the portfolio in
the instance's __dict__.) Run with the project's venv:
.venv/bin/python bench/simview_bench.py
"""
import tempfile
from types import SimpleNamespace

from per_call import compare
from plovane.mod.tarnel.modules.zrcelery_utils.zrsimview import ZrSimView
from plovane.mod.tarnel.utils.wrap_utils import lazy_property
from sample_market import paper_account
from tnquant.environment import Environment

FIGURES = [("total_asset_value", "total_value"), ("ending_cash", "available_cash"),
           ("market_value", "market_value"), ("profit_and_loss", "pnl")]


class PythonView(object):
    def __init__(self, portfolio):
        self.started = portfolio

    @lazy_property
    def portfolio(self):
        return self.started

    @property
    def total_asset_value(self):
        return self.portfolio.total_value

    @property
    def ending_cash(self):
        return self.portfolio.available_cash

    @property
    def market_value(self):
        return self.portfolio.market_value

    @property
    def profit_and_loss(self):
        return self.portfolio.pnl


def rows_over(label, view, python):
    names = {"view": view, "python": python}
    rows = []
    for name, _ in FIGURES:
        assert getattr(view, name) == getattr(python, name)
        rows.append((f"{name}, {label}", f"view.{name}", f"python.{name}", names))
    return rows


def main():
    saved_env = Environment.get_instance()
    with tempfile.TemporaryDirectory() as root:
        paper_account.save(root)
        try:
            view = ZrSimView("CN", "daily", "paper-1", 1000000.0, root)
            python = PythonView(view.portfolio)
            python.portfolio
            rows = rows_over("engine portfolio", view, python)

            plain = SimpleNamespace(**{attribute: 1.5 for _, attribute in FIGURES})
            bare_view = ZrSimView("CN", "daily", "paper-2", 1.0, root)
            bare_view.__dict__["portfolio"] = plain  # started: lazy_property keeps its result there
            bare_python = PythonView(plain)
            bare_python.portfolio
            rows += rows_over("plain portfolio", bare_view, bare_python)
            compare(rows)
        finally:
            Environment._env = saved_env


if __name__ == "__main__":
    main()
