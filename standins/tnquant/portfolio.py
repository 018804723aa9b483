"""The engine's account: cash and stock positions, valued at each
position's last price."""


class StockPosition(object):
    def __init__(self, order_book_id, quantity=0, avg_price=0.0, last_price=0.0):
        self.order_book_id = order_book_id
        self.quantity = quantity
        self.avg_price = avg_price
        self.last_price = last_price

    @property
    def market_value(self):
        return self.quantity * self.last_price

    @property
    def pnl(self):
        return (self.last_price - self.avg_price) * self.quantity

    def output_json(self):
        """The position's records: one for a held position, none for a
        closed one."""
        if self.quantity:
            yield {"order_book_id": self.order_book_id, "direction": "LONG", "quantity": self.quantity,
                   "avg_price": self.avg_price, "last_price": self.last_price,
                   "market_value": self.market_value, "pnl": self.pnl}

    def get_state(self):
        return {"quantity": self.quantity, "avg_price": self.avg_price, "last_price": self.last_price}


class Portfolio(object):
    def __init__(self, starting_cash):
        self.starting_cash = starting_cash
        self._cash = starting_cash
        self.positions = {}  # order_book_id -> StockPosition

    @property
    def available_cash(self):
        return self._cash

    @property
    def market_value(self):
        return sum(p.market_value for p in self.positions.values())

    @property
    def total_value(self):
        return self._cash + self.market_value

    @property
    def pnl(self):
        """Profit and loss since the account opened."""
        return self.total_value - self.starting_cash

    def get_state(self):
        return {"starting_cash": self.starting_cash, "cash": self._cash,
                "positions": {code: p.get_state() for code, p in self.positions.items()}}

    def set_state(self, state):
        """Restores what the state holds; a key it lacks keeps its value."""
        self.starting_cash = state.get("starting_cash", self.starting_cash)
        self._cash = state.get("cash", self._cash)
        if "positions" in state:
            self.positions = {code: StockPosition(code, **saved) for code, saved in state["positions"].items()}
