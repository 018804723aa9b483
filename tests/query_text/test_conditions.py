"""Field references: conditions written as comparisons come back as text,
with every value rendered and quoted one way."""
import datetime
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from plovane.mod.tarnel.research.normal_query import query_text
from plovane.mod.tarnel.research.normal_query.query_text import StrModelAttr, StrQuery

SCRIPT_NAMES = {name: getattr(query_text, name) for name in query_text.__all__}
SCRIPT_NAMES.update(date=datetime.date, Decimal=Decimal, Fraction=Fraction, np=np, StrQuery=StrQuery)


def written(expression):
    """The value of an expression as a research script writes it."""
    return eval(expression, dict(SCRIPT_NAMES))


@pytest.mark.parametrize("expression, text", [
    ("valuation.pe > 10", "valuation.pe>10"),
    ("valuation.pe < 10", "valuation.pe<10"),
    ("valuation.pe >= 10", "valuation.pe>=10"),
    ("valuation.pe <= 10", "valuation.pe<=10"),
    ("valuation.pe == 1.5", "valuation.pe==1.5"),
    ("valuation.pe != None", "valuation.pe!=None"),
    ("valuation.pe == True", "valuation.pe==True"),
    ("valuation.pe.is_(None)", "valuation.pe.is_(None)"),
    ("valuation.pe.any_([1])", "valuation.pe.any_([1])"),
    ("valuation.pe.all_('x')", "valuation.pe.all_('x')"),
    # mirrored: the field on the right
    ("10 < valuation.pe", "valuation.pe>10"),
    ("10 >= valuation.pe", "valuation.pe<=10"),
    ("10 == valuation.pe", "valuation.pe==10"),
    ("'a' < valuation.pe", "valuation.pe>'a'"),
    ("None != valuation.pe", "valuation.pe!=None"),
    ("valuation.pe > balance.pe", "valuation.pe>'balance.pe'"),
    # only the last comparison of a chain survives
    ("5 < valuation.pe < 10", "valuation.pe<10"),
    # iterables become lists
    ("income.x.in_((1, 2))", "income.x.in_([1, 2])"),
    ("income.x.in_(['a', 'b'])", "income.x.in_(['a', 'b'])"),
    ("income.x.in_('ab')", "income.x.in_('ab')"),
    ("income.x.in_(b'ab')", "income.x.in_([97, 98])"),
    ("income.x.in_({1: 'a'})", "income.x.in_([1])"),
    ("income.x.in_([])", "income.x.in_([])"),
    ("income.x.in_([1, [2, 3], None])", "income.x.in_([1, [2, 3], None])"),
    ("income.x.in_(range(3))", "income.x.in_([0, 1, 2])"),
    ("income.x.in_(c for c in 'ab')", "income.x.in_(['a', 'b'])"),
    ("income.x.in_([(1, ('a',)), True, False])", "income.x.in_([[1, ['a']], True, False])"),
    # dates and other objects as the quoted text of their text form
    ("growth.d >= date(2020, 1, 1)", "growth.d>='2020-01-01'"),
    ("income.x.in_([date(2020, 1, 1)])", "income.x.in_(['2020-01-01'])"),
    ("income.x.in_([valuation.pe, valuation])", "income.x.in_(['valuation.pe', 'valuation'])"),
    ("income.x == StrQuery(valuation.pe)", "income.x=='query(valuation.pe).filter()'"),
    # numbers of every kind
    ("income.x == Decimal('1.5')", "income.x==1.5"),
    ("income.x.in_([Decimal('1.5')])", "income.x.in_([Decimal('1.5')])"),
    ("income.x == Fraction(1, 2)", "income.x==1/2"),
    ("income.x.in_([1+2j, -0.0, 10**20])", "income.x.in_([(1+2j), -0.0, 100000000000000000000])"),
    # numpy: numbers print as their text at any depth
    ("income.x > np.float64(1.5)", "income.x>1.5"),
    ("income.x.in_(np.array([1.5, 2.0]))", "income.x.in_([1.5, 2.0])"),
    ("income.x.in_(np.array([[1, 2], [3, 4]], dtype=np.int32))", "income.x.in_([[1, 2], [3, 4]])"),
    ("income.x.in_([np.float32(0.1), np.int64(-3), np.complex128(1j)])", "income.x.in_([0.1, -3, 1j])"),
    ("income.x.in_([np.bool_(True), np.str_('a')])", "income.x.in_(['True', 'a'])"),
])
def test_script_expressions(expression, text):
    got = written(expression)
    assert got == text and type(got) is str


QUOTED = [
    # (text, its rendering)
    ("ab", "'ab'"),
    ("it's", '"it\'s"'),
    ("a\"b'c", "'a\"b\\'c'"),
    ("back\\slash", "'back\\\\slash'"),
    ("line\nbreak", "'line\\nbreak'"),
    ("tab\tand\x00", "'tab\\tand\\x00'"),
    ("市盈率", "'市盈率'"),
    ("", "''"),
]


@pytest.mark.parametrize("text, rendered", QUOTED)
def test_texts_are_quoted_one_way_at_the_top_and_in_lists(text, rendered):
    field = query_text.valuation.name_
    assert (field == text) == "valuation.name_==" + rendered
    assert field.in_([text, [text]]) == "valuation.name_.in_([%s, [%s]])" % (rendered, rendered)


def test_text_subclasses_and_other_objects_render_through_their_text_form():
    class Code(str):
        def __str__(self):
            return "code"

    class Named:
        def __str__(self):
            return "o'brien"

    field = query_text.income.x
    assert (field == Code("ignored")) == "income.x=='code'"
    assert field.in_([Code("ignored"), Named()]) == "income.x.in_(['code', \"o'brien\"])"
    assert (field != Named()) == "income.x!=\"o'brien\""


@pytest.mark.parametrize("args, kwargs, expected", [
    (("ab",), {}, "'ab'"),
    (("ab", 0), {}, "ab"),
    (("ab",), {"top": ""}, "ab"),
    ((), {"o": "ab", "top": [1]}, "'ab'"),
    ((5, 0), {}, 5),
    (((1, 2),), {}, [1, 2]),
    ((((1, "a"),),), {}, [[1, "a"]]),
    ((b"\x00\xff", 1), {}, [0, 255]),
    ((datetime.date(2020, 1, 1),), {}, "'2020-01-01'"),
    ((datetime.date(2020, 1, 1), 0), {}, "2020-01-01"),
    (({3, 1, 2},), {}, [1, 2, 3]),
])
def test_encode_directly(args, kwargs, expected):
    got = query_text.valuation.pe._encode(*args, **kwargs)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("value", [None, True, False, 0, 1.5, Decimal("2.5"), Fraction(1, 3), 1j, np.int64(7)])
def test_encode_gives_constants_and_numbers_back_themselves(value):
    field = query_text.valuation.pe
    assert field._encode(value) is value and field._encode(value, 0) is value


def test_top_is_tested_only_for_texts():
    field = query_text.valuation.pe
    assert field._encode(1, top=Falsy()) == 1
    assert field._encode([1, "a"], top=Falsy()) == [1, "a"]
    with pytest.raises(RuntimeError, match="truth"):
        field._encode("a", top=Falsy())


def test_encode_makes_a_new_list_and_consumes_iterators():
    items = [1, 2]
    field = query_text.valuation.pe
    got = field._encode(items)
    assert got == items and got is not items
    iterator = iter([1, 2])
    assert field.in_(iterator) == "valuation.pe.in_([1, 2])"
    assert field.in_(iterator) == "valuation.pe.in_([])"


def test_objects_iterable_only_through_getitem_are_texts():
    class Old:
        def __getitem__(self, i):
            if i < 2:
                return i
            raise IndexError

        def __str__(self):
            return "old"

    assert list(Old()) == [0, 1]
    assert query_text.income.x.in_(Old()) == "income.x.in_('old')"


def test_a_registered_number_type_stays_a_number():
    import numbers

    class Amount:
        def __format__(self, spec):
            return "42"

        def __repr__(self):
            return "Amount(42)"

    numbers.Number.register(Amount)
    amount = Amount()
    assert query_text.income.x._encode(amount, 0) is amount
    assert (query_text.income.x == amount) == "income.x==42"
    assert query_text.income.x.in_([amount]) == "income.x.in_([Amount(42)])"


class Loud(StrModelAttr):
    """Renders every value, also every list item, in its own way."""

    def _encode(self, o, top=1):
        if isinstance(o, list):
            return [self._encode(i, 0) for i in o]
        return "<%s:%s>" % (o, top)


@pytest.mark.parametrize("condition, text", [
    (lambda f: f == 1, "t.k==<1:1>"),
    (lambda f: f != 1, "t.k!=<1:1>"),
    (lambda f: f < 1, "t.k<<1:1>"),
    (lambda f: f > 1, "t.k><1:1>"),
    (lambda f: f <= 1, "t.k<=<1:1>"),
    (lambda f: f >= 1, "t.k>=<1:1>"),
    (lambda f: f.in_([1, [2]]), "t.k.in_(['<1:0>', ['<2:0>']])"),
    (lambda f: f.is_(1), "t.k.is_(<1:1>)"),
    (lambda f: f.any_(1), "t.k.any_(<1:1>)"),
    (lambda f: f.all_(1), "t.k.all_(<1:1>)"),
])
def test_a_subclass_encode_changes_every_operator(condition, text):
    assert condition(Loud("t", "k")) == text


def test_base_encode_renders_items_through_the_instance():
    class Upper(StrModelAttr):
        def _encode(self, o, top=1):
            if isinstance(o, str) and not top:
                return o.upper()
            return StrModelAttr._encode(self, o, top)

    assert Upper("t", "k").in_(("a", ("b",))) == "t.k.in_(['A', ['B']])"
    assert (Upper("t", "k") == "a") == "t.k=='a'"


def test_field_reference_reads_its_name_and_key_at_each_rendering():
    field = StrModelAttr(name="valuation", key="pe")
    assert str(field) == "valuation.pe" and (field > 1) == "valuation.pe>1"
    field.name, field.key = "balance", 7
    assert str(field) == "balance.7" and field.is_(obj=None) == "balance.7.is_(None)"
    assert vars(field) == {"name": "balance", "key": 7}


def test_field_reference_is_true_unhashable_and_has_the_default_repr():
    field = query_text.valuation.pe
    assert bool(field) is True and StrModelAttr.__hash__ is None
    with pytest.raises(TypeError, match="unhashable type: 'StrModelAttr'"):
        hash(field)
    with pytest.raises(TypeError):
        {field}
    assert repr(field).startswith("<plovane.mod.tarnel.research.normal_query.query_text.StrModelAttr object at ")
    assert field in [1, 2]  # any non-empty list: the comparison text is true


def test_class_members_in_order():
    members = [n for n in vars(StrModelAttr) if n not in ("__module__", "__qualname__", "__doc__", "__dict__",
                                                         "__weakref__")]
    assert members == ["__init__", "_encode", "__str__", "__eq__", "__ne__", "__lt__", "__gt__", "__le__", "__ge__",
                       "in_", "is_", "any_", "all_", "__hash__"]
    assert StrModelAttr.__bases__ == (object,) and StrModelAttr.__doc__ is None


@pytest.mark.parametrize("call, message", [
    (lambda f: f.in_(), r"in_\(\) missing 1 required positional argument: 'obj'"),
    (lambda f: f.in_(1, 2), r"in_\(\) takes 2 positional arguments but 3 were given"),
    (lambda f: f.__eq__(value=1), r"__eq__\(\) got an unexpected keyword argument 'value'"),
    (lambda f: f._encode(1, 0, 2), r"_encode\(\) takes from 2 to 3 positional arguments but 4 were given"),
    (lambda f: StrModelAttr("t"), r"__init__\(\) missing 1 required positional argument: 'key'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(query_text.valuation.pe)


@pytest.mark.parametrize("call, error", [
    (lambda: StrModelAttr.__gt__(object(), 1), AttributeError),   # an instance of nothing of ours
    (lambda: StrModelAttr("t", "k")._encode("a", top=Falsy()), RuntimeError),
    (lambda: StrModelAttr("t", "k").in_(Failing()), KeyError),
    (lambda: StrModelAttr(Unformattable(), "k") == 1, ValueError),
    (lambda: StrModelAttr("t", "k").in_([Unrepresentable()]), ValueError),
])
def test_errors_of_outside_objects_pass_unchanged(call, error):
    with pytest.raises(error):
        call()


class Falsy:
    def __bool__(self):
        raise RuntimeError("truth")


class Failing:
    def __iter__(self):
        yield 1
        raise KeyError("iteration")


class Unformattable:
    def __format__(self, spec):
        raise ValueError("format")


class Unrepresentable:
    def __str__(self):
        raise ValueError("text")


def test_numbers_only_lose_the_numpy_type_in_the_printed_text():
    field = query_text.income.x
    values = np.array([1.5, 2.5])
    rendered = field._encode(values)
    assert [type(v) for v in rendered] == [np.float64, np.float64]
    assert field.in_(values) == "income.x.in_([1.5, 2.5])"
