"""The engine's constants: its enumeration base and the order sides."""
from enum import Enum


class CustomEnum(Enum):
    """Base of the engine's enumerations; a member shows as CLASS.NAME."""

    def __repr__(self):
        return "%s.%s" % (self.__class__.__name__, self._name_)


class SIDE(CustomEnum):
    BUY = "BUY"
    SELL = "SELL"
