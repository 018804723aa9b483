"""Random replies, read in the audited child under the same rule: a value
the reader returns is what plain pickle returns, an error is the reader's
refusal or the pickle machine's own, nothing is opened or imported, and the
read keeps within the time and memory limits. Three kinds:
- composed from the admitted names, written opcode by opcode: records of
  numpy and pandas calls with their arguments and states (some in the
  shapes numpy and pandas write, some not), plain values and containers,
  memo puts and gets (shared and cyclic references, and a state given to an
  object fetched from the memo), extreme integers, and real values as
  pickle writes them, embedded whole;
- real replies (frames of several dtypes, indexes, categoricals, offsets,
  timestamps; protocols 2 to 5) with one opcode or argument changed, so
  that most stay nearly valid, or left as they are, when they must be read;
- sized: nesting and sharing 1 to 10**4 times over, written through the
  memo in a few bytes a level or a reference: containers and records
  nested in each other, one record referred to many times, one args tuple
  or state handed to many records, and tuples that share their halves
  (2**64 paths in 8 bytes a level) where they are hashed or handed to a
  record.
A tally of what the replies came to is checked (and shown) at the end."""
import collections
import copyreg
import datetime
import decimal
import pickle
import pickletools
import struct
from typing import NamedTuple, Optional

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, Phase, given, note, settings
from hypothesis import strategies as st
from pandas._libs import arrays as pandas_arrays
from pandas._libs.internals import _unpickle_block
from pandas._libs.tslibs.timestamps import _unpickle_timestamp
from pandas.core.indexes.base import _new_Index
from pandas.core.internals.managers import BlockManager

from hostile import HOLE, Stream, machine_error, nested, piece, reply, within_limits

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


def renumbered(opcodes, first):
    """`opcodes`, whose memo slots are numbered from 0, with them numbered
    from `first`: where a pickle set `first` entries before them."""
    out = []
    ops = list(pickletools.genops(opcodes + pickle.STOP))[:-1]  # a piece of a pickle, read to the STOP added
    for (op, arg, at), (_, _, end) in zip(ops, ops[1:] + [(None, None, len(opcodes))]):
        if op.name in ("BINPUT", "LONG_BINPUT"):
            out.append(Stream().put(arg + first).opcodes())
        elif op.name in ("BINGET", "LONG_BINGET"):
            out.append(Stream().get(arg + first).opcodes())
        else:
            out.append(opcodes[at:end])
    return b"".join(out)


class Writer(object):
    """Writes terms onto a Stream, keeping the memo slots written so far,
    which it numbers in order, as pickle's own writers do: an embedded
    value's slots follow those set before it. The stream declares protocol
    2, as the embedded values do (they name Python 2's __builtin__); the
    opcodes of later protocols read the same."""

    def __init__(self):
        self.stream = Stream(protocol=2)
        self.slots = []
        self.next = 0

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
            s.op(renumbered(written, self.next))
            self.slots.extend(range(self.next, self.next + used))
            self.next += used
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
TERMS = st.recursive(LEAVES, extend, max_leaves=24)


def plain_only(term):
    """Whether `term` is made only of real values and plain containers, with
    no record among a dict's keys or a set's members (records equal once
    built may collide, which the reader refuses): a reply plain pickle
    reads, and the reader must read too."""
    work = [(term, False)]
    while work:
        t, keyed = work.pop()
        if isinstance(t, (Call, Rebuild, Glob)) or (keyed and isinstance(t, (Known, Ref))):
            return False
        if isinstance(t, Seq):
            keys = {"dict": lambda i: i % 2 == 0, "set": lambda i: True, "frozenset": lambda i: True}.get(
                t.kind, lambda i: False)
            work.extend((item, keyed or keys(i)) for i, item in enumerate(t.items))
    return True


# ---------------------------------------------------------------------------
# Real replies, one opcode or argument changed

def real_values():
    days = pd.date_range("2024-01-01", periods=3, freq="D")
    return {
        "a frame of floats, ints and flags": pd.DataFrame({"f": [1.5, np.nan, 3.0], "i": [1, 2, 3],
                                                           "b": [True, False, True]}),
        "a frame of texts and times over days": pd.DataFrame({
            "s": ["a", None, "c"], "t": pd.to_datetime(["2024-01-02", None, "2024-01-04"])}, index=days),
        "a frame of UTC times, categories and durations": pd.DataFrame({
            "u": pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"]).tz_localize("UTC"),
            "c": pd.Categorical(["x", "y", "x"]), "d": pd.to_timedelta([1, 2, 3], unit="s")}),
        "a frame of int32 and float32 over a MultiIndex": pd.DataFrame({
            "i4": np.arange(3, dtype="i4"), "f4": np.arange(3, dtype="f4")},
            index=pd.MultiIndex.from_tuples([(1, "a"), (1, "b"), (2, "a")], names=["n", "k"])),
        "a Series of floats": pd.Series([1.5, 2.5], name="s"),
        "a Series of categories": pd.Series(pd.Categorical(["a", "b", "a"])),
        "an Index of ints": pd.Index([1, 2, 3]),
        "an Index of texts": pd.Index(["a", "b"], name="k"),
        "a RangeIndex": pd.RangeIndex(0, 10, 2),
        "a DatetimeIndex": days,
        "a TimedeltaIndex": pd.to_timedelta([1, 2], unit="s"),
        "a CategoricalIndex": pd.CategoricalIndex(["a", "b", "a"]),
        "a MultiIndex": pd.MultiIndex.from_product([[1, 2], ["a", "b"]]),
        "an ordered Categorical": pd.Categorical(["x", "y"], ordered=True),
        "offsets": [pd.offsets.Week(weekday=4), pd.offsets.Day(3), pd.offsets.MonthEnd(), pd.offsets.BusinessDay(2)],
        "timestamps": [pd.Timestamp("2024-01-02 03:04:05", tz="UTC"), pd.Timestamp("2024-01-02"),
                       pd.Timestamp("2024-01-02", tz=datetime.timezone(datetime.timedelta(hours=8))),
                       pd.Timedelta("1D"), pd.NaT],
        "arrays": [np.arange(4.0).reshape(2, 2), np.array([1, 2], dtype="i2"),
                   np.array(["2024-01-02"], dtype="M8[ns]"), np.dtype([("a", "i4"), ("b", "f8")])],
        "rows of plain values": {"rows": [1, 2.5, "x", None, b"z"], "when": datetime.datetime(2024, 1, 2)},
    }


def segments(payload):
    """`payload` as the bytes of each opcode with its argument, without
    frames (optional to the reader, and their lengths would no longer hold
    once an opcode changes)."""
    ops = list(pickletools.genops(payload))
    ends = [at for _, _, at in ops[1:]] + [len(payload)]
    return [(op.name, arg, payload[at:end]) for (op, arg, at), end in zip(ops, ends) if op.name != "FRAME"]


REAL = real_values()
CORPUS = {(name, protocol): segments(pickle.dumps(value, protocol))
          for name, value in REAL.items() for protocol in (2, 3, 4, 5)}
CORPUS_TEXTS = sorted({arg for parts in CORPUS.values() for name, arg, _ in parts
                       if name in ("SHORT_BINUNICODE", "BINUNICODE") and isinstance(arg, str)})
CORPUS_GLOBALS = sorted({arg for parts in CORPUS.values() for name, arg, _ in parts if name == "GLOBAL"})
NO_ARGUMENT = [pickle.NONE, pickle.NEWTRUE, pickle.NEWFALSE, pickle.EMPTY_LIST, pickle.EMPTY_DICT,
               pickle.EMPTY_TUPLE, pickle.EMPTY_SET, pickle.MARK, pickle.TUPLE, pickle.TUPLE1, pickle.TUPLE2,
               pickle.TUPLE3, pickle.LIST, pickle.DICT, pickle.APPEND, pickle.APPENDS, pickle.SETITEM,
               pickle.SETITEMS, pickle.BUILD, pickle.REDUCE, pickle.NEWOBJ, pickle.POP, pickle.DUP,
               pickle.FROZENSET, pickle.ADDITEMS, pickle.MEMOIZE, pickle.STACK_GLOBAL, pickle.POP_MARK]
INT_OPS = ("BININT1", "BININT2", "BININT", "LONG1")
TEXT_OPS = ("SHORT_BINUNICODE", "BINUNICODE")
BYTES_OPS = ("SHORT_BINBYTES", "BINBYTES", "BYTEARRAY8", "SHORT_BINSTRING", "BINSTRING")
MEMO_OPS = ("BINGET", "LONG_BINGET", "BINPUT", "LONG_BINPUT")


def changed_bytes(data, how, at, byte):
    if not data:
        return bytes([byte])
    at %= len(data)
    if how == "flip":
        return data[:at] + bytes([data[at] ^ (byte or 1)]) + data[at + 1:]
    return data[:at]  # cut short


def encoded(name, new):
    """The opcode `name` (or its kind) written again with argument `new`."""
    if name in MEMO_OPS:
        return (Stream().get(new) if "GET" in name else Stream().put(new)).opcodes()
    if name == "BINFLOAT":
        return pickle.BINFLOAT + struct.pack(">d", new)
    if name == "GLOBAL":
        return pickle.GLOBAL + new.replace(" ", "\n").encode() + b"\n"
    if name == "BYTEARRAY8":
        return pickle.BYTEARRAY8 + struct.pack("<Q", len(new)) + new
    return Stream().value(new).opcodes()


class Mutation(NamedTuple):
    reply: str
    protocol: int
    kind: str  # None: the real reply as pickle wrote it
    at: int
    payload: bytes


KINDS = {  # what a kind changes, and which opcodes it applies to
    "int": INT_OPS, "text": TEXT_OPS, "bytes": BYTES_OPS, "memo": MEMO_OPS, "float": ("BINFLOAT",),
    "name": ("GLOBAL",), "opcode": None, "drop": None, "repeat": None,
}


@st.composite
def mutations(draw):
    reply_name, protocol = draw(st.sampled_from(sorted(CORPUS)))
    parts = CORPUS[(reply_name, protocol)]
    kind = draw(st.sampled_from([None] + sorted(KINDS)))
    ops = KINDS.get(kind)
    # Not the protocol and not the stop: the pickle stays a pickle.
    places = [i for i, (name, _, raw) in enumerate(parts[1:-1], 1)
              if (name in ops if ops else len(raw) == 1 or kind != "opcode")]
    if kind is None or not places:
        return Mutation(reply_name, protocol, None, 0, b"".join(raw for _, _, raw in parts))
    at = places[draw(st.integers(0, len(places) - 1))]
    name, arg, raw = parts[at]
    if kind == "int":
        new = encoded(name, draw(EXTREME_INTS | st.integers(-3, 40) | st.sampled_from([arg - 1, arg + 1])))
    elif kind == "text":
        new = encoded(name, draw(st.sampled_from(CORPUS_TEXTS) | WORDS))
    elif kind == "bytes":
        data = arg if isinstance(arg, bytes) else arg.encode("latin-1") if isinstance(arg, str) else bytes(arg)
        new = encoded("BYTEARRAY8" if name == "BYTEARRAY8" else "BINBYTES", changed_bytes(
            data, draw(st.sampled_from(["flip", "cut"])), draw(st.integers(0, 1 << 16)), draw(st.integers(0, 255))))
    elif kind == "memo":
        new = encoded(name, draw(st.integers(0, 40)))
    elif kind == "float":
        new = encoded(name, draw(st.floats()))
    elif kind == "name":
        new = encoded(name, draw(st.sampled_from(CORPUS_GLOBALS + ["%s %s" % g for g in RECORDED + PLAIN_NAMES])))
    elif kind == "opcode":
        new = draw(st.sampled_from(NO_ARGUMENT))
    elif kind == "drop":
        new = b""
    else:
        new = raw + raw
    raws = [r for _, _, r in parts]
    return Mutation(reply_name, protocol, kind, at, b"".join(raws[:at] + [new] + raws[at + 1:]))


# ---------------------------------------------------------------------------
# Sized replies: nesting and sharing through the memo

class Red(object):
    """Pickles as `function(*args)`, then given `state`."""

    def __init__(self, function, args, state=None):
        self.function, self.args, self.state = function, args, state

    def __reduce__(self):
        return (self.function, self.args) if self.state is None else (self.function, self.args, self.state)


_core = getattr(np, "_core", None) or np.core
_reconstruct, scalar = _core.multiarray._reconstruct, _core.multiarray.scalar
AN_EMPTY_ARRAY = (np.ndarray, (0,), b"b")  # what numpy's _reconstruct is called with


def object_array(values):
    """A numpy array of the objects in the list `values`, as numpy writes it."""
    return Red(_reconstruct, AN_EMPTY_ARRAY, (1, (len(values),), np.dtype("O"), False, values))


def object_cell(inner):
    return object_array([inner])


NESTINGS = {  # level(inner), and what holds the outermost level (None: nothing)
    "lists": (lambda inner: [inner], None),
    "dicts": (lambda inner: {"k": inner}, None),
    "tuples": (lambda inner: (inner,), None),
    "tuples as a dict key": (lambda inner: (inner,), lambda hole: {hole: 1}),
    "tuples as an Index name": (lambda inner: (inner,), lambda hole: pd_index_named(hole)),
    "frozensets": (lambda inner: frozenset([inner]), None),
    "slices": (lambda inner: slice(None, inner, None), None),
    "object arrays": (object_cell, None),
    "lists holding a Timestamp": (lambda inner: [inner, pd.Timestamp("2024-01-02")], None),
}


def pd_index_named(name):
    return Red(_new_Index, (pd.Index, {"data": np.zeros(1), "name": name}))


def shared(count, what):
    """A reply that refers `count` times to one record of `what`."""
    if what == "a Timestamp":
        return [pd.Timestamp("2024-01-02")] * count
    if what == "an array":
        return [np.arange(3.0)] * count
    if what == "a frame":
        return [pd.DataFrame({"a": [1.0, 2.0]})] * count
    if what == "an empty block of 1,024 columns in a manager":
        values = Red(_reconstruct, AN_EMPTY_ARRAY, (1, (1024, 0), np.dtype("f8"), False, b""))
        block = Red(_unpickle_block, (values, slice(0, 1024, 1), 2))
        return Red(BlockManager, ((block,) * count, [pd.RangeIndex(1024), pd.RangeIndex(0)]))
    if what == "levels of a MultiIndex over one array of codes":
        codes = np.zeros(1000, dtype="i1")
        return Red(_new_Index, (pd.MultiIndex, {"levels": [pd.Index([0])] * count, "codes": [codes] * count,
                                                "sortorder": 0, "names": [None] * count}))
    # Categoricals over one array of codes
    backed = getattr(pandas_arrays, "__pyx_unpickle_NDArrayBacked")
    state = (pd.CategoricalDtype(["a"]), np.zeros(1000, dtype="i1"), {})
    return [Red(backed, (pd.Categorical, 82904607, None), state) for _ in range(count)]


SHARINGS = ["a Timestamp", "an array", "a frame", "an empty block of 1,024 columns in a manager",
            "levels of a MultiIndex over one array of codes", "Categoricals over one array of codes"]
COUNTS = st.sampled_from([1, 2, 10, 100, 1000, 10 ** 4]) | st.integers(1, 10 ** 4)


class Sized(NamedTuple):
    shape: str
    count: int  # levels, references or records
    payload: bytes
    plain_returns: bool = True  # False: plain pickle does not return within the limits

    def __repr__(self):  # the payload runs to megabytes
        return "Sized(%r, %d, <%d bytes>%s)" % (self.shape, self.count, len(self.payload),
                                                "" if self.plain_returns else ", plain pickle does not return")


def nesting(shape, count):
    level, outer = NESTINGS[shape]
    return Sized(shape + " nested", count, nested(level, count, None, outer=outer))


def sharing(what, count):
    return Sized(what + " shared", count, pickletools.optimize(pickle.dumps(shared(count, what), 2)))


# Tuples that share their halves, T(k+1) = (Tk, Tk): 2**k paths in 8 bytes a
# level. CPython caches no tuple hash, so hashing one (a dict key, a set
# member, a name pandas checks) walks every path, as does a walk that does
# not remember what it visited.

def shared_halves(levels, slot):
    """The opcodes that leave T(levels) on the stack, T(0) = None: each
    level is the one below it fetched twice from memo `slot`, which the
    level then takes over, so that each is held only by the one above."""
    stream = Stream().value(None)
    for _ in range(levels):
        stream.put(slot).pop().get(slot).get(slot).op(pickle.TUPLE2)
    return stream.opcodes()


class Holder(NamedTuple):
    """What holds T: its opcodes with HOLE written where T goes, the memo
    slot T takes, and whether plain pickle hashes T there."""
    written: bytes
    slots: int
    hashes: bool


HOLE_WRITTEN = piece(HOLE)[0]


def holding(value, hashes):
    """A Holder of `value` as pickle writes it, HOLE once in it. T takes the
    memo slot next in order where HOLE stands: the holder's puts after it
    take the slot over once T is made."""
    written, _ = piece(value)
    assert written.count(HOLE_WRITTEN) == 1, "HOLE is not written once in %r" % (value,)
    hole = written.index(HOLE_WRITTEN)
    before = [arg for op, arg, at in pickletools.genops(written + pickle.STOP)
              if op.name in ("BINPUT", "LONG_BINPUT") and at < hole]
    return Holder(written, max(before, default=-1) + 1, hashes)


def made_empty(cls, state):
    """`cls` made with no arguments and given `state`: a pandas object in
    the form of protocols 0 and 1, which every protocol can carry."""
    return Red(copyreg._reconstructor, (cls, object, None), state)


def series_state(**changes):
    """The state pandas writes for a Series of two floats, with `changes`."""
    return dict(pd.Series([1.0, 2.0]).__getstate__(), **changes)


HALVES_HOLDERS = {
    # hashed by the pickle machine
    "a dict key": holding({HOLE: 1}, hashes=True),
    "a set member": Holder(pickle.EMPTY_SET + pickle.MARK + HOLE_WRITTEN + pickle.ADDITEMS, 0, hashes=True),
    "a frozenset member": Holder(pickle.MARK + HOLE_WRITTEN + pickle.FROZENSET, 0, hashes=True),
    # handed to records: pandas hashes the names it is given to check them,
    # and keeps unchecked what a state sets; numpy keeps any object
    "an Index name": holding(pd_index_named(HOLE), hashes=True),
    "a MultiIndex's name": holding(Red(_new_Index, (pd.MultiIndex, {
        "levels": [pd.Index([0])], "codes": [np.zeros(1, dtype="i1")], "sortorder": None, "names": [HOLE]})),
        hashes=True),
    "a Series' name": holding(made_empty(pd.Series, series_state(_name=HOLE)), hashes=False),
    "a CategoricalDtype's categories": holding(made_empty(pd.CategoricalDtype, {"categories": HOLE, "ordered": False}),
                                               hashes=False),
    "an object array's item": holding(object_cell(HOLE), hashes=False),
    "a numpy scalar of object dtype": holding(Red(scalar, (np.dtype("O"), HOLE)), hashes=False),
    "a Timestamp's value": holding(Red(_unpickle_timestamp, (HOLE, None, None, 10)), hashes=False),
}
# Plain pickle hashing more paths than this takes longer than a read may
# (2**31 paths: some 20 s at 10 ns a path; 2**64 never end): its value
# cannot be had to compare, and the reader, held to the limits, must refuse.
PATHS_PLAIN_PICKLE_HASHES = 2 ** 30
LEVELS = st.sampled_from([1, 2, 16, 24, 30, 31, 32, 64]) | st.integers(1, 64)


def halves_held(holder, levels):
    held = HALVES_HOLDERS[holder]
    payload = pickle.PROTO + b"\x02" + held.written.replace(HOLE_WRITTEN, shared_halves(levels, held.slots)) + \
        pickle.STOP
    return Sized("a tuple sharing its halves as " + holder, levels, payload,
                 plain_returns=not held.hashes or 2 ** levels <= PATHS_PLAIN_PICKLE_HASHES)


# One input handed to many records: pickle writes it once, and each record
# after the first fetches it from the memo. Plain pickle hands every record
# the same object: a reader that copies it, or checks it, per record pays
# per record.

GIVEN = {  # what the shared input holds
    "a dict": {"a": 1.5, "b": "x"},
    "a list": [1.5, "x", None],
    "a long list of plain values": [i if i % 2 else "v%d" % i for i in range(10 ** 4)],
    "a tuple holding a list": ("x", [1.5, 2.5]),
}


def items(given):
    """A list as the items of an object array; anything else as its one item."""
    return given if isinstance(given, list) else [given]


def object_index(values):
    """An Index of the objects in the list `values`, as pandas writes it."""
    return Red(_new_Index, (pd.Index, {"data": object_array(values), "name": None}))


# A kind of record: its callable, args tuple and state (None: no BUILD),
# holding `given`.
RECORD_INPUTS = {
    "numpy scalars of object dtype": lambda given: (scalar, (np.dtype("O"), given), None),
    "numpy arrays of objects": lambda given: (_reconstruct, AN_EMPTY_ARRAY, (
        1, (len(items(given)),), np.dtype("O"), False, items(given))),
    "Series": lambda given: (copyreg._reconstructor, (pd.Series, object, None),
                             series_state(attrs={"given": given})),
    "Indexes by _new_Index": lambda given: (_new_Index, (pd.Index, {"data": object_array(items(given)),
                                                                    "name": None}), None),
    "MultiIndexes by _new_Index": lambda given: (_new_Index, (pd.MultiIndex, {
        "levels": [object_index(items(given))], "codes": [np.zeros(3, dtype="i1")], "sortorder": None,
        "names": [None]}), None),
}


def sharing_one_input(record, given, count):
    """`count` records of `record`, each made by REDUCE of the same callable
    with the same fetched args tuple and, where the kind has a state, given
    the same fetched state by BUILD."""
    function, args, state = RECORD_INPUTS[record](GIVEN[given])
    records = [Red(function, args, state) for _ in range(count)]
    return Sized("%s sharing one input that holds %s" % (record, given), count,
                 pickletools.optimize(pickle.dumps(records, 2)))


SIZED = st.one_of(
    st.builds(nesting, st.sampled_from(sorted(NESTINGS)), COUNTS),
    st.builds(sharing, st.sampled_from(SHARINGS), COUNTS),
    st.builds(halves_held, st.sampled_from(sorted(HALVES_HOLDERS)), LEVELS),
    st.builds(sharing_one_input, st.sampled_from(sorted(RECORD_INPUTS)), st.sampled_from(sorted(GIVEN)), COUNTS),
)


# ---------------------------------------------------------------------------
# The rule, and a tally of what the replies came to

TALLY = collections.Counter()
NUMPY_OR_PANDAS = ("ndarray", "DataFrame", "Series", "Categorical")


def listing(payload):
    """The opcodes of `payload`, for a failing example's report."""
    try:
        return "\n".join("%5d %s %r" % (at, op.name, arg) for op, arg, at in pickletools.genops(payload))
    except Exception as error:
        return "%r (%s)" % (payload, error)


def judged(audited_reader, kind, payload, must_read=False, stack=None, plain_returns=True):
    """Reads `payload` in the child and holds the outcome to the rule; the
    outcome is counted in TALLY under `kind`. Where plain pickle does not
    return (`plain_returns` false: it would hash more of a tuple's paths
    than a read may take), neither its value nor its machine's own error
    can be had: the reader must refuse."""
    try:
        return _judged(audited_reader, kind, payload, must_read, stack, plain_returns)
    except AssertionError:
        TALLY[kind, "broke the rule"] += 1
        raise


def _judged(audited_reader, kind, payload, must_read, stack, plain_returns):
    outcome = audited_reader.read("a %s reply" % kind, reply(payload), stack=stack, seconds=30, compare=plain_returns)
    note("outcome: %r" % (outcome,))
    assert "died" not in outcome, "the child died (status %s):\n%s" % (outcome["died"], outcome["stderr"])
    assert outcome["events"] == [], outcome
    assert within_limits(outcome) is None, (within_limits(outcome), outcome)
    if "returned" in outcome:
        TALLY[kind, "read"] += 1
        if any(t in NUMPY_OR_PANDAS or t.endswith("Index") for t in outcome["holds"]):
            TALLY[kind, "read, holding an array, frame or index"] += 1
        assert plain_returns, ("read, where plain pickle does not return", outcome)
        assert outcome["plain"] == "same", outcome
    elif outcome["raised"] == "UnpicklingError":
        TALLY[kind, "refused" if outcome["message"].startswith("reply refused: ") else "failed as pickle"] += 1
        assert not must_read, outcome
    else:
        TALLY[kind, "failed as pickle"] += 1
        assert not must_read, outcome
        # A dry run would not end either (the machine hashes what a dict
        # or set holds).
        assert plain_returns, ("not refused, where plain pickle does not return", outcome)
        assert outcome["raised"] == machine_error(payload), outcome
    return outcome


# The examples of each kind, sized for about 30 s in all (the sized ones
# cost most, each a reply of up to 10**4 levels, references or records;
# their four shapes share 120, some 30 each).
EXAMPLES = {"composed": 1000, "mutated": 900, "sized": 120}
SETTINGS = dict(deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@settings(max_examples=EXAMPLES["composed"], **SETTINGS)
@given(term=TERMS)
def test_a_random_reply_is_refused_or_read_as_plain_pickle_reads_it(audited_reader, term):
    """Each reply is read first by the reader, in the child under the audit
    hook; plain pickle reads it only if the reader returned a value (plain
    pickle of a hostile reply may crash or open files). The rule:
    - the child lives, nothing is opened, imported, started, connected or
      compiled, and the read keeps within the time and memory limits;
    - a value the reader returns is the value plain pickle returns, as
      hostile.difference compares them; if plain pickle raises, the
      reader should have raised;
    - an error the reader raises is pickle.UnpicklingError, or else an error
      of the pickle machine itself: the class that a dry run of the same
      bytes raises, in which every name but a few harmless builtins stands
      for an inert object (a malformed stream, a list as a dict key);
    - a reply of real values in plain containers that plain pickle reads,
      the reader reads too."""
    payload = Writer().write(term).bytes()
    note(listing(payload))
    must_read = False
    if plain_only(term):
        try:  # real values and plain containers: safe to read here
            pickle.loads(payload)
            must_read = True
        except Exception:
            pass
    judged(audited_reader, "composed", payload, must_read)


@settings(max_examples=EXAMPLES["mutated"], **SETTINGS)
@given(mutation=mutations())
def test_a_real_reply_changed_in_one_place_is_refused_or_read_as_plain_pickle_reads_it(audited_reader, mutation):
    """A real reply as pickle writes it is read as plain pickle reads it;
    with one opcode or argument changed, it is held to the rule above."""
    note("%s at protocol %d, %s at opcode %d" % mutation[:4])
    note(listing(mutation.payload))
    judged(audited_reader, "mutated", mutation.payload, must_read=mutation.kind is None)


@settings(max_examples=EXAMPLES["sized"], phases=[Phase.explicit, Phase.generate], **SETTINGS)
@given(sized=SIZED)
def test_a_reply_nested_or_shared_10_to_the_4_times_keeps_within_the_limits(audited_reader, sized):
    """Nesting and sharing of 1 to 10**4, a few bytes a level or a reference,
    and tuples of up to 2**64 paths: refused or read as plain pickle reads
    it, within the time and memory limits, in a thread of 1 MiB (nesting
    past the reader's bound is refused before C code walks it); refused
    where plain pickle does not return. Not shrunk: each example may take
    seconds."""
    note("%s, %d times over, %d bytes" % (sized.shape, sized.count, len(sized.payload)))
    judged(audited_reader, "sized", sized.payload, stack=1 << 20, plain_returns=sized.plain_returns)


def test_the_random_replies_reach_numpy_and_pandas_values(capsys):
    """The tally of the tests above (when they ran in this session): how
    many replies of each kind were read and refused. Changed real replies
    are mostly read, and many of those hold arrays, frames or indexes."""
    if not TALLY:
        pytest.skip("the random replies were not read in this session")
    with capsys.disabled():
        print("\nrandom replies:", ", ".join("%s %s: %d" % (kind, what, n) for (kind, what), n in sorted(TALLY.items())))
    if TALLY["mutated", "broke the rule"] or not TALLY["mutated", "read"]:
        pytest.skip("the changed real replies did not all keep to the rule: no tally of them")
    assert TALLY["mutated", "read"] >= EXAMPLES["mutated"] // 4, TALLY
    assert TALLY["mutated", "read, holding an array, frame or index"] >= EXAMPLES["mutated"] // 8, TALLY
