"""Random replies composed from the admitted names, written opcode by opcode:
records of numpy and pandas calls with their arguments and states (some in
the shapes numpy and pandas write, some not), plain values and containers,
memo puts and gets (shared and cyclic references, and a state given to an
object fetched from the memo), extreme integers, and real values as pickle
writes them, embedded whole."""
import collections
import datetime
import decimal
import pickle
import pickletools
from typing import NamedTuple, Optional

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st

from hostile import Stream, machine_error, piece, reply, within_limits

pytestmark = pytest.mark.timeout(900)

# ---------------------------------------------------------------------------
# Terms of a reply, and how they are written


class Const(NamedTuple):
    value: object


class Ref(NamedTuple):
    """The object in one of the memo slots written so far (chosen by `pick`)."""
    pick: int


class Known(NamedTuple):
    """A real value as pickle writes it (one of KNOWN)."""
    pick: int


class Glob(NamedTuple):
    module: str
    name: str


class Seq(NamedTuple):
    kind: str  # list, tuple, dict (items are key, value, key, ...), set, frozenset
    items: list
    put: bool


class Call(NamedTuple):
    """module.name(*args) by REDUCE (NEWOBJ if `new`), then `state` by BUILD."""
    func: Glob
    args: list
    state: Optional[object] = None
    new: bool = False
    put: bool = False


class Rebuild(NamedTuple):
    """BUILD with `state` on an object fetched from the memo."""
    pick: int
    state: object


KNOWN = [
    np.dtype("f8"), np.dtype("M8[ns]"), np.dtype([("a", "i4"), ("b", "f8", (2,))]),
    np.dtype(("i4", {"lo": ("i2", 0), "hi": ("i2", 2)})), np.arange(3.0), np.array(["x", None], dtype=object),
    np.array(["2024-01-02"], dtype="M8[ns]"), pd.DataFrame({"a": [1.5, 2.5], "b": ["x", "y"]}),
    pd.Series([1, 2], index=pd.date_range("2024-01-02", periods=2, freq="D")), pd.Index(["a", "b"]),
    pd.RangeIndex(2), pd.MultiIndex.from_tuples([(1, "a")]), pd.Categorical(["x", "y"]),
    pd.Timestamp("2024-01-02", tz="UTC"), pd.Timedelta(5), pd.NaT, pd.offsets.Week(weekday=4),
    collections.OrderedDict(a=1), bytearray(b"z"), {1, 2}, frozenset({3}), decimal.Decimal("1.5"),
    datetime.datetime(2024, 1, 2), complex(1, 2), slice(0, 2, 1),
]
TEMPLATES = [piece(value) for value in KNOWN]
OWN_SLOTS = 1000  # the writer's memo slots; those below belong to embedded values


class Writer(object):
    """Writes terms onto a Stream, keeping the memo slots written so far.
    The stream declares protocol 2, as the embedded values do (they name
    Python 2's __builtin__); the opcodes of later protocols read the same."""

    def __init__(self):
        self.stream = Stream(protocol=2)
        self.slots = []
        self.next = OWN_SLOTS

    def put(self):
        self.stream.put(self.next)
        self.slots.append(self.next)
        self.next += 1

    def write(self, term):
        s = self.stream
        if isinstance(term, Const):
            s.value(term.value)
        elif isinstance(term, Ref):
            if self.slots:
                s.get(self.slots[term.pick % len(self.slots)])
            else:
                s.value(None)
        elif isinstance(term, Known):
            written, used = TEMPLATES[term.pick % len(TEMPLATES)]
            s.op(written)
            self.slots.extend(slot for slot in range(used) if slot not in self.slots)
        elif isinstance(term, Glob):
            s.glob(term.module, term.name)
        elif isinstance(term, Seq):
            self.sequence(term)
        elif isinstance(term, Call):
            self.write(term.func)
            self.sequence(Seq("tuple", term.args, False))
            s.op(pickle.NEWOBJ if term.new else pickle.REDUCE)
            if term.put:
                self.put()
            if term.state is not None:
                self.write(term.state)
                s.build()
        elif isinstance(term, Rebuild):
            self.write(Ref(term.pick))
            self.write(term.state)
            s.build()
        return self

    def sequence(self, term):
        s, kind = self.stream, term.kind
        empty = {"list": pickle.EMPTY_LIST, "dict": pickle.EMPTY_DICT, "set": pickle.EMPTY_SET}.get(kind)
        if empty:  # made first, so that its items may hold it
            s.op(empty)
            if term.put:
                self.put()
        items = term.items[:len(term.items) // 2 * 2] if kind == "dict" else term.items
        s.mark()
        for item in items:
            self.write(item)
        s.op({"list": pickle.APPENDS, "dict": pickle.SETITEMS, "set": pickle.ADDITEMS, "tuple": pickle.TUPLE,
              "frozenset": pickle.FROZENSET}[kind])
        if term.put and not empty:
            self.put()

    def bytes(self):
        return self.stream.bytes()


# ---------------------------------------------------------------------------
# Strategies

EXTREME_INTS = st.sampled_from([0, 1, -1, 2, 3, 8, 10, 63, 255, 256, 2 ** 31 - 1, 2 ** 31, -2 ** 31, 2 ** 32,
                                2 ** 62, 2 ** 63 - 2, 2 ** 63 - 1, 2 ** 63, -2 ** 63, -2 ** 63 - 1, 2 ** 64,
                                2 ** 100, -2 ** 100])
INTS = EXTREME_INTS | st.integers(-3, 40)
WORDS = st.sampled_from([
    "f8", "i8", "i4", "O8", "V8", "M8", "m8", "U3", "S2", "b1", "c16", "i3", "<", "|", "=", ">", "ns", "s", "us",
    "latin1", "C", "F", "data", "name", "_mgr", "0.14.1", "values", "mgr_locs", "axes", "blocks", "_typ",
    "dataframe", "series", "_metadata", "_name", "attrs", "_flags", "allows_duplicate_labels", "unit", "tz",
    "categories", "ordered", "levels", "codes", "sortorder", "names", "start", "stop", "step", "_freq", "_cache",
    "clear", "keys", "a", "b"]) | st.text(max_size=4)
CONSTANTS = st.one_of(st.none(), st.booleans(), INTS, st.floats(), WORDS, st.binary(max_size=24),
                      st.tuples(INTS, INTS).map(tuple), st.lists(INTS, max_size=3).map(tuple))

NUMPY_CORE = ["numpy.core.multiarray", "numpy._core.multiarray"]
RECORDED = [Glob(*name) for name in [
    ("numpy", "dtype"), ("numpy", "ndarray"), ("numpy._core.multiarray", "_reconstruct"),
    ("numpy._core.multiarray", "scalar"), ("numpy._core.numeric", "_frombuffer"),
    ("pandas.core.frame", "DataFrame"), ("pandas.core.series", "Series"),
    ("pandas.core.internals.managers", "BlockManager"), ("pandas.core.internals.managers", "SingleBlockManager"),
    ("pandas._libs.internals", "_unpickle_block"), ("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"),
    ("pandas.core.arrays.datetimes", "DatetimeArray"), ("pandas.core.arrays.timedeltas", "TimedeltaArray"),
    ("pandas.core.arrays.categorical", "Categorical"), ("pandas.core.dtypes.dtypes", "DatetimeTZDtype"),
    ("pandas.core.dtypes.dtypes", "CategoricalDtype"), ("pandas.core.indexes.base", "_new_Index"),
    ("pandas.core.indexes.datetimes", "_new_DatetimeIndex"), ("pandas.core.indexes.base", "Index"),
    ("pandas.core.indexes.range", "RangeIndex"), ("pandas.core.indexes.datetimes", "DatetimeIndex"),
    ("pandas.core.indexes.timedeltas", "TimedeltaIndex"), ("pandas.core.indexes.multi", "MultiIndex"),
    ("pandas.core.indexes.category", "CategoricalIndex"), ("pandas._libs.tslibs.timestamps", "_unpickle_timestamp"),
    ("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"), ("pandas._libs.tslibs.nattype", "__nat_unpickle"),
    ("pandas._libs.tslibs.offsets", "Day"), ("pandas._libs.tslibs.offsets", "Week"),
    ("pandas._libs.tslibs.offsets", "MonthEnd"), ("pandas._libs.tslibs.offsets", "BusinessDay"),
]]
PLAIN_NAMES = [Glob(*name) for name in [
    ("builtins", "set"), ("builtins", "frozenset"), ("builtins", "complex"), ("builtins", "slice"),
    ("builtins", "object"), ("datetime", "date"), ("datetime", "timedelta"), ("datetime", "timezone"),
    ("decimal", "Decimal"), ("collections", "OrderedDict"), ("copyreg", "_reconstructor"), ("_codecs", "encode"),
]]
INDEX_CLASSES = [g for g in RECORDED if g.name in ("Index", "RangeIndex", "DatetimeIndex", "TimedeltaIndex",
                                                   "MultiIndex", "CategoricalIndex")]


def seq(kind, items, put=False):
    return Seq(kind, list(items), put)


def mapping(pairs):
    return seq("dict", [part for pair in pairs for part in pair])


def shaped(children):
    """Calls in (about) the shapes numpy and pandas write, with parts drawn
    from `children`: where the reader's checks have something to check."""
    word, const = WORDS.map(Const), CONSTANTS.map(Const)
    part = children | const
    shape = st.lists(INTS, max_size=3).map(lambda sizes: Const(tuple(sizes)))
    dtype_state = st.tuples(st.sampled_from([3, 4]), st.sampled_from("<|=>"), part, part, part, INTS, INTS, INTS,
                            part).map(lambda t: seq("tuple", [Const(t[0]), Const(t[1])] + list(t[2:5]) + [
                                Const(t[5]), Const(t[6]), Const(t[7])] + ([t[8]] if t[0] == 4 else [])))
    dtype = st.builds(lambda typestr, state, put: Call(Glob("numpy", "dtype"), [typestr, Const(False), Const(True)],
                                                       state, put=put),
                      word, st.none() | dtype_state, st.booleans())
    array = st.builds(lambda core, shape, dt, data, put: Call(Glob(core, "_reconstruct"), [
        Glob("numpy", "ndarray"), Const((0,)), Const(b"b")], seq("tuple", [Const(1), shape, dt, Const(False), data]),
        put=put), st.sampled_from(NUMPY_CORE), shape, dtype | children, part, st.booleans())
    placement = st.builds(lambda a, b, c: Call(Glob("builtins", "slice"), [Const(a), Const(b), Const(c)]),
                          INTS, INTS, INTS) | part
    block = st.builds(lambda values, where: Call(Glob("pandas._libs.internals", "_unpickle_block"),
                                                 [values, where, Const(2)]), array | part, placement)
    axis = st.builds(lambda cls, attributes: Call(Glob("pandas.core.indexes.base", "_new_Index"), [cls, attributes]),
                     st.sampled_from(INDEX_CLASSES), st.lists(st.tuples(word, part), max_size=4).map(mapping))
    manager = st.builds(lambda blocks, axes: Call(Glob("pandas.core.internals.managers", "BlockManager"),
                                                  [seq("tuple", blocks), seq("list", axes)]),
                        st.lists(block, max_size=2), st.lists(axis | part, max_size=2))
    manager_state = st.builds(lambda axes, blocks: Call(
        Glob("pandas.core.internals.managers", "BlockManager"), [], seq("tuple", [
            axes, seq("list", []), axes, mapping([(Const("0.14.1"), mapping([(Const("axes"), axes),
                                                                             (Const("blocks"), blocks)]))])]),
        new=True), st.lists(axis | part, max_size=2).map(lambda axes: seq("list", axes)),
        st.lists(st.tuples(array | part, placement).map(
            lambda b: mapping([(Const("values"), b[0]), (Const("mgr_locs"), b[1])])), max_size=2).map(
            lambda blocks: seq("list", blocks)))
    frame = st.builds(lambda cls, data, typ: Call(cls, [], mapping([
        (Const("_mgr"), data), (Const("_typ"), Const(typ)), (Const("_metadata"), seq("list", [])),
        (Const("attrs"), mapping([])), (Const("_flags"), mapping([(Const("allows_duplicate_labels"), Const(True))]))]),
        new=True), st.sampled_from([Glob("pandas.core.frame", "DataFrame"), Glob("pandas.core.series", "Series")]),
        manager | manager_state | part, st.sampled_from(["dataframe", "series"]))
    timestamp = st.builds(lambda value, tz, reso: Call(Glob("pandas._libs.tslibs.timestamps", "_unpickle_timestamp"),
                                                       [Const(value), Const(None), tz, Const(reso)]),
                          INTS, st.just(Const(None)) | st.builds(lambda seconds: Call(
                              Glob("datetime", "timezone"), [Call(Glob("datetime", "timedelta"),
                                                                  [Const(0), Const(seconds)])]), INTS), INTS)
    offset = st.builds(lambda cls, args: Call(cls, [Const(a) for a in args]),
                       st.sampled_from([g for g in RECORDED if g.module.endswith("offsets")]),
                       st.lists(INTS | st.booleans(), max_size=3))
    return st.one_of(dtype, array, block, axis, manager, manager_state, frame, timestamp, offset)


def extend(children):
    def call(func, args, state, new, put):
        return Call(func, args, state, new, put)

    return st.one_of(
        st.builds(seq, st.sampled_from(["list", "tuple", "dict", "set", "frozenset"]),
                  st.lists(children, max_size=4), st.booleans()),
        st.builds(call, st.sampled_from(RECORDED + PLAIN_NAMES), st.lists(children, max_size=4),
                  st.none() | children, st.booleans(), st.booleans()),
        st.builds(Rebuild, st.integers(0, 50), children),
        shaped(children),
    )


LEAVES = st.one_of(CONSTANTS.map(Const), st.integers(0, 50).map(Ref), st.integers(0, len(KNOWN) - 1).map(Known),
                   st.sampled_from(RECORDED + PLAIN_NAMES))
REPLIES = st.recursive(LEAVES, extend, max_leaves=24).map(lambda term: Writer().write(term).bytes())


def listing(payload):
    """The opcodes of `payload`, for a failing example's report."""
    try:
        return "\n".join("%5d %s %r" % (at, op.name, arg) for op, arg, at in pickletools.genops(payload))
    except Exception as error:
        return "%r (%s)" % (payload, error)


@settings(max_examples=4000, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(payload=REPLIES)
def test_a_random_reply_is_refused_or_read_as_plain_pickle_reads_it(audited_reader, payload):
    """Each reply is read first by the reader, in the child under the audit
    hook; plain pickle reads it only if the reader returned a value (plain
    pickle of a hostile reply may crash or open files). The rule:
    - the child lives, nothing is opened, imported, started, connected or
      compiled, and the read ends within seconds and a modest memory;
    - a value the reader returns is the value plain pickle returns, as
      hostile.difference compares them; if plain pickle raises, the
      reader should have raised;
    - an error the reader raises is pickle.UnpicklingError, or else an error
      of the pickle machine itself: the class that a dry run of the same
      bytes raises, in which every name but a few harmless builtins stands
      for an inert object (a malformed stream, a list as a dict key)."""
    note(listing(payload))
    outcome = audited_reader.read("a random reply", reply(payload), seconds=30)
    assert "died" not in outcome, "the child died (status %s):\n%s" % (outcome["died"], outcome["stderr"])
    assert outcome["events"] == [], outcome
    assert within_limits(outcome) is None, (within_limits(outcome), outcome)
    if "returned" in outcome:
        assert outcome["plain"] == "same", outcome
    elif outcome["raised"] != "UnpicklingError":
        assert outcome["raised"] == machine_error(payload), outcome
