"""Replies written by a hostile server: pickles that name only admitted
globals but hand them states that numpy or pandas would trust, reuse an
object after it was checked, or make pandas look a time zone up in a file.

Every case is read in a child process under an audit hook (no file opened,
module imported, process started, connection made or code compiled while it
is read), so a case that corrupts memory crashes the child, not the tests."""
import codecs
import copyreg
import json
import os
import pickle
import pickletools
import subprocess
import sys
import zlib

import numpy as np
import pandas as pd
import pytest
from pandas._libs import arrays as pandas_arrays
from pandas._libs.internals import _unpickle_block
from pandas._libs.tslibs.timestamps import _unpickle_timestamp
from pandas.core.arrays import DatetimeArray
from pandas.core.indexes.base import _new_Index
from pandas.core.internals.managers import BlockManager

_core = getattr(np, "_core", None) or np.core
_reconstruct, scalar, _frombuffer = _core.multiarray._reconstruct, _core.multiarray.scalar, _core.numeric._frombuffer
unpickle_backed = getattr(pandas_arrays, "__pyx_unpickle_NDArrayBacked")
BACKED_CHECKSUM = 82904607

CHILD = os.path.join(os.path.dirname(__file__), "reply_audit_child.py")
pytestmark = pytest.mark.timeout(300)


class Red(object):
    """Pickles as `function(*args)`, then given `state`: what a hostile server writes."""

    def __init__(self, function, args, state=None):
        self.function, self.args, self.state = function, args, state

    def __reduce__(self):
        return (self.function, self.args) if self.state is None else (self.function, self.args, self.state)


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
LAYERS = ["outer", "inner"]


def body(value, layer, protocol):
    raw = state_set_twice() if value is state_set_twice else pickle.dumps(value, protocol)
    if layer == "outer":
        return raw
    return pickle.dumps(zlib.compress(raw), protocol)


def case_name(name, layer, protocol):
    return "%s|%s|%d" % (name, layer, protocol)


ALL = dict(HOSTILE, **BENIGN)
ALL["a dtype given a state again through the memo"] = state_set_twice


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every case read once in one child; each case's outcome by its name."""
    scratch = tmp_path_factory.mktemp("hostile-replies")
    cases = [(case_name(name, layer, protocol), body(value, layer, protocol))
             for name, value in ALL.items() for layer in LAYERS for protocol in PROTOCOLS]
    warm_up = pickle.dumps(zlib.compress(pickle.dumps([BENIGN, pd.Timestamp("2024-01-02", tz="UTC"),
                                                       pd.Timedelta(1), pd.NaT, np.float64(1)])))
    with open(str(scratch / "cases.pk"), "wb") as f:
        pickle.dump((warm_up, cases), f)
    done = subprocess.run([sys.executable, CHILD, str(scratch), str(scratch / "cases.pk")], capture_output=True,
                          timeout=280)
    lines = done.stdout.decode(errors="replace").splitlines()
    found = {}
    for line in lines:
        if line.startswith("done "):
            outcome = json.loads(line[len("done "):])
            found[outcome["case"]] = outcome
    started = [line for line in lines if line.startswith("case ")]
    return found, done, started


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("name", list(HOSTILE) + ["a dtype given a state again through the memo"])
def test_a_hostile_reply_is_refused_before_anything_is_made_of_it(outcomes, name, layer, protocol):
    found, done, started = outcomes
    case = case_name(name, layer, protocol)
    assert case in found, "the child died in case %r (status %s): %s" % (
        started[-1] if started else None, done.returncode, done.stderr.decode(errors="replace")[-3000:])
    outcome = found[case]
    assert outcome.get("raised") == "UnpicklingError", outcome
    assert outcome["message"].startswith("reply refused: "), outcome
    assert outcome["events"] == [], outcome


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", list(BENIGN))
def test_plain_data_decodes_without_touching_files_modules_or_the_network(outcomes, name, protocol):
    found, done, _ = outcomes
    outcome = found[case_name(name, "inner", protocol)]
    assert outcome.get("returned") == "DataFrame" and outcome["events"] == [], outcome
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-3000:]
