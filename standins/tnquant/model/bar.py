"""The engine's bar dict: the bar of each instrument at the current moment."""
import datetime

import numpy as np
import pandas as pd


class BarTime(datetime.datetime):
    """An engine moment. The engine marks the opening moments of a day with
    an attribute `bar_name` ("open_auction", "open_bar")."""


class BarObject(object):
    """One bar as the data source gave it (a field mapping, or None when there
    is no bar); a field the bar lacks reads as NaN."""

    def __init__(self, data):
        self._data = {} if data is None else data

    def _field(self, name):
        return self._data.get(name, np.nan)

    open = property(lambda self: self._field("open"))
    close = property(lambda self: self._field("close"))
    last = property(lambda self: self._data.get("last", self._field("close")))
    prev_close = property(lambda self: self._field("prev_close"))
    settle = property(lambda self: self._field("settle"))
    high_limit = property(lambda self: self._field("high_limit"))
    low_limit = property(lambda self: self._field("low_limit"))

    @property
    def datetime(self):
        """The bar time, or None when there is no bar."""
        t = self._data.get("trade_date")
        return None if t is None else pd.Timestamp(t)


class BarMap(object):
    def __init__(self, data_proxy, frequency):
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._dt = None

    def update_dt(self, dt):
        self._dt = dt

    @property
    def dt(self):
        """The current moment, None before the first update."""
        return self._dt

    def __getitem__(self, order_book_id):
        return self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
