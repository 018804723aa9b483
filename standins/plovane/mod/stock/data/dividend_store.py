"""Dividend and split records: ``INFO_PATH/stock/dividends/<order_book_id>/<column>.npy``.

One record per ex-date, ascending. Columns:

- ex_date: int64 time value of the ex-date midnight
- amount: cash dividend per share (before tax)
- dividend_ratio: bonus shares per share (0.3 = 3 bonus shares for 10)
- split_ratio: shares before the split per share after (0.5: each share
  becomes two and the price halves; 1.0: no split)
- allotment_price, allotment_num: rights issue price and rights per share
- consideration_cash, consideration_num: share-reform consideration per share
- share_split_num: the number of shares the announced terms were quoted on;
  the values above are already per share

A record turns one old share into 1 / split_ratio + dividend_ratio shares.
"""
import os
from collections import namedtuple

from plovane.mod.tarnel import setting
from plovane.mod.tarnel.data._columns import load_columns, to_ns

DIVIDEND_FIELDS = (
    "ex_date", "amount", "dividend_ratio", "split_ratio", "allotment_price",
    "allotment_num", "consideration_cash", "consideration_num", "share_split_num",
)
DividendRecord = namedtuple("DividendRecord", DIVIDEND_FIELDS)

_DAY_NS = 86400 * 10 ** 9


class DividendStore(object):
    def __init__(self):
        self.path = os.path.join(setting.INFO_PATH, "stock", "dividends")
        self._cache = {}

    def _columns(self, order_book_id):
        columns = self._cache.get(order_book_id)
        if columns is None:
            columns = load_columns(os.path.join(self.path, order_book_id), DIVIDEND_FIELDS, "ex_date")
            self._cache[order_book_id] = columns
        return columns

    def _record(self, columns, i):
        return DividendRecord(int(columns["ex_date"][i]),
                              *(float(columns[f][i]) for f in DIVIDEND_FIELDS[1:]))

    def _on_ex_date(self, order_book_id, dt):
        columns = self._columns(order_book_id)
        ex = columns["ex_date"]
        day = to_ns(dt) // _DAY_NS * _DAY_NS
        i = int(ex.searchsorted(day))
        if i < len(ex) and ex[i] == day:
            return self._record(columns, i)
        return None

    def get_adjust_factors(self, order_book_id):
        """All records of the code as a new dict column -> read-only array."""
        return dict(self._columns(order_book_id))

    def get_pre_with_symbol(self, order_book_id, start_ns, end_ns):
        """Records with start_ns <= ex_date <= end_ns as tuples of the nine values, ascending."""
        columns = self._columns(order_book_id)
        ex = columns["ex_date"]
        start, end = to_ns(start_ns), to_ns(end_ns)
        lo = 0 if start is None else int(ex.searchsorted(start, "left"))
        hi = len(ex) if end is None else int(ex.searchsorted(end, "right"))
        return [tuple(self._record(columns, i)) for i in range(lo, hi)]

    def get_dividends_with_ex_date(self, order_book_id, dt):
        """The cash dividend going ex on the day of ``dt`` as a dict, else None."""
        rec = self._on_ex_date(order_book_id, dt)
        if rec is None or rec.amount == 0:
            return None
        return rec._asdict()

    def get_splits_with_ex_date(self, order_book_id, dt):
        rec = self._on_ex_date(order_book_id, dt)
        if rec is None or rec.split_ratio == 1:
            return None
        return rec

    def get_stock_dividends_with_ex_date(self, order_book_id, dt):
        rec = self._on_ex_date(order_book_id, dt)
        if rec is None or rec.dividend_ratio == 0:
            return None
        return rec
