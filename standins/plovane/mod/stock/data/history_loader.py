"""Windows of bars from a bar store, optionally adjusted for dividends and splits.

Adjustment: each dividend record with ex-date E gets a ratio

    r_E = (C - amount) / C / (1 / split_ratio + dividend_ratio)

where C is the close of the store's last row before E (the cash part is left
out when there is no such row or no close column; rights issues are not
modelled). F(t) is the product of r_E over records with E > t, and a row at t
is adjusted by F(t) / F(origin): prices multiplied, volume divided. The origin
is ``fq_date`` when given (rows at fq_date keep factor 1, so "pre" and "post"
agree there); otherwise the last row with trade_date <= dt for "pre" and the
code's first row for "post".
"""
import numpy as np

from plovane.mod.tarnel.data._columns import to_ns

PRICE_FIELDS = frozenset([
    "open", "high", "low", "close", "prev_close", "high_limit", "low_limit",
    "settle", "prev_settle", "avg_price",
])
_TIME = "trade_date"


class HistoryLoader(object):
    def __init__(self, store, dividend_store):
        self._store = store
        self._dividends = dividend_store

    def history(self, order_book_id, dt, bar_count, step, fields, skip_suspended=False,
                adjust_type=None, start_dt=None, fq_date=None, include_now=False):
        """{"data": float64 rows of ``fields``, "index": their int64 trade_date values}.

        ``include_now`` changes nothing: the stores hold no partial current bar.
        """
        if adjust_type not in (None, "none", "pre", "post"):
            raise ValueError("unknown adjust_type {!r}".format(adjust_type))
        store_fields = list(self._store.fields)
        pos = {name: j for j, name in enumerate(store_fields)}
        single = isinstance(fields, str)
        wanted = store_fields if fields is None else ([fields] if single else list(fields))
        for name in wanted:
            if name not in pos:
                raise KeyError(name)
        step = 1 if step is None else int(step)
        if step < 1:
            raise ValueError("step must be >= 1, got {}".format(step))

        end, start = to_ns(dt), to_ns(start_dt)
        bars = self._store.get_bars(order_book_id, end)
        dates = np.asarray(self._store.get_bars(order_book_id, end, [_TIME]), dtype=np.int64)
        hi = len(dates) if end is None else int(dates.searchsorted(end, "right"))
        lo = 0 if start is None else int(dates.searchsorted(start, "left"))
        rows = np.arange(lo, max(lo, hi))
        if skip_suspended and "is_paused" in pos:
            rows = rows[bars[rows, pos["is_paused"]] == 0]
        if step > 1:
            # plain decimation: the last row and every step-th row before it
            rows = rows[(len(rows) - 1) % step::step]
        if bar_count is not None:
            rows = rows[len(rows) - min(len(rows), max(int(bar_count), 0)):]

        data = bars[np.ix_(rows, [pos[name] for name in wanted])].astype(np.float64)
        index = dates[rows]
        if adjust_type in ("pre", "post") and len(rows):
            factor = self._factor(order_book_id, adjust_type, bars, dates, pos, rows, hi, fq_date)
            if factor is not None:
                for j, name in enumerate(wanted):
                    if name in PRICE_FIELDS:
                        data[:, j] *= factor
                    elif name == "volume":
                        data[:, j] /= factor
        return {"data": data[:, 0] if single else data, "index": index}

    def _factor(self, order_book_id, adjust_type, bars, dates, pos, rows, hi, fq_date):
        rec = self._dividends.get_adjust_factors(order_book_id)
        ex = np.asarray(rec["ex_date"], dtype=np.int64)
        if not len(ex):
            return None
        # shares per old share: 1 / split_ratio (old shares per new share) plus the bonus shares
        ratio = 1.0 / (1.0 / np.asarray(rec["split_ratio"]) + np.asarray(rec["dividend_ratio"]))
        if "close" in pos:
            close = bars[:, pos["close"]]
            before = dates.searchsorted(ex, "left") - 1
            for k, j in enumerate(before):
                if j >= 0 and close[j] > 0:
                    ratio[k] *= (close[j] - rec["amount"][k]) / close[j]
        # suffix[k]: product of the ratios of records k.. ; F(t) = suffix[#records with E <= t]
        suffix = np.append(np.cumprod(ratio[::-1])[::-1], 1.0)
        if fq_date is not None:
            origin = to_ns(fq_date)
        elif adjust_type == "pre":
            origin = dates[hi - 1]
        else:
            origin = dates[0]
        f_rows = suffix[ex.searchsorted(dates[rows], "right")]
        return f_rows / suffix[int(ex.searchsorted(origin, "right"))]
