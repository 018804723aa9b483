"""The live-data engine: today's live bars of one instrument, each row passed
through the request's repair hook.

Live rows come from a feed that tests and demos fill: ``feed(order_book_id,
date_type, rows)`` sets the rows of one instrument and date type ("daily" or
"minute"), each a mapping with "trade_date" (a ``pd.Timestamp``) and the bar's
fields. ``get_real_data(start_dt, end_dt, date_type)`` takes every row fed for
the request's instrument and date type (the bounds are not used here), in time
order, and calls the request's ``data_fix_fn`` with a fresh copy of each:

- stock and option requests also pass ``last_symbol_dict``: the previous kept
  row as its hook left it, or an empty dict before the first kept row;
- futures requests pass the row alone.

A hook that raises ``Exception("useless value.")`` drops that row; any other
error is logged and raised. The result is a frame of the kept rows in call
order (an empty frame when every row was dropped), or None when nothing was
fed for the instrument and date type.
"""
import pandas as pd

USELESS_VALUE = "useless value."

_feeds = {}


def feed(order_book_id, date_type, rows):
    """Sets the live rows of one instrument and date type."""
    _feeds[(order_book_id, date_type)] = [dict(row) for row in rows]


def clear():
    _feeds.clear()


class _DataRequest(object):
    passes_previous_row = True

    def __init__(self, instrument, data_fix_fn=None, **params):
        self.instrument = instrument
        self.data_fix_fn = data_fix_fn
        self.params = params


class StockBaseDataRequest(_DataRequest):
    pass


class FutureBaseDataRequest(_DataRequest):
    passes_previous_row = False


class OptionBaseDataRequest(_DataRequest):
    pass


class RealData(object):
    def __init__(self, log, request):
        self.log = log
        self.request = request

    def get_real_data(self, start_dt, end_dt, date_type):
        code = self.request.instrument.order_book_id
        rows = _feeds.get((code, date_type))
        if rows is None:
            return None
        fix = self.request.data_fix_fn
        kept = []
        previous = {}
        for row in sorted(rows, key=lambda r: r["trade_date"]):
            row = dict(row)
            if fix is not None:
                try:
                    if self.request.passes_previous_row:
                        row = fix(row, last_symbol_dict=previous)
                    else:
                        row = fix(row)
                except Exception as e:
                    if str(e) == USELESS_VALUE:
                        continue
                    self.log.error("real_data_fix_fail", extra={"symbol": code, "reason": str(e)})
                    raise
            kept.append(row)
            previous = row
        return pd.DataFrame(kept)
