"""The trading calendar from ``trading_dates.bcolz/trading_dates.npy`` (int64 midnights)."""
import os

import numpy as np
import pandas as pd


class TradingDatesStore(object):
    def __init__(self, f, market):
        self.path = f
        self.market = market
        self._calendar = None

    def get_trading_calendar(self):
        # Read on first use, then kept.
        if self._calendar is None:
            days = np.load(os.path.join(self.path, "trading_dates.npy")).astype(np.int64)
            self._calendar = pd.DatetimeIndex(days.view("datetime64[ns]"))
        return self._calendar
