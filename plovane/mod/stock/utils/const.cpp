// plovane.mod.stock.utils.const: the stock plug-in's shared constants.
//
// The market-data field names per asset type and bar frequency (the time
// column first), the futures codes, and the position effects. Each name is a
// list object of its own, so a caller that changes one list leaves the
// others alone, also where two lists hold the same names.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <vector>

#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/python.hpp"

namespace py = pybind11;
using namespace plcore;

namespace {

using Texts = std::vector<const char*>;

const Texts kFuturesDaily{
    "trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover", "change",
    "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle", "pos_change", "amp_rate",
    "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
    "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin",
};
const Texts kFuturesMinute{
    "trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size", "deal_cnt",
    "open_interest",
};
const Texts kStockDaily{
    "trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
    "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover", "is_st",
};
const Texts kStockMinute{
    "trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused",
};
const Texts kStockTick{
    "trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate", "prev_close", "high_limit",
    "low_limit", "is_paused", "factor", "turnover_rate",
};
// Futures varieties; "IC" and "IH" stand twice.
const Texts kCloseTodayCode{"IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"};
const Texts kRepo{
    "trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close", "turnover",
};
const Texts kOptionDaily{
    "date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change", "change1",
    "quote_rate", "volume", "turnover", "delta", "implied_volatility", "exercise_amount",
};
const Texts kOptionMinute{
    "trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate", "quote", "volume",
    "volume_num", "turnover",
};

// A new list of the first `count` texts (all of them by default).
py::list text_list(const Texts& texts, size_t count = static_cast<size_t>(-1)) {
    py::list out;
    for (size_t i = 0; i < texts.size() && i < count; ++i) out.append(py::str(texts[i]));
    return out;
}

py::object position_effect(py::module_ m) {
    py::list members;
    for (const char* name : {"OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"})
        members.append(py::make_tuple(name, name));
    py::object custom_enum = global(intern("CustomEnum"));
    return custom_enum("POSITION_EFFECT", members, py::arg("module") = m.attr("__name__"),
                       py::arg("qualname") = "POSITION_EFFECT");
}

}  // namespace

PLCORE_MODULE(const, m) {

    bind_global("CustomEnum", import_from("tnquant.const", "CustomEnum"));

    bind_global("FUTURES_INDEX_SYMBOL", py::list());
    bind_global("FUTURES_DAILY_FIELDS", text_list(kFuturesDaily));
    bind_global("FUTURES_MINUTE_FIELDS", text_list(kFuturesMinute));
    bind_global("STOCK_DAILY_FIELDS", text_list(kStockDaily));
    bind_global("STOCK_MINUTE_FIELDS", text_list(kStockMinute));
    bind_global("STOCK_TICK_FIELDS", text_list(kStockTick));
    bind_global("FUND_DAILY_FIELDS", text_list(kStockDaily, kStockDaily.size() - 1));  // without "is_st"
    bind_global("FUND_MINUTE_FIELDS", text_list(kStockMinute));
    bind_global("FUND_TICK_FIELDS", text_list(kStockTick));
    bind_global("CLOSE_TODAY_CODE", text_list(kCloseTodayCode));
    bind_global("REPO_DAILY_FIELDS", text_list(kRepo));
    bind_global("REPO_MINUTE_FIELDS", text_list(kRepo));
    bind_global("OPTION_DAILY_FIELDS", text_list(kOptionDaily));
    bind_global("OPTION_MINUTE_FIELDS", text_list(kOptionMinute));
    bind_global("POSITION_EFFECT", position_effect(m));
}
