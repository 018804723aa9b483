"""A zero divisor of a rate gives NaN, whatever number type the rows carry,
without a warning: under warnings-as-errors a warning would fail the hook
and drop the whole live request."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

KINDS = [int, float, np.int64, np.int32, np.float32, np.float64]


def stock(fix, kind):
    live = {"trade_date": pd.Timestamp("2024-01-05 10:31"), "ticker": "000001", "close": kind(10),
            "high": kind(11), "low": kind(9), "volume": kind(2000), "turnover": kind(20300)}
    yesterday = {"order_book_id": "000001.XSHE", "close": kind(0), "high_limit": 11.0, "volume": 1000.0}
    return fix.stock(live, yesterday, {}), ["quote_rate", "amp_rate"]


def futures(fix, kind):
    live = {"trade_date": pd.Timestamp("2024-01-05 10:31"), "close": kind(402), "high": kind(404),
            "low": kind(398)}
    return fix.futures(live, {"settle": kind(0)}), ["quote_rate", "amp_rate"]


def option(fix, kind):
    live = {"trade_date": pd.Timestamp("2024-01-05 10:31"), "close": kind(402), "volume": kind(0)}
    return fix.option(live, {"settle": kind(0)}, {}), ["quote_rate"]


@pytest.fixture
def fix(live_patch):
    class Hooks:
        stock = staticmethod(live_patch._data_fix)
        futures = staticmethod(live_patch._data_future_fix)
        option = staticmethod(live_patch._data_option_fix)
    return Hooks


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
@pytest.mark.parametrize("hook", [stock, futures, option])
def test_zero_divisors_give_nan_without_a_warning(fix, hook, kind):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        row, rates = hook(fix, kind)
    for rate in rates:
        assert math.isnan(row[rate]), rate
