"""Replies as a hostile server writes them, and the means to read them.

- `Stream` writes a pickle opcode by opcode: what `pickle.dumps` cannot
  write (chains 10,000 deep, memo slots reused, a state given twice) and
  what it hides (every object it writes stays in its memo, so no container
  ever owns an object alone).
- `optimized` is `pickle.dumps` with the memo entries no GET reads dropped.
- `difference` compares what the reader made with what plain pickle makes,
  down to what numpy's `==` ignores (a dtype's repr, byte order and
  metadata), through shared and cyclic references.
- `AuditedReader` reads replies in a child process (reply_audit_child.py)
  under an audit hook, so that a reply that corrupts memory, hangs or eats
  memory ends the child, not the tests."""
import builtins
import codecs
import collections
import datetime
import decimal
import importlib.util
import io
import json
import math
import os
import pickle
import pickletools
import reprlib
import struct
import subprocess
import sys
import tempfile
import types
import zlib

import msgpack
import numpy as np
import pandas as pd
from pandas._libs.internals import BlockPlacement

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reply_audit_child.py")


def another_copy(module):
    """A second module object of `module`, loaded from its file."""
    spec = importlib.util.spec_from_file_location(module.__name__, module.__file__)
    copy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copy)
    return copy


def optimized(value, protocol=4):
    """`value` as `pickle.dumps` writes it, without the memo entries that
    nothing fetches: an object then lives only in what holds it."""
    return pickletools.optimize(pickle.dumps(value, protocol))


def reply(payload):
    """The body of a 200 reply whose payload is the pickle `payload`."""
    return pickle.dumps(zlib.compress(payload), 4)


class Red(object):
    """Pickles as `function(*args)`, then given `state`: what a hostile server writes."""

    def __init__(self, function, args, state=None):
        self.function, self.args, self.state = function, args, state

    def __reduce__(self):
        return (self.function, self.args) if self.state is None else (self.function, self.args, self.state)


# ---------------------------------------------------------------------------
# A pickle written by hand

class Stream(object):
    """A pickle written opcode by opcode; every method returns the stream.
    Memo slots are numbered by the writer (PUT n), so a slot can be written
    again and the object it held then lives only where it was put. The
    protocol it declares matters only to names: below 3, pickle reads
    Python 2's module names (__builtin__) as Python 3's."""

    def __init__(self, protocol=4):
        self.parts = [pickle.PROTO + bytes([protocol])]

    def op(self, *codes):
        self.parts.extend(codes)
        return self

    def value(self, v):
        """A plain value: None, a flag, a number, a text, a byte string, or a
        tuple, list or dict of them."""
        if v is None:
            return self.op(pickle.NONE)
        if v is True or v is False:
            return self.op(pickle.NEWTRUE if v else pickle.NEWFALSE)
        if isinstance(v, int):
            if 0 <= v < 256:
                return self.op(pickle.BININT1, bytes([v]))
            if -2 ** 31 <= v < 2 ** 31:
                return self.op(pickle.BININT, struct.pack("<i", v))
            data = pickle.encode_long(v)
            return self.op(pickle.LONG1, bytes([len(data)]), data) if len(data) < 256 else \
                self.op(pickle.LONG4, struct.pack("<i", len(data)), data)
        if isinstance(v, float):
            return self.op(pickle.BINFLOAT, struct.pack(">d", v))
        if isinstance(v, str):
            data = v.encode("utf-8", "surrogatepass")
            return self.op(pickle.SHORT_BINUNICODE, bytes([len(data)]), data) if len(data) < 256 else \
                self.op(pickle.BINUNICODE, struct.pack("<I", len(data)), data)
        if isinstance(v, bytes):
            return self.op(pickle.SHORT_BINBYTES, bytes([len(v)]), v) if len(v) < 256 else \
                self.op(pickle.BINBYTES, struct.pack("<I", len(v)), v)
        if isinstance(v, tuple):
            self.op(pickle.MARK)
            for item in v:
                self.value(item)
            return self.op(pickle.TUPLE)
        if isinstance(v, list):
            self.op(pickle.EMPTY_LIST, pickle.MARK)
            for item in v:
                self.value(item)
            return self.op(pickle.APPENDS)
        if isinstance(v, dict):
            self.op(pickle.EMPTY_DICT, pickle.MARK)
            for key, item in v.items():
                self.value(key).value(item)
            return self.op(pickle.SETITEMS)
        raise TypeError("no plain value: %r" % (v,))

    def glob(self, module, name):
        return self.value(module).value(name).op(pickle.STACK_GLOBAL)

    def call(self, module, name, args):
        """module.name(*args) of plain arguments, left on the stack."""
        return self.glob(module, name).value(tuple(args)).op(pickle.REDUCE)

    def put(self, slot):
        return self.op(pickle.BINPUT, bytes([slot])) if slot < 256 else \
            self.op(pickle.LONG_BINPUT, struct.pack("<I", slot))

    def get(self, slot):
        return self.op(pickle.BINGET, bytes([slot])) if slot < 256 else \
            self.op(pickle.LONG_BINGET, struct.pack("<I", slot))

    def mark(self):
        return self.op(pickle.MARK)

    def tuple(self):
        return self.op(pickle.TUPLE)

    def reduce(self):
        return self.op(pickle.REDUCE)

    def build(self):
        return self.op(pickle.BUILD)

    def pop(self):
        return self.op(pickle.POP)

    def append(self):
        return self.op(pickle.APPEND)

    def opcodes(self):
        """What was written, without the protocol and the stop: a piece of
        another pickle."""
        return b"".join(self.parts[1:])

    def bytes(self):
        return b"".join(self.parts) + pickle.STOP


HOLE = object()  # where a level of `nested` holds the level inside it
_HOLE_ID = 0x686F6C65  # an integer: pickle writes it each time, never through the memo


class _HolePickler(pickle.Pickler):
    def persistent_id(self, obj):
        return _HOLE_ID if obj is HOLE else None


def piece(value):
    """`value` pickled at protocol 2 (memo slots numbered by the pickle),
    without its first and last opcodes, and the number of slots it uses."""
    out = io.BytesIO()
    _HolePickler(out, 2).dump(value)
    body = pickletools.optimize(out.getvalue())
    slots = [arg for op, arg, _ in pickletools.genops(body) if op.name in ("BINPUT", "LONG_BINPUT")]
    return body[2:-1], max(slots, default=-1) + 1


def nested(level, depth, inner, outer=None):
    """A pickle of level(level(...level(inner)...)), `depth` levels deep,
    held by `outer(HOLE)` if given (a dict key, an Index's name).
    pickle.dumps recurses and stops at Python's limit; here `level(HOLE)` is
    written once, and each level fetches the one inside it from a memo slot
    that it then writes over with itself: every level is held only by the
    level around it."""
    holed, used = piece(level(HOLE))
    first, inner_used = piece(inner)
    around, outer_used = piece(outer(HOLE)) if outer else (None, 0)
    slot = max(used, inner_used, outer_used)
    put, get = Stream().put(slot).opcodes(), Stream().get(slot).opcodes()
    # Slots are set in order, as pickle's writers number them: the ones
    # below `slot` that `inner` leaves unset hold it too.
    filled = b"".join(Stream().put(unset).opcodes() for unset in range(inner_used, slot))
    written = pickle.BININT + struct.pack("<i", _HOLE_ID) + pickle.BINPERSID
    assert written in holed and (outer is None or written in around), "the level does not hold HOLE"
    one = holed.replace(written, get) + put + pickle.POP
    last = around.replace(written, get) if outer else get
    return pickle.PROTO + b"\x02" + first + filled + put + pickle.POP + one * depth + last + pickle.STOP


def then(payload, stream):
    """`payload` with the opcodes of `stream` run on its value before the
    stop: an operation on the value while the pickle runs."""
    assert payload.endswith(pickle.STOP)
    return payload[:-1] + stream.opcodes() + pickle.STOP


def changed_later(value, target, key, new, fetched_before=None):
    """`value` pickled at protocol 2 with every memo entry kept, then the
    object `target` inside it fetched from the memo and given `key`: `new`
    (a SETITEM), after whatever read `target` has read it. `fetched_before`,
    another object inside `value`, is fetched just before `target` (and
    dropped after), so that the two fetches are one run of GETs."""
    written, memo = _pickled_with_its_memo(value)
    slot = memo[id(target)][0]
    if fetched_before is None:
        return then(written, Stream().get(slot).value(key).value(new).op(pickle.SETITEM, pickle.POP))
    before = memo[id(fetched_before)][0]
    return then(written, Stream().get(before).get(slot).value(key).value(new).op(
        pickle.SETITEM, pickle.POP, pickle.POP))


def appended_later(value, target, item):
    """`value` pickled at protocol 2 with every memo entry kept, then the
    list `target` inside it fetched from the memo and given `item` (an
    APPEND), after whatever read `target` has read it."""
    written, memo = _pickled_with_its_memo(value)
    return then(written, Stream().get(memo[id(target)][0]).value(item).op(pickle.APPEND, pickle.POP))


def _pickled_with_its_memo(value):
    """`value` pickled at protocol 2, and the pickler's memo: where it put
    each object (the Python pickler tells)."""
    out = io.BytesIO()
    pickler = pickle._Pickler(out, 2)
    pickler.dump(value)
    return out.getvalue(), pickler.memo


# ---------------------------------------------------------------------------
# What plain pickle makes of a reply, and how far the reader's value is from it

def plain_read(body):
    """A 200 reply body read as the client reads it, with plain pickle in
    both layers."""
    payload = zlib.decompress(pickle.loads(body))
    try:
        return msgpack.unpackb(payload, raw=False)
    except Exception:
        return pickle.loads(payload)


class Inert(object):
    """Whatever a name stands for in a dry run: takes any arguments and any
    state, and does nothing with them."""

    def __new__(cls, *args, **kwargs):
        return object.__new__(cls)

    def __init__(self, *args, **kwargs):
        pass

    def __setstate__(self, state):
        pass


def _sized(cls):
    """`cls` (bytes, bytearray), except that a size past 64 KiB makes
    nothing."""
    def make(*args):
        return Inert() if args and isinstance(args[0], int) and args[0] > 1 << 16 else cls(*args)
    return make


# Names whose real callables a dry run calls: cheap, and harmless with any
# argument a reply can give them.
HARMLESS = {("builtins", n): getattr(builtins, n) for n in ("set", "frozenset", "complex", "slice", "object")}
HARMLESS.update({("builtins", "bytes"): _sized(bytes), ("builtins", "bytearray"): _sized(bytearray)})
HARMLESS.update({("datetime", n): getattr(datetime, n) for n in ("date", "time", "datetime", "timedelta", "timezone")})
HARMLESS.update({("decimal", "Decimal"): decimal.Decimal, ("collections", "OrderedDict"): collections.OrderedDict,
                 ("_codecs", "encode"): lambda text, name: codecs.encode(text, name) if name == "latin1" else Inert()})
HARMLESS.update({("__builtin__", name): value for (module, name), value in list(HARMLESS.items())
                 if module == "builtins"})


class DryUnpickler(pickle.Unpickler):
    """Plain pickle's machine, with every name but the harmless ones made
    inert: what it raises is the stream's own fault, not a library's."""

    def find_class(self, module, name):
        return HARMLESS.get((module, name), Inert)


def machine_error(payload):
    """The name of the error class that reading `payload` raises whatever
    its names do, or None."""
    try:
        DryUnpickler(io.BytesIO(payload)).load()
    except Exception as error:
        return type(error).__name__
    return None


# isnative is left to the parts: numpy walks every field for it.
_DTYPE_ATTRIBUTES = ("kind", "char", "str", "byteorder", "itemsize", "alignment", "flags", "isalignedstruct",
                     "hasobject", "names", "shape", "type")


def _dtype_difference(a, b):
    """How two dtypes differ in what a user sees of them, but for their
    parts (fields, subarray base and metadata), or None."""
    for attribute in _DTYPE_ATTRIBUTES + ("metadata",):
        x, y = getattr(a, attribute), getattr(b, attribute)
        if attribute == "metadata":
            x, y = type(x).__name__, type(y).__name__  # the contents are compared as parts
        if x != y:
            return "%s %r where plain pickle has %r" % (attribute, x, y)
    if a.subdtype is None and a.names is None and (repr(a), a.isnative) != (repr(b), b.isnative):
        return "%r where plain pickle has %r" % (a, b)
    return None


def _leaf_hashable(v):
    return type(v) in (int, float, str, bytes, bool, type(None), complex)


def _name(t):
    return "%s.%s" % (t.__module__, t.__qualname__)


def difference(got, expected):
    """None when `got` reads as `expected` (the value plain pickle made),
    else where and how they first differ. Types must be the same; floats
    and array data are compared bit for bit, dtypes by what they show
    (repr, byte order, metadata, fields); shared and cyclic references are
    followed without recursing."""
    seen = set()
    keep = []  # parts made here (columns, items): kept, so that no id is reused
    work = [(got, expected, "value")]
    while work:
        a, b, where = work.pop()
        key = _memory(a, b) or (id(a), id(b))
        if key in seen:
            continue
        seen.add(key)
        keep.append((a, b))
        found = _compare(a, b, where, work)
        if found:
            return found
    return None


def _memory(a, b):
    """For two arrays, what they show of memory: views of the same data
    (the codes a MultiIndex or Categorical hands out anew on each access,
    over one array shared 200,000 ways) are then compared once."""
    if type(a) is not np.ndarray or type(b) is not np.ndarray:
        return None
    return tuple((x.__array_interface__["data"][0], x.shape, x.strides, id(x.dtype)) for x in (a, b))


def _compare(a, b, where, work):
    """How a and b themselves differ, or None; their parts go onto `work`."""
    def parts(*pairs):
        for name, x, y in reversed(pairs):
            work.append((x, y, where + name))

    if type(b) is BlockPlacement and type(a) in (BlockPlacement, slice, np.ndarray):
        # pandas turns the placements of a manager's state into
        # BlockPlacements in the state's own dicts, which a reply may hold
        # elsewhere too; a reader that hands pandas checked copies leaves
        # them as written. A placement compares by what it places.
        a = a if type(a) is BlockPlacement else BlockPlacement(a)
        return parts((".indexer", a.as_array, b.as_array))
    if type(a) is not type(b):
        return "%s: a %s where plain pickle has a %s" % (where, _name(type(a)), _name(type(b)))
    if isinstance(a, np.dtype):
        found = _dtype_difference(a, b)
        if found:
            return "%s: %s" % (where, found)
        parts((".metadata", a.metadata, b.metadata), (".subdtype", a.subdtype, b.subdtype),
              *[("[%r]" % name, a.fields[name], b.fields[name]) for name in a.names or ()])
        return None
    if isinstance(a, types.MappingProxyType):  # a dtype's metadata
        return parts(("", dict(a), dict(b)))
    if isinstance(a, np.ndarray):
        if (a.shape, a.flags.c_contiguous, a.flags.f_contiguous) != (b.shape, b.flags.c_contiguous, b.flags.f_contiguous):
            return "%s: shape %s where plain pickle has %s" % (where, a.shape, b.shape)
        if not a.dtype.hasobject and a.tobytes("A") != b.tobytes("A"):
            return "%s: its data differ from plain pickle's" % where
        items = [("[%d]" % i, x, y) for i, (x, y) in enumerate(zip(a.ravel("K"), b.ravel("K")))] \
            if a.dtype.hasobject else []
        return parts((".dtype", a.dtype, b.dtype), *items)
    if isinstance(a, np.generic):
        return parts((".dtype", a.dtype, b.dtype), ("", np.asarray(a), np.asarray(b)))
    if isinstance(a, pd.DataFrame):
        columns = [(".iloc[:, %d]" % i, a.iloc[:, i]._values, b.iloc[:, i]._values) for i in range(a.shape[1])] \
            if a.shape == b.shape else []
        return parts((".columns", a.columns, b.columns), (".index", a.index, b.index), (".attrs", a.attrs, b.attrs),
                     (".flags", a.flags.allows_duplicate_labels, b.flags.allows_duplicate_labels), *columns)
    if isinstance(a, pd.Series):
        return parts((".index", a.index, b.index), (".name", a.name, b.name), (".attrs", a.attrs, b.attrs),
                     (".values", a._values, b._values))
    if isinstance(a, pd.MultiIndex):
        return parts((".levels", list(a.levels), list(b.levels)), (".codes", list(a.codes), list(b.codes)),
                     (".names", list(a.names), list(b.names)), (".sortorder", a.sortorder, b.sortorder))
    if isinstance(a, pd.RangeIndex):
        same = (a.start, a.stop, a.step) == (b.start, b.stop, b.step)
        return parts((".name", a.name, b.name)) if same else \
            "%s: %r where plain pickle has %r" % (where, a, b)
    if isinstance(a, pd.Index):
        return parts((".name", a.name, b.name), (".freq", getattr(a, "freq", None), getattr(b, "freq", None)),
                     (".dtype", a.dtype, b.dtype), ("._data", a._data, b._data))
    if isinstance(a, pd.Categorical):
        return parts((".dtype", a.dtype, b.dtype), (".codes", a.codes, b.codes))
    if isinstance(a, pd.api.extensions.ExtensionArray) and hasattr(a, "_ndarray"):
        return parts((".dtype", a.dtype, b.dtype), (".freq", getattr(a, "freq", None), getattr(b, "freq", None)),
                     ("._ndarray", a._ndarray, b._ndarray))
    if isinstance(a, pd.CategoricalDtype):
        return parts((".categories", a.categories, b.categories), (".ordered", a.ordered, b.ordered))
    if isinstance(a, slice):
        return parts((".start", a.start, b.start), (".stop", a.stop, b.stop), (".step", a.step, b.step))
    if isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return "%s: %d items where plain pickle has %d" % (where, len(a), len(b))
        return parts(*[("[%d]" % i, x, y) for i, (x, y) in enumerate(zip(a, b))])
    if isinstance(a, dict):
        if len(a) != len(b):
            return "%s: %d entries where plain pickle has %d" % (where, len(a), len(b))
        pairs = []
        for i, ((ka, va), (kb, vb)) in enumerate(zip(list(a.items()), list(b.items()))):
            pairs += [("{key %d}" % i, ka, kb), ("{value %d}" % i, va, vb)]
        if hasattr(a, "__dict__"):  # an ordered mapping's attributes
            pairs.append((".__dict__", vars(a), vars(b)))
        return parts(*pairs)
    if isinstance(a, (set, frozenset)):
        if len(a) != len(b):
            return "%s: %d members where plain pickle has %d" % (where, len(a), len(b))
        if all(_leaf_hashable(x) for x in b):
            same = a == b
        else:  # members the reader made: matched one by one
            rest = list(b)
            for x in a:
                at = next((i for i, y in enumerate(rest) if difference(x, y) is None), None)
                if at is None:
                    return "%s: the member %s is not in plain pickle's set" % (where, _brief(x))
                del rest[at]
            return None
    elif isinstance(a, (type, types.BuiltinFunctionType, types.FunctionType)):
        same = a is b  # a class or function is the one pickle looks up, or another
    elif a is pd.NaT or type(a) is object:
        same = True  # NaT's type has one value; a bare object has nothing but its address
    elif isinstance(a, (pd.Timestamp, pd.Timedelta)):
        same = repr(a) == repr(b) and a.unit == b.unit
    else:  # numbers, texts, times, time zones, frequencies: as they show
        same = repr(a) == repr(b)
        if same and type(a).__eq__ is not object.__eq__:  # and as they compare, where they can
            try:
                same = bool(a == b) or (isinstance(a, float) and math.isnan(a))
            except Exception:
                pass
    if not same:
        return "%s: %s where plain pickle has %s" % (where, _brief(a), _brief(b))
    return None


_BRIEF = reprlib.Repr()
_BRIEF.maxlevel, _BRIEF.maxother = 3, 80


def _brief(value):
    """A repr short enough for a message, also of shared or deep graphs."""
    try:
        return _BRIEF.repr(value)
    except Exception:
        return "<a %s>" % _name(type(value))


# ---------------------------------------------------------------------------
# Reading replies in a child process

def warm_up():
    """A reply of every kind of data, read before the audit hook is armed:
    what numpy and pandas load or open on first use (pandas opens its UTC
    zone file for the first fixed offset) is not a reply's doing."""
    frame = pd.DataFrame({
        "f": [1.5, np.nan], "i": [1, 2], "s": ["a", None], "t": pd.to_datetime(["2024-01-02", None]),
        "u": pd.to_datetime(["2024-01-02", "2024-01-03"]).tz_localize("UTC"), "c": pd.Categorical(["x", "y"]),
        "d": pd.to_timedelta([1, 2], unit="s")}, index=pd.date_range("2024-01-01", periods=2, freq="B"))
    values = [frame, pd.Series([1.5]), pd.MultiIndex.from_tuples([(1, "a")]), pd.Timestamp("2024-01-02", tz="UTC"),
              pd.Timestamp("2024-01-02", tz=datetime.timezone(datetime.timedelta(hours=8))), pd.Timedelta(1),
              pd.NaT, np.float64(1), pd.offsets.Week(weekday=4), collections.OrderedDict(a=1), bytearray(b"x")]
    return reply(pickle.dumps(values, 4))


# What a reply of a few kilobytes may cost the reader, as a hostile reply is
# held to it: seconds, and KiB of peak resident size above the child's
# resident size when it was ready. Under the sanitizers (the parent runs
# with the runtime preloaded too) code runs slower, and freed memory is held
# in quarantine (256 MB by default) before it is reused, and never handed
# back: there the peak is counted from the resident size just before the
# read.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
LIMIT_SECONDS = 3 * (3 if SANITIZED else 1)
LIMIT_KIB = (256 << 10) * (2 if SANITIZED else 1)


def within_limits(outcome):
    """None when a read kept within LIMIT_SECONDS and LIMIT_KIB, else how
    far it went."""
    if outcome["seconds"] >= LIMIT_SECONDS or outcome["above_start_kib"] >= LIMIT_KIB:
        return "took %.2f s and peaked %d MiB above the child's start (limits %d s, %d MiB)" % (
            outcome["seconds"], outcome["above_start_kib"] >> 10, LIMIT_SECONDS, LIMIT_KIB >> 10)
    return None


class AuditedReader(object):
    """A child process (reply_audit_child.py) that reads one reply after
    another under an audit hook and reports each outcome: a dict with
    "events", "seconds", "grown_kib" (growth of the peak resident size),
    "above_start_kib" (the peak during this read less the resident size
    when the child was ready) and
    either "returned" with "plain" (how the value differs from plain
    pickle's, or "same") or "raised", "message" and "cause". A child that
    dies reports "died" (its status) and "stderr", and the next case starts
    a new one."""

    def __init__(self, scratch):
        self.scratch = str(scratch)
        self.child = None

    def _environment(self):
        env = dict(os.environ)
        if "libasan" in env.get("LD_PRELOAD", ""):
            # The address space cannot be limited under AddressSanitizer:
            # no single allocation may take a gigabyte instead.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=1024"
            # Python's own allocator hides freed objects from the sanitizer.
            env["PYTHONMALLOC"] = "malloc"
        return env

    def _start(self):
        self.errors = tempfile.TemporaryFile()
        self.child = subprocess.Popen([sys.executable, CHILD, self.scratch], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=self.errors, env=self._environment())
        pickle.dump(warm_up(), self.child.stdin)
        self.child.stdin.flush()
        line = self.child.stdout.readline()
        if line != b"ready\n":
            raise RuntimeError("the reading child did not start: %s" % self._stderr(0))

    def _stderr(self, start):
        """What the child wrote since `start`: the sanitizer's verdict and
        the end."""
        self.errors.seek(start)
        text = self.errors.read().decode(errors="replace")
        verdicts = [line for line in text.splitlines()
                    if "ERROR: AddressSanitizer" in line or "SUMMARY:" in line or "runtime error" in line]
        return "\n".join(verdicts + ["..."] + [text[-2000:]])

    def read(self, name, body, stack=None, seconds=60, compare=True, compare_seconds=120):
        """The outcome of reading `body`, in a thread with a stack of `stack`
        bytes if given, and compared with plain pickle's value if it returns
        and `compare`; a read still running after `seconds`, or a comparison
        after `compare_seconds` more, ends the child."""
        if self.child is None:
            self._start()
        self.errors.seek(0, os.SEEK_END)
        start = self.errors.tell()
        try:
            pickle.dump({"name": name, "body": body, "stack": stack, "seconds": seconds, "compare": compare,
                         "compare_seconds": compare_seconds}, self.child.stdin)
            self.child.stdin.flush()
        except BrokenPipeError:
            pass
        while True:
            line = self.child.stdout.readline()
            if line.startswith(b"done "):
                return json.loads(line[len(b"done "):])
            if not line:
                status = self.child.wait()
                for pipe in (self.child.stdin, self.child.stdout):
                    try:
                        pipe.close()
                    except OSError:  # what was left to write has nowhere to go
                        pass
                self.child = None
                return {"case": name, "died": status, "stderr": self._stderr(start)}

    def close(self):
        if self.child is not None:
            self.child.stdin.close()
            self.child.wait(timeout=60)
            self.child = None
