"""Run as a script: calls every public native callable of one module with
hostile values and reports each outcome on its own line.

argv: INFO_PATH, module name, the number of the first case to run. Each
case is announced before it runs, so a crash names its case."""
import datetime
import decimal
import sys

from plovane.mod.tarnel import setting

setting.INFO_PATH = sys.argv[1]
setting.ROOT_PATH = sys.argv[1]  # the web API client's token file: never the user's own


def _refused_base_url():
    """A web API base URL on 127.0.0.1 where nothing listens: every request is refused at once."""
    import os
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    os.environ["NO_PROXY"] = "127.0.0.1"
    return "http://127.0.0.1:%d/sdk/" % port


__import__("os").environ["PLOVANE_URL"] = _refused_base_url()
MODULE, FIRST = sys.argv[2], int(sys.argv[3])

import importlib  # noqa: E402
import inspect  # noqa: E402
import types  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

warnings.simplefilter("ignore")


class Raising(object):
    """An outside object every special method of which raises."""

    def __getattr__(self, name):
        raise ValueError("no attribute " + name)

    def _raise(self, *args, **kwargs):
        raise ValueError("hostile")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _raise
    __bool__ = __len__ = __iter__ = __index__ = __int__ = __float__ = __str__ = __repr__ = _raise
    __getitem__ = __setitem__ = __contains__ = __call__ = __add__ = __sub__ = __mul__ = __truediv__ = _raise
    __hash__ = None


class OddText(str):
    def __eq__(self, other):
        raise KeyError("odd")

    __hash__ = str.__hash__


class OddFloat(float):
    def __bool__(self):
        raise ZeroDivisionError("odd")


HOSTILE = [
    None, float("nan"), float("inf"), -1, 0, 2 ** 70, -(2 ** 63), np.int64(-1), np.float32("nan"), True,
    "", "\ud800", "1d", "tick", "x" * 1000, b"\xff", [], [None], {}, (), set(), object(), Raising(),
    OddText("1d"), OddFloat(0.0), decimal.Decimal("NaN"), pd.NaT, np.datetime64("NaT"), pd.Timestamp.min,
    pd.Timestamp.max, datetime.date(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59),
    pd.Timestamp("2023-12-29 21:00", tz="Asia/Shanghai"), np.array([[1, 2]]), pd.DataFrame(),
]


def instances(module):
    """An instance of each class of the module, made as the engine makes them."""
    made = {}
    for name, cls in vars(module).items():
        if isinstance(cls, type) and cls.__module__ == module.__name__:
            try:
                made[name] = cls()
            except Exception:
                made[name] = None
    return made


def native(value, module):
    """A callable of the module that is not Python code."""
    return (callable(value) and not isinstance(value, (types.FunctionType, type))
            and getattr(value, "__module__", None) == module.__name__)


def callables(module):
    """(label, function, leading arguments) for every native callable."""
    found = []
    objects = instances(module)
    for name, value in sorted(vars(module).items()):
        if native(value, module):
            found.append((name, value, ()))
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for member_name, member in sorted(vars(value).items()):
                function = getattr(member, "__func__", member)
                if not native(function, module):
                    function = getattr(member, "fn", None)  # under a property decorator
                    if not native(function, module):
                        continue
                owner = objects.get(name)
                lead = (value,) if member_name == "__new__" else (owner,) if owner is not None else (Raising(),)
                found.append(("%s.%s" % (name, member_name), function, lead))
    return found


def cases(module):
    for label, function, lead in callables(module):
        try:
            params = len(inspect.signature(function).parameters) - len(lead)
        except (TypeError, ValueError):
            params = 2
        params = max(params, 0)
        yield label + "()", function, lead, {}
        yield label + "(**odd)", function, lead + (None,) * params, {"\ud800": 1}
        yield label + "(too many)", function, lead + (None,) * (params + 3), {}
        for value in HOSTILE:
            for position in range(max(params, 1)):
                args = [None] * params
                if params:
                    args[position] = value
                yield "%s[%d]=%s" % (label, position, type(value).__name__), function, lead + tuple(args), {}
            yield "%s[all]=%s" % (label, type(value).__name__), function, lead + (value,) * params, {}


INTERNAL = ("pybind11", "Unable to cast", "Internal error", "error_already_set", "plcore:")

module = importlib.import_module(MODULE)
for number, (label, function, args, kwargs) in enumerate(cases(module)):
    if number < FIRST:
        continue
    print("case %d %s" % (number, label), flush=True)
    try:
        function(*args, **kwargs)
        outcome = "ok"
    except SystemError as e:
        outcome = "BAD SystemError: %s" % e
    except RecursionError:
        outcome = "ok"
    except RuntimeError as e:
        outcome = ("BAD " if any(text in str(e) for text in INTERNAL) else "") + "RuntimeError: %s" % e
    except BaseException as e:  # noqa: B902  any other Python error is an answer
        outcome = "ok " + type(e).__name__
    print("done %d %s" % (number, outcome), flush=True)
print("finished", flush=True)
