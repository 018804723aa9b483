"""A short research session over the local sample data set: what the
history data source answers."""
from types import SimpleNamespace

import pandas as pd

from plovane.mod.stock.data.market_history import MarketHistory


def show(title, value):
    print(f"\n== {title}")
    print(value)


def main():
    history = MarketHistory()
    stock = history.instrument_dict["000001.XSHE"]
    calendar = history.get_trading_calendar()
    last_day = calendar[-1]
    fields = ["trade_date", "open", "high", "low", "close", "volume"]

    def as_frame(window):
        frame = pd.DataFrame(window["data"], columns=fields)
        frame["trade_date"] = pd.to_datetime(frame["trade_date"].astype("int64"))
        return frame.set_index("trade_date")

    show(f"{stock.symbol} ({stock.order_book_id}): last 5 daily bars up to {last_day.date()}",
         as_frame(history.history_bars(stock, 5, "1d", fields, last_day.to_pydatetime())))
    show(f"{stock.symbol}: daily bars of {calendar[-10].date()} .. {calendar[-8].date()}",
         as_frame(history.date_range_bars(stock, calendar[-10], calendar[-8], "1d", fields)))
    show(f"{stock.symbol}: daily bars by count, forward-adjusted (pre)",
         as_frame(history.history_bars(stock, 3, "1d", fields, last_day, adjust_type="pre")))
    # A bar holds its trade_date as a time value (nanoseconds since 1970), like every field a float.
    bar = history.get_offset_bars(stock.order_book_id, calendar[-3].value, "1d", 1)
    show(f"{stock.symbol}: the bar after {calendar[-3].date()} (offset 1)",
         pd.Series(dict(bar, trade_date=pd.Timestamp(int(bar["trade_date"]))), dtype=object).to_string())
    minute_fields = ["open", "close", "volume"]
    window = history.history_window(stock.order_book_id, (last_day + pd.Timedelta(hours=15)).value, 3, "1m",
                                    minute_fields, False, None)
    window.columns = minute_fields  # the window numbers its columns in the order of the fields
    show(f"{stock.symbol}: the last 3 minute bars of {last_day.date()}", window)
    fund = history.instrument_dict["510050.XSHG"]
    print(f"\nrough asset types: {stock.order_book_id} -> {history.get_symbol_type_rough(stock.order_book_id)}, "
          f"{fund.order_book_id} -> {history.get_symbol_type_rough(fund.order_book_id)}, "
          f"IF2312 -> {history.get_symbol_type_rough('IF2312')}")
    calendar_and_prices(history)
    show_price_board_and_tax()
    append_todays_bar()
    research_query_and_paper_account()
    call_the_web_api()


def calendar_and_prices(history):
    """The calendar, a night-session day's trading minutes, code completion and a close."""
    after_holiday = pd.Timestamp("2023-10-09 10:00")
    friday_night = pd.Timestamp("2023-12-15 21:30")
    print(f"\n== trading calendar\n"
          f"previous trading day of {after_holiday}: {history.get_pre_trade_date(after_holiday).date()}\n"
          f"next trading day of {after_holiday}: {history.get_after_trade_date(after_holiday).date()}\n"
          f"trading date of {friday_night}: {history.get_trading_date(friday_night)}")

    gold = history.instrument_dict["AU2312"]
    minutes = sorted(history.get_trading_minutes_for(gold, pd.Timestamp("2023-12-14")))
    night = [m for m in minutes if m.date() < pd.Timestamp("2023-12-14").date() or m.hour < 3]
    show(f"{gold.symbol} ({gold.order_book_id}): trading minutes of 2023-12-14",
         f"{len(minutes)} minutes, {minutes[0]} .. {minutes[-1]}; {len(night)} of them in the night "
         f"session from {night[0]} to {night[-1]}")

    print(f"\n== code completion\n"
          f"'000001' -> {history.normalize_instryment('000001')}, "
          f"'300' among indexes -> {history.normalize_instryment('300', 'INDX')}, "
          f"'AU23' among futures -> {history.normalize_instryment('AU23', 'FUTURE')}")

    stock = history.instrument_dict["000001.XSHE"]
    day = history.get_trading_calendar()[-1]
    print(f"\n== prices\n"
          f"{stock.symbol} close on {day.date()}: {history.get_close_price(stock, day)}, "
          f"the day before: {history.get_pre_close_price(stock, day)}")


def show_price_board_and_tax():
    """The engine's price board over one minute bar, and the tax of selling at it."""
    from plovane.mod.stock.data.quote_panel import QuotePanel
    from plovane.mod.stock.decider.tax import StockTax
    from tnquant.const import SIDE
    from tnquant.data.data_proxy import DataProxy
    from tnquant.environment import Environment
    from tnquant.model.bar import BarMap, BarTime

    history = MarketHistory()
    day = history.get_trading_calendar()[-1]
    env = Environment(SimpleNamespace(base=SimpleNamespace(frequency="1m")))
    env.set_data_proxy(DataProxy(history))
    env.set_bar_dict(BarMap(env.data_proxy, "1m"))
    board = QuotePanel()
    code = "000001.XSHE"

    now = BarTime.combine(day.date(), pd.Timestamp("10:00").time())
    env.bar_dict.update_dt(now)
    prices = {name: getattr(board, "get_" + name)(code)
              for name in ("last_price", "open_price", "close_price", "next_open", "a1", "b1")}
    prices["is_exist_bar"] = board.is_exist_bar(code, "1m")
    show(f"price board for {code} at {now}", pd.Series(prices))

    opening = BarTime.combine(day.date(), pd.Timestamp("09:30").time())
    opening.bar_name = "open_bar"
    env.bar_dict.update_dt(opening)
    print(f"close price at the opening bar ({opening}): {board.get_close_price(code)}")

    env.bar_dict.update_dt(now)
    trade = SimpleNamespace(order_book_id=code, last_price=board.get_last_price(code), side=SIDE.SELL,
                            last_quantity=1000)
    print(f"stock tax on selling {trade.last_quantity} {code} at {trade.last_price}: "
          f"{StockTax().get_tax(trade)}")
    Environment.del_instance()


def append_todays_bar():
    """Today's live daily bar of a stock appended to its daily window: the
    live-data engine's source is fed one bar here, as the engine would fetch it."""
    from plovane.mod.stock.data import real_data
    from plovane.mod.stock.data.live_patch import quotation_get_remote

    history = MarketHistory()
    stock = history.instrument_dict["000001.XSHE"]
    fields = ["trade_date", "open", "high", "low", "close", "volume", "prev_close", "high_limit", "low_limit",
              "is_paused"]
    window = history.history_bars(stock, 3, "1d", fields, history.get_trading_calendar()[-1])["data"]
    close = window[-1, fields.index("close")]
    now = pd.Timestamp.now().floor("min")
    real_data.feed(stock.order_book_id, "daily", [{
        "trade_date": now, "ticker": "000001", "open": round(close * 1.004, 2), "high": round(close * 1.021, 2),
        "low": round(close * 0.993, 2), "close": round(close * 1.012, 2), "volume": 61234500.0,
        "turnover": round(61234500.0 * close * 1.008, 2)}])

    patched = quotation_get_remote(stock, now.normalize(), now, window, "1d", fields)
    frame = pd.DataFrame(patched, columns=fields)
    frame["trade_date"] = pd.to_datetime(frame["trade_date"].astype("int64"))
    show(f"{stock.symbol}: the stored daily window with today's live bar ({now.date()}) appended",
         frame.set_index("trade_date").to_string())
    print("today's prev_close is the last stored close, adjusted by a dividend or split going ex today")


# ---------------------------------------------------------------------------
# Research query text and a paper-trading account


def research_query_and_paper_account():
    """A fundamentals query composed with the query builder, and a
    paper-trading account read back from the state saved for it: first the
    state is saved as the simulation saves it, then a view rebuilds the
    account in an engine environment of its own."""
    import os

    from plovane.mod.tarnel import setting
    from plovane.mod.tarnel.modules.zrcelery_utils.zrsimview import ZrSimView
    from plovane.mod.tarnel.research.normal_query.query_text import StrQuery, growth, valuation
    from tnquant.portfolio import Portfolio, StockPosition
    from tnquant.utils.disk_persist_provider import DiskPersistProvider

    history = MarketHistory()
    stocks = ["000001.XSHE", "600000.XSHG", "688001.XSHG"]
    query = (StrQuery(valuation.code, valuation.pe_ratio, valuation.market_cap, growth.inc_net_profit_year_on_year)
             .filter(valuation.code.in_(stocks), valuation.pe_ratio > 0, valuation.pe_ratio < 25)
             .filter(growth.inc_net_profit_year_on_year >= 20, valuation.industry != "银行")
             .limit(50))
    show("research query text", query)

    # The account's saved state: two stocks bought below the last close,
    # and a sell order still open.
    day = history.get_trading_calendar()[-1]
    capital = 1000000.0
    account = Portfolio(capital)
    for code, quantity, discount in [("000001.XSHE", 20000, 0.97), ("600000.XSHG", 30000, 1.02)]:
        close = float(history.get_close_price(history.instrument_dict[code], day))
        account.positions[code] = StockPosition(code, quantity, round(close * discount, 2), close)
    spent = sum(p.quantity * p.avg_price for p in account.positions.values())
    account.set_state({"cash": round(capital - spent, 2)})
    path = os.path.join(setting.ROOT_PATH, "paper", "demo-account")
    store = DiskPersistProvider(path)
    store.store("portfolio", account.get_state())
    store.store("broker", {"open_orders": [{"order_book_id": "000001.XSHE", "side": "SELL", "quantity": 5000,
                                            "price": round(account.positions["000001.XSHE"].last_price * 1.03, 2)}]})
    print(f"\nsaved the paper-trading state under {path}")

    view = ZrSimView("CN", "daily", "demo-account", capital, path)
    show("paper-trading account demo-account", pd.Series({
        "total asset value": view.total_asset_value, "cash": view.ending_cash,
        "market value": view.market_value, "profit and loss": view.profit_and_loss}).round(2))
    show("its positions", pd.DataFrame(view.positions).to_string(index=False))
    del view  # releases the engine environment the view built

# ---------------------------------------------------------------------------
# The platform's web API

def call_the_web_api():
    """Signs in with the process-wide web API client and calls one operation,
    against the stand-in web API server on 127.0.0.1."""
    import os
    import stat

    from platform_webapi import WebAPIServer
    from plovane.mod.tarnel import setting

    os.makedirs(setting.ROOT_PATH, exist_ok=True)  # the client keeps its token file there
    with WebAPIServer(accounts={"analyst": "s3cret"}, notice="演示服务器: 数据仅供测试") as server:
        # The client module reads the base URL once, when it loads.
        os.environ["PLOVANE_URL"] = server.url
        from plovane.mod.tarnel.utils.tnwire import tn_api

        signed_in = tn_api.login("analyst", "s3cret")
        token_mode = stat.S_IMODE(os.stat(tn_api._token_file).st_mode)
        with open(tn_api._notice_file) as f:
            notice = f.read()
        print(f"\n== web API at {server.url}\n"
              f"signed in: {signed_in}; token file {tn_api._token_file} (mode {token_mode:o}); "
              f"notice: {notice}")
        show("tn_api.api_usage()", tn_api.api_usage())
        tn_api.logout()


if __name__ == "__main__":
    main()
