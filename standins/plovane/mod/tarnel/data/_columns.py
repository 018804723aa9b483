"""Column directories shared by the stores: one ``.npy`` file per column.

A store directory holds ``_meta.json`` (``{"fields": [...]}``) and one
sub-directory per code; the time column is int64 time values (nanoseconds of
the naive wall-clock time since 1970-01-01, i.e. ``pd.Timestamp(x).value``),
every other column float64.
"""
import json
import os

import numpy as np
import pandas as pd

META_FILE = "_meta.json"


def to_ns(x):
    """A time value from an int, or from anything ``pd.Timestamp`` accepts; None stays None."""
    if x is None:
        return None
    if isinstance(x, (int, np.integer)) and not isinstance(x, bool):
        return int(x)
    return pd.Timestamp(x).value


def read_fields(store_dir, time_field, default):
    """The store's field names, time column first; ``default`` when it has no meta file."""
    try:
        with open(os.path.join(store_dir, META_FILE), encoding="utf-8") as fh:
            names = list(json.load(fh)["fields"])
    except FileNotFoundError:
        names = list(default)
    return [time_field] + [n for n in names if n != time_field]


def load_columns(code_dir, fields, time_field):
    """Read-only arrays of one code; a missing directory gives zero-length columns."""
    present = os.path.isdir(code_dir)
    columns = {}
    for name in fields:
        dtype = np.int64 if name == time_field else np.float64
        if present:
            arr = np.ascontiguousarray(np.load(os.path.join(code_dir, name + ".npy")), dtype=dtype)
        else:
            arr = np.empty(0, dtype=dtype)
        arr.flags.writeable = False
        columns[name] = arr
    return columns


def row_dict(columns, i, time_field):
    """Row ``i`` as field -> Python value (int for the time column, float otherwise)."""
    return {name: (int(col[i]) if name == time_field else float(col[i]))
            for name, col in columns.items()}
