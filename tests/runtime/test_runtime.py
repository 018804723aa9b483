"""What every native module owes its host beyond its own operations: a
second import as a second module object, daemon threads inside its calls at
interpreter exit, and functions that introspect like Python's."""
import importlib
import importlib.util
import inspect
import os
import pydoc
import subprocess
import sys
import textwrap
import time
from types import SimpleNamespace

import pytest

from native_modules import MODULES
from tnquant.const import SIDE


def second_copy(name):
    """The module loaded again from its file as a new module object."""
    first = importlib.import_module(name)
    spec = importlib.util.spec_from_file_location(name, first.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return first, module


# ---------------------------------------------------------------------------
# Interpreter exit

CHILD = os.path.join(os.path.dirname(__file__), "daemon_exit_child.py")


def test_daemon_threads_inside_native_calls_end_cleanly_at_exit(info_path):
    for run in range(5):
        done = subprocess.run([sys.executable, CHILD, str(info_path), "0.2"], capture_output=True, timeout=60)
        assert done.returncode == 0, (run, done.stderr.decode()[-2000:])
        assert b"terminate" not in done.stderr


def test_a_call_let_finish_at_exit_may_call_into_another_module():
    """The exit lets a running call finish; a call it makes into another of
    our modules belongs to it and runs, rather than parking the thread."""
    script = textwrap.dedent("""
        import threading, time
        from types import SimpleNamespace
        from plovane.mod.stock.decider import tax
        from plovane.mod.tarnel.research.normal_query import query_text

        inside = threading.Event()

        class Engine:
            @staticmethod
            def get_instance():
                inside.set()
                time.sleep(0.3)  # the main thread begins to exit meanwhile
                print(query_text.valuation.pe > 10, flush=True)
                return SimpleNamespace(get_instrument=lambda symbol: SimpleNamespace(type="future"))

        tax.Environment = Engine
        threading.Thread(target=tax.StockTax().cal_tax, args=("IF2312", 1.0, 1, None), daemon=True).start()
        inside.wait()
    """)
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "valuation.pe>10\n", "")
    assert time.monotonic() - started < 5  # not held until the exit gives up waiting


# ---------------------------------------------------------------------------
# A second module object

@pytest.mark.parametrize("name", MODULES)
def test_a_second_import_is_a_module_of_its_own(name, info_path):
    first, second = second_copy(name)
    assert second is not first and second.__name__ == first.__name__
    for key, value in vars(first).items():
        if isinstance(value, type) and value.__module__ == name:
            assert vars(second)[key] is not value  # classes of its own


class _Environment(object):
    """An engine environment whose instruments are all stocks."""

    class _Instrument(object):
        type = "stock"

    @classmethod
    def get_instance(cls):
        return cls()

    def get_instrument(self, order_book_id):
        return self._Instrument()


def test_each_copy_reads_its_own_globals(monkeypatch):
    first, second = second_copy("plovane.mod.stock.decider.tax")
    second.Environment = _Environment
    assert second.StockTax().cal_tax("000001.XSHE", 10.0, 100, SIDE.SELL) == 1.0
    with pytest.raises(AttributeError):  # the first copy still reads the engine's own (no instance)
        first.StockTax().cal_tax("000001.XSHE", 10.0, 100, SIDE.SELL)
    monkeypatch.setattr(first, "Environment", _Environment)
    assert first.StockTax(0.5).cal_tax("000001.XSHE", 10.0, 100, SIDE.SELL) == 500.0


def test_each_copy_calls_super_of_its_own_class(monkeypatch):
    from tnquant.environment import Environment
    environment = object()
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: environment))
    first, second = second_copy("plovane.mod.stock.data.quote_panel")
    for module in (first, second, first):
        assert module.QuotePanel()._env is environment  # the base's __init__ ran


def test_each_copy_has_its_own_singleton(info_path):
    first, second = second_copy("plovane.mod.stock.data.market_history")
    a, b = first.MarketHistory(), second.MarketHistory()
    assert a is not b and type(b) is second.MarketHistory
    assert a.get_pre_trade_date(a.get_trading_calendar()[-1]) == b.get_pre_trade_date(b.get_trading_calendar()[-1])


# ---------------------------------------------------------------------------
# Introspection

def _member(path):
    module_name, _, attribute = path.rpartition(":")
    obj = importlib.import_module(module_name)
    for part in attribute.split("."):
        obj = getattr(obj, part)
    return module_name, attribute, obj


@pytest.mark.parametrize("path, signature", [
    ("plovane.mod.stock.data.market_history:MarketHistory.get_bar", "(self, instrument, dt, frequency)"),
    ("plovane.mod.stock.data.market_history:MarketHistory.history_bars",
     "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=False, include_now=False, "
     "adjust_type=None, adjust_orig=None)"),
    ("plovane.mod.stock.data.market_history:MarketHistory.get_offset_bars",
     "(self, order_book_id, index_dt, frequency, offset=0)"),
    ("plovane.mod.stock.data.market_history:MarketHistory._init", "(self, path='stock')"),
    ("plovane.mod.stock.data.market_history:MarketHistory.__new__", "(cls, *args, **kwargs)"),
    ("plovane.mod.stock.data.quote_panel:QuotePanel.get_next_open", "(self, order_book_id)"),
    ("plovane.mod.stock.data.quote_panel:QuotePanel.is_exist_bar", "(self, order_book_id, frequency)"),
    ("plovane.mod.stock.decider.tax:StockTax.cal_tax", "(self, symbol, price, amount, side)"),
    ("plovane.mod.stock.decider.tax:StockTax.__init__", "(self, rate=None)"),
    ("plovane.mod.stock.decider.tax:BaseTax.get_tax", "(self, trade)"),
    ("plovane.mod.stock.decider.tax:FutureTax.__init__", "(self, rate=0)"),
    ("plovane.mod.stock.data.live_patch:quotation_get_remote",
     "(instrument, start_date, end_date, last_data, fre, fields)"),
    ("plovane.mod.stock.data.live_patch:stock_base",
     "(instrument, start_dt=None, end_dt=None, date_type='minute', **extra_params)"),
    ("plovane.mod.stock.data.live_patch:_data_fix", "(symbol_dict, last_data, last_symbol_dict, rm_mins=[])"),
    ("plovane.mod.tradeapi.api.margin_account:MarginAccount.__init__", "(self, account_id)"),
    ("plovane.mod.tradeapi.api.margin_account:MarginAccount.get_stocks", "(self)"),
])
def test_native_functions_introspect_like_python_functions(path, signature):
    module_name, qualname, function = _member(path)
    assert function.__qualname__ == qualname
    assert function.__name__ == qualname.rpartition(".")[2]
    assert function.__module__ == module_name
    assert str(inspect.signature(function)) == signature
    assert function.__text_signature__ == signature
    assert repr(function).startswith("<function %s at 0x" % qualname)
    if "." in qualname and signature.startswith("(self"):
        assert str(inspect.signature(getattr(function, "__get__")(object()))) == "(" + signature[5:].lstrip(", ")
    assert pydoc.render_doc(function, renderer=pydoc.plaintext).count(signature.replace("(self, ", "(self, ")) == 1


def _native_callables(module):
    """Every native function of `module` that its namespace holds: its
    functions, and the members of its classes, also inside properties and
    decorators. Not a static method's (__new__): inspect.signature(cls) reads
    it, and would skip it were it to pass for a built-in function."""
    def native(obj):
        return type(obj).__module__ == "plcore"

    def inside(obj):
        # Outside objects may answer any attribute (the web API client
        # raises for names it does not know): only what they hold counts.
        for attribute in ("__func__", "fget", "fset", "fdel", "__wrapped__", "func"):
            try:
                yield getattr(obj, attribute)
            except Exception:
                pass

    found = []
    for value in vars(module).values():
        members = [value]
        if isinstance(value, type) and value.__module__ == module.__name__:
            members += vars(value).values()
        for member in members:
            if not isinstance(member, staticmethod):
                found += [obj for obj in [member, *inside(member)] if native(obj)]
    return found


# What help() says of each kind of native callable, as of a Python one of
# that kind: a plain function is a built-in function, and a method reached
# through an instance a method. (A method read from its class, like a C
# method of a built-in class, is described by its type alone: to pass for a
# function it would have to be filed among the static methods of its class.)
HEADERS = {
    "function": "Help on built-in function {name} in module {module}:",
    "method": "Help on method {name} in module {module}:",
}


@pytest.mark.parametrize("name", MODULES)
def test_help_names_every_native_function_and_method(name, info_path):
    module = importlib.import_module(name)
    headers, expected = [], []
    for function in _native_callables(module):
        kind = type(function).__name__
        subject = function if kind == "function" else function.__get__(object())
        rendered = pydoc.render_doc(subject, title="Help on %s:", renderer=pydoc.plaintext).splitlines()
        headers.append((function.__qualname__, rendered[0], rendered[2].split("(")[0]))
        expected.append((function.__qualname__, HEADERS[kind].format(name=function.__name__, module=name),
                         function.__name__))
    assert headers == expected
    assert headers or name.endswith(("const", "packet_kinds"))  # modules of constants only


def test_annotations_read_write_and_sign_as_a_python_function_s():
    _, tax = second_copy("plovane.mod.stock.decider.tax")  # a copy of our own to change

    def cal_tax(self, symbol, price, amount, side):
        pass

    for function in (cal_tax, tax.StockTax.cal_tax):
        assert function.__annotations__ == {} and function.__annotations__ is function.__annotations__
        function.__annotations__ = {"price": float, "side": "Side", "return": int}
        assert str(inspect.signature(function)) == "(self, symbol, price: float, amount, side: 'Side') -> int"
        assert "cal_tax(self, symbol, price: float, amount, side: 'Side') -> int" in pydoc.render_doc(
            function, renderer=pydoc.plaintext)
        with pytest.raises(TypeError, match=r"^__annotations__ must be set to a dict object$"):
            function.__annotations__ = [("return", int)]
        function.__annotations__ = None
        assert function.__annotations__ == {}
        assert str(inspect.signature(function)) == "(self, symbol, price, amount, side)"
        function.__annotations__["return"] = bytes
        del function.__annotations__
        assert function.__annotations__ == {}


def test_bound_methods_read_as_pythons():
    from plovane.mod.stock.decider import tax
    calculator = tax.StockTax()
    assert repr(calculator.cal_tax).startswith("<bound method StockTax.cal_tax of <")
    assert str(inspect.signature(calculator.cal_tax)) == "(symbol, price, amount, side)"
    assert inspect.ismethod(calculator.cal_tax) and calculator.cal_tax.__func__ is tax.StockTax.cal_tax


def test_documentation_texts_stay_as_given():
    from plovane.mod.stock.data import live_patch
    assert live_patch.quotation_get_remote.__doc__ == "获取实时数据"
    assert live_patch._data_option_fix.__doc__ is None


def test_a_closure_is_named_inside_its_maker(monkeypatch):
    from plovane.mod.stock.data import live_patch, market_history

    class Dividends(object):
        def get_pre_with_symbol(self, *args):
            return []

    class Source(object):
        _dividends = Dividends()

    monkeypatch.setattr(market_history, "MarketHistory", Source)
    identity = live_patch._real_pre_field("000001.XSHE")
    assert identity.__qualname__ == "_real_pre_field.<locals>.identity"
    assert identity(3) == 3


@pytest.mark.parametrize("path", [
    "plovane.mod.stock.decider.tax:BaseTax.get_tax",
    "plovane.mod.stock.data.live_patch:quotation_get_remote",
])
def test_our_function_types_cannot_be_made_from_python(path):
    function = _member(path)[2]
    with pytest.raises(TypeError, match="cannot create"):
        type(function)()


def test_the_abstract_method_is_abstract_and_callable():
    from plovane.mod.stock.decider import tax
    assert tax.BaseTax.get_tax.__isabstractmethod__ is True
    assert tax.StockTax.get_tax.__isabstractmethod__ is False
    assert tax.BaseTax.__abstractmethods__ == frozenset({"get_tax"})

    class Concrete(tax.BaseTax):
        def get_tax(self, trade):
            return super().get_tax(trade)

    with pytest.raises(NotImplementedError) as raised:
        Concrete().get_tax(None)
    assert raised.value.args == ()


def test_recursion_through_native_calls_is_a_recursion_error():
    from plovane.mod.stock.decider import tax

    class Endless(tax.StockTax):
        def cal_tax(self, *args):
            return self.get_tax(SimpleNamespace(order_book_id=1, last_price=1, side=1, last_quantity=1))

    with pytest.raises(RecursionError):
        Endless().get_tax(SimpleNamespace(order_book_id=1, last_price=1, side=1, last_quantity=1))


# ---------------------------------------------------------------------------
# A failing import of an outside module

@pytest.mark.parametrize("module, blocked", [
    ("plovane.mod.stock.data.market_history", "plovane.mod.tarnel.setting"),
    ("plovane.mod.stock.data.quote_panel", "tnquant.core.bar_dict_price_board"),
    ("plovane.mod.stock.decider.tax", "six"),
    ("plovane.mod.stock.utils.const", "tnquant.const"),
    ("plovane.mod.stock.data.live_patch", "tnquant.utils.logger"),
    ("plovane.mod.tarnel.modules.zrcelery_utils.zrsimview", "tnquant.model.bar"),
    ("plovane.mod.tradeapi.sdk.gate_link", "plovane.utils.logger"),
    ("plovane.mod.tradeapi.sdk.protogen.gatelogin_msgs", "google.protobuf"),
    ("plovane.mod.tradeapi.api.margin_account", "pandas"),
    ("plovane.mod.tradeapi.api.margin_account", "plovane.mod.tradeapi.api.trade_app"),
    ("plovane.mod.tarnel.utils.tnwire", "plovane.utils.exception"),
])
def test_a_failing_import_fails_the_module_with_its_own_error(module, blocked):
    script = textwrap.dedent("""
        import sys
        sys.modules[%r] = None
        try:
            import %s
        except BaseException as e:
            print(type(e).__name__, e)
    """ % (blocked, module))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    assert out.strip() == "ModuleNotFoundError import of %s halted; None in sys.modules" % blocked
