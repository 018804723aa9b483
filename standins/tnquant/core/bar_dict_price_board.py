"""The engine's price board base: prices come from the bar dict of the
current environment; subclasses say which."""
from tnquant.environment import Environment


class BarDictPriceBoard(object):
    def __init__(self):
        self._env = Environment.get_instance()

    @property
    def _bar_dict(self):
        return self._env.bar_dict
