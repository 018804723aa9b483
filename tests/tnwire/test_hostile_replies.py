"""Replies written by a hostile server: pickles that name only admitted
globals but hand them states that numpy or pandas would trust, reuse an
object after it was checked, make pandas look a time zone up in a file,
free what the reader still reads, nest deeper than a C stack, share one
object 2**64 ways, or declare gigabytes in a few bytes.

Every case is read in a child process under an audit hook (no file opened,
module imported, process started, connection made or code compiled while it
is read), so a case that corrupts memory, hangs or allocates gigabytes ends
the child, not the tests (see hostile.AuditedReader). A few are read in this
process, where what is tested is the process's own: a thread's stack, the
resident size after hundreds of reads, a reply of 2 GiB."""
import codecs
import collections
import copyreg
import ctypes
import datetime
import gc
import io
import pickle
import pickletools
import re
import struct
import threading
import zlib

import numpy as np
import pandas as pd
import pytest
from pandas._libs import arrays as pandas_arrays
from pandas._libs.internals import _unpickle_block
from pandas._libs.tslibs.timestamps import _unpickle_timestamp
from pandas.core.arrays import DatetimeArray
from pandas.core.indexes.base import _new_Index
from pandas.core.indexes.datetimes import _new_DatetimeIndex
from pandas.core.internals.managers import BlockManager, SingleBlockManager

from hostile import (SANITIZED, Red, Stream, appended_later, changed_later, difference, nested, optimized, piece,
                     reply, then, within_limits)

_core = getattr(np, "_core", None) or np.core
_reconstruct, scalar, _frombuffer = _core.multiarray._reconstruct, _core.multiarray.scalar, _core.numeric._frombuffer
unpickle_backed = getattr(pandas_arrays, "__pyx_unpickle_NDArrayBacked")
BACKED_CHECKSUM = 82904607

pytestmark = pytest.mark.timeout(300)


def made_empty(cls, state):
    """`cls` made with no arguments and given `state`, as pandas pickles its
    objects (in the form of protocols 0 and 1, which every protocol can carry)."""
    return Red(copyreg._reconstructor, (cls, object, None), state)


def hiding_objects(offset=0):
    """A dtype whose state places an object field at `offset` of an 8-byte
    item and says it holds no objects."""
    return Red(np.dtype, ("V8", False, True), (3, "|", None, ("a",), {"a": (np.dtype("O"), offset)}, 8, 1, 0))


def array(dtype, data, shape=(1,)):
    return Red(_reconstruct, (np.ndarray, (0,), b"b"), (1, shape, dtype, False, data))


def frame(blocks, columns, rows=3):
    """A DataFrame of hand-placed blocks, written as pandas writes a frame."""
    written = tuple(Red(_unpickle_block, (values, placement, 2)) for values, placement in blocks)
    manager = Red(BlockManager, (written, [pd.Index(columns), pd.RangeIndex(rows)]))
    return made_empty(pd.DataFrame, {"_mgr": manager, "_typ": "dataframe", "_metadata": [], "attrs": {},
                                     "_flags": {"allows_duplicate_labels": True}})


def built_from_itself():
    dtype = Red(np.dtype, ("V8", False, True))
    dtype.state = (3, "|", (dtype, (1,)), None, None, 8, 1, 0)
    return dtype


def state_set_twice():
    """An array of a plain dtype; then the same dtype, fetched from the
    memo, is given a state that hides an object field (protocol 2, where the
    memo numbers are the pickle's own)."""
    plain = np.zeros(1, dtype="V8")
    benign = pickle.dumps((plain, plain.dtype), 2)
    ops = list(pickletools.genops(benign))
    made = next(i for i, (op, arg, _) in enumerate(ops) if op.name == "GLOBAL" and arg == "numpy dtype")
    reduce_at = next(i for i in range(made, len(ops)) if ops[i][0].name == "REDUCE")
    memo_index = ops[reduce_at + 1][1]
    hostile_state = pickle.dumps((3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0), 2)
    get = pickle.LONG_BINGET + memo_index.to_bytes(4, "little")
    return benign[:-1] + get + hostile_state[2:-1] + pickle.BUILD + pickle.POP + pickle.STOP


FILE_TZ = "datetime64[ns, dateutil//etc/passwd]"

HOSTILE = {
    "a dtype hides its object field": array(hiding_objects(), b"\x41" * 8),
    "a dtype places its field at 1 << 40": array(hiding_objects(1 << 40), b"\x41" * 8),
    "a dtype places its field at 4096": array(hiding_objects(4096), b"\x41" * 8),
    "a scalar of a dtype that hides objects": Red(scalar, (hiding_objects(), b"\x41" * 8)),
    "a subarray dtype made of itself": array(built_from_itself(), b"\x41" * 8),
    "objects from a buffer": Red(_frombuffer, (b"\x41" * 8, np.dtype("O"), (1,), "C")),
    "fewer objects than the shape": array(np.dtype("O"), ["x"], shape=(1000,)),
    "fewer bytes than the shape": array(np.dtype("f8"), b"\x00" * 8, shape=(1000,)),
    "a DatetimeTZDtype named by a file": Red(pd.DatetimeTZDtype, (FILE_TZ,)),
    "a DatetimeTZDtype whose unit names a file": made_empty(pd.DatetimeTZDtype, {"unit": FILE_TZ, "tz": None}),
    "a DataFrame typed by a file": Red(pd.DataFrame, ({"a": [1]}, None, None, FILE_TZ)),
    "a Series typed by a file": Red(pd.Series, ([1], None, FILE_TZ)),
    "an Index typed by a file": Red(pd.Index, ([1], FILE_TZ)),
    "an Index rebuilt with a type named by a file": Red(_new_Index, (pd.Index, {"data": np.array([1]), "name": None,
                                                                               "dtype": FILE_TZ})),
    "a Timestamp in a time zone named by a file": Red(_unpickle_timestamp, (0, None, "dateutil//etc/passwd", 10)),
    "a codec looked up by name": Red(codecs.encode, ("x", "rot13")),
    "a category code that names no category": Red(unpickle_backed, (pd.Categorical, BACKED_CHECKSUM, None),
                                                  (pd.CategoricalDtype(["a"]), np.array([7], dtype="i1"), {})),
    "a MultiIndex code that names no label": Red(_new_Index, (pd.MultiIndex, {
        "levels": [pd.Index(["a"])], "codes": [np.array([9], dtype="i1")], "sortorder": None, "names": [None]})),
    "datetimes whose values are not times": Red(unpickle_backed, (DatetimeArray, BACKED_CHECKSUM, None),
                                                (np.dtype("M8[ns]"), np.array([1], dtype="i4"), {})),
    "a block placed outside its frame": frame([(np.zeros((1, 3)), slice(5, 6, 1))], ["a"]),
    "a column placed twice": frame([(np.zeros((1, 3)), slice(0, 1, 1)), (np.ones((1, 3)), slice(0, 1, 1))],
                                   ["a", "b"]),
    "a block that does not fit its axes": frame([(np.zeros((1, 5)), slice(0, 1, 1))], ["a"]),
}

BENIGN = {
    "a frame of hand-placed blocks": frame([(np.zeros((2, 3)), slice(0, 2, 1))], ["a", "b"]),
    "a frame of every kind of column": pd.DataFrame({
        "f": [1.5, np.nan], "i": [1, 2], "s": ["a", None], "t": pd.to_datetime(["2024-01-02", None]),
        "u": pd.to_datetime(["2024-01-02", "2024-01-03"]).tz_localize("UTC"), "c": pd.Categorical(["x", "y"]),
        "d": pd.to_timedelta([1, 2], unit="s")}, index=pd.date_range("2024-01-01", periods=2, freq="B")),
}

PROTOCOLS = [2, 4]


def body(value, layer, protocol):
    raw = state_set_twice() if value is state_set_twice else pickle.dumps(value, protocol)
    if layer == "outer":
        return raw
    return pickle.dumps(zlib.compress(raw), protocol)


def case_name(name, layer, protocol):
    return "%s|%s|%d" % (name, layer, protocol)


def alive(outcome):
    assert "died" not in outcome, "the child died (status %s) reading %r:\n%s" % (
        outcome["died"], outcome["case"], outcome["stderr"])
    assert outcome["events"] == [], outcome


def refused(outcome):
    alive(outcome)
    assert outcome.get("raised") == "UnpicklingError", outcome
    assert outcome["message"].startswith("reply refused: "), outcome


SET_TWICE = "a dtype given a state again through the memo"
# Both layers go through one reader: every row is read in the inner layer,
# and a few in the outer one prove that it is wired to the reader too.
THROUGH_THE_OUTER_LAYER = ["a dtype hides its object field", "a codec looked up by name", SET_TWICE]
LAYERED = [(name, "inner", protocol) for name in list(HOSTILE) + [SET_TWICE] for protocol in PROTOCOLS] + \
    [(name, "outer", protocol) for name in THROUGH_THE_OUTER_LAYER for protocol in PROTOCOLS]


@pytest.mark.parametrize("name, layer, protocol", LAYERED)
def test_a_hostile_reply_is_refused_before_anything_is_made_of_it(audited_reader, name, layer, protocol):
    value = HOSTILE.get(name, state_set_twice)
    refused(audited_reader.read(case_name(name, layer, protocol), body(value, layer, protocol)))


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", list(BENIGN))
def test_plain_data_decodes_without_touching_files_modules_or_the_network(audited_reader, name, protocol):
    outcome = audited_reader.read(case_name(name, "inner", protocol), body(BENIGN[name], "inner", protocol))
    alive(outcome)
    assert outcome.get("returned") == "DataFrame" and outcome["plain"] == "same", outcome


# ---------------------------------------------------------------------------
# Replies written as byte streams: through pickletools.optimize, so that an
# object lives only in what holds it, or by hand, where pickle.dumps cannot
# write them (10,000 levels deep, memo slots written over)

class made_new(Red):
    """`cls` made by NEWOBJ, then given `state`: how pickle writes an object
    whose class has no reducer of its own (a pandas block manager)."""

    def __init__(self, cls, state):
        Red.__init__(self, copyreg.__newobj__, (cls,), state)

    @property
    def __class__(self):  # pickle checks that NEWOBJ's class is the object's own
        return self.args[0]


def manager_state(axes, blocks, listed=()):
    """A block manager's state as pandas writes it, except that beside the
    blocks it lists `listed` (by default nothing) where pandas lists every
    block's values: so a block's values may live in its block alone."""
    return (axes, list(listed), axes, {"0.14.1": {"axes": axes, "blocks": blocks}})


def frame_of(manager):
    return made_empty(pd.DataFrame, {"_mgr": manager, "_typ": "dataframe", "_metadata": [], "attrs": {},
                                     "_flags": {"allows_duplicate_labels": True}})


def series_of(manager):
    return made_empty(pd.Series, {"_mgr": manager, "_typ": "series", "_metadata": ["_name"], "attrs": {},
                                  "_flags": {"allows_duplicate_labels": True}, "_name": None})


def floats():
    return array(np.dtype("f8"), np.arange(3.0).tobytes(), shape=(1, 3))


def objects(*row):
    return array(np.dtype("O"), list(row), shape=(1, len(row)))


TWO_COLUMNS = [pd.Index(["a", "b"]), pd.RangeIndex(3)]


def block_freed_by_its_neighbour(through):
    """A 3x2 frame whose second block's state dict is also an item of the
    first block (or of what the first block or the columns are built from):
    building that rebuilds the dict, and what the reader kept of the second
    block is no longer there."""
    second = {"values": floats(), "mgr_locs": slice(1, 2, 1)}
    first = {"values": objects(second, 1, 2), "mgr_locs": slice(0, 1, 1)}
    axes, listed = TWO_COLUMNS, ()
    if through == "dtype metadata":
        with_metadata = Red(np.dtype, ("f8", False, True), (4, "<", None, None, None, -1, -1, 0, {"k": second}))
        first["values"] = array(with_metadata, np.zeros(3).tobytes(), shape=(1, 3))
    elif through == "an object Index of columns":
        first["values"] = floats()
        columns = Red(_new_Index, (pd.Index, {"data": array(np.dtype("O"), [second, "b"], shape=(2,)), "name": None}))
        axes = [columns, pd.RangeIndex(3)]
    elif through == "an array placement":  # the values stay listed; the placement lives in the dict alone
        second["mgr_locs"] = array(np.dtype("i8"), np.array([1]).tobytes())
        listed = [second["values"]]
    return frame_of(made_new(BlockManager, manager_state(axes, [first, second], listed)))


WRAPS = 2 ** 63 - 1  # 1 + WRAPS is past int64


def placement_that_wraps(form):
    """Three columns in one block placed by slice(1, 2**63 - 2, 2**63 - 1),
    which names one column: counted in int64, the second step wraps."""
    placement = slice(1, WRAPS - 1, WRAPS)
    if form == "BlockManager(blocks, axes)":
        return frame([(np.zeros((3, 3)), placement)], ["a", "b", "c"])
    axes = [pd.Index(["a", "b", "c"]), pd.RangeIndex(3)]
    return frame_of(made_new(BlockManager, manager_state(axes, [{"values": np.zeros((3, 3)), "mgr_locs": placement}])))


def subarray_of(inner):
    return Red(np.dtype, ("V8", False, True), (3, "|", (inner, (1,)), None, None, 8, 8, 0))


def field_of(inner):
    return Red(np.dtype, ("V8", False, True), (3, "|", None, ("a",), {"a": (inner, 0)}, 8, 1, 16))


def frame_holding(inner):
    return frame([(np.array([[inner]], dtype=object), slice(0, 1, 1))], ["a"], rows=1)


def shared_tuples(levels):
    """T(k+1) = (Tk, Tk), `levels` times over T0 = (None,): 2**levels paths
    in a few hundred bytes. A record name is looked up first (and dropped),
    as any reply with a frame in it would."""
    graph = nested(lambda inner: (inner, inner), levels, (None,))
    lookup = Stream().glob("pandas._libs.tslibs.nattype", "__nat_unpickle").pop().opcodes()
    return graph[:2] + lookup + graph[2:]


def ordered_dict_with_clear():
    """An OrderedDict keyed by a Timestamp, whose attribute `clear` BUILD
    set to `set`."""
    shadowed = collections.OrderedDict()
    shadowed[Red(_unpickle_timestamp, (0, None, None, 10))] = 1
    shadowed.clear = set
    return shadowed


def list_inside_its_own_array():
    held = []
    held.append(array(np.dtype("O"), held))
    return held


def three_values_over_2_to_the_29_rows():
    block = {"values": np.zeros(3), "mgr_locs": slice(0, 2 ** 29, 1)}
    return series_of(made_new(SingleBlockManager, manager_state([pd.RangeIndex(2 ** 29)], [block])))


def fixed_offset(hours):
    return datetime.timezone(datetime.timedelta(hours=hours))


# Refused: (payload, the class of the error numpy or pandas raise on it, if
# they do; the refusal may carry it as its cause).
REFUSED = {
    "a placement slice whose step wraps, in a manager's state": (optimized(placement_that_wraps("state")),
                                                                  "AssertionError"),
    "a placement slice whose step wraps, in BlockManager(blocks, axes)":
        (optimized(placement_that_wraps("BlockManager(blocks, axes)")), "AssertionError"),
    "a list inside its own object array": (optimized(list_inside_its_own_array()), None),
    "a Series of 3 values placed over 2**29 rows": (optimized(three_values_over_2_to_the_29_rows()), None),
    "a frame of 2**32 columns and one block": (optimized(frame([(np.zeros((1, 3)), slice(0, 1, 1))],
                                                               pd.RangeIndex(2 ** 32))), "AssertionError"),
    "bytearray(2**32)": (optimized(Red(bytearray, (2 ** 32,))), None),
    "a dtype of a kind numpy does not know": (optimized(Red(np.dtype, ("i3", False, True))), "TypeError"),
    "a subarray of more items than a C int counts": (optimized(Red(np.dtype, ("V8", False, True), (
        3, "|", (np.dtype("f8"), (2 ** 31, 2 ** 31)), None, None, 8, 8, 0))), "ValueError"),
    "an array whose order flag is 2**70": (optimized(Red(_reconstruct, (np.ndarray, (0,), b"b"), (
        1, (1,), np.dtype("f8"), 2 ** 70, b"\0" * 8))), "TypeError"),
    "a RangeIndex stepping by 0": (optimized(Red(_new_Index, (pd.RangeIndex, {
        "start": 0, "stop": 1, "step": 0, "name": None}))), "ValueError"),
    "an Index named by a list": (optimized(Red(_new_Index, (pd.Index, {"data": np.zeros(2), "name": [1]}))),
                                 "TypeError"),
    "a DatetimeIndex named by a list": (optimized(Red(_new_Index, (pd.DatetimeIndex, {
        "data": pd.array(pd.to_datetime(["2024-01-02"])), "name": [1]}))), "TypeError"),
    "MultiIndex names that do not match its levels": (optimized(Red(_new_Index, (pd.MultiIndex, {
        "levels": [pd.Index(["a"])], "codes": [np.array([0], dtype="i1")], "sortorder": None,
        "names": [None, None]}))), "ValueError"),
    "categories named twice": (optimized(made_empty(pd.CategoricalDtype, {
        "categories": pd.Index(["a", "a"]), "ordered": False})), "ValueError"),
    "categories that are a MultiIndex": (optimized(made_empty(pd.CategoricalDtype, {
        "categories": pd.MultiIndex.from_tuples([(1, 2)]), "ordered": False})), "NotImplementedError"),
    "a weekly frequency on day 9": (optimized(Red(pd.offsets.Week, (1, False, 9))), "ValueError"),
    "a daily frequency of 2**63 days": (optimized(Red(pd.offsets.Day, (2 ** 63,))), "OverflowError"),
    "a Timestamp past 2262 in its time zone": (optimized(Red(_unpickle_timestamp, (
        2 ** 63 - 1, None, fixed_offset(23), 10))), "OutOfBoundsDatetime"),
    "a frame's datetime block of one dimension": (optimized(frame([(pd.array(pd.to_datetime(["2024-01-02"] * 3)),
                                                                    slice(0, 1, 1))], ["a"])), "IndexError"),
}

# Read as plain pickle reads them: (payload, the stack of the thread that
# reads it, or None for the main thread's).
AS_PLAIN = {
    "a block freed by its neighbour": (optimized(block_freed_by_its_neighbour("an object block")), None),
    "a block freed by its neighbour's dtype metadata": (optimized(block_freed_by_its_neighbour("dtype metadata")),
                                                        None),
    "a block freed by building the columns": (optimized(block_freed_by_its_neighbour("an object Index of columns")),
                                              None),
    "a placement freed by its neighbour": (optimized(block_freed_by_its_neighbour("an array placement")), None),
    "an OrderedDict keyed by a Timestamp whose `clear` is `set`": (optimized(ordered_dict_with_clear()), None),
}


def settled(outcome):
    """Alive, with nothing opened or imported, within the time and memory a
    reply of a few kilobytes may take (hostile.within_limits)."""
    alive(outcome)
    assert within_limits(outcome) is None, (within_limits(outcome), outcome)


# ---------------------------------------------------------------------------
# Replies that cost per reference, nest past what C code walks safely, are
# read late, collide once built, operate on numpy and pandas objects while
# the pickle runs, name a class without calling it, or make the pickle
# machine itself grow its memo or hash a tuple graph. Each is a byte stream
# of less than 20 KB after zlib that shares through the memo.

COLUMNS = 2 ** 20  # a block of no rows and this many columns has no data


def empty_values():
    return array(np.dtype("f8"), b"", shape=(COLUMNS, 0))


def blocks_shared(times, form):
    """One empty block of COLUMNS columns, `times` over: the same record in
    BlockManager(blocks, axes), the same dict in a manager's state, or as
    many records as `times` over one values array and one slice."""
    values, placement = empty_values(), slice(0, COLUMNS, 1)
    axes = [pd.RangeIndex(COLUMNS), pd.RangeIndex(0)]
    if form == "BlockManager(blocks, axes)":
        block = Red(_unpickle_block, (values, placement, 2))
        return frame_of(Red(BlockManager, ((block,) * times, axes)))
    if form == "state":
        block = {"values": values, "mgr_locs": placement}
        return frame_of(made_new(BlockManager, manager_state(axes, [block] * times)))
    return [Red(_unpickle_block, (values, placement, 2)) for _ in range(times)]


def multi_index(level, codes, count, sortorder):
    """A MultiIndex of `count` levels, each `level` with `codes`."""
    return Red(_new_Index, (pd.MultiIndex, {"levels": [level] * count, "codes": [codes] * count,
                                            "sortorder": sortorder, "names": [None] * count}))


def categoricals(count, codes):
    state = (pd.CategoricalDtype(["a"]), codes, {})
    made = (pd.Categorical, BACKED_CHECKSUM, None)
    return [Red(unpickle_backed, made, state) for _ in range(count)]


def categories_of_a_range_as_a_key(length):
    dtype = made_empty(pd.CategoricalDtype, {"categories": pd.RangeIndex(length), "ordered": False})
    return {dtype: 1}


def nested_slices(depth):
    """slice(slice(...slice(None)...)), `depth` levels, each fetching the
    class and the level inside it from the memo: 9 bytes a level."""
    head = Stream(2).glob("builtins", "slice").put(1).pop().value(None).put(0).pop()
    level = Stream().get(1).get(0).op(pickle.TUPLE1, pickle.REDUCE).put(0).pop().opcodes()
    return b"".join(head.parts) + level * depth + Stream().get(0).opcodes() + pickle.STOP


def object_in_object(inner):
    return array(np.dtype("O"), [inner])


def tuple_of(inner):
    return (inner,)


def index_named(name):
    return Red(_new_Index, (pd.Index, {"data": np.zeros(1), "name": name}))


def key_of(key):
    return {key: 1}


def frame_changed_later(key, value, where):
    """A frame whose state dict `where` (its attrs or its flags) is given
    key: value through the memo after the frame's BUILD read it."""
    made = frame([(np.zeros((1, 3)), slice(0, 1, 1))], ["a"])
    return changed_later(made, made.state[where], key, value)


def frame_changed_later_in_a_run_of_gets():
    """A frame's attrs given a key through the memo after its BUILD, fetched
    as the second of two LONG_BINGETs: 300 texts put first push the memo
    past the slots BINGET reaches."""
    made = frame([(np.zeros((1, 3)), slice(0, 1, 1))], ["a"])
    texts = ["t%d" % i for i in range(300)]
    return changed_later([texts, made], made.state["attrs"], "late", 1, fetched_before=texts[-1])


def index_renamed_later():
    arguments = {"data": np.arange(3.0), "name": "read at REDUCE"}
    return changed_later(Red(_new_Index, (pd.Index, arguments)), arguments, "name", "set afterwards")


def colliding(kind, first, second):
    """`first` (a record) and `second` (a plain value equal to it once
    built) in one dict, set or frozenset: SETITEM first:'a', second:'c',
    first:'b'; or first, second as members."""
    one, other = piece(first)[0], piece(second)[0]
    s = Stream(2)
    if kind == "dict":
        s.op(pickle.EMPTY_DICT, one).put(250).value("a").op(pickle.SETITEM, other).value("c").op(pickle.SETITEM)
        s.get(250).value("b").op(pickle.SETITEM)
    elif kind == "set":
        s.op(pickle.EMPTY_SET, pickle.MARK, one, other, pickle.ADDITEMS)
    else:
        s.op(pickle.MARK, one, other, pickle.FROZENSET)
    return s.bytes()


def called(module, name, *arguments):
    """module.name(*arguments), the arguments pickled as pickle writes them."""
    s = Stream(2).glob(module, name).mark()
    for argument in arguments:
        s.op(piece(argument)[0])
    return s.tuple().reduce().bytes()


def operated(value, ops, protocol=2):
    return then(optimized(value, protocol), ops)


def named(module, name, beside_a_record, protocol):
    s = Stream(protocol)
    if not beside_a_record:
        return s.glob(module, name).bytes()
    return s.op(pickle.EMPTY_LIST, pickle.MARK).glob(module, name).op(
        piece(pd.Timestamp("2024-01-02"))[0], pickle.APPENDS).bytes()


def cyclic(start):
    """L = []; T = (L, np.float64(1.0)); L.append((T,)): pickled from L or T."""
    held = []
    pair = (held, np.float64(1.0))
    held.append((pair,))
    return optimized(held if start == "list" else pair)


def index_of_objects(inner):
    """An object Index over an object array holding `inner`."""
    return pd.Index([inner], dtype=object)


def series_of_objects(inner):
    """An object Series over an object array holding `inner`."""
    return pd.Series([inner], dtype=object)


def pair_of(inner):
    return (inner, inner)


def shared_tuples_held(kind, levels):
    """T(k+1) = (Tk, Tk), `levels` times over T0 = (None,), as a dict key or
    a member of a set (EMPTY_SET, ADDITEMS) or frozenset: the pickle machine
    hashes it where it makes the container, down every one of its 2**levels
    paths (CPython caches no tuple hash)."""
    graph = nested(pair_of, levels, (None,))[2:-1]
    s = Stream(4)
    if kind == "dict key":
        return s.op(pickle.EMPTY_DICT, graph).value(1).op(pickle.SETITEM).bytes()
    if kind == "set member":
        return s.op(pickle.EMPTY_SET, pickle.MARK, graph, pickle.ADDITEMS).bytes()
    return s.op(pickle.MARK, graph, pickle.FROZENSET).bytes()


def beside_a_list_fetched_again(payload):
    """(L, the value of `payload`, L) for an empty list L, the second time
    fetched from the memo: a pickle that could still change a list after
    handing its inputs over."""
    return Stream(2).mark().op(pickle.EMPTY_LIST).put(250).op(payload[2:-1]).get(250).tuple().bytes()


def given_a_state(module, name, state):
    """The name module.name itself (a class, not one it makes) given `state`
    by BUILD: plain pickle fails setting it in the class's mappingproxy."""
    return Stream(4).glob(module, name).value(state).build().bytes()


ONE_COLUMN = frame([(np.zeros((1, 3)), slice(0, 1, 1))], ["a"])
# The same frame, its block placed by 2**17 float64 zeros (1 MiB).
PLACED_BY_FLOATS = optimized(frame([(np.zeros((1, 3)), np.zeros(2 ** 17))], ["a"]))


# Series([1.0]) as pandas writes its state, without the `attrs` that
# pandas copies: "_attrs" and "_name" are kept as given.
SERIES_STATE = {key: value for key, value in pd.Series([1.0]).__getstate__().items() if key != "attrs"}


def series_given(state):
    return made_empty(pd.Series, state)


def series_sharing_one_state(count, **entries):
    state = dict(SERIES_STATE, **entries)
    return optimized([series_given(state) for _ in range(count)])


def series_sharing_attrs(count, attrs):
    return optimized([series_given(dict(SERIES_STATE, _attrs=attrs)) for _ in range(count)])


def made_again(record, times):
    """`times` records of one call: its function and its arguments tuple
    written once, then fetched from the memo for each REDUCE."""
    return [Red(record.function, record.args) for _ in range(times)]


MODULUS = 2 ** 61 - 1  # CPython hashes every multiple of it to 0


def keys_of_one_hash(count):
    keys = [k * MODULUS for k in range(1, count + 1)]
    assert len({hash(key) for key in keys}) == 1
    return keys


def returned_with(made, given):
    """A reply of a record made from `given` and of `given` itself, as
    pandas left it."""
    return optimized([made, given])


def categorical_dtype_beside_its_state():
    state = {"categories": pd.Index(["a", "b"]), "ordered": False}
    return returned_with(made_empty(pd.CategoricalDtype, state), state)


def index_beside_its_arguments(made_by, cls, data):
    arguments = {"data": data, "name": None}
    return returned_with(Red(made_by, (cls, arguments)), arguments)


def scalar_made_before_its_dtype_s_state():
    """[scalar, dtype]: a float64 scalar of the bytes of 1.0 made from a
    dtype that is then given a big-endian state by BUILD (plain pickle's
    scalar holds 1.0, read before the state)."""
    s = Stream(2).glob("numpy", "dtype").value(("f8", False, True)).reduce().put(0)
    s.glob(scalar.__module__, "scalar").mark().get(0).value(struct.pack("<d", 1.0)).tuple().reduce().put(1).pop()
    s.value((3, ">", None, None, None, -1, -1, 0)).build().pop()
    return s.mark().get(1).get(0).op(pickle.LIST).bytes()


def bytearray_extended_after_an_array_took_it(extended):
    """[array, bytearray]: _frombuffer over a bytearray of 8 bytes, which
    APPENDS then extends, fetched from the memo or left on the stack below
    the call (plain pickle raises BufferError: the array holds its buffer)."""
    s = Stream(4).glob("builtins", "bytearray").value((bytes(8),)).reduce().put(0)
    if extended == "fetched from the memo":
        s.pop()
    s.glob(_frombuffer.__module__, "_frombuffer").mark().get(0).op(piece(np.dtype("u1"))[0])
    s.value((8,)).value("C").tuple().reduce().put(1).pop()
    if extended == "fetched from the memo":
        s.get(0)
    s.mark().value(1).value(2).op(pickle.APPENDS).pop()
    return s.mark().get(1).get(0).op(pickle.LIST).bytes()


def list_of_an_object_scalar_appended_later():
    """numpy's scalar of an object dtype hands back the object itself: a
    list, appended to after the call."""
    items = ["read at REDUCE"]
    return appended_later(Red(scalar, (np.dtype("O"), items)), items, "appended afterwards")


def series_attrs_changed_later():
    attrs = {"read at BUILD": 1}
    return changed_later(series_given(dict(SERIES_STATE, _attrs=attrs)), attrs, "late", 2)


def series_name_appended_later():
    name = ["read at BUILD"]
    return appended_later(series_given(dict(SERIES_STATE, _name=name)), name, "appended afterwards")


MEGA_ZEROS = np.zeros(2 * 10 ** 6, dtype="i1")

# Refused, or read as plain pickle reads it, within the limits either way:
# work a reader repeats for every reference to a shared record; inputs that
# pandas or numpy change or keep, and inputs the pickle changes after
# handing them over (plain pickle's value shows both; a reader may refuse a
# pickle that changes an object it fetched from the memo).
REFUSED_OR_PLAIN = {
    "an empty block of 2**20 columns 200 times in BlockManager(blocks, axes)":
        optimized(blocks_shared(200, "BlockManager(blocks, axes)")),
    "an empty block of 2**20 columns 3,000 times in BlockManager(blocks, axes)":
        optimized(blocks_shared(3000, "BlockManager(blocks, axes)")),
    "an empty block's dict of 2**20 columns 200 times in a manager's state": optimized(blocks_shared(200, "state")),
    "200 block records over one empty array of 2**20 columns and one slice, with no manager":
        optimized(blocks_shared(200, "no manager")),
    "a MultiIndex of 3,000 levels with codes [1, 0] and sort order 0":
        optimized(multi_index(pd.Index([0, 1]), np.array([1, 0], dtype="i1"), 3000, 0)),
    "a MultiIndex of 40 levels over one array of 4e6 zero codes, sorted to depth 40":
        optimized(multi_index(pd.Index([0]), np.zeros(4 * 10 ** 6, dtype="i1"), 40, 40)),
    "a MultiIndex of 200,000 levels over one array of 2e6 codes":
        optimized(multi_index(pd.Index([0]), MEGA_ZEROS, 200000, None)),
    "200,000 Categoricals over one array of 2e6 codes": optimized(categoricals(200000, MEGA_ZEROS)),
    "a Timestamp record, then an equal datetime, then the record again as dict keys":
        colliding("dict", pd.Timestamp("2024-01-02"), datetime.datetime(2024, 1, 2)),
    "a Timestamp record and an equal datetime in a set":
        colliding("set", pd.Timestamp("2024-01-02"), datetime.datetime(2024, 1, 2)),
    "a Timestamp record and an equal datetime in a frozenset":
        colliding("frozenset", pd.Timestamp("2024-01-02"), datetime.datetime(2024, 1, 2)),
    "a numpy integer record, then an equal int, then the record again as dict keys":
        colliding("dict", np.int64(7), 7),
    "3,000 Series sharing one state, named by a tuple of an empty list and 100,000 Nones":
        series_sharing_one_state(3000, _name=([],) + (None,) * 100000),
    "300 Series, each of its own state, sharing _attrs of 4,000 int keys of one hash":
        series_sharing_attrs(300, dict.fromkeys(keys_of_one_hash(4000))),
    "a MultiIndex of 8,000 levels, one Index in all, made 80 times from one arguments tuple":
        optimized(made_again(multi_index(pd.Index([0]), np.array([0], dtype="i1"), 8000, None), 80)),
    "8,000 object scalars made from one arguments tuple holding a list of 10,000 ints":
        optimized(made_again(Red(scalar, (np.dtype("O"), [i % 100 for i in range(10000)])), 8000)),
    "a CategoricalDtype's state, which pandas empties, returned beside it": categorical_dtype_beside_its_state(),
    "_new_Index's arguments, to which pandas adds the dtype, returned beside the Index":
        index_beside_its_arguments(_new_Index, pd.Index, np.arange(3.0)),
    "_new_DatetimeIndex's arguments, from which pandas takes the data, returned beside the index":
        index_beside_its_arguments(_new_DatetimeIndex, pd.DatetimeIndex, pd.array(pd.to_datetime(["2024-01-02"]))),
    "a frame's attrs changed after its BUILD": frame_changed_later("late", 1, "attrs"),
    "a frame's flags changed after its BUILD": frame_changed_later("allows_duplicate_labels", False, "_flags"),
    "a frame's attrs changed after its BUILD, fetched in a run of GETs": frame_changed_later_in_a_run_of_gets(),
    "an Index's arguments renamed after its REDUCE": index_renamed_later(),
    "a Series' _attrs changed after its BUILD": series_attrs_changed_later(),
    "a Series named by a list appended to after its BUILD": series_name_appended_later(),
    "an object scalar's list appended to after its REDUCE": list_of_an_object_scalar_appended_later(),
    "a float scalar made from a dtype given a big-endian state afterwards": scalar_made_before_its_dtype_s_state(),
    "an array over a bytearray extended afterwards, fetched from the memo":
        bytearray_extended_after_an_array_took_it("fetched from the memo"),
    "an array over a bytearray extended afterwards, left on the stack below the call":
        bytearray_extended_after_an_array_took_it("on the stack"),
}

# Nesting that CPython, numpy or pandas walk in C without a guard (freeing
# a slice or object array, hashing a tuple): refused, read in a thread of
# DEEP_STACK bytes.
DEEP_STACK = 1 << 20
DEEP = {
    "1,000,000 nested slices": nested_slices(10 ** 6),
    "object arrays nested 5,000 deep": nested(object_in_object, 5000, None),
    "a tuple nested 200,000 deep as an Index name": nested(tuple_of, 200000, None, outer=index_named),
    "a tuple nested 1,000,000 deep as a dict key": nested(tuple_of, 10 ** 6, None, outer=key_of),
    # The depth runs on through the pandas objects that hold the arrays.
    "object arrays nested 50 deep, each in an object Index": nested(index_of_objects, 50, None),
    "object arrays nested 50 deep, each in a Series": nested(series_of_objects, 50, None),
}

# A numpy scalar of a plain type is made as the pickle hands it its bytes,
# as plain pickle makes it: a constructor given one reads it as plain pickle
# does (or the reply is refused).
REFUSED_OR_PLAIN.update({
    "complex of a numpy float": called("builtins", "complex", np.float64(1.5)),
    "timedelta of a numpy float": called("datetime", "timedelta", np.float64(1.5)),
    "Decimal of a numpy float": called("decimal", "Decimal", np.float64(1.5)),
})

# An operation of the pickle machine on a numpy or pandas object, or an
# admitted constructor called with one; plain pickle reads each.
OPERATIONS = {
    "SETITEM on an array": operated(np.arange(3.0), Stream().value(0).value(5.0).op(pickle.SETITEM)),
    "SETITEM on a Series": operated(pd.Series([1.0, 2.0]), Stream().value(0).value(5.0).op(pickle.SETITEM)),
    "SETITEM on a frame": operated(pd.DataFrame({"a": [1.0]}), Stream().value("b").value(2.0).op(pickle.SETITEM)),
    "APPEND onto an Index": operated(pd.Index(["a"]), Stream().op(piece(pd.Index(["b"]))[0], pickle.APPEND)),
    "ADDITEMS onto a frame": operated(pd.DataFrame({"a": [1.0]}), Stream().mark().value(1.0).op(pickle.ADDITEMS)),
    "READONLY_BUFFER on an array": operated(np.arange(3.0), Stream().op(pickle.READONLY_BUFFER), protocol=5),
    "frozenset of an array": called("builtins", "frozenset", np.arange(3.0)),
    "set of an array": called("builtins", "set", np.arange(3.0)),
    "OrderedDict of a Series": called("collections", "OrderedDict", pd.Series([1.0, 2.0])),
}

# Read as plain pickle reads them, which follows cycles of plain
# containers and hands back the class or function a name names.
AS_PLAIN.update({
    "a list in a cycle through a tuple beside a numpy float": (cyclic("list"), None),
    "a tuple in a cycle through a list beside a numpy float": (cyclic("tuple"), None),
})
NEVER_CALLED = [("builtins", "bytes", 4), ("builtins", "bytearray", 4), ("__builtin__", "bytes", 2),
                ("_codecs", "encode", 4), ("copyreg", "_reconstructor", 4), ("copy_reg", "_reconstructor", 2)]
for module, name, protocol in NEVER_CALLED:
    AS_PLAIN["%s.%s, never called" % (module, name)] = (named(module, name, False, protocol), None)
    AS_PLAIN["%s.%s, never called, beside a record" % (module, name)] = (named(module, name, True, protocol), None)

REFUSED["items of no size"] = (optimized(np.zeros(3, "V0")), None)
# Every numpy or pandas object the reader makes is a level above what it
# holds (a dtype above its fields, a frame above its manager, blocks and
# arrays): nesting past the bound is refused, whatever the objects between.
# A tuple graph is refused where it is made once hashing it would reach
# more than the reply's size buys, whether or not anything hashes it.
REFUSED.update({
    "10,000 nested subarray dtypes": (nested(subarray_of, 10000, np.dtype("f8")), None),
    "10,000 nested field dtypes": (nested(field_of, 10000, np.dtype("f8")), None),
    "480 frames, each in the one object cell of the next": (nested(frame_holding, 480, 1), None),
    "240 frames in each other": (nested(frame_holding, 240, 1), None),
    "a tuple graph of 2**64 paths": (shared_tuples(64), None),
})
REFUSED["a CategoricalDtype over RangeIndex(2**27) as a dict key"] = (
    optimized(categories_of_a_range_as_a_key(2 ** 27)), None)
REFUSED.update({
    # Work of the pickle machine's own, before any record is made: a memo
    # grown to twice the index a PUT names, zero-filled; a tuple graph
    # hashed down every path where it becomes a key or a member, or where
    # pandas checks that a name is hashable.
    "LONG_BINPUT 2**27 in a 9-byte pickle": (Stream(2).value(None).put(2 ** 27).bytes(), None),
    "PUT 2**27 on a protocol 0 line": (b"Np%d\n." % 2 ** 27, None),
    "BINPUT 255 as the first memo entry of a 6-byte pickle": (Stream(2).value(None).put(255).bytes(), None),
    "a tuple graph of 2**64 paths as a dict key": (shared_tuples_held("dict key", 64), None),
    "a tuple graph of 2**64 paths as a set member": (shared_tuples_held("set member", 64), None),
    "a tuple graph of 2**64 paths as a frozenset member": (shared_tuples_held("frozenset member", 64), None),
    "a tuple graph of 2**28 paths as an Index name, beside a list fetched again":
        (beside_a_list_fetched_again(nested(pair_of, 28, (None,), outer=index_named)), None),
    # BUILD on what a name names, not on what it makes.
    "builtins.set itself given a state": (given_a_state("builtins", "set", {"k": 1}), "TypeError"),
    "datetime.date itself given a state": (given_a_state("datetime", "date", {"k": 1}), "TypeError"),
    "a frame whose block is placed by 2**17 float64 zeros": (PLACED_BY_FLOATS, "AssertionError"),
})
# Rows on which plain pickle itself takes gigabytes or does not end: a value
# the reader returned for them is not compared with plain pickle's.
PLAIN_PICKLE_BLOWS_UP = {"LONG_BINPUT 2**27 in a 9-byte pickle", "PUT 2**27 on a protocol 0 line",
                         "a tuple graph of 2**64 paths as a dict key", "a tuple graph of 2**64 paths as a set member",
                         "a tuple graph of 2**64 paths as a frozenset member"}

STREAMS = dict(REFUSED_OR_PLAIN, **DEEP, **OPERATIONS, **{n: p for n, (p, _) in AS_PLAIN.items()},
               **{n: p for n, (p, _) in REFUSED.items()})
KILLED_AFTER = 20  # seconds: a read that long is over the limits, and is ended


@pytest.mark.parametrize("name", list(STREAMS))
def test_a_reply_written_as_a_stream_is_under_20_kb_after_zlib(name):
    assert len(zlib.compress(STREAMS[name])) < 20 << 10


@pytest.mark.parametrize("name", list(REFUSED_OR_PLAIN))
def test_a_reply_that_shares_collides_or_changes_its_inputs_is_refused_or_read_as_plain_within_the_limits(
        audited_reader, name):
    outcome = audited_reader.read(name, reply(REFUSED_OR_PLAIN[name]), seconds=KILLED_AFTER)
    settled(outcome)
    if "raised" in outcome:
        refused(outcome)
    else:
        assert outcome["plain"] == "same", outcome


@pytest.mark.parametrize("name", list(DEEP))
def test_nesting_past_the_bound_is_refused_in_a_thread_of_1_mib(audited_reader, name):
    outcome = audited_reader.read(name, reply(DEEP[name]), stack=DEEP_STACK, seconds=KILLED_AFTER)
    settled(outcome)
    refused(outcome)


# Nesting at the bound is read, and what C code does with it unguarded
# (hashing tuples, comparing and freeing object arrays) fits a thread of
# 1 MiB, under the sanitizers too; a level more is refused. The bounds are
# the reader's: 100 levels of tuples, 32 of numpy and pandas objects (numpy
# spends some kilobytes of C stack a level comparing object arrays; the
# innermost array's dtype is a level too).
def at_and_past(level, bound, outer=None, levels=0):
    """`levels` levels at the bound (by default `bound`), and one more."""
    levels = levels or bound
    return nested(level, levels, None, outer=outer), nested(level, levels + 1, None, outer=outer), bound


AT_THE_BOUND = {
    "tuples nested 100 deep as a dict key": (at_and_past(tuple_of, 100, key_of),
                                             lambda value: [hash(key) for key in value]),
    "tuples nested 100 deep as an Index name": (at_and_past(tuple_of, 100, index_named),
                                                lambda value: hash(value.name)),
    "object arrays nested 31 deep, over a dtype": (at_and_past(object_in_object, 32, levels=31),
                                                   lambda value: bool(value == value)),
}


def in_a_thread_of_1_mib(body):
    """What body(outcome) leaves in `outcome`, run in a thread of DEEP_STACK
    bytes; an error it raises there is kept as outcome["error"]."""
    outcome = {}

    def run():
        try:
            body(outcome)
        except BaseException as error:  # reported in the test's thread
            outcome["error"] = error

    previous = threading.stack_size(DEEP_STACK)
    try:
        worker = threading.Thread(target=run)
        worker.start()
    finally:
        threading.stack_size(previous)
    worker.join()
    return outcome


@pytest.mark.parametrize("name", list(AT_THE_BOUND))
def test_nesting_at_the_bound_is_read_and_is_safe_to_hash_compare_and_free_in_a_thread_of_1_mib(tnwire, name):
    (at_the_bound, past_it, bound), use = AT_THE_BOUND[name]

    def body(outcome):
        value = tnwire._DataUnpickler(io.BytesIO(at_the_bound)).load()
        use(value)
        outcome["same"] = difference(value, pickle.loads(at_the_bound))
        del value  # freed here, in this thread

    outcome = in_a_thread_of_1_mib(body)
    assert "error" not in outcome, outcome
    assert outcome["same"] is None, outcome
    with pytest.raises(pickle.UnpicklingError, match="^reply refused: .* nests deeper than %d levels$" % bound):
        tnwire._DataUnpickler(io.BytesIO(past_it)).load()


# Object arrays held by pandas objects held by object arrays: at the depth
# the reader reads (32 levels, each array and each pandas object one), two
# readings of one chain compare item by item down to its end (numpy and
# pandas recurse in C for it) and are freed in a thread of 1 MiB, and
# compare as plain pickle's readings do; one level more is refused.
CHAINS_THROUGH_PANDAS = {
    # an array and an Index a level: 15 of them, over the innermost array's dtype
    "object Indexes": (index_of_objects, lambda v, w: (v == w).tolist(), 15),
    # an array, a block, a manager and a Series a level, and the Series' index
    "Series": (series_of_objects, lambda v, w: v.equals(w), 10),
}


@pytest.mark.parametrize("name", list(CHAINS_THROUGH_PANDAS))
def test_a_chain_through_pandas_objects_that_is_read_compares_and_frees_in_a_thread_of_1_mib(tnwire, name):
    level, compare, levels = CHAINS_THROUGH_PANDAS[name]
    payload = nested(level, levels, 1)
    with pytest.raises(pickle.UnpicklingError, match="^reply refused: .* nests deeper than 32 levels$"):
        tnwire._DataUnpickler(io.BytesIO(nested(level, levels + 1, 1))).load()

    def body(outcome):
        v = tnwire._DataUnpickler(io.BytesIO(payload)).load()
        w = tnwire._DataUnpickler(io.BytesIO(payload)).load()
        outcome["compared"] = compare(v, w)
        outcome["compared by plain pickle"] = compare(pickle.loads(payload), pickle.loads(payload))
        outcome["same"] = difference(v, pickle.loads(payload))
        del v, w  # freed here, in this thread

    outcome = in_a_thread_of_1_mib(body)
    assert "error" not in outcome, outcome
    assert outcome["same"] is None, outcome
    assert outcome["compared"] == outcome["compared by plain pickle"], outcome


INTERNAL_PATH = re.compile(r"\b(numpy|pandas)\.(_?core|_libs)\.")


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_an_operation_on_a_record_is_refused_in_the_reader_s_words(audited_reader, name):
    outcome = audited_reader.read(name, reply(OPERATIONS[name]), seconds=KILLED_AFTER)
    settled(outcome)
    refused(outcome)
    assert not INTERNAL_PATH.search(outcome["message"]), outcome


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_plain_pickle_reads_each_operation_row(name):
    """The refusals above are the reader's choice: plain pickle succeeds."""
    pickle.loads(OPERATIONS[name])


@pytest.mark.parametrize("name", list(REFUSED))
def test_a_reply_written_by_hand_is_refused_with_the_library_error_as_its_cause(audited_reader, name):
    payload, library_error = REFUSED[name]
    outcome = audited_reader.read(name, reply(payload), seconds=30, compare=name not in PLAIN_PICKLE_BLOWS_UP)
    settled(outcome)
    refused(outcome)
    assert outcome["cause"] in (None, library_error), outcome


@pytest.mark.parametrize("name", list(AS_PLAIN))
def test_a_reply_written_by_hand_reads_as_plain_pickle_reads_it(audited_reader, name):
    payload, stack = AS_PLAIN[name]
    outcome = audited_reader.read(name, reply(payload), stack=stack, seconds=30)
    settled(outcome)
    assert outcome.get("plain") == "same", outcome


def test_a_reply_of_one_large_payload_reads_in_the_memory_plain_pickle_needs(audited_reader):
    """256 MiB of bytes, a few hundred KB on the wire, read in the child's
    limited address space: the pre-scan's room for memo entries grows with
    what the pickle sets, not with its size (room for a reply this long
    would be 1.5 GiB)."""
    outcome = audited_reader.read("256 MiB of bytes", reply(pickle.dumps(bytes(256 << 20), 4)), seconds=30,
                                  compare=False)
    alive(outcome)
    assert outcome.get("returned") == "bytes", outcome


def test_a_multi_index_over_a_level_of_2_to_the_32_is_made_or_refused_without_a_mask_of_it(audited_reader):
    """pandas' integrity check masks the whole level (4 GB); the codes
    alone tell whether the index holds. Plain pickle spends the 4 GB, so the
    value is not compared with it."""
    long_level = Red(_new_Index, (pd.MultiIndex, {"levels": [pd.RangeIndex(2 ** 32)],
                                                  "codes": [np.array([0], dtype="i1")], "sortorder": None,
                                                  "names": [None]}))
    outcome = audited_reader.read("a MultiIndex over RangeIndex(2**32)", reply(optimized(long_level)), compare=False,
                          seconds=30)
    settled(outcome)
    if "raised" in outcome:
        refused(outcome)
    else:
        assert outcome["returned"] == "MultiIndex", outcome


# ---------------------------------------------------------------------------
# Read in this process: what hundreds of refusals leave behind, and a string
# of 2 GiB in front of a nest

def resident_mib():
    """This process's resident size, once what is free is collected and
    handed back to the system."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass  # not glibc
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def fresh_state(read):
    """A state of 10,000 keys that no other read uses: about 1 MiB, were a
    refusal to keep it."""
    return {"read %d, key %d" % (read, k): k for k in range(10000)}


READ_AGAIN = 400
# Under the sanitizers the allocator keeps what was freed resident, in a
# quarantine of 256 MB; 400 reads keeping 1 MiB each still show above it.
GROWTH_ALLOWED_MIB = 8 + (256 if SANITIZED else 0)

# Replies refused READ_AGAIN times over: (the reply of the n-th read, a
# plain reply of the same names read afterwards, the class whose attributes
# a state must not reach, if any).
REFUSED_AGAIN = {
    "builtins.set itself given a state": (lambda n: given_a_state("builtins", "set", fresh_state(n)),
                                          pickle.dumps([set, {1}], 2), set),
    "datetime.date itself given a state": (lambda n: given_a_state("datetime", "date", fresh_state(n)),
                                           pickle.dumps([datetime.date, datetime.date(2024, 1, 2)], 2),
                                           datetime.date),
    "a frame whose block is placed by 2**17 float64 zeros": (lambda n: PLACED_BY_FLOATS, optimized(ONE_COLUMN), None),
}


@pytest.mark.parametrize("name", list(REFUSED_AGAIN))
def test_hundreds_of_refusals_leave_nothing_behind(tnwire, name):
    reply_of_read, read_afterwards, named_class = REFUSED_AGAIN[name]
    attributes = set(vars(named_class)) if named_class else set()

    def outcome(n):
        try:
            tnwire._DataUnpickler(io.BytesIO(reply_of_read(n))).load()
        except pickle.UnpicklingError as error:
            return "refused" if str(error).startswith("reply refused: ") else "raised %s" % error
        return "returned"

    outcomes = collections.Counter(outcome(n) for n in range(10))  # not measured: what is set up once
    before = resident_mib()
    outcomes.update(outcome(n) for n in range(10, 10 + READ_AGAIN))
    grown = resident_mib() - before
    assert grown < GROWTH_ALLOWED_MIB, "%d reads grew the resident size by %.1f MiB (%s)" % (
        READ_AGAIN, grown, dict(outcomes))
    if named_class:
        assert set(vars(named_class)) == attributes
    read = tnwire._DataUnpickler(io.BytesIO(read_afterwards)).load()
    assert difference(read, pickle.loads(read_afterwards)) is None
    assert outcomes == {"refused": 10 + READ_AGAIN}, dict(outcomes)


# Replies read READ_AGAIN times over, the collector left to its own pace:
# numpy scalars keep their arguments in the machine's memo to the end of a
# load, a tuple of a record and bytes each.
READ_AGAIN_PLAIN = {
    "10,000 float64 scalars": pickle.dumps([np.float64(i) for i in range(10000)], 4),
    "10,000 scalars of a type with metadata": pickle.dumps(
        [np.array([i], dtype=np.dtype("f8", metadata={"unit": "yuan"}))[0] for i in range(10000)], 4),
}


@pytest.mark.parametrize("name", list(READ_AGAIN_PLAIN))
def test_hundreds_of_reads_of_numpy_scalars_leave_nothing_behind(tnwire, name):
    payload = READ_AGAIN_PLAIN[name]
    expected = pickle.loads(payload)
    for _ in range(10):  # not measured: what is set up once
        tnwire._DataUnpickler(io.BytesIO(payload)).load()
    before = resident_mib()
    for _ in range(READ_AGAIN):
        read = tnwire._DataUnpickler(io.BytesIO(payload)).load()
    grown = resident_mib() - before
    assert grown < GROWTH_ALLOWED_MIB, "%d reads grew the resident size by %.1f MiB" % (READ_AGAIN, grown)
    assert difference(read, expected) is None


def zeros_between(head, count, tail):
    """head + bytes(count) + tail in one buffer: bytes(n) comes zeroed from
    calloc, its pages untouched until read, and head and tail are written
    into it while nothing else holds it (a join would read a second buffer
    of zeros)."""
    data = bytes(len(head) + count + len(tail))
    start = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value
    ctypes.memmove(start, head, len(head))
    ctypes.memmove(start + len(head) + count, tail, len(tail))
    return data


def available_memory():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("MemAvailable:"))


@pytest.mark.timeout(120)
def test_tuples_nested_past_the_bound_behind_a_string_of_2_gib_are_refused(tnwire):
    """The pickle machine reads BINSTRING's 4-byte length unsigned: 2**31
    is a string of 2 GiB to step over, not a negative count, and the nest
    after it is found. One buffer of 2 GiB: a BytesIO over bytes shares
    them."""
    if available_memory() < 4 << 30:
        pytest.skip("a reply of 2 GiB needs 4 GiB of available memory")
    data = zeros_between(pickle.PROTO + b"\x02" + pickle.BINSTRING + struct.pack("<I", 2 ** 31), 2 ** 31,
                         nested(tuple_of, 200, None)[2:-1] + pickle.STOP)
    with pytest.raises(pickle.UnpicklingError, match="^reply refused: .*nests deeper than"):
        tnwire._DataUnpickler(io.BytesIO(data)).load()
