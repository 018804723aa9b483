"""The cost of reading web API replies: the client's reader beside plain
pickle.loads of both layers plus zlib.decompress, on 100,000-row frames, a
1,000-row one and replies of 10,000 small objects (dates, numpy scalars,
rows with a date...; ratio: the reader's time over plain pickle's), and
small replies beside the same steps in plain Python.

    .venv/bin/python bench/reply_bench.py
"""
import collections
import datetime
import decimal
import io
import os
import pickle
import sys
import tempfile
import timeit
import zlib
from types import SimpleNamespace

import msgpack
import numpy as np
import pandas as pd

_root = tempfile.TemporaryDirectory()  # an empty root for the client, removed at exit
os.environ.setdefault("PLOVANE_ROOT_PATH", _root.name)
from plovane.mod.tarnel.utils import tnwire  # noqa: E402

ROWS = 100_000
SMALL = 10_000


def body_of(value):
    return pickle.dumps(zlib.compress(pickle.dumps(value, 4)), 4)


def plain(body):
    """What reading a reply costs with no checks at all."""
    payload = zlib.decompress(pickle.loads(body))
    try:
        return msgpack.unpackb(payload, raw=False)
    except Exception:
        return pickle.loads(payload)


def python_steps(response):
    """The client's reply handling written in Python over the same reader."""
    if response.status_code == 200:
        compressed = tnwire._DataUnpickler(io.BytesIO(response.content)).load()
        payload = zlib.decompress(compressed)
        try:
            return msgpack.unpackb(payload, raw=False)
        except Exception:
            return tnwire._DataUnpickler(io.BytesIO(payload)).load()
    raise tnwire.APIException(response.content.decode("utf-8"))


def best_of_both(ours, theirs, number=5, repeat=15):
    """The best time a call of each, `number` calls a run: the runs of the
    two taken in turn, so that a busy moment of a shared machine falls on
    both alike."""
    ours_runs, theirs_runs = [], []
    for _ in range(repeat):
        ours_runs.append(timeit.timeit(ours, number=number))
        theirs_runs.append(timeit.timeit(theirs, number=number))
    return min(ours_runs) / number, min(theirs_runs) / number


def main():
    rng = np.random.default_rng(7)
    numbers = pd.DataFrame({
        "open": rng.random(ROWS), "high": rng.random(ROWS), "low": rng.random(ROWS), "close": rng.random(ROWS),
        "volume": rng.integers(0, 10 ** 9, ROWS), "trade_date": pd.date_range("2000-01-01", periods=ROWS, freq="min"),
    })
    codes = np.array(["%06d.SZ" % i for i in range(5000)], dtype=object)
    texts = pd.DataFrame({
        "order_book_id": codes[rng.integers(0, 5000, ROWS)], "name": codes[rng.integers(0, 5000, ROWS)],
        "board": np.array(["main", "star", "gem"], dtype=object)[rng.integers(0, 3, ROWS)],
    })
    # A frame beside 100,000 plain rows and a mapping of as many entries.
    mixed = {"frame": numbers.head(10), "closes": {code: float(i) for i, code in enumerate(codes)},
             "rows": [[i, "000001.SZ", 10.5] for i in range(ROWS)]}
    # Replies of many small objects: rows of trades with a date, statistics
    # as numpy scalars.
    day = datetime.date(2024, 1, 2)
    small = [
        ("10,000 rows with a date", [{"code": "000001.SZ", "date": day + datetime.timedelta(days=i % 300),
                                      "price": 10.5 + i} for i in range(SMALL)]),
        ("10,000 dates", [day + datetime.timedelta(days=i % 300) for i in range(SMALL)]),
        ("10,000 datetimes", [datetime.datetime(2024, 1, 2) + datetime.timedelta(seconds=i) for i in range(SMALL)]),
        ("10,000 Decimals", [decimal.Decimal(i) / 7 for i in range(SMALL)]),
        ("10,000 OrderedDicts", [collections.OrderedDict(a=i) for i in range(SMALL)]),
        ("10,000 pandas Timestamps", [pd.Timestamp("2024-01-02") + pd.Timedelta(seconds=i) for i in range(SMALL)]),
        ("10,000 numpy float64s", [np.float64(i) for i in range(SMALL)]),
    ]
    read = tnwire.tn_api._handle_response
    print("%-40s %12s %12s %8s" % ("reply", "reader", "plain", "ratio"))
    for label, value, number in (("100,000-row frame of numbers", numbers, 5), ("100,000-row frame of texts", texts, 5),
                                 ("a frame and 100,000 plain rows", mixed, 5),
                                 ("1,000-row frame of numbers", numbers.head(1000), 200)) + \
            tuple((label, value, 20) for label, value in small):
        body = body_of(value)
        response = SimpleNamespace(status_code=200, content=body)
        if isinstance(value, pd.DataFrame):
            pd.testing.assert_frame_equal(read(response), plain(body))
        ours, theirs = best_of_both(lambda: read(response), lambda: plain(body), number=number)
        print("%-40s %9.2f ms %9.2f ms %7.2fx" % (label, ours * 1e3, theirs * 1e3, ours / theirs))
    print()
    print("%-40s %12s %12s %8s" % ("small reply", "native", "Python", "ratio"))
    for label, value, pack, number in (
            ("pickled", {"code": "000001.SZ", "close": 10.5, "rows": [[1, 2.5], [3, None]]},
             lambda v: pickle.dumps(v, 4), 2000),
            ("MessagePack", {"code": "000001.SZ", "close": 10.5}, msgpack.packb, 2000),
            ("1,000-row frame", numbers.head(1000), lambda v: pickle.dumps(v, 4), 200)):
        response = SimpleNamespace(status_code=200, content=pickle.dumps(zlib.compress(pack(value)), 4))
        if isinstance(value, pd.DataFrame):
            pd.testing.assert_frame_equal(read(response), python_steps(response))
        else:
            assert read(response) == python_steps(response) == value
        ours, theirs = best_of_both(lambda: read(response), lambda: python_steps(response), number=number)
        print("%-40s %9.2f us %9.2f us %7.2fx" % (label, ours * 1e6, theirs * 1e6, ours / theirs))


if __name__ == "__main__":
    sys.exit(main())
