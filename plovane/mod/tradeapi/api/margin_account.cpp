// plovane.mod.tradeapi.api.margin_account: read access to a margin-credit
// (financing and securities-lending) account through the trading gateway.
//
// `MarginAccount` derives from the SDK's trading-API base `TradeAPI` and
// offers five queries: funds (`portfolio`), positions (`positions`), trades
// (`get_tradelogs()`), orders (`secondary_orders()`, rate-limited) and the
// eligible stocks (`get_stocks()`). Each sends one request mapping through
// the base's gateway client (`_trader_rpc.call_rpc_json`), accepts or refuses
// the reply, logs the outcome and maps the reply's rows onto `NameDict`
// records with the SDK's field names.
//
// Every query runs the same frame:
//   1. build the request (unguarded: an error here, such as one of
//      `_get_account_token()`, reaches the caller as itself, unlogged);
//   2. send it, accept the reply when its "result" is true, log the success
//      and map the rows;
//   3. any `Exception` of step 2 logs the failure and becomes a
//      `TradeException` whose text is the query's prefix and the formatted
//      traceback, raised while the caught error is handled (so the caught
//      error is its context). Errors outside `Exception` (KeyboardInterrupt)
//      pass through unlogged.
// The fund token goes into the request only: log records carry "FunID"
// alone, and wherever the token shows in a failure text (a gateway error
// that quotes the request) it is masked; the caught error stays as it is.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "plcore/classbuilder.hpp"
#include "plcore/exit.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/number.hpp"
#include "plcore/python.hpp"

namespace py = pybind11;
using namespace plcore;

namespace {

// How a record field gets its value from a reply row.
enum class Read {
    Required,    // row[key]
    Optional,    // row.get(key)
    OrZero,      // row.get(key, 0)
    Symbol,      // the row symbol: "SecurityID" and the market suffix
    Side,        // self.SIDE.revert(row["Side"])
    Pnl,         // "NetMoney", or (LastPx - AvgPx) * ActualAmt, rounded
    ProfitRate,  // (LastPx - AvgPx) / AvgPx rounded, or None
    DateTime,    // pd.Timestamp of the date and time texts
};

struct Field {
    PyObject* name;
    Read read;
    PyObject* key = nullptr;       // the gateway key; the date key of a DateTime
    PyObject* time_key = nullptr;  // the time key of a DateTime
};

// What a query makes of the rows under "Array".
enum class Shape {
    FirstRow,  // one record from the first row
    List,      // a list of records, in row order
    BySymbol,  // a mapping of symbol to record; a later row replaces an earlier one
};

struct Query {
    const char* name;  // the member, as the traceback names it
    long req_type;
    long fun_id;
    PyObject* success_record;
    PyObject* failure_record;
    std::string inner_opening;  // opens the text of a refused reply
    PyObject* outer_format;     // the text of a failed query, filled with the traceback
    Shape shape;
    std::vector<Field> fields;
};

struct Names {
    PyObject* pd = intern("pd");
    PyObject* traceback = intern("traceback");
    PyObject* NameDict = intern("NameDict");
    PyObject* system_log = intern("system_log");
    PyObject* TradeException = intern("TradeException");
    PyObject* MarginAccount = intern("MarginAccount");
    PyObject* name = intern("__name__");
    PyObject* init = intern("__init__");
    PyObject* trade_type = intern("_trade_type");
    PyObject* trade_type_value = intern("2");
    PyObject* get_account_token = intern("_get_account_token");
    PyObject* trader_rpc = intern("_trader_rpc");
    PyObject* call_rpc_json = intern("call_rpc_json");
    PyObject* MARKET = intern("MARKET");
    PyObject* SIDE = intern("SIDE");
    PyObject* revert = intern("revert");
    PyObject* Timestamp = intern("Timestamp");
    PyObject* format_exc = intern("format_exc");
    PyObject* info = intern("info");
    PyObject* error = intern("error");
    PyObject* extra_keyword = names_tuple({"extra"});
    PyObject* rate_limit_keywords = names_tuple({"calls", "period", "raise_message"});

    // Request, reply and log keys.
    PyObject* ReqType = intern("ReqType");
    PyObject* method = intern("method");
    PyObject* stockdov = intern("stockdov");
    PyObject* params = intern("params");
    PyObject* FunID = intern("FunID");
    PyObject* fund_token = intern("fund_token");
    PyObject* result = intern("result");
    PyObject* Array = intern("Array");
    PyObject* id = intern("id");
    PyObject* message = intern("message");
    PyObject* status = intern("status");
    PyObject* success = intern("success");
    PyObject* fail = intern("fail");

    // Row keys read by the computed fields.
    PyObject* SecurityID = intern("SecurityID");
    PyObject* Side = intern("Side");
    PyObject* NetMoney = intern("NetMoney");
    PyObject* LastPx = intern("LastPx");
    PyObject* AvgPx = intern("AvgPx");
    PyObject* ActualAmt = intern("ActualAmt");

    PyObject* empty = intern("");
    PyObject* space = intern(" ");
    PyObject* suffix_format = intern(".%s");
    PyObject* no_message = intern("参数输入有误");
    PyObject* closing = intern("): ");
    PyObject* mask = intern("***");
};
const Names* N = nullptr;

const char* const kOrdersLimitMessage = "该查询函数使用最小间隔为3秒，请稍后重试。";

Field required(const char* name, const char* key) { return {intern(name), Read::Required, intern(key)}; }
Field optional(const char* name, const char* key) { return {intern(name), Read::Optional, intern(key)}; }
Field or_zero(const char* name, const char* key) { return {intern(name), Read::OrZero, intern(key)}; }
Field computed(const char* name, Read read) { return {intern(name), read}; }
Field date_time(const char* date_key, const char* time_key) {
    return {intern("datetime"), Read::DateTime, intern(date_key), intern(time_key)};
}

// The five queries. Each record's fields are read in table order, so the
// same missing key fails first whatever else a row lacks.
struct Queries {
    Query portfolio{"portfolio", 1205, 501001, intern("portfolio_success"), intern("portfolio_fail"),
                    "账号资金查询失败(", intern("账号资金查询失败: %s"), Shape::FirstRow,
                    {
                        required("available_cash", "EnableBalance"),
                        or_zero("market_value", "MarketValue"),
                        required("total_value", "FundAsset"),
                        or_zero("frozen_cash", "FrozenBalance"),
                        or_zero("finance_debt", "FinCompactalance"),
                        or_zero("stock_debt", "SloCompactBalance"),
                        or_zero("total_debt", "TotalDebit"),
                        or_zero("net_assets", "WT_ZJ_JZC"),
                        or_zero("finance_available", "FinEnableQuota"),
                        or_zero("available_margin", "AvailableMargin"),
                    }};
    Query positions{"positions", 1206, 501002, intern("positions_success"), intern("positions_fail"),
                    "账号持仓查询失败(", intern("账号持仓查询失败: %s"), Shape::BySymbol,
                    {
                        computed("symbol", Read::Symbol),
                        required("name", "Symbol"),
                        required("amount", "ActualAmt"),
                        required("frozen_amount", "FrozenAmt"),
                        required("available_amount", "AvailableAmt"),
                        required("market_value", "OutMainCntryUIndex"),
                        required("cost_basis", "AvgPx"),
                        required("last_price", "LastPx"),
                        computed("pnl", Read::Pnl),
                        computed("profit_rate", Read::ProfitRate),
                    }};
    Query tradelogs{"get_tradelogs", 1208, 501004, intern("tradelogs_success"), intern("tradelogs_fail"),
                    "账号成交查询失败(", intern("账号成交查询失败: %s"), Shape::List,
                    {
                        computed("symbol", Read::Symbol),
                        required("name", "Symbol"),
                        required("secondary_order_id", "OrderID"),
                        required("amount", "TradeVolume"),
                        computed("side", Read::Side),
                        required("trade_price", "AvgPx"),
                        date_time("SettleDate", "TransactTime"),
                    }};
    Query orders{"secondary_orders", 1204, 500013, intern("orders_success"), intern("orders_fail"),
                 "账号委托查询失败(", intern("账号委托查询失败: %s"), Shape::List,
                 {
                     computed("symbol", Read::Symbol),
                     required("name", "Symbol"),
                     required("secondary_order_id", "OrderID"),
                     required("amount", "OrderQty"),
                     computed("side", Read::Side),
                     required("price", "Price"),
                     optional("price_type", "OrderTypeMsg"),
                     date_time("TradeDate", "OrderEntryTime"),
                     optional("status", "OrderStatusMsg"),
                     required("trade_amount", "TradeVolume"),
                     required("trade_price", "AvgPx"),
                 }};
    Query stocks{"get_stocks", 1435, 501005, intern("stocks_success"), intern("stocks_fail"), "标的查询失败(",
                 intern("标的查询失败: %s"), Shape::List,
                 {
                     computed("symbol", Read::Symbol),
                     required("name", "Symbol"),
                     required("market", "MarketName"),
                 }};
};
const Queries* Q = nullptr;

// ---------------------------------------------------------------------------
// Python operations on replies and rows

py::object borrow(PyObject* value) { return py::reinterpret_borrow<py::object>(value); }

// ---------------------------------------------------------------------------
// Row conversions

// self.<converter>.revert(row[key]): the converter's method is looked up
// before the row is read, as the expression evaluates.
py::object revert(py::handle self, PyObject* converter, py::handle row, PyObject* key) {
    py::object method = getattr(getattr(self, converter), N->revert);
    py::object code = get_item(row, key);
    return call(method, {code});
}

// The code, then "." and the market when the market converter knows one.
py::object row_symbol(py::handle self, py::handle row) {
    py::object method = getattr(getattr(self, N->MARKET), N->revert);
    py::object code = get_item(row, N->SecurityID);
    py::object market = call(method, {code});
    py::object suffix = truth(market) ? steal(PyUnicode_Format(N->suffix_format, market.ptr())) : borrow(N->empty);
    return concat_texts({format_value(code), format_value(suffix)});
}

// "NetMoney" when it is true, else (LastPx - AvgPx) * ActualAmt; rounded.
py::object position_pnl(py::handle row) {
    py::object net = mapping_get(row, N->NetMoney);
    if (truth(net)) return round(Number(net), 4).object();
    py::object last = get_item(row, N->LastPx);
    py::object average = get_item(row, N->AvgPx);
    Number change = Number(last) - Number(average);
    py::object amount = get_item(row, N->ActualAmt);
    return round(change * Number(amount), 4).object();
}

// (LastPx - AvgPx) / AvgPx rounded, or None when AvgPx is false.
py::object position_profit_rate(py::handle row) {
    py::object average = get_item(row, N->AvgPx);
    if (!truth(average)) return py::none();
    py::object last = get_item(row, N->LastPx);
    Number cost(average);
    return round((Number(last) - cost) / cost, 4).object();
}

// pd.Timestamp("{}{}{}".format(date, separator, time)): date and time joined
// by a space, or the time alone when the date is missing or empty. A false
// date that is not the empty text (None, 0) stands in both places as its
// text; pandas decides what that means (it refuses "NoneNone09:30:00").
py::object row_datetime(py::handle row, const Field& field) {
    py::object date = mapping_get(row, field.key, N->empty);
    py::object again = mapping_get(row, field.key, N->empty);
    py::object separator = truth(again) ? borrow(N->space) : again;
    py::object time = get_item(row, field.time_key);
    py::object text = concat_texts({format_value(date), format_value(separator), format_value(time)});
    return call(getattr(global(N->pd), N->Timestamp), {text});
}

py::object field_value(py::handle self, py::handle row, const Field& field) {
    switch (field.read) {
        case Read::Required: return get_item(row, field.key);
        case Read::Optional: return mapping_get(row, field.key);
        case Read::OrZero: return mapping_get(row, field.key, py::int_(0));
        case Read::Symbol: return row_symbol(self, row);
        case Read::Side: return revert(self, N->SIDE, row, N->Side);
        case Read::Pnl: return position_pnl(row);
        case Read::ProfitRate: return position_profit_rate(row);
        case Read::DateTime: return row_datetime(row, field);
    }
    return py::none();
}

// NameDict of the row's fields in table order. `symbol` receives the
// record's symbol when the record has one.
py::object record(py::handle self, py::handle row, const std::vector<Field>& fields, py::object* symbol = nullptr) {
    py::dict values;
    for (const Field& field : fields) {
        py::object value = field_value(self, row, field);
        if (symbol && field.read == Read::Symbol) *symbol = value;
        dict_set_item(values, field.name, value);
    }
    return call(global(N->NameDict), {values});
}

// The answer built from an accepted reply.
py::object answer(py::handle self, py::handle reply, const Query& query) {
    py::object result = get_item(reply, N->result);
    if (query.shape == Shape::FirstRow) {
        py::object first = get_item(get_item(result, N->Array), py::int_(0));
        return record(self, first, query.fields);
    }
    py::object rows = mapping_get(result, N->Array, py::list());
    py::object iterator = steal(PyObject_GetIter(rows.ptr()));
    py::object collected = query.shape == Shape::List ? py::object(py::list()) : py::object(py::dict());
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object row = steal(next);
        py::object symbol;
        py::object entry = record(self, row, query.fields, &symbol);
        if (query.shape == Shape::List) {
            if (PyList_Append(collected.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        } else {
            dict_set_item(collected, symbol, entry);
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return collected;
}

// ---------------------------------------------------------------------------
// The query frame

// The request mapping; `token` receives the fund token put into it.
py::object build_request(py::handle self, const Query& query, py::object& token) {
    py::dict params;
    params[N->FunID] = py::int_(query.fun_id);
    token = call_method(self, N->get_account_token, {});
    params[N->fund_token] = token;
    py::dict request;
    request[N->ReqType] = py::int_(query.req_type);
    request[N->method] = borrow(N->stockdov);
    request[N->params] = params;
    return request;
}

// system_log.<level>(record, extra={"status", "ReqType", "method", "params": {"FunID"}})
void log(PyObject* level, PyObject* record_name, PyObject* status, const Query& query) {
    py::dict params;
    params[N->FunID] = py::int_(query.fun_id);
    py::dict extra;
    extra[N->status] = borrow(status);
    extra[N->ReqType] = py::int_(query.req_type);
    extra[N->method] = borrow(N->stockdov);
    extra[N->params] = params;
    call_method(global(N->system_log), level, {record_name, extra}, N->extra_keyword);
}

// `text` with the fund token masked, as it stands and as repr() quotes it
// (a gateway error that quotes the request shows the token's repr). Only a
// token that is a non-empty text is looked for.
py::object mask_token(py::handle text, py::handle token) {
    if (!PyUnicode_Check(token.ptr()) || PyUnicode_GET_LENGTH(token.ptr()) == 0) return borrow(text.ptr());
    py::object masked = steal(PyUnicode_Replace(text.ptr(), token.ptr(), N->mask, -1));
    // str's own repr, whatever a subclass makes of it
    py::object quoted = steal(PyUnicode_Type.tp_repr(token.ptr()));
    py::object escaped = steal(PyUnicode_Substring(quoted.ptr(), 1, PyUnicode_GET_LENGTH(quoted.ptr()) - 1));
    if (PyUnicode_Compare(escaped.ptr(), token.ptr()) == 0) return masked;
    return steal(PyUnicode_Replace(masked.ptr(), escaped.ptr(), N->mask, -1));
}

// The TradeException of a refused reply: the opening, the reply's "id",
// "): " and the gateway's message (or the fallback when it gives none).
[[noreturn]] void refuse(py::handle reply, const Query& query, py::handle token) {
    py::object id = steal(PyObject_Str(mapping_get(reply, N->id).ptr()));
    py::object message = mapping_get(mapping_get(reply, N->error, py::dict()), N->message);
    py::object shown = truth(message) ? steal(PyObject_Str(message.ptr())) : borrow(N->no_message);
    py::object text = concat_texts({py::str(query.inner_opening), id, N->closing, shown});
    raise_object(call(global(N->TradeException), {mask_token(text, token)}));
}

// Adds the query's own entry to the traceback of the pending error, as the
// frame of a Python method would, so that the failure text reads as a
// traceback through the query. The file is named as frozen modules name
// theirs, "<module name>", which tells the traceback module that there are
// no source lines to show.
void add_query_frame(const Query& query, const std::string& file) {
    _PyTraceback_Add(query.name, file.c_str(), 0);
}

std::string module_file() {
    try {
        py::object name = global(N->name);
        const char* text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
        if (text) return std::string("<") + text + ">";
        PyErr_Clear();
    } catch (py::error_already_set&) {
    }
    return "<margin_account>";
}

// The handler of the frame, for an `Exception` raised after the request
// was built: the failure record, then TradeException with the query's text
// and the traceback, raised with the caught error as its context.
[[noreturn]] void fail(py::error_already_set& caught, const Query& query, py::handle token) {
    const std::string file = module_file();
    caught.restore();
    add_query_frame(query, file);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    py::object error = steal(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);

    Handling handling(error);
    log(N->error, query.failure_record, N->fail, query);
    py::object trace = call_method(global(N->traceback), N->format_exc, {});
    py::object text = mask_token(steal(PyUnicode_Format(query.outer_format, trace.ptr())), token);
    py::object raised = call(global(N->TradeException), {text});
    try {
        raise_object(raised);
    } catch (py::error_already_set& outer) {
        outer.restore();
        add_query_frame(query, file);
        throw py::error_already_set();
    }
}

py::object run_query(py::handle self, const Query& query) {
    py::object token;
    py::object request = build_request(self, query, token);
    try {
        py::object send = getattr(getattr(self, N->trader_rpc), N->call_rpc_json);
        // The gateway may take long to answer: the interpreter's exit does
        // not wait for it.
        py::object reply = blocking_call(send, py::make_tuple(request));
        if (!truth(mapping_get(reply, N->result))) refuse(reply, query, token);
        log(N->info, query.success_record, N->success, query);
        return answer(self, reply, query);
    } catch (py::error_already_set& caught) {
        if (!caught.matches(PyExc_Exception)) throw;
        fail(caught, query, token);
    }
}

Body query_body(const Query& query) {
    return [&query](Args& a) { return run_query(a[0], query); };
}

// ---------------------------------------------------------------------------
// The classes

// MarginAccount(account_id): the base's constructor through
// super(MarginAccount, self), then the margin-credit trade type.
py::object init(Args& a) {
    py::handle self = a[0], account_id = a[1];
    call_method(super(global(N->MarginAccount), self), N->init, {account_id});
    setattr(self, N->trade_type, N->trade_type_value);
    return py::none();
}

// The base's market converter with the table from order_book_id patterns to
// the gateway's market codes: 81 Shenzhen, 82 Shanghai; funds by their
// leading digit.
py::object build_market(py::module_ m, py::handle trade_api) {
    py::dict re_convert;
    re_convert["^(.+)\\.SZ$"] = 81;
    re_convert["^(.+)\\.SH$"] = 82;
    re_convert["^(1.+)\\.OF$"] = 81;
    re_convert["^(5.+)\\.OF$"] = 82;
    ClassBuilder market(m, "MARKET", getattr(trade_api, N->MARKET));
    market.add("re_convert", re_convert);
    return market.build();
}

py::object read_only(py::object getter) {
    return call(reinterpret_cast<PyObject*>(&PyProperty_Type), {getter});
}

py::object build_margin_account(py::module_ m, py::handle trade_api, py::handle market) {
    ClassBuilder cls(m, "MarginAccount", trade_api);
    cls.add("MARKET", market);
    cls.method("__init__", {arg("account_id")}, init);
    cls.add("portfolio", read_only(cls.method_object("portfolio", {}, query_body(Q->portfolio))));
    cls.add("positions", read_only(cls.method_object("positions", {}, query_body(Q->positions))));
    cls.method("get_tradelogs", {}, query_body(Q->tradelogs));
    py::object limit = call(global(intern("rate_limit")), {py::int_(1), py::int_(3), py::str(kOrdersLimitMessage)},
                            N->rate_limit_keywords);
    cls.add("secondary_orders", call(limit, {cls.method_object("secondary_orders", {}, query_body(Q->orders))}));
    cls.method("get_stocks", {}, query_body(Q->stocks));
    return cls.build();
}

}  // namespace

PLCORE_MODULE(margin_account, m) {
    if (!N) N = new Names();
    if (!Q) Q = new Queries();

    bind_global("traceback", py::module_::import("traceback"));
    bind_global("pd", py::module_::import("pandas"));
    for (const char* name : {"TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"})
        bind_global(name, import_from("plovane.mod.tradeapi.api.trade_app", name));

    py::object trade_api = global(intern("TradeAPI"));
    py::object market = build_market(m, trade_api);
    bind_global("MARKET", market);
    bind_global("MarginAccount", build_margin_account(m, trade_api, market));

    py::list all;
    all.append("MarginAccount");
    bind_global("__all__", all);
}
