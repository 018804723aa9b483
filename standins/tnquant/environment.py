"""The engine environment: one current instance per process."""


class Environment(object):
    _env = None

    def __init__(self, config):
        Environment._env = self
        self.config = config  # the engine frequency is config.base.frequency
        self.data_proxy = None
        self.bar_dict = None
        self.broker = None  # installed by a mod (see tnquant.mod)
        self.portfolio = None
        self.calendar_dt = None

    @classmethod
    def get_instance(cls):
        """The current environment (None before one is built)."""
        return Environment._env

    @classmethod
    def del_instance(cls):
        """Releases the current environment, whichever it is."""
        Environment._env = None

    def set_data_proxy(self, data_proxy):
        self.data_proxy = data_proxy

    def set_bar_dict(self, bar_dict):
        self.bar_dict = bar_dict

    def set_broker(self, broker):
        self.broker = broker

    def get_instrument(self, order_book_id):
        return self.data_proxy.instruments(order_book_id)
