"""Row positions in bar arrays whose first column is trade_date."""
import numpy as np


def ensure_divider_fdx(bars, index_dt, offset, offset2):
    """Position of the last row with trade_date <= index_dt, plus ``offset``.

    The result may be negative or past the end; callers clamp. ``bars`` with
    no rows raises IndexError. Callers pass the same offset twice.
    """
    if offset2 != offset:
        raise ValueError("offsets differ: {!r} != {!r}".format(offset, offset2))
    bars = np.asarray(bars)
    dates = bars[:, 0] if bars.ndim == 2 else bars
    n = len(dates)
    if n == 0:
        raise IndexError("no rows")
    t = int(index_dt)
    # the float column holds exact values; compare as ints around the float search
    pos = int(np.searchsorted(dates, float(t), side="right"))
    while pos > 0 and int(dates[pos - 1]) > t:
        pos -= 1
    while pos < n and int(dates[pos]) <= t:
        pos += 1
    return pos - 1 + offset
