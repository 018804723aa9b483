"""The engine's access to its data source."""
from tnquant.model.bar import BarObject
from tnquant.model.instrument import Instrument


class DataProxy(object):
    def __init__(self, data_source):
        self._data_source = data_source
        self._records = None

    def _record(self, order_book_id):
        if self._records is None:
            self._records = {r.order_book_id: r for r in self._data_source.get_all_instruments()}
        return self._records.get(order_book_id)

    def instruments(self, order_book_id):
        """The engine instrument of a code, or None for a code the source lacks."""
        record = self._record(order_book_id)
        return None if record is None else Instrument(record)

    def get_bar(self, order_book_id, dt, frequency):
        """The bar of a code at exactly that moment."""
        bar = self._data_source.get_bar(self._record(order_book_id), dt, frequency)
        return BarObject(bar)
