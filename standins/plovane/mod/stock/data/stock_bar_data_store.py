"""Bar and tick stores over ``INFO_PATH/stock/<store name>/<order_book_id>/<column>.npy``.

Arrays handed out may be read-only views of the per-code cache.
"""
import os

import numpy as np
import pandas as pd

from plovane.mod.tarnel import setting
from plovane.mod.tarnel.data._columns import load_columns, read_fields, row_dict, to_ns

TIME_FIELD = "trade_date"

DAILY_FIELDS = (
    "trade_date", "open", "high", "low", "close", "volume", "total_turnover",
    "prev_close", "high_limit", "low_limit", "is_paused", "is_st",
)
TICK_FIELDS = (
    "trade_date", "last", "open", "high", "low", "prev_close", "volume",
    "total_turnover", "a1", "b1", "a1_v", "b1_v",
)


class _CodeRows(object):
    __slots__ = ("columns", "_matrix")

    def __init__(self, columns):
        self.columns = columns
        self._matrix = None

    def matrix(self, fields):
        if self._matrix is None:
            n = len(self.columns[TIME_FIELD])
            m = np.empty((n, len(fields)), dtype=np.float64)
            for j, name in enumerate(fields):
                m[:, j] = self.columns[name]
            m.flags.writeable = False
            self._matrix = m
        return self._matrix


class StockBarBcolzStore(object):
    """Rows of one store, loaded per code on first use and kept."""

    _default_fields = DAILY_FIELDS

    def __init__(self, name, instruments_dict):
        self.name = name
        self._instruments = instruments_dict
        self.path = os.path.join(setting.INFO_PATH, "stock", name)
        self.fields = read_fields(self.path, TIME_FIELD, self._default_fields)
        self._cache = {}

    def _rows(self, order_book_id):
        rows = self._cache.get(order_book_id)
        if rows is None:
            rows = _CodeRows(load_columns(
                os.path.join(self.path, order_book_id), self.fields, TIME_FIELD))
            self._cache[order_book_id] = rows
        return rows

    def _column(self, rows, name):
        try:
            return rows.columns[name]
        except KeyError:
            raise KeyError("unknown field {!r} in store {!r}".format(name, self.name))

    def get_bar(self, order_book_id, dt_ns):
        """The row stamped exactly ``dt_ns`` as a dict, or None."""
        columns = self._rows(order_book_id).columns
        dates = columns[TIME_FIELD]
        i = int(dates.searchsorted(dt_ns))
        if i == len(dates) or dates[i] != dt_ns:
            return None
        return row_dict(columns, i, TIME_FIELD)

    def get_bars(self, order_book_id, index_dt, fields=None):
        """All rows of the code; ``index_dt`` does not cut them.

        ``fields`` None: 2-D float64 in ``self.fields`` order; one name: that
        column, 1-D (int64 for trade_date); several: 2-D float64 of those.
        """
        rows = self._rows(order_book_id)
        if fields is None:
            return rows.matrix(self.fields)
        if isinstance(fields, str):
            fields = [fields]
        if len(fields) == 1:
            return self._column(rows, fields[0])
        n = len(rows.columns[TIME_FIELD])
        out = np.empty((n, len(fields)), dtype=np.float64)
        for j, name in enumerate(fields):
            out[:, j] = self._column(rows, name)
        return out


class StockTickBcolzStore(StockBarBcolzStore):
    """Tick rows in the same layout; ``volume``/``total_turnover`` accumulate over the day."""

    _default_fields = TICK_FIELDS

    def get_ticks(self, order_book_id, start_dt, end_dt, fields=None, bar_count=None):
        """Ticks with start_dt <= trade_date <= end_dt, oldest first (None bound = open).

        With ``bar_count``, the last ``bar_count`` rows of that range.
        """
        rows = self._rows(order_book_id)
        dates = rows.columns[TIME_FIELD]
        start, end = to_ns(start_dt), to_ns(end_dt)
        lo = 0 if start is None else int(dates.searchsorted(start, "left"))
        hi = len(dates) if end is None else int(dates.searchsorted(end, "right"))
        lo = min(lo, hi)
        if bar_count is not None:
            lo = max(lo, hi - max(int(bar_count), 0))
        if fields is None:
            names = list(self.fields)
        else:
            if isinstance(fields, str):
                fields = [fields]
            names = [TIME_FIELD] + [f for f in fields if f != TIME_FIELD]
        data = {name: self._column(rows, name)[lo:hi].copy() for name in names}
        return pd.DataFrame(data, columns=names)
