"""The paper-trading brokers. Each holds the account's portfolio, opened
with the starting cash of the environment's configuration."""
from tnquant.portfolio import Portfolio


class Broker(object):
    def __init__(self, env):
        self._portfolio = Portfolio(env.config.base.stock_starting_cash)

    def get_portfolio(self):
        return self._portfolio


class SimulationBroker(Broker):
    """A broker that also keeps its open orders across restarts."""

    def __init__(self, env):
        super(SimulationBroker, self).__init__(env)
        self.open_orders = []

    def get_state(self):
        return {"open_orders": [dict(order) for order in self.open_orders]}

    def set_state_conf(self, state):
        self.open_orders = [dict(order) for order in state.get("open_orders", [])]
