"""Extra tables: ``INFO_PATH/stock/extra/<table>/<order_book_id>/<column>.npy``.

Each table has a ``_meta.json`` field list whose first name is "date" (int64
time values, ascending); a missing table has the fields ["date"] and no rows.
"""
import os

from plovane.mod.tarnel import setting
from plovane.mod.tarnel.data._columns import load_columns, read_fields, row_dict

DATE = "date"


class ExtraBcolzStore(object):
    def __init__(self, table):
        self.table = table
        self.path = os.path.join(setting.INFO_PATH, "stock", "extra", table)
        self.fields = read_fields(self.path, DATE, (DATE,))
        self._cache = {}

    def _columns(self, order_book_id):
        columns = self._cache.get(order_book_id)
        if columns is None:
            columns = load_columns(os.path.join(self.path, order_book_id), self.fields, DATE)
            self._cache[order_book_id] = columns
        return columns

    def _slice(self, order_book_id, fields, lo, hi):
        # a new dict on every call; "date" always comes first
        columns = self._columns(order_book_id)
        names = self.fields if fields is None else [DATE] + [f for f in fields if f != DATE]
        out = {}
        for name in names:
            try:
                out[name] = columns[name][lo:hi]
            except KeyError:
                raise KeyError("unknown field {!r} in table {!r}".format(name, self.table))
        return out

    def get_bar(self, order_book_id, dt_ns):
        columns = self._columns(order_book_id)
        dates = columns[DATE]
        i = int(dates.searchsorted(dt_ns))
        if i == len(dates) or dates[i] != dt_ns:
            return None
        return row_dict(columns, i, DATE)

    def get_bars(self, order_book_id, fields=None):
        return self._slice(order_book_id, fields, 0, None)

    def history_bars(self, order_book_id, fields, length, end_ns):
        """The last ``length`` rows with date <= end_ns (None: all / open end)."""
        dates = self._columns(order_book_id)[DATE]
        hi = len(dates) if end_ns is None else int(dates.searchsorted(end_ns, "right"))
        lo = 0 if length is None else max(0, hi - max(int(length), 0))
        return self._slice(order_book_id, fields, lo, hi)

    def date_range_bars(self, order_book_id, fields, start_ns, end_ns):
        """Rows with start_ns <= date <= end_ns (None bound = open)."""
        dates = self._columns(order_book_id)[DATE]
        lo = 0 if start_ns is None else int(dates.searchsorted(start_ns, "left"))
        hi = len(dates) if end_ns is None else int(dates.searchsorted(end_ns, "right"))
        return self._slice(order_book_id, fields, lo, max(lo, hi))
