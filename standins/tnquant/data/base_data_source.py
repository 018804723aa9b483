"""The engine's data-source base: subclasses supply the data."""


class BaseDataSource(object):
    def __init__(self, *args, **kwargs):
        pass

    def get_all_instruments(self):
        # the records come from the data source's own instrument store
        return list(self._instruments.get_all_instruments())

    def get_trading_calendar(self):
        raise NotImplementedError

    def get_bar(self, instrument, dt, frequency):
        raise NotImplementedError

    def history_bars(self, instrument, bar_count, frequency, fields, dt,
                     skip_suspended=True, include_now=False, adjust_type="pre",
                     adjust_orig=None):
        raise NotImplementedError

    def get_dividend(self, order_book_id):
        raise NotImplementedError

    def get_split(self, order_book_id):
        raise NotImplementedError
