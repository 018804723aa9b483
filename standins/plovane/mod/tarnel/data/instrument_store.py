"""Instrument records from ``instruments.pk`` (a pickled list of plain dicts)."""
import pickle


class InstrumentStore(object):
    def __init__(self, f, market, instrument_cls):
        self.market = market
        with open(f, "rb") as fh:
            records = pickle.load(fh)
        self._instruments = [instrument_cls(d) for d in records]

    def get_all_instruments(self):
        """The records in file order (a new list of the same objects on each call)."""
        return list(self._instruments)
