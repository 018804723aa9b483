"""Cost per call of StockTax.get_tax beside a Python class that does the same
steps (read the trade, ask the engine's current environment for the
instrument, compare its type, multiply, compare the side), over the same
stand-in engine: an Environment whose data proxy makes an engine instrument
from an SDK record on each lookup. Also the engine's own steps alone, as a
floor. Run with the project's venv: .venv/bin/python bench/tax_bench.py
"""
from types import SimpleNamespace

from per_call import best_ns, compare
from plovane.mod.stock.decider.tax import BaseTax, StockTax
from tnquant.const import SIDE
from tnquant.data.data_proxy import DataProxy
from tnquant.environment import Environment


class PythonStockTax(BaseTax):
    def __init__(self, rate=None):
        if rate is None:
            rate = 0.001
        self.rate = rate

    def get_tax(self, trade):
        return self.cal_tax(trade.order_book_id, trade.last_price, trade.last_quantity, trade.side)

    def cal_tax(self, symbol, price, amount, side):
        env = Environment.get_instance()
        instrument = env.get_instrument(symbol)
        if instrument.type != "stock":
            return 0
        value = price * amount
        if side == SIDE.SELL:
            return value * self.rate
        return 0


class Records(object):
    """The SDK's instrument records, as the engine's data source gives them."""

    def get_all_instruments(self):
        return [SimpleNamespace(order_book_id="000001.XSHE", type="CS", symbol="PAB"),
                SimpleNamespace(order_book_id="IF2312", type="Future", symbol="IF")]


def engine_steps(trade):
    """What the engine's own reads cost: the environment and the instrument."""
    return Environment.get_instance().get_instrument(trade.order_book_id).type


def main():
    saved = Environment.get_instance()
    env = Environment(config=None)
    env.set_data_proxy(DataProxy(Records()))
    try:
        native, python = StockTax(), PythonStockTax()
        trades = {
            "stock sale": SimpleNamespace(order_book_id="000001.XSHE", last_price=10.5, side=SIDE.SELL,
                                          last_quantity=1000),
            "stock purchase": SimpleNamespace(order_book_id="000001.XSHE", last_price=10.5, side=SIDE.BUY,
                                              last_quantity=1000),
            "futures sale": SimpleNamespace(order_book_id="IF2312", last_price=3500.0, side=SIDE.SELL,
                                            last_quantity=2),
        }
        rows = []
        for label, trade in trades.items():
            got, want = native.get_tax(trade), python.get_tax(trade)
            assert got == want and type(got) is type(want), (label, got, want)
            names = {"native": native, "python": python, "trade": trade}
            rows.append((f"get_tax, {label}", "native.get_tax(trade)", "python.get_tax(trade)", names))
        compare(rows)
        floor, = best_ns(["engine_steps(trade)"], {"engine_steps": engine_steps, "trade": trades["stock sale"]})
        print(f"of which the engine's own reads (environment, instrument, type): {floor:.1f}ns")
    finally:
        Environment._env = saved


if __name__ == "__main__":
    main()
