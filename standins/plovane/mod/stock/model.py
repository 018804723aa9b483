"""Instrument records and their type codes."""
from enum import Enum


class INSTRUMENT_TYPE(Enum):
    CS = "CS"
    INDX = "INDX"
    ETF = "ETF"
    LOF = "LOF"
    REPO = "REPO"
    FUTURE = "FUTURE"
    OPTION = "OPTION"
    CONVERTIBLE = "CONVERTIBLE"


INST_TYPE_IN_STOCK_ACCOUNT = (
    INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.INDX, INSTRUMENT_TYPE.ETF,
    INSTRUMENT_TYPE.LOF, INSTRUMENT_TYPE.REPO, INSTRUMENT_TYPE.CONVERTIBLE,
)
INST_TYPE_IN_FUTURE_ACCOUNT = (INSTRUMENT_TYPE.FUTURE,)
INST_TYPE_IN_OPTION_ACCOUNT = (INSTRUMENT_TYPE.OPTION,)


class Instrument(object):
    """A record whose attributes are exactly the fields of the stored mapping."""

    def __init__(self, dic):
        self.__dict__.update(dic)

    @property
    def enum_type(self):
        return INSTRUMENT_TYPE(self.type)

    def __repr__(self):
        items = ", ".join("{}={!r}".format(k, v) for k, v in self.__dict__.items())
        return "Instrument({})".format(items)
