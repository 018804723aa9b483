"""The tax calculators: the abstract base, the sell-side stock tax and the
futures and options calculators that charge nothing."""
import abc
from types import SimpleNamespace

import numpy as np
import pytest
import six

from plovane.mod.stock.decider import tax
from plovane.mod.stock.decider.tax import BaseTax, FutureTax, OptionTax, StockTax
from tnquant.const import SIDE
from tnquant.environment import Environment


class Instruments:
    """The engine's data proxy as the tax calculators reach it: records every
    instrument asked for."""

    def __init__(self, types):
        self.types = types
        self.asked = []

    def instruments(self, order_book_id):
        self.asked.append(order_book_id)
        kind = self.types.get(order_book_id)
        return None if kind is None else SimpleNamespace(type=kind)


@pytest.fixture
def engine():
    env = Environment(config=None)
    env.set_data_proxy(Instruments({"000001.XSHE": "stock", "CS.CODE": "CS", "UPPER": "Stock",
                                    "SPACE": "stock ", "IF2312": "future"}))
    yield env.data_proxy
    Environment.del_instance()


def trade(code="000001.XSHE", price=10.0, side=SIDE.SELL, quantity=1000):
    return SimpleNamespace(order_book_id=code, last_price=price, side=side, last_quantity=quantity)


def test_module_binds_its_names_in_order():
    names = [n for n in vars(tax) if not n.startswith("__")]
    assert names == ["abc", "with_metaclass", "SIDE", "Environment", "BaseTax", "StockTax", "FutureTax",
                     "OptionTax"]
    assert (tax.abc, tax.with_metaclass, tax.SIDE, tax.Environment) == (abc, six.with_metaclass, SIDE,
                                                                        Environment)
    assert tax.__doc__ is None


def test_class_tree():
    assert type(BaseTax) is abc.ABCMeta and BaseTax.__bases__ == (object,)
    for cls in (StockTax, FutureTax, OptionTax):
        assert cls.__bases__ == (BaseTax,) and type(cls) is abc.ABCMeta
        assert cls.__module__ == "plovane.mod.stock.decider.tax" and cls.__doc__ is None
    assert BaseTax.__abstractmethods__ == frozenset({"get_tax"})
    assert list(k for k in vars(StockTax) if not k.startswith("_") or k == "__init__") == [
        "__init__", "get_tax", "cal_tax"]
    assert list(k for k in vars(FutureTax) if not k.startswith("_") or k == "__init__") == [
        "__init__", "get_tax"]


def test_get_tax_stays_abstract():
    with pytest.raises(TypeError, match="abstract"):
        BaseTax()

    class Lacking(BaseTax):
        def other(self):
            return 1

    with pytest.raises(TypeError, match="get_tax"):
        Lacking()

    class Defining(BaseTax):
        def get_tax(self, trade):
            return super().get_tax(trade)

    calculator = Defining()
    assert BaseTax.get_tax.__isabstractmethod__ is True
    assert BaseTax.get_tax.__name__ == "get_tax" and BaseTax.get_tax.__doc__ is None
    for call in (lambda: calculator.get_tax(trade()), lambda: BaseTax.get_tax(calculator, trade()),
                 lambda: BaseTax.get_tax(calculator, trade=None)):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()


@pytest.mark.parametrize("args, kwargs, rate", [
    ((), {}, 0.001), ((None,), {}, 0.001), ((), {"rate": None}, 0.001),
    ((0.002,), {}, 0.002), ((0,), {}, 0), ((), {"rate": 0.0}, 0.0),
])
def test_stock_tax_rate(args, kwargs, rate):
    got = StockTax(*args, **kwargs).rate
    assert got == rate and type(got) is type(rate)


@pytest.mark.parametrize("code, side, args, expected", [
    ("000001.XSHE", SIDE.SELL, (), 10.0),
    ("000001.XSHE", SIDE.SELL, (None,), 10.0),
    ("000001.XSHE", SIDE.SELL, (0.002,), 20.0),
    ("000001.XSHE", SIDE.SELL, (0,), 0.0),
    ("000001.XSHE", SIDE.BUY, (), 0),
    ("000001.XSHE", SIDE.BUY, (0.002,), 0),
    ("CS.CODE", SIDE.SELL, (), 0),     # only the exact text "stock" is taxed
    ("UPPER", SIDE.SELL, (), 0),
    ("SPACE", SIDE.SELL, (), 0),
    ("IF2312", SIDE.SELL, (0.002,), 0),
    ("IF2312", SIDE.BUY, (), 0),
])
def test_stock_tax_by_type_side_and_rate(engine, code, side, args, expected):
    got = StockTax(*args).get_tax(trade(code, 10.0, side, 1000))
    assert got == expected and type(got) is type(expected)
    assert engine.asked == [code]  # looked up for buys too


def test_stock_tax_multiplies_value_then_rate(engine):
    got = StockTax(0.7).cal_tax("000001.XSHE", 0.1, 3, SIDE.SELL)
    assert got == (0.1 * 3) * 0.7 != 0.1 * (3 * 0.7)


def test_stock_tax_on_numpy_values(engine):
    got = StockTax().get_tax(trade(price=np.float64(10.5), quantity=np.int64(300)))
    assert type(got) is np.float64 and got == np.float64(10.5) * np.int64(300) * 0.001


def test_get_tax_reads_the_trade_in_order_and_goes_through_the_object(engine):
    read = []

    class Trade:
        def __getattr__(self, name):
            read.append(name)
            return "value of " + name

    class Recording(StockTax):
        def cal_tax(self, *args, **kwargs):
            return args, kwargs

    got = Recording().get_tax(Trade())
    assert read == ["order_book_id", "last_price", "side", "last_quantity"]
    assert got == (("value of order_book_id", "value of last_price", "value of last_quantity",
                    "value of side"), {})


@pytest.mark.parametrize("replace", [
    lambda calculator, cal_tax, monkeypatch: setattr(
        calculator, "__class__", type("Replacing", (StockTax,), {"cal_tax": cal_tax})),
    lambda calculator, cal_tax, monkeypatch: setattr(calculator, "cal_tax", cal_tax.__get__(calculator)),
    lambda calculator, cal_tax, monkeypatch: monkeypatch.setattr(StockTax, "cal_tax", cal_tax),
], ids=["in a subclass", "on the instance", "on the class"])
def test_get_tax_follows_a_replaced_cal_tax(engine, monkeypatch, replace):
    def cal_tax(self, symbol, price, amount, side):
        return ("replaced", symbol, price, amount, side)

    calculator = StockTax()
    replace(calculator, cal_tax, monkeypatch)
    assert calculator.get_tax(trade()) == ("replaced", "000001.XSHE", 10.0, 1000, SIDE.SELL)
    assert engine.asked == []


def test_arguments_by_name(engine):
    calculator = StockTax(rate=0.002)
    assert calculator.get_tax(trade=trade()) == 20.0
    assert calculator.cal_tax(side=SIDE.SELL, amount=100, price=5.0, symbol="000001.XSHE") == 1.0
    with pytest.raises(TypeError, match=r"cal_tax\(\) missing 1 required positional argument: 'side'"):
        calculator.cal_tax("000001.XSHE", 5.0, 100)


@pytest.mark.parametrize("code, price, side, error", [
    ("UNKNOWN", 10.0, SIDE.SELL, AttributeError),   # the engine gives no instrument
    ("000001.XSHE", "ten", SIDE.SELL, TypeError),
    ("000001.XSHE", "ten", SIDE.BUY, TypeError),      # the value comes before the side test
])
def test_errors_reach_the_caller(engine, code, price, side, error):
    with pytest.raises(error):
        StockTax().cal_tax(code, price, [1], side)


@pytest.mark.parametrize("cls", [FutureTax, OptionTax])
def test_futures_and_options_charge_nothing(cls, monkeypatch):
    assert cls().rate == 0 and type(cls().rate) is int
    assert cls(0.5).rate == 0.5 and cls(rate=None).rate is None
    monkeypatch.setattr(tax, "Environment", None)  # any use of the engine would fail
    got = cls(0.5).get_tax(object())  # a trade without the usual attributes
    assert got == 0 and type(got) is int


def test_engine_names_are_read_at_call_time(engine, monkeypatch):
    monkeypatch.setattr(tax, "SIDE", SimpleNamespace(SELL="S"))
    assert StockTax().cal_tax("000001.XSHE", 10.0, 1000, "S") == 10.0
    assert StockTax().cal_tax("000001.XSHE", 10.0, 1000, SIDE.SELL) == 0
