"""Doubles for the history data source's calendar: a trading-dates store over
days of the test's choosing, and the plain day-by-day walks that the
calendar operations must agree with."""
import types

import numpy as np
import pandas as pd
import pytest

ONE_DAY = pd.Timedelta(days=1)


class CalendarStore:
    def __init__(self, days):
        self.calendar = pd.DatetimeIndex([pd.Timestamp(d) for d in days])

    def get_trading_calendar(self):
        return self.calendar


@pytest.fixture
def use_calendar(history, monkeypatch):
    """use_calendar(days): the shared data source reads this calendar for the test."""
    def install(days):
        store = CalendarStore(days)
        monkeypatch.setattr(history, "_trading_dates", store)
        return store.calendar
    return install


@pytest.fixture
def gap_calendar(use_calendar):
    """Two years of weekdays with random holes and a 40-day gap."""
    rng = np.random.default_rng(11)
    days = pd.bdate_range("2019-12-02", "2021-12-31")
    keep = rng.random(len(days)) > 0.15
    keep &= ~((days >= "2020-06-08") & (days < "2020-07-18"))
    return use_calendar(days[keep])


def walk_pre(calendar, dt):
    """The previous trading day, one calendar day at a time."""
    first = calendar[0]
    target = pd.Timestamp(dt.date()) - ONE_DAY
    while target >= first:
        if target in calendar:
            return target
        target -= ONE_DAY
    return None


def walk_after(calendar, dt):
    """The next trading day, one calendar day at a time."""
    last = calendar[-1]
    target = pd.Timestamp(dt.date()) + ONE_DAY
    while target <= last:
        if target in calendar:
            return target
        target += ONE_DAY
    return None


@pytest.fixture
def day_walk():
    return types.SimpleNamespace(pre=walk_pre, after=walk_after)
