"""The SDK's paper-trading service: the parts that build an account's engine
configuration."""
from types import SimpleNamespace


def _namespace(value):
    """Nested mappings as attributes, the form the engine reads its
    configuration in (config.base.frequency)."""
    if isinstance(value, dict):
        return SimpleNamespace(**{k: _namespace(v) for k, v in value.items()})
    return value


class SimulateService(object):
    # An account's frequency key -> the engine's bar frequency.
    map_frequncy = {"daily": "1d", "minute": "1m", "tick": "tick"}
    markets = ("cn",)

    def __init__(self, paper_id, user_id, strategy_code, persist_path):
        self.paper_id = paper_id
        self.user_id = user_id
        self.strategy_code = strategy_code
        self.persist_path = persist_path

    def gen_mod_config(self, config, market, capital_base):
        """The engine configuration of a paper-trading account: ``config``
        (its "base" section at least), the market and the starting cash,
        with the simulation mod keeping the broker's open orders."""
        if market not in self.markets:
            raise ValueError("unknown market: %r" % (market,))
        base = dict(config["base"], market=market, stock_starting_cash=capital_base)
        mods = {"sys_simulation": {"enabled": True, "persist_orders": True}}
        return _namespace({"base": base, "mod": mods})
