"""The time normalisers against pandas: daily gives midnight of the day,
minute the exact moment, as integer nanoseconds."""
import datetime

import numpy as np
import pandas as pd
import pytest

class MarkedMoment(datetime.datetime):
    """A datetime subclass carrying an extra attribute, as engines use."""
    bar_name = "open_auction"


class LaterTimestamp(pd.Timestamp):
    pass


MOMENTS = [
    MarkedMoment(2024, 3, 5, 9, 31, 0, 500),
    MarkedMoment(1950, 3, 5, 9, 31),
    LaterTimestamp("2024-03-05 14:37:00.000000001"),
    datetime.datetime(2024, 3, 5, 14, 37),
    datetime.datetime(2024, 3, 5, 0, 0),
    datetime.datetime(2024, 2, 29, 23, 59, 59, 999999),
    datetime.datetime(1970, 1, 1),
    datetime.datetime(1969, 12, 31, 23, 59, 59, 1),
    datetime.datetime(1900, 3, 1, 8, 30, 0, 123456),
    datetime.datetime(1677, 9, 22, 1, 2, 3),
    datetime.datetime(2262, 4, 11, 0, 0, 0),
    pd.Timestamp("2024-03-05 14:37:00.123456789"),
    pd.Timestamp("1960-06-30 23:59:59.999999999"),
    pd.Timestamp("2024-03-05 14:37", tz="Asia/Shanghai"),
    pd.Timestamp("2024-03-05 14:37").as_unit("s"),
    datetime.datetime(2024, 3, 5, 14, 37, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
    datetime.date(2024, 3, 5),
    "2024-03-05 14:37:01",
    np.datetime64("2024-03-05T14:37:01.5"),
    1709649420000000000,
]


@pytest.mark.parametrize("moment", MOMENTS, ids=repr)
def test_normalisers_agree_with_pandas(history, moment):
    normal = history._frequncy_dt_normal
    assert normal["d"](moment) == pd.Timestamp(moment).normalize().value
    assert normal["m"](moment) == pd.Timestamp(moment).value
    assert normal["t"](moment) == pd.Timestamp(moment).value
    assert type(normal["d"](moment)) is int


def test_normalisers_leave_none(history):
    assert history._frequncy_dt_normal["d"](None) is None
    assert history._frequncy_dt_normal["m"](None) is None
    assert "k" not in history._frequncy_dt_normal


@pytest.mark.parametrize("moment", [datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31), "not a time"])
def test_out_of_range_and_bad_input_fail_as_pandas_does(history, moment):
    with pytest.raises(Exception) as ours:
        history._frequncy_dt_normal["m"](moment)
    with pytest.raises(Exception) as theirs:
        pd.Timestamp(moment).value
    assert type(ours.value) is type(theirs.value)


def test_random_moments_agree_with_pandas(history):
    rng = np.random.default_rng(3)
    values = rng.integers(pd.Timestamp("1678-01-01").value, pd.Timestamp("2262-01-01").value, 2000)
    normal = history._frequncy_dt_normal
    for value in values:
        moment = pd.Timestamp(int(value)).to_pydatetime(warn=False)
        assert normal["d"](moment) == pd.Timestamp(moment).normalize().value
        assert normal["m"](moment) == pd.Timestamp(moment).value
