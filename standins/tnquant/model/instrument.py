"""The engine's instrument: an SDK instrument record whose `type` is in the
engine's words ("stock" for a common stock, the SDK code in lower case
otherwise)."""


class Instrument(object):
    def __init__(self, record):
        self.__dict__.update(vars(record))
        self.type = "stock" if record.type == "CS" else record.type.lower()
