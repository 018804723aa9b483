"""Replies: the MessagePack payload and its pickle fallback, refused and
malformed replies, and the data-only reading of both pickle layers."""
import builtins
import collections
import datetime
import decimal
import io
import os
import pickle
import struct
import subprocess
import zlib
from types import SimpleNamespace

import msgpack
import numpy as np
import pandas as pd
import pytest

from hostile import Red, Stream, another_copy, difference, nested
from platform_webapi import Reply

pytestmark = pytest.mark.timeout(60)


def response(status, content):
    return SimpleNamespace(status_code=status, content=content)


def wrapped(payload, protocol=pickle.DEFAULT_PROTOCOL):
    """A 200 reply body around `payload` bytes."""
    return pickle.dumps(zlib.compress(payload), protocol)


# ---------------------------------------------------------------------------
# Payloads

@pytest.mark.parametrize("reply, expected", [
    (Reply.packed({"name": "平安银行", "raw": b"\x00\x01", "rows": [[1, 2.5], [3, None]]}),
     {"name": "平安银行", "raw": b"\x00\x01", "rows": [[1, 2.5], [3, None]]}),
    (Reply.packed([]), []),
    (Reply.packed(None), None),
    (Reply.pickled({"rows": [(1, "a"), (2, "b")], "nested": {"k": [1.5, {"x": None}]}}),
     {"rows": [(1, "a"), (2, "b")], "nested": {"k": [1.5, {"x": None}]}}),
    (Reply(200, pickle.dumps(bytearray(zlib.compress(msgpack.packb({"k": 1}))))), {"k": 1}),
    (Reply(200, wrapped(msgpack.packb("x")) + b"bytes after the pickle"), "x"),
])
def test_payloads(signed_in, server, reply, expected):
    server.script("instruments", reply)
    got = signed_in.instruments()
    assert got == expected and type(got) is type(expected)


def test_message_pack_texts_come_back_as_text_and_bytes_as_bytes(signed_in, server):
    server.script("instruments", Reply.packed({"text": "a", b"raw key": b"raw"}))
    got = signed_in.instruments()
    assert got == {"text": "a", b"raw key": b"raw"}
    assert [type(k) for k in got] == [str, bytes]


@pytest.mark.parametrize("body, error", [
    (pickle.dumps(b"not a zlib stream"), zlib.error),
    (pickle.dumps("a text"), TypeError),
    (pickle.dumps(5), TypeError),
    (pickle.dumps(None), TypeError),
    (b"", EOFError),
    (wrapped(b"\x01\x02\x03"), pickle.UnpicklingError),  # three MessagePack values, and no pickle
    (b"\x80\x04\x95garbage", pickle.UnpicklingError),
])
def test_malformed_replies_fail_unchanged(signed_in, server, body, error):
    server.script("instruments", Reply(200, body))
    with pytest.raises(error):
        signed_in.instruments()


@pytest.mark.parametrize("reply, encoding, outcome", [
    (Reply(204), "utf-8", ""),
    (Reply.text(500, "服务器内部错误"), "utf-8", "服务器内部错误"),
    (Reply.text(403, "无权访问该接口", encoding="gbk"), "gbk", "无权访问该接口"),
    (Reply.text(201, "created"), "utf-8", "created"),  # only 200 is a reply
    (Reply(500, b"\xff\xfe broken"), "utf-8", UnicodeDecodeError),
    (Reply.text(500, "服务器内部错误", encoding="gbk"), "utf-8", UnicodeDecodeError),  # decoded strictly
])
def test_other_statuses_raise_the_body_as_text(tnwire, server, reply, encoding, outcome):
    client = tnwire.APIClient(encoding, server.url)
    client.login("analyst", "s3cret")
    server.script("instruments", reply)
    if isinstance(outcome, str):
        with pytest.raises(tnwire.APIException) as refused:
            client.instruments()
        assert refused.value.args == (outcome,)
    else:
        with pytest.raises(outcome):
            client.instruments()


def test_a_token_the_server_forgot_is_refused_until_it_expires(tnwire, signed_in, server, clock):
    signed_in._get_token()
    server.forget_tokens()
    with pytest.raises(tnwire.APIException, match="令牌无效"):
        signed_in.instruments()
    clock.advance(7200)
    with pytest.raises(tnwire.APIException, match="账号认证失败, 请重新登录!"):
        signed_in.instruments()


# ---------------------------------------------------------------------------
# Both pickle layers are read as data only

class Runs(object):
    """Pickles as a call of `function(*args)`: what a hostile reply would run."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __reduce__(self):
        return self.function, self.args


def hostile_values(marker):
    m = str(marker)
    return {
        "os.system": Runs(os.system, "touch " + m),
        "subprocess.call": Runs(subprocess.call, ["touch", m]),
        "eval": Runs(builtins.eval, "open(%r, 'w')" % m),
        "exec": Runs(builtins.exec, "open(%r, 'w')" % m),
        "open": Runs(builtins.open, m, "w"),
        "io.open": Runs(io.open, m, "w"),
        "numpy.save": Runs(np.save, m, np.arange(2)),
        "pandas.read_pickle": Runs(pd.read_pickle, m),
        "getattr": Runs(builtins.getattr, pd.DataFrame, "to_pickle"),
        "__import__": Runs(builtins.__import__, "antigravity"),
    }


HOSTILE = list(hostile_values("m"))


@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
@pytest.mark.parametrize("layer", ["outer", "inner"])
@pytest.mark.parametrize("name", HOSTILE)
def test_a_reply_that_would_run_something_is_refused(tnwire, tmp_path, name, layer, protocol):
    marker = tmp_path / "ran"
    hostile = hostile_values(marker)[name]
    body = pickle.dumps(hostile, protocol) if layer == "outer" else wrapped(pickle.dumps(hostile, protocol))
    with pytest.raises(pickle.UnpicklingError, match=r"^reply refused: global '.+' is forbidden$"):
        tnwire.tn_api._handle_response(response(200, body))
    assert not marker.exists()


@pytest.mark.parametrize("layer", ["outer", "inner"])
def test_end_to_end_a_hostile_reply_runs_nothing(signed_in, server, tmp_path, layer):
    marker = tmp_path / "ran"
    hostile = Runs(os.system, "touch " + str(marker))
    server.script("instruments", Reply(200, pickle.dumps(hostile)) if layer == "outer" else Reply.pickled(hostile))
    with pytest.raises(pickle.UnpicklingError, match="posix.system"):
        signed_in.instruments()
    assert not marker.exists()


def test_a_persistent_identifier_is_refused(tnwire):
    class WithIds(pickle.Pickler):
        def persistent_id(self, obj):
            return "row-7" if obj == "ref" else None

    stream = io.BytesIO()
    WithIds(stream).dump(["ref"])
    with pytest.raises(pickle.UnpicklingError):
        tnwire.tn_api._handle_response(response(200, wrapped(stream.getvalue())))


@pytest.mark.parametrize("module, name", [
    ("builtins", "eval"), ("__builtin__", "eval"), ("os", "system"), ("posix", "system"), ("nt", "system"),
    ("numpy", "load"), ("numpy", "fromfile"), ("pandas", "eval"), ("pandas.io.pickle", "read_pickle"),
    ("copyreg", "_reconstructor.__globals__"), ("numpy.ndarray", "tofile"), ("pickle", "loads"),
])
def test_names_off_the_list_are_refused_without_importing(tnwire, module, name):
    reader = tnwire._DataUnpickler(io.BytesIO(b""))
    with pytest.raises(pickle.UnpicklingError) as refused:
        reader.find_class(module, name)
    assert str(refused.value) == "reply refused: global '%s.%s' is forbidden" % (module, name)


NAMING_OS_SYSTEM = {
    "GLOBAL at protocol 0": pickle.GLOBAL + b"os\nsystem\n" + pickle.STOP,
    "GLOBAL at protocol 2": pickle.PROTO + b"\x02" + pickle.GLOBAL + b"os\nsystem\n" + pickle.STOP,
    "STACK_GLOBAL at protocol 4": Stream(4).glob("os", "system").bytes(),
}


@pytest.mark.parametrize("form", list(NAMING_OS_SYSTEM))
def test_a_pickle_naming_os_system_is_refused_in_the_reader_s_words(tnwire, form):
    with pytest.raises(pickle.UnpicklingError) as refused:
        tnwire._DataUnpickler(io.BytesIO(NAMING_OS_SYSTEM[form])).load()
    assert str(refused.value) == "reply refused: global 'os.system' is forbidden"


@pytest.mark.parametrize("module, name", [(1, "set"), ("builtins", None), ("builtins\udc80", "set")])
def test_names_that_are_no_text_are_refused(tnwire, module, name):
    with pytest.raises(pickle.UnpicklingError):
        tnwire._DataUnpickler(io.BytesIO(b"")).find_class(module, name)


def test_nothing_on_the_reply_path_calls_plain_pickle_loads(tnwire, signed_in, server, monkeypatch):
    class PickleWithoutLoads(object):
        def __getattr__(self, name):
            if name in ("loads", "load", "Unpickler"):
                raise AssertionError("pickle.%s used on a reply" % name)
            return getattr(pickle, name)

    monkeypatch.setattr(tnwire, "pickle", PickleWithoutLoads())
    server.script("instruments", Reply.pickled({"a": (1, 2)}), Reply.packed([1]),
                  Reply.pickled(Runs(os.getcwd)))
    assert signed_in.instruments() == {"a": (1, 2)}
    assert signed_in.instruments() == [1]
    with pytest.raises(pickle.UnpicklingError):
        signed_in.instruments()


# ---------------------------------------------------------------------------
# The data the server's payloads carry come back equal

FRAME = pd.DataFrame({
    "close": [10.5, np.nan, 11.25],
    "volume": np.array([100, 200, 300], dtype="int64"),
    "code": ["000001.XSHE", "600000.XSHG", None],
    "listed": pd.to_datetime(["2020-01-02", "2021-03-04", None]),
    "utc": pd.to_datetime(["2024-01-02 09:30", "2024-01-02 10:00", "2024-01-02 10:30"]).tz_localize("UTC"),
    "board": pd.Categorical(["main", "main", "star"]),
    "lag": pd.to_timedelta([1, 2, 3], unit="s"),
    "paused": [False, True, False],
}, index=pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"], name="trade_date"))

VALUES = {
    "plain": {"a": [1, -2 ** 70, 2.5, "文本", b"b", None, True], "t": (1, (2,)), "s": {1, 2},
              "f": frozenset({3}), "ba": bytearray(b"z"), "c": complex(1, 2), "empty": b""},
    "datetimes": [datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 9, 30, 1, 5), datetime.time(15, 0),
                  datetime.timedelta(days=1, seconds=3),
                  datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=8)))],
    "decimal and ordered": collections.OrderedDict([("price", decimal.Decimal("10.05")), ("n", 1)]),
    "arrays": [np.arange(6, dtype="int32").reshape(2, 3), np.array([1.5, np.nan]), np.array(["a", None], object),
               np.array(["2024-01-02"], dtype="M8[ns]"), np.array([b"x"]), np.array(["y"]),
               np.zeros(3, dtype=[("code", "U11"), ("close", "f8")])],
    "scalars": [np.float64(1.5), np.int64(-3), np.bool_(True), np.float32(0.25), np.datetime64("2024-01-02"),
                np.dtype("f8"), np.dtype([("a", "i4")])],
    "frame": FRAME,
    "frame with a range index": FRAME.reset_index(),
    "frame with a multi-index": FRAME.reset_index().set_index(["trade_date", "code"]),
    "series": FRAME["close"],
    "datetime series": FRAME["listed"],
    "timestamps": [pd.Timestamp("2024-01-02 09:30"), pd.Timestamp("2024-01-02", tz="UTC"), pd.NaT,
                   pd.Timedelta(seconds=90)],
    "indexes": [pd.DatetimeIndex(["2024-01-02"]), pd.RangeIndex(5), pd.Index(["a", "b"]),
                pd.MultiIndex.from_tuples([(1, "a")]), pd.CategoricalIndex(["x"]), pd.TimedeltaIndex([1])],
    "indexes with a frequency": [pd.date_range("2024-01-02", periods=3), pd.bdate_range("2024-01-05", periods=3),
                                 pd.date_range("2024-01-02 09:30", periods=4, freq="min"),
                                 pd.date_range("2024-01-02", periods=2, freq="h", tz="UTC"),
                                 pd.date_range("2024-01-31", periods=2, freq="ME"),
                                 pd.timedelta_range("1s", periods=3)],
    "series over a minute range": pd.Series([1.5, 2.5], index=pd.date_range("2024-01-02 09:30", periods=2, freq="min")),
    "frequencies": [pd.offsets.Day(2), pd.offsets.BusinessDay(), pd.offsets.Week(weekday=4), pd.offsets.MonthEnd(),
                    pd.offsets.QuarterEnd(startingMonth=3), pd.offsets.YearBegin(), pd.offsets.Minute(5)],
    "more arrays": [np.zeros(2, dtype=np.dtype([("a", "i1"), ("b", "f8")], align=True)),
                    np.zeros(2, dtype=[("m", "f4", (2, 2)), ("n", "S3")]), np.arange(3, dtype=">i4"),
                    np.array([1 + 2j], dtype="c16"), np.array([1], dtype="float16"), np.array([2 ** 64 - 1], "u8"),
                    np.array(["2024-01-02"], dtype="M8[2D]"), np.array([5], dtype="m8[us]"), np.array(True),
                    np.asfortranarray(np.arange(6.0).reshape(2, 3)), np.empty((0, 3)),
                    np.array([np.datetime64("NaT")]), np.array([[1, "a"], [None, 2.5]], dtype=object)],
    "structured types": [np.dtype([("a", "i4"), ("b", "f8", (2,))]), np.dtype({"names": ["x"], "formats": ["u2"],
                         "offsets": [4], "itemsize": 8}), np.dtype((np.float64, (3,))), np.dtype("M8[ns]"),
                         np.dtype([(("title", "t"), "i2")])],
    "timestamps as keys": {pd.Timestamp("2024-01-02"): 1, np.float64(2.5): (pd.Timedelta(1), frozenset({pd.NaT}))},
}


def assert_same(got, expected):
    assert type(got) is type(expected)
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected)
    elif isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected)
    elif isinstance(expected, pd.Index):
        pd.testing.assert_index_equal(got, expected, exact=True)
        assert getattr(got, "freq", None) == getattr(expected, "freq", None)
    elif isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)
    elif isinstance(expected, np.dtype):
        assert got == expected and got.flags == expected.flags and got.fields == expected.fields
    elif isinstance(expected, (list, tuple)):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            assert_same(g, e)
    elif isinstance(expected, dict):
        assert list(got) == list(expected) and [type(k) for k in got] == [type(k) for k in expected]
        for key in expected:
            assert_same(got[key], expected[key])
    elif expected is pd.NaT:
        assert got is pd.NaT
    else:
        assert got == expected


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", list(VALUES))
def test_data_values_come_back_equal(tnwire, name, protocol):
    """Equal to what plain pickle makes of the same bytes (which, for one,
    turns a big-endian array native below protocol 5)."""
    payload = pickle.dumps(VALUES[name], protocol)
    got = tnwire.tn_api._handle_response(response(200, wrapped(payload, protocol)))
    plain = pickle.loads(payload)
    assert_same(got, plain)
    assert difference(got, plain) is None


UNION = np.dtype(("i4", {"lo": ("i2", 0), "hi": ("i2", 2)}))

# What numpy's == on dtypes does not see: native types read with byte order
# "=" and repr dtype('float64'), time types with metadata {}; and what the
# reader once refused or could not reach.
PLAIN = {
    "native dtypes": [np.dtype("f8"), np.dtype("i8"), np.dtype("?"), np.dtype("c16"), np.dtype("U3"),
                      np.dtype([("a", "i4"), ("b", "f8")])],
    "arrays, a Series and a frame of native dtypes": [np.arange(3.0), np.arange(2, dtype="i4"), pd.Series([1.5, 2.5]),
                                                     pd.DataFrame({"a": [1.5], "b": [1], "c": [True]})],
    "time dtypes and times": [np.dtype("M8[ns]"), np.dtype("m8[s]"), np.dtype("M8"),
                              np.array(["2024-01-02"], dtype="M8[D]"), pd.Series(pd.to_datetime(["2024-01-02"])),
                              pd.DataFrame({"t": pd.to_timedelta([1], unit="s")})],
    "a union dtype": UNION,
    "an array of a union dtype": np.array([(1 << 16) + 2], dtype="i4").view(UNION),
}


@pytest.mark.parametrize("protocol", [2, 4, 5])
@pytest.mark.parametrize("name", list(PLAIN))
def test_plain_data_reads_exactly_as_plain_pickle_reads_it(tnwire, name, protocol):
    payload = pickle.dumps(PLAIN[name], protocol)
    got = tnwire.tn_api._handle_response(response(200, wrapped(payload)))
    assert difference(got, pickle.loads(payload)) is None


# Scalars made from their bytes as numpy's scalar() makes them: other byte
# orders, a flag byte of 2, a NaN with a payload, texts with NULs, time
# units.
SCALAR_BYTES = [
    ("?", b"\x02"), (">f8", struct.pack(">d", 1.5)), ("<f8", struct.pack("<Q", 0x7FF4000000000001)),
    ("f2", b"\x00\x3c"), ("f4", struct.pack("<f", -0.0)), (">c16", bytes(range(16))), (">i4", b"\x80\x00\x00\x01"),
    ("u8", b"\xff" * 8), ("M8[D]", struct.pack("<q", 19000)), (">m8[ns]", struct.pack(">q", -5)),
    ("S4", b"a\x00b\x00"), ("U2", "a\x00".encode("utf-32-le")), (">U2", "xy".encode("utf-32-be")),
]


@pytest.mark.parametrize("dtype, data", SCALAR_BYTES, ids=[d for d, _ in SCALAR_BYTES])
def test_numpy_scalars_of_any_bytes_read_as_plain_pickle_reads_them(tnwire, dtype, data):
    numpy_scalar = np.float64(0).__reduce__()[0]  # numpy's scalar(type, bytes)
    payload = pickle.dumps([Red(numpy_scalar, (np.dtype(dtype), data))] * 2, 4)
    got, plain = tnwire._DataUnpickler(io.BytesIO(payload)).load(), pickle.loads(payload)
    assert difference(got, plain) is None
    assert [v.tobytes() for v in got] == [v.tobytes() for v in plain]
    assert [v.dtype.byteorder for v in got] == [v.dtype.byteorder for v in plain]


def test_a_list_nested_1200_deep_holding_a_timestamp_reads_as_plain_pickle_reads_it(tnwire):
    payload = nested(lambda inner: [inner], 1200, pd.Timestamp("2024-01-02"))
    got = tnwire.tn_api._handle_response(response(200, wrapped(payload)))
    assert difference(got, pickle.loads(payload)) is None


def timestamp_record(slot):
    """A pickle that leaves a Timestamp in memo slot `slot` and returns it."""
    return Stream().call("pandas._libs.tslibs.timestamps", "_unpickle_timestamp", (0, None, None, 10)).put(slot)


# A first pickle that leaves a Timestamp (or a plain list) in memo slot 0,
# and what its load gives; a second pickle, in the same file, fetches slot 0
# and memoizes what it makes.
FIRST_LOADS = {
    "returned it": (timestamp_record(0).bytes(), [pd.Timestamp(0)]),
    "was refused before checking it": (
        timestamp_record(0).pop().mark().call("numpy", "dtype", ("q9", False, True)).get(0).op(pickle.LIST).bytes(),
        pickle.UnpicklingError),
    "returned plain data": (Stream().value([1]).put(0).bytes(), [[1]]),
}


@pytest.mark.parametrize("first", list(FIRST_LOADS))
def test_a_reader_reads_one_pickle(tnwire, first):
    """pickle.Unpickler keeps its memo, and its count of memo entries, from
    one load to the next, and neither can be set back: a second pickle would
    fetch what the first left there (a record of the reader's own, or a value
    the pre-scan of the second never saw). So a reader reads one pickle, and
    a second load is refused before anything of it is read."""
    stream, first_gives = FIRST_LOADS[first]
    second = Stream().get(0).op(pickle.TUPLE1, pickle.MEMOIZE).bytes()
    reader = tnwire._DataUnpickler(io.BytesIO(stream + second))
    if first_gives is pickle.UnpicklingError:
        with pytest.raises(pickle.UnpicklingError):
            reader.load()
    else:
        assert difference(reader.load(), first_gives[0]) is None
    with pytest.raises(pickle.UnpicklingError, match="^reply refused: this reader has read its pickle"):
        reader.load()


def framed(*frames):
    """A protocol 4 pickle of `frames`, each the content of one FRAME."""
    return pickle.PROTO + b"\x04" + b"".join(pickle.FRAME + struct.pack("<Q", len(f)) + f for f in frames)


# A text in memo slots 0 to 300, the last past the slots BINGET reaches.
TEXT_AT_300 = pickle.SHORT_BINUNICODE + b"\x01x" + b"".join(
    pickle.LONG_BINPUT + struct.pack("<I", slot) for slot in range(301)) + pickle.POP
GET_300 = pickle.LONG_BINGET + struct.pack("<I", 300)


@pytest.mark.parametrize("payload, outcome", [
    # A run of GETs across two frames, split between opcodes: read.
    (framed(TEXT_AT_300 + pickle.MARK + GET_300 * 2, GET_300 + pickle.LIST + pickle.STOP), ["x", "x", "x"]),
    # Split inside a GET's index: _pickle.c reads that from a file otherwise than from bytes.
    (framed(TEXT_AT_300 + pickle.MARK + GET_300 * 2 + GET_300[:3], GET_300[3:] + pickle.LIST + pickle.STOP),
     "a frame ends inside an opcode's argument"),
    (framed(TEXT_AT_300 + framed(GET_300 + pickle.STOP)[2:]), "a frame begins inside another frame"),
], ids=["split between opcodes", "split inside an argument", "a frame inside a frame"])
def test_frames_are_read_as_the_pickle_machine_reads_them(tnwire, payload, outcome):
    if isinstance(outcome, str):
        with pytest.raises(pickle.UnpicklingError, match="^reply refused: " + outcome):
            tnwire._DataUnpickler(io.BytesIO(payload)).load()
    else:
        assert pickle.loads(payload) == outcome
        assert tnwire._DataUnpickler(io.BytesIO(payload)).load() == outcome


def nested_depth(value):
    """How deep lists of one item nest, down to an empty one."""
    depth = 0
    while value:
        (value,) = value
        depth += 1
    return depth


# Opcodes that push one of the machine's stacks, marks, memo, globals or
# fetches of an object being built, at every byte or two for thousands of
# bytes: across the stretches the pre-scan makes room for, bare or in two
# frames split between opcodes (by byte 3000 or 3001).
PUSHES = {
    "marks": (b"(" * 5000 + b"]" + b"l" * 5000 + b".", nested_depth, 5000),
    "stack": (b"N" * 5000 + b"0" * 4999 + b".", lambda v: v, None),
    "memo": (b"]" + b"\x94" * 5000 + b".", lambda v: v, []),
    "globals": (b"\x8c\x08builtins\x8c\x03set\x93\x94(" + b"h\x00" * 5000 + b"t0N.", lambda v: v, None),
    "fetches": (b"]\x94(" + b"h\x00" * 5000 + b"e.", lambda v: (len(v), all(x is v for x in v)), (5000, True)),
}
SPLIT = {"fetches": 3001}


@pytest.mark.parametrize("framing", ["bare", "framed"])
@pytest.mark.parametrize("name", list(PUSHES))
def test_long_runs_of_pushes_read_as_plain_pickle_reads_them(tnwire, name, framing):
    body, seen, expected = PUSHES[name]
    split = SPLIT.get(name, 3000)
    payload = framed(body[:split], body[split:]) if framing == "framed" else pickle.PROTO + b"\x04" + body
    assert seen(pickle.loads(payload)) == expected
    assert seen(tnwire._DataUnpickler(io.BytesIO(payload)).load()) == expected


def test_the_reader_alone_returns_checked_data(tnwire):
    got = tnwire._DataUnpickler(io.BytesIO(pickle.dumps([FRAME, np.dtype("f8")]))).load()
    assert_same(got, [FRAME, np.dtype("f8")])


# ---------------------------------------------------------------------------
# Under pandas 2.2 the reader makes an object Index, a RangeIndex, a block of
# plain numpy values and a manager of 2-dimensional blocks by the steps pandas
# takes after the checks it has made itself; under any other pandas it calls
# pandas' unpickling functions whole. Both ways leave the same objects.

def internals(value):
    """What pandas keeps inside `value`, as a tree of plain values: arrays by
    their data, layout and flags, managers by their blocks, axes and
    caches, indexes by their attributes, references by kind and count."""
    if isinstance(value, np.ndarray):
        data = repr(value.tolist()) if value.dtype.hasobject else value.tobytes("A")  # NaN equal to NaN
        return ("array", value.dtype.str, value.shape, value.strides, value.flags.writeable, value.flags.owndata,
                value.base is None, data)
    if isinstance(value, (pd.DataFrame, pd.Series)):
        return (type(value), internals(value._mgr), sorted(vars(value)), value.attrs,
                value.flags.allows_duplicate_labels, getattr(value, "name", None))
    if hasattr(value, "blocks") and hasattr(value, "axes"):  # a manager
        return (type(value), [internals(b) for b in value.blocks], [internals(a) for a in value.axes],
                value._blknos is None, value._blklocs is None, value._known_consolidated, value._is_consolidated)
    if hasattr(value, "mgr_locs"):  # a block
        return (type(value), internals(value.values), value.mgr_locs.as_array.tolist(), value.ndim,
                internals(value.refs))
    if type(value).__name__ == "BlockValuesRefs":
        return ("references", len(value.referenced_blocks))
    if isinstance(value, pd.Index):
        return (type(value), {k: internals(v) for k, v in sorted(vars(value).items()) if k != "_id"})
    if isinstance(value, pd.api.extensions.ExtensionArray) and hasattr(value, "_ndarray"):
        return (type(value), internals(value._ndarray), str(value.dtype), getattr(value, "freq", None))
    if isinstance(value, dict):
        return {k: internals(v) for k, v in value.items()}
    return (type(value), repr(value))


@pytest.fixture(scope="module")
def reader_of_whole_functions(tnwire):
    """A second module object that takes pandas' unpickling functions whole,
    as it does under any pandas but 2.2: it learns the version on its first
    load, made while pandas reports another one."""
    tnwire._DataUnpickler(io.BytesIO(pickle.dumps(pd.RangeIndex(1)))).load()  # learns the real version first
    real = pd.__version__
    pd.__version__ = "2.1.4"
    try:
        other = another_copy(tnwire)
        other._DataUnpickler(io.BytesIO(pickle.dumps(pd.RangeIndex(1)))).load()
    finally:
        pd.__version__ = real
    return other


SHORTCUT_VALUES = {
    "a frame of each block kind": FRAME,
    "numbers, texts and flags over a named index": pd.DataFrame(
        {"close": [1.5, 2.5], "volume": [1, 2], "code": ["a", None], "paused": [True, False]},
        index=pd.Index(["x", "y"], name="code")),
    "a frame of blocks not consolidated": pd.DataFrame({"a": [1.0, 2.0]}).assign(b=[3.0, 4.0], c=[5, 6]),
    "columns placed out of order": pd.DataFrame({"a": [1.0], "b": ["t"], "c": [2.0]})[["c", "b", "a"]],
    "a stepped, named range": pd.DataFrame({"a": [1, 2]}, index=pd.RangeIndex(10, 6, -2, name=7)),
    "an empty frame": pd.DataFrame(),
    "a series": pd.Series([1.5, None], name="close"),
    "an Index whose object dtype has metadata": pd.Index._simple_new(
        np.array(["a", None], dtype=np.dtype("O", metadata={"k": 1}))),
    "indexes and names that take pandas' own way": [
        pd.Index(["a"], name=("t", 1)), pd.Index([1, 2]), pd.Index([1.5], name=2.5), pd.RangeIndex(3, name=("r",)),
        pd.Index(np.array(["a", "b"], dtype=object), name=np.int64(3))],
}


@pytest.mark.parametrize("protocol", [2, 4, 5])
@pytest.mark.parametrize("name", list(SHORTCUT_VALUES))
def test_pandas_objects_are_the_same_made_either_way(tnwire, reader_of_whole_functions, name, protocol):
    payload = pickle.dumps(SHORTCUT_VALUES[name], protocol)
    shortcut = tnwire._DataUnpickler(io.BytesIO(payload)).load()
    whole = reader_of_whole_functions._DataUnpickler(io.BytesIO(payload)).load()
    as_list = (lambda v: v if isinstance(v, list) else [v])
    # Compared first: reading a frame's columns fills its manager's caches.
    assert [internals(v) for v in as_list(shortcut)] == [internals(v) for v in as_list(whole)]
    assert difference(shortcut, pickle.loads(payload)) is None


def one_dimensional_block_in_a_frame():
    """A manager whose one block holds a row of values, not a 2-dimensional
    array, where pandas' own check of the manager refuses it."""
    from pandas._libs.internals import _unpickle_block
    from pandas.core.internals.managers import BlockManager
    block = Runs(_unpickle_block, np.arange(3.0), slice(0, 1, 1), 2)
    return Runs(BlockManager, (block,), [pd.Index(["a"]), pd.RangeIndex(3)])


PANDAS_REFUSES = {
    "a RangeIndex of no step": Runs(pd.core.indexes.base._new_Index, pd.RangeIndex,
                                    {"start": 0, "stop": 5, "step": 0, "name": None}),
    "an unhashable name": Runs(pd.core.indexes.base._new_Index, pd.RangeIndex,
                               {"start": 0, "stop": 5, "step": 1, "name": ["unhashable"]}),
    "a block of one dimension in a frame": one_dimensional_block_in_a_frame(),
}


@pytest.mark.parametrize("name", list(PANDAS_REFUSES))
def test_what_pandas_refuses_is_refused_either_way(tnwire, reader_of_whole_functions, name):
    payload = pickle.dumps(PANDAS_REFUSES[name], 4)
    with pytest.raises(Exception):
        pickle.loads(payload)
    for module in (tnwire, reader_of_whole_functions):
        with pytest.raises(pickle.UnpicklingError, match="^reply refused: "):
            module._DataUnpickler(io.BytesIO(payload)).load()


def test_a_pickled_frame_comes_back_from_the_server_equal(signed_in, server):
    server.script("get_fundamentals", Reply.pickled(FRAME))
    assert_same(signed_in.get_fundamentals(table="daily", codes=["000001.XSHE"]), FRAME)


# ---------------------------------------------------------------------------
# The outer layer: one byte string, read directly when it is written as the
# pickler writes it, and by the reader otherwise

def outer_layers():
    small, large = zlib.compress(msgpack.packb("x")), zlib.compress(msgpack.packb(os.urandom(70000)))
    layers = {"protocol %d, %d bytes" % (p, len(c)): pickle.dumps(c, p) for p in range(6) for c in (small, large)}
    framed = pickle.dumps(small, 4)
    layers.update({
        "a frame longer than its opcodes": framed[:3] + (framed[3] + 1).to_bytes(1, "little") + framed[4:] + b".",
        "a frame shorter than its opcodes": framed[:3] + (framed[3] - 1).to_bytes(1, "little") + framed[4:],
        "no stop": framed[:-1],
        "a byte string longer than the pickle": pickle.dumps(small, 3)[:3] + b"\xff" + pickle.dumps(small, 3)[4:],
        "two memo opcodes": pickle.dumps(small, 4)[:-1] + b"\x94.",
        "bytes after the stop": pickle.dumps(small, 5) + b"\x80\x04garbage",
    })
    return layers


OUTER = outer_layers()


@pytest.mark.parametrize("name", list(OUTER))
def test_the_outer_layer_reads_as_plain_pickle_reads_it(tnwire, name):
    body = OUTER[name]
    try:
        expected = msgpack.unpackb(zlib.decompress(pickle.loads(body)), raw=False)
    except Exception as error:
        with pytest.raises(type(error)):
            tnwire.tn_api._handle_response(response(200, body))
    else:
        got = tnwire.tn_api._handle_response(response(200, body))
        assert got == expected and type(got) is type(expected)
