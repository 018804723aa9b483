"""A paper-trading account's saved state, as the simulation saves it, shared
by the tests and the benchmarks of the paper-trading view: a portfolio of
two stocks held and one sold out, and a sell order the broker left open."""
from tnquant.utils.disk_persist_provider import DiskPersistProvider

PORTFOLIO = {
    "starting_cash": 1000000.0,
    "cash": 379000.0,
    "positions": {
        "000001.XSHE": {"quantity": 20000, "avg_price": 10.5, "last_price": 11.2},
        "600000.XSHG": {"quantity": 50000, "avg_price": 7.9, "last_price": 7.5},
        "601318.XSHG": {"quantity": 0, "avg_price": 0.0, "last_price": 45.1},
    },
}
BROKER = {"open_orders": [{"order_book_id": "000001.XSHE", "side": "SELL", "quantity": 5000, "price": 11.5}]}


def save(path):
    """Saves the account's portfolio and broker entries under the folder
    `path` (made when missing) and returns `path`."""
    store = DiskPersistProvider(str(path))
    store.store("portfolio", PORTFOLIO)
    store.store("broker", BROKER)
    return path
