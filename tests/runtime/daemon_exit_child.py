"""Run as a script: daemon threads loop over native calls of every module
while the main thread ends the interpreter under them.

argv[1]: the sample data directory (INFO_PATH). The process must end with
status 0 however the threads stand at exit."""
import datetime
import sys
import threading
import time

from plovane.mod.tarnel import setting

setting.INFO_PATH = sys.argv[1]

import numpy as np  # noqa: E402

from plovane.mod.stock.data import live_patch, market_history, quote_panel  # noqa: E402
from plovane.mod.stock.decider import tax  # noqa: E402
from plovane.mod.tradeapi.api import margin_account, trade_app  # noqa: E402
from tnquant.const import SIDE  # noqa: E402

history = market_history.MarketHistory()
stock = history.instrument_dict["000001.XSHE"]
day = history.get_trading_calendar()[-1]
moment = day + datetime.timedelta(hours=10)
history_rows = np.array([[day.value, 10.0, 10.5]])


def merged_ticks():
    history.get_merge_ticks(["000001.XSHE", "600000.XSHG"], day.date(), moment)


def live_bars():
    live_patch.quotation_get_remote(stock, day, day, history_rows, "1d", ["trade_date", "open", "close"])


def bars_and_calendar():
    history.history_bars(stock, 20, "1m", ["close"], moment)
    history.get_trading_minutes_for(stock, moment)
    history.get_pre_close_price(stock, moment)


def taxes():
    try:
        tax.StockTax().cal_tax("000001.XSHE", 10.0, 100, SIDE.SELL)
    except Exception:
        pass  # no engine environment here: the call still runs natively


class SlowGateway(object):
    """A gateway client that takes its time to answer."""

    def call_rpc_json(self, args):
        time.sleep(0.002)
        return {"id": 1, "result": {"Array": [
            {"SecurityID": "600000", "Symbol": "s", "MarketName": "m", "EnableBalance": 1.0, "FundAsset": 2.0}]}}


trade_app.set_fund_token("880012", "token")
account = margin_account.MarginAccount("880012")
account._trader_rpc = SlowGateway()


def margin_queries():
    account.get_stocks()
    account.portfolio


def forever(work):
    while True:
        work()


for work in (merged_ticks, live_bars, bars_and_calendar, taxes, margin_queries) * 2:
    threading.Thread(target=forever, args=(work,), daemon=True).start()
time.sleep(float(sys.argv[2]) if len(sys.argv) > 2 else 0.3)
