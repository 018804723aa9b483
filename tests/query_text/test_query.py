"""Table objects, the query text, and the module as a whole."""
import collections.abc
import importlib.util
import inspect
import numbers
import subprocess
import sys
import textwrap

import pytest

from plovane.mod.tarnel.research.normal_query import query_text
from plovane.mod.tarnel.research.normal_query.query_text import StrModel, StrModelAttr, StrQuery

TABLES = ["bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast", "operating",
          "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq", "growth_sq", "asharevalue",
          "ashareoperate", "asharedebt", "ashareprofit"]

valuation, balance, income = query_text.valuation, query_text.balance, query_text.income


def test_module_attributes_in_order():
    names = [n for n in vars(query_text) if not n.startswith("__") or n == "__all__"]
    assert names == ["numbers", "Iterable", "StrModelAttr", "StrModel", "StrQuery"] + TABLES + ["__all__"]
    assert query_text.numbers is numbers and query_text.Iterable is collections.abc.Iterable
    assert query_text.__all__ == TABLES and type(query_text.__all__) is list
    for name in TABLES:
        table = getattr(query_text, name)
        assert type(table) is StrModel and table.name == name and str(table) == name


def test_star_import_brings_exactly_the_tables():
    namespace = {}
    exec("from plovane.mod.tarnel.research.normal_query.query_text import *", namespace)
    del namespace["__builtins__"]
    assert list(namespace) == TABLES


def test_classes():
    for cls, members in [(StrModel, ["__init__", "__str__", "__getattr__"]),
                         (StrQuery, ["__init__", "filter", "limit", "offset", "__str__"])]:
        assert [n for n in vars(cls) if n in members] == members
        assert cls.__bases__ == (object,) and cls.__doc__ is None
        assert cls.__module__ == "plovane.mod.tarnel.research.normal_query.query_text"


@pytest.mark.parametrize("build, text", [
    (lambda: StrQuery(), "query().filter()"),
    (lambda: StrQuery(valuation.pe, balance).filter(valuation.pe > 10).filter(balance.x < 5).limit(10).offset(5),
     "query(valuation.pe, balance).filter(valuation.pe>10, balance.x<5).limit(10).offset(5)"),
    (lambda: StrQuery(valuation.pe).filter(valuation.pe > 10, income.x.in_((1, 2))),
     "query(valuation.pe).filter(valuation.pe>10, income.x.in_([1, 2]))"),
    (lambda: StrQuery(valuation).offset(5).limit(10), "query(valuation).filter().limit(10).offset(5)"),
    (lambda: StrQuery(income.x).limit(0), "query(income.x).filter().limit(0)"),
    (lambda: StrQuery(income.x).limit(False).offset(0), "query(income.x).filter().limit(False).offset(0)"),
    (lambda: StrQuery(income.x).limit(10).limit(None), "query(income.x).filter()"),
    (lambda: StrQuery(income.x).offset(limit=3), "query(income.x).filter().offset(3)"),
    (lambda: StrQuery(income.x).limit((5,)), "query(income.x).filter().limit(5)"),
    (lambda: StrQuery(income.x).limit("5").offset([1]), "query(income.x).filter().limit(5).offset([1])"),
    (lambda: StrQuery("pe", 5), "query(pe, 5).filter()"),
    (lambda: StrQuery(income.x).filter("income.x>1"), "query(income.x).filter(income.x>1)"),
    (lambda: StrQuery(income.x).filter(), "query(income.x).filter()"),
    (lambda: StrQuery("市值").filter(income.x == "中文"), "query(市值).filter(income.x=='中文')"),
])
def test_query_text(build, text):
    query = build()
    assert str(query) == text and "{}".format(query) == text
    assert str(query) == text  # rendering changes nothing


def test_builder_methods_return_the_query_itself():
    field = valuation.pe
    query = StrQuery(field)
    condition = field > 1
    assert query.filter(condition) is query and query.limit(3) is query and query.offset(4) is query
    assert query.fields[0] is field and (query.filters, query._limit, query._offset) == ([condition], 3, 4)
    assert vars(StrQuery()) == {"fields": (), "filters": [], "_limit": None, "_offset": None}


@pytest.mark.parametrize("build, message", [
    (lambda: StrQuery(income.x).filter(valuation.pe), "sequence item 0: expected str instance, StrModelAttr found"),
    (lambda: StrQuery(income.x).filter("a", 5), "sequence item 1: expected str instance, int found"),
    (lambda: StrQuery(income.x).limit((1, 2)), "not all arguments converted during string formatting"),
    (lambda: StrQuery(income.x).offset(()), "not enough arguments for format string"),
])
def test_a_bad_part_fails_only_when_rendered(build, message):
    query = build()
    saved = dict(vars(query))
    with pytest.raises(TypeError, match=message):
        str(query)
    assert vars(query) == saved


@pytest.mark.parametrize("call, message", [
    (lambda: StrQuery(fields=1), r"__init__\(\) got an unexpected keyword argument 'fields'"),
    (lambda: StrQuery().filter(x=1), r"filter\(\) got an unexpected keyword argument 'x'"),
    (lambda: StrQuery().offset(offset=5), r"offset\(\) got an unexpected keyword argument 'offset'"),
    (lambda: StrQuery().limit(), r"limit\(\) missing 1 required positional argument: 'limit'"),
    (lambda: StrModel(), r"__init__\(\) missing 1 required positional argument: 'name'"),
    (lambda: str(StrModel(5)), r"__str__ returned non-string \(type int\)"),
    (lambda: str(StrQuery(StrModel(None))), r"__str__ returned non-string \(type NoneType\)"),
])
def test_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_table_attributes():
    table = StrModel(name="t")
    first, second = table.pe, table.pe
    assert type(first) is StrModelAttr and first is not second and str(first) == str(second) == "t.pe"
    assert table.name == "t" and str(table.__getattr__("name")) == "t.name"
    assert str(table.__getattr__("__str__")) == "t.__str__" and table.__class__ is StrModel
    assert hasattr(table, "anything") and vars(table) == {"name": "t"}
    table.name = "u"
    assert str(table.pe) == "u.pe" and str(first) == "t.pe"


def test_fields_are_made_by_the_module_class_at_call_time(monkeypatch):
    made = []
    monkeypatch.setattr(query_text, "StrModelAttr", lambda name, key: made.append((name, key)) or "field")
    assert valuation.pe == "field" and made == [("valuation", "pe")]


def test_field_rendering_reads_the_module_number_and_iterable_classes(monkeypatch):
    monkeypatch.setattr(query_text, "numbers", type("numbers", (), {"Number": str}))
    monkeypatch.setattr(query_text, "Iterable", int)
    assert (income.x > 1.5) == "income.x>'1.5'"


@pytest.mark.parametrize("run", [
    "q.income.x.in_(looped)",
    "q.income.x._encode(looped)",
    "q.StrQuery(q.income.x).filter(q.income.x.in_(looped))",
    "q.StrModel.__new__(q.StrModel).pe",
    "q.StrModel.__new__(q.StrModel).name",
    "str(q.StrModel.__new__(q.StrModel))",
])
def test_endless_nesting_ends_in_recursion_error(run):
    looped = [1]
    looped.append(looped)
    namespace = {"q": query_text, "looped": looped}
    with pytest.raises(RecursionError):
        eval(run, namespace)


def test_endless_nesting_never_crashes_at_a_raised_limit_or_on_a_small_stack():
    script = textwrap.dedent("""
        import sys, threading
        from plovane.mod.tarnel.research.normal_query import query_text as q
        looped = [1]
        looped.append(looped)
        def attempt():
            for run in (lambda: q.income.x.in_(looped), lambda: q.StrModel.__new__(q.StrModel).pe):
                try:
                    run()
                except RecursionError:
                    print("RecursionError")
        sys.setrecursionlimit(5000)
        attempt()
        sys.setrecursionlimit(1000)
        threading.stack_size(1 << 20)
        worker = threading.Thread(target=attempt)
        worker.start()
        worker.join()
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (run.returncode, run.stdout.split()) == (0, ["RecursionError"] * 4), run.stderr


def test_deep_but_finite_nesting_renders():
    value = 1
    for _ in range(100):
        value = [value]
    assert income.x.in_(value) == "income.x.in_(" + "[" * 100 + "1" + "]" * 100 + ")"


def test_a_second_module_object_keeps_its_own_classes():
    spec = importlib.util.find_spec(query_text.__name__)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not query_text and second.StrModelAttr is not StrModelAttr
    assert type(second.valuation.pe) is second.StrModelAttr and type(valuation.pe) is StrModelAttr
    assert str(second.StrQuery(second.income.x).filter(second.income.x > 1)) == "query(income.x).filter(income.x>1)"
    second.StrModelAttr = None
    assert type(valuation.pe) is StrModelAttr
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        second.valuation.pe


@pytest.mark.parametrize("function, signature, qualname", [
    (StrModelAttr.__init__, "(self, name, key)", "StrModelAttr.__init__"),
    (StrModelAttr._encode, "(self, o, top=1)", "StrModelAttr._encode"),
    (StrModelAttr.__ge__, "(self, obj)", "StrModelAttr.__ge__"),
    (StrModelAttr.all_, "(self, obj)", "StrModelAttr.all_"),
    (StrModel.__getattr__, "(self, key)", "StrModel.__getattr__"),
    (StrQuery.__init__, "(self, *args)", "StrQuery.__init__"),
    (StrQuery.filter, "(self, *args)", "StrQuery.filter"),
    (StrQuery.offset, "(self, limit)", "StrQuery.offset"),
])
def test_introspection(function, signature, qualname):
    assert str(inspect.signature(function)) == signature
    assert function.__qualname__ == qualname and function.__doc__ is None
    assert function.__module__ == query_text.__name__
