"""A short research session over the local sample data set: what the
history data source answers."""
import pandas as pd

from plovane.mod.stock.data.market_history import MarketHistory


def show(title, value):
    print(f"\n== {title}")
    print(value)


def main():
    history = MarketHistory()
    stock = history.instrument_dict["000001.XSHE"]
    calendar = history._trading_dates.get_trading_calendar()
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
    show(f"{stock.symbol}: the bar after {calendar[-3].date()} (offset 1)",
         history.get_offset_bars(stock.order_book_id, calendar[-3].value, "1d", 1))
    show(f"{stock.symbol}: the last 3 minute bars of {last_day.date()}",
         history.history_window(stock.order_book_id, (last_day + pd.Timedelta(hours=15)).value, 3, "1m",
                                ["open", "close", "volume"], False, None))
    fund = history.instrument_dict["510050.XSHG"]
    print(f"\nrough asset types: {stock.order_book_id} -> {history.get_symbol_type_rough(stock.order_book_id)}, "
          f"{fund.order_book_id} -> {history.get_symbol_type_rough(fund.order_book_id)}, "
          f"IF2312 -> {history.get_symbol_type_rough('IF2312')}")


if __name__ == "__main__":
    main()
