// plovane.mod.stock.data.live_patch: today's live bars after the history.
//
// `quotation_get_remote` hands a history array to the live getter of the
// instrument's kind and frequency, and logs every failure and gives the
// history back. A getter turns the last history row into yesterday's row,
// has the live-data engine fetch today's bars and pass every row through a
// repair hook bound to yesterday's row (`_data_fix` for stocks,
// `_data_future_fix` for futures, `_data_option_fix` for options), then
// appends the live rows, times as time values, in the caller's columns. A
// hook completes the row with the fields that stored bars carry, or drops it
// by raising Exception("useless value."). `_real_factor` answers today's
// adjustment factor of a stock from a cache loaded once a day, and
// `_real_pre_field` builds the function that forward-adjusts yesterday's
// close by today's corporate action.
//
// The hooks run once per live row: rows are read with dict lookups,
// arithmetic on their values runs in doubles wherever that is what Python
// does (plcore/number.hpp), and keys are interned once.
#include <pybind11/pybind11.h>

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/number.hpp"
#include "plcore/python.hpp"
#include "plcore/timevalue.hpp"

namespace py = pybind11;
using namespace plcore;

namespace {

// ---------------------------------------------------------------------------
// Names used on hot paths, interned once when the module loads.

struct Names {
    // collaborators and their members
    PyObject* pd = intern("pd");
    PyObject* Timestamp = intern("Timestamp");
    PyObject* now = intern("now");
    PyObject* normalize = intern("normalize");
    PyObject* value = intern("value");
    PyObject* strftime = intern("strftime");
    PyObject* ExtraHDFStore = intern("ExtraHDFStore");
    PyObject* read = intern("read");
    PyObject* empty = intern("empty");
    PyObject* real_factor_cache = intern("real_factor_cache");
    PyObject* date = intern("date");
    PyObject* timer = intern("timer");
    PyObject* ttl = intern("ttl");
    PyObject* get = intern("get");
    PyObject* update = intern("update");
    PyObject* endswith = intern("endswith");
    PyObject* startswith = intern("startswith");
    PyObject* dividends = intern("_dividends");
    PyObject* get_pre_with_symbol = intern("get_pre_with_symbol");
    PyObject* symbol = intern("symbol");
    PyObject* factor_column = intern("factor");
    PyObject* day_format = intern("%Y-%m-%d");
    // the live getters and the dispatch
    PyObject* np = intern("np");
    PyObject* partial = intern("partial");
    PyObject* system_log = intern("system_log");
    PyObject* RealData = intern("RealData");
    PyObject* StockBaseDataRequest = intern("StockBaseDataRequest");
    PyObject* FutureBaseDataRequest = intern("FutureBaseDataRequest");
    PyObject* OptionBaseDataRequest = intern("OptionBaseDataRequest");
    PyObject* get_real_data = intern("get_real_data");
    PyObject* stock_base = intern("stock_base");
    PyObject* real_factor = intern("_real_factor");
    PyObject* real_pre_field = intern("_real_pre_field");
    PyObject* data_fix = intern("_data_fix");
    PyObject* data_future_fix = intern("_data_future_fix");
    PyObject* data_option_fix = intern("_data_option_fix");
    PyObject* DatetimeIndex = intern("DatetimeIndex");
    PyObject* astype = intern("astype");
    PyObject* int64 = intern("int64");
    PyObject* values = intern("values");
    PyObject* concatenate = intern("concatenate");
    PyObject* copy = intern("copy");
    PyObject* enum_type = intern("enum_type");
    PyObject* error = intern("error");
    PyObject* daily = intern("daily");
    PyObject* minute = intern("minute");
    PyObject* one_day = intern("1d");
    PyObject* open = intern("open");
    PyObject* opening_minute = intern("0930");
    PyObject* fail_message = intern("quotation_get_remote_fail");
    PyObject* start_date = intern("start_date");
    PyObject* end_date = intern("end_date");
    PyObject* reason = intern("reason");
    PyObject* hook_keyword = names_tuple({"data_fix_fn"});
    PyObject* bound_keyword = names_tuple({"last_data"});
    PyObject* minute_bound_keywords = names_tuple({"last_data", "rm_mins"});
    PyObject* log_keyword = names_tuple({"extra"});
    PyObject* last = PyLong_FromLong(-1);
    // texts compared with
    PyObject* beijing_suffix = intern(".BJ");
    PyObject* growth_prefixes = names_tuple({"30", "688", "689"});
    // row keys
    PyObject* trade_date = intern("trade_date");
    PyObject* ticker = intern("ticker");
    PyObject* order_book_id = intern("order_book_id");
    PyObject* volume = intern("volume");
    PyObject* turnover = intern("turnover");
    PyObject* open_interest = intern("open_interest");
    PyObject* close = intern("close");
    PyObject* high = intern("high");
    PyObject* low = intern("low");
    PyObject* settle = intern("settle");
    PyObject* high_limit = intern("high_limit");
    PyObject* low_limit = intern("low_limit");
    PyObject* factor = intern("factor");
    PyObject* pre_field_fn = intern("pre_field_fn");
    PyObject* prev_close = intern("prev_close");
    PyObject* prev_settle = intern("prev_settle");
    PyObject* is_paused = intern("is_paused");
    PyObject* is_st = intern("is_st");
    PyObject* avg_price = intern("avg_price");
    PyObject* quote = intern("quote");
    PyObject* quote_rate = intern("quote_rate");
    PyObject* turnover_rate = intern("turnover_rate");
    PyObject* amp_rate = intern("amp_rate");
    PyObject* change = intern("change");
    PyObject* change1 = intern("change1");
    PyObject* main_contract = intern("main_contract");
    PyObject* pos_change = intern("pos_change");
    PyObject* rm_before_dt = intern("rm_before_dt");
    PyObject* date_key = intern("date");
    PyObject* delta = intern("delta");
    PyObject* implied_volatility = intern("implied_volatility");
    PyObject* exercise_amount = intern("exercise_amount");
    PyObject* volume_num = intern("volume_num");
    // futures margins and fees, copied from yesterday's row in this order
    std::vector<PyObject*> carried = {
        intern("buy_margin"),     intern("sell_margin"),    intern("flat_fee"),       intern("float_fee"),
        intern("float_today"),    intern("d1_buy_margin"),  intern("d1_sell_margin"), intern("d2_buy_margin"),
        intern("d2_sell_margin"), intern("d3_buy_margin"),  intern("d3_sell_margin"),
    };
    // values, kept for the life of the process
    PyObject* zero = PyLong_FromLong(0);
    PyObject* one = PyLong_FromLong(1);
    PyObject* nan = PyFloat_FromDouble(NAN);
    PyObject* paused_no = PyFloat_FromDouble(0.0);
};
const Names* N = nullptr;

// ---------------------------------------------------------------------------
// Rows

// A mapping read as Python code reads it: m.get(k), m.get(k, d), k in m and
// m[k]; a plain dict is read directly.
class Mapping {
public:
    explicit Mapping(py::handle m) : m_(m), dict_(PyDict_CheckExact(m.ptr())) {}

    py::object get(PyObject* key) const { return mapping_get(m_, key); }
    py::object get(PyObject* key, py::handle fallback) const { return mapping_get(m_, key, fallback); }
    bool has(PyObject* key) const {
        int r = dict_ ? PyDict_Contains(m_.ptr(), key) : PySequence_Contains(m_.ptr(), key);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    py::object operator[](PyObject* key) const { return get_item(m_, key); }
    void set(PyObject* key, py::handle value) const {
        if (PyObject_SetItem(m_.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
    }

private:
    py::handle m_;
    bool dict_;
};

using Writes = std::vector<std::pair<PyObject*, py::object>>;

// row.update(values): keys the row holds keep their place, new keys follow
// in the order given.
py::object write_into(py::handle row, const Writes& values) {
    if (PyDict_CheckExact(row.ptr())) {
        for (const auto& kv : values) dict_set_item(row, kv.first, kv.second);
    } else {
        py::dict update;
        for (const auto& kv : values) update[kv.first] = kv.second;
        call_method(row, N->update, {update});
    }
    return py::reinterpret_borrow<py::object>(row);
}

[[noreturn]] void drop_row() { raise_text(PyExc_Exception, "useless value."); }

Number integer(long long v) { return Number::integer(v); }
Number nan_number() { return Number(N->nan); }

// A rate's or an average's division: NaN for a zero divisor, tested before
// dividing (numpy scalars would warn). A numerator that is not a number
// still fails as Python's division fails.
Number ratio(const Number& numerator, const Number& divisor) {
    if (!divisor.is_zero()) return numerator / divisor;
    if (!numerator.in_doubles() && !PyNumber_Check(numerator.object().ptr())) {
        try {
            numerator / divisor;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ZeroDivisionError)) throw;
        }
    }
    return nan_number();
}

bool text_is(py::handle text, const char* expected) {
    if (!PyUnicode_Check(text.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(text.ptr(), expected) == 0;
}

// text.startswith(affix) (direction -1) or text.endswith(affix) (+1), the
// affix a text or a tuple of texts.
bool has_affix(py::handle text, PyObject* affix, int direction) {
    if (!PyUnicode_CheckExact(text.ptr()))
        return truth(call_method(text, direction < 0 ? N->startswith : N->endswith, {affix}));
    if (PyTuple_Check(affix)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(affix); ++i)
            if (has_affix(text, PyTuple_GET_ITEM(affix, i), direction)) return true;
        return false;
    }
    const Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), affix, 0, PY_SSIZE_T_MAX, direction);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The limit band of a stock: the first rule that holds.
double limit_band(const Mapping& live, const Mapping& yesterday) {
    if (!truth(yesterday.get(N->high_limit))) return NAN;
    if (has_affix(yesterday[N->order_book_id], N->beijing_suffix, +1)) return 0.3;
    if (has_affix(live[N->ticker], N->growth_prefixes, -1)) return 0.2;
    if (truth(yesterday.get(N->is_st))) return 0.05;
    return 0.1;
}

// float(value); None (a field list without the flag) gives NaN.
py::object as_float_flag(py::handle value) {
    if (value.is_none()) return py::reinterpret_borrow<py::object>(N->nan);
    return steal(PyNumber_Float(value.ptr()));
}

py::object data_fix(Args& a) {
    py::handle row = a[0], rm_mins = a[3];
    const Mapping live(a[0]), yesterday(a[1]), previous(a[2]);
    py::handle zero = N->zero, one = N->one;

    py::object minute = hour_minute_text(live[N->trade_date]);
    const int listed = PySequence_Contains(rm_mins.ptr(), minute.ptr());
    if (listed < 0) throw py::error_already_set();
    if (listed) drop_row();
    const bool daily = !truth(rm_mins);

    const double band = limit_band(live, yesterday);
    // A field list with "high_limit" but without "close" has no close to
    // work from: the limits and the rates that need it are NaN.
    const bool close_missing = yesterday.has(N->high_limit) && !yesterday.has(N->close);
    py::object high_limit = py::reinterpret_borrow<py::object>(N->nan);
    py::object low_limit = high_limit;
    if (!close_missing) {
        const Number close(yesterday.get(N->close, zero));
        high_limit = round(close * Number::real(1 + band), 2).object();
        low_limit = round(close * Number::real(1 - band), 2).object();
    }

    py::object factor = yesterday.get(N->factor);

    py::object prev_close;
    if (!daily)
        prev_close = previous.get(N->close, yesterday.get(N->close));
    else if (yesterday.has(N->pre_field_fn))
        prev_close = call(yesterday[N->pre_field_fn], {yesterday.get(N->close)});
    else
        prev_close = yesterday.get(N->close);

    py::object is_paused;
    if (truth(live.get(N->volume)) || truth(previous.get(N->volume)))
        is_paused = py::reinterpret_borrow<py::object>(N->paused_no);
    else
        is_paused = as_float_flag(yesterday.get(N->is_paused));

    py::object is_st = yesterday.get(N->is_st);

    py::object live_volume = live.get(N->volume, one);
    const bool traded = truth(live_volume);
    py::object avg_price;
    if (traded) {
        const Number turnover(live.get(N->turnover, zero));
        avg_price = ratio(turnover, Number(live_volume)).object();
    } else {
        avg_price = previous.get(N->avg_price, yesterday.get(N->avg_price, one));
    }

    py::object quote_rate = py::reinterpret_borrow<py::object>(N->nan);
    if (!close_missing) {
        const Number close(live.get(N->close, zero));
        quote_rate = ((ratio(close, Number(yesterday.get(N->close, one))) - integer(1)) * integer(100)).object();
    }

    py::object divisor = previous.get(N->volume, yesterday.get(N->volume, one));
    py::object turnover_rate;
    if (traded && truth(divisor)) {
        const Number volume(live.get(N->volume, zero));
        const Number rate(previous.get(N->turnover_rate, yesterday.get(N->turnover_rate, zero)));
        turnover_rate = ratio(volume * rate, Number(divisor)).object();
    } else {
        turnover_rate = previous.get(N->turnover_rate, yesterday.get(N->turnover_rate, one));
    }

    py::object amp_rate = py::reinterpret_borrow<py::object>(N->nan);
    if (!(close_missing && !previous.has(N->close))) {
        const Number high(live.get(N->high, zero));
        const Number range = high - Number(live.get(N->low, zero));
        const Number base(previous.get(N->close, yesterday.get(N->close, one)));
        amp_rate = (ratio(range, base) * integer(100)).object();
    }

    return write_into(row, {{N->high_limit, high_limit},
                            {N->low_limit, low_limit},
                            {N->factor, factor},
                            {N->prev_close, prev_close},
                            {N->is_paused, is_paused},
                            {N->is_st, is_st},
                            {N->avg_price, avg_price},
                            {N->quote_rate, quote_rate},
                            {N->turnover_rate, turnover_rate},
                            {N->amp_rate, amp_rate}});
}

// The live settlement price: the row's "settle" when it tests true, else its close.
py::object live_settle(const Mapping& live) {
    py::object settle = live.get(N->settle);
    return truth(settle) ? settle : live.get(N->close, N->zero);
}

py::object data_future_fix(Args& a) {
    py::handle row = a[0];
    const Mapping live(a[0]), yesterday(a[1]);
    py::handle zero = N->zero, one = N->one;

    // Stored bars have no bar at the open of a session; only a request's
    // first such bar is dropped, marked in the row bound to the request.
    py::object minute = hour_minute_text(live[N->trade_date]);
    if ((text_is(minute, "0900") || text_is(minute, "0930") || text_is(minute, "2100")) &&
        !yesterday.has(N->rm_before_dt)) {
        yesterday.set(N->rm_before_dt, py::bool_(true));
        drop_row();
    }

    const Number close(live.get(N->close, zero));
    py::object settle = live_settle(live);
    const Number change = close - Number(yesterday.get(N->settle, zero));
    const Number change1 = Number(settle) - Number(yesterday.get(N->settle, zero));
    const Number high(live.get(N->high, zero));
    const Number range = high - Number(live.get(N->low, zero));
    const Number amp_rate = ratio(range, Number(yesterday.get(N->settle, one))) * integer(100);

    Writes values{{N->change, change.object()},
                  {N->change1, change1.object()},
                  {N->amp_rate, amp_rate.object()},
                  {N->high_limit, py::reinterpret_borrow<py::object>(N->nan)},
                  {N->low_limit, py::reinterpret_borrow<py::object>(N->nan)},
                  {N->settle, settle},
                  {N->prev_close, yesterday.get(N->close, zero)},
                  {N->prev_settle, yesterday.get(N->settle, zero)}};
    for (PyObject* key : N->carried) values.emplace_back(key, yesterday.get(key, zero));
    const Number quote_rate =
        (ratio(close, Number(yesterday.get(N->settle, one))) - integer(1)) * integer(100);
    values.emplace_back(N->quote_rate, quote_rate.object());
    values.emplace_back(N->main_contract, yesterday.get(N->main_contract, zero));
    const Number open_interest(live.get(N->open_interest, zero));
    values.emplace_back(N->pos_change, (open_interest - Number(yesterday.get(N->open_interest, zero))).object());
    return write_into(row, values);
}

py::object data_option_fix(Args& a) {
    py::handle row = a[0];
    const Mapping live(a[0]), yesterday(a[1]), previous(a[2]);
    py::handle zero = N->zero, one = N->one;

    if (text_is(hour_minute_text(live[N->trade_date]), "0930")) drop_row();

    const Number close(live.get(N->close, zero));
    py::object settle = live_settle(live);
    const Number change = close - Number(yesterday.get(N->settle, zero));
    const Number change1 = Number(settle) - Number(yesterday.get(N->settle, zero));
    py::object prev_close = yesterday.get(N->close, zero);
    py::object prev_settle = yesterday.get(N->settle, zero);
    const Number quote = close - Number(yesterday.get(N->settle, yesterday.get(N->close, zero)));
    const Number base(yesterday.get(N->settle, yesterday.get(N->close, one)));
    const Number quote_rate = (ratio(close, base) - integer(1)) * integer(100);

    py::object live_volume = live.get(N->volume, one);
    py::object avg_price;
    if (truth(live_volume)) {
        const Number turnover(live.get(N->turnover, zero));
        avg_price = ratio(ratio(turnover, Number(live_volume)), integer(10000)).object();
    } else {
        avg_price = previous.get(N->avg_price, yesterday.get(N->avg_price, one));
    }

    return write_into(row, {{N->change, change.object()},
                            {N->change1, change1.object()},
                            {N->prev_close, prev_close},
                            {N->prev_settle, prev_settle},
                            {N->quote, quote.object()},
                            {N->quote_rate, quote_rate.object()},
                            {N->settle, settle},
                            {N->avg_price, avg_price},
                            {N->date_key, live.get(N->trade_date, zero)},
                            {N->delta, live.get(N->delta, zero)},
                            {N->implied_volatility, live.get(N->implied_volatility, zero)},
                            {N->exercise_amount, live.get(N->exercise_amount, zero)},
                            {N->volume_num, live.get(N->volume_num, zero)}});
}

// ---------------------------------------------------------------------------
// Today's adjustment factor

const char* const kFactorQuery = "select symbol, factor from last_stock_factor where trade_date = '{}';";

py::object timestamp_now() { return call_method(getattr(global(N->pd), N->Timestamp), N->now, {}); }

py::object attribute_or_none(py::handle obj, PyObject* name) {
    PyObject* found = PyObject_GetAttr(obj.ptr(), name);
    if (found) return steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// The cache key of a stock on a day: "{}-{}".format(day, symbol).
py::object factor_key(py::handle day, py::handle symbol) { return py::str("{}-{}").format(day, symbol); }

// When the entries of the cache's latest load were stored, on the cache's
// timer; kept here, off the public cache object, which carries only the day
// mark `date`.
struct State {
    py::object loaded_cache;  // the cache it was loaded into
    py::object loaded_at;     // None after a failed load
};
State& state() { return module_state<State>(); }

// Whether the day is to be loaded: the day mark names another day (an unset
// mark names none), or the entries of the day's load have expired. Entries
// stored at or after `loaded_at` are gone once `ttl` has passed since then.
bool needs_load(py::handle cache, py::handle day) {
    py::object mark = attribute_or_none(cache, N->date);
    if (truth(steal(PyObject_RichCompare(mark.ptr(), day.ptr(), Py_NE)))) return true;
    const State& load = state();
    if (!load.loaded_cache.is(cache) || !load.loaded_at || load.loaded_at.is_none()) return false;
    py::object expires = steal(PyNumber_Add(load.loaded_at.ptr(), getattr(cache, N->ttl).ptr()));
    py::object now = call_method(cache, N->timer, {});
    return truth(steal(PyObject_RichCompare(now.ptr(), expires.ptr(), Py_GE)));
}

// The day mark, and when the day's entries were stored (None: given up).
void mark_loaded(py::handle cache, py::handle day, py::handle loaded_at) {
    setattr(cache, N->date, day);
    State& load = state();
    load.loaded_cache = py::reinterpret_borrow<py::object>(cache);
    load.loaded_at = py::reinterpret_borrow<py::object>(loaded_at);
}

// Reads the day's table into the cache; false when the table has no rows yet.
bool load_day(py::handle cache, py::handle day) {
    py::object sql = py::str(kFactorQuery).format(day);
    py::object store = call(global(N->ExtraHDFStore), {});
    py::object table =
        with_context(store, [&](py::handle connection) { return call_method(connection, N->read, {sql}); });
    if (!table) raise_text(PyExc_UnboundLocalError, "local variable 'df' referenced before assignment");
    if (truth(getattr(table, N->empty))) return false;

    py::object started = call_method(cache, N->timer, {});
    py::object symbols = steal(PyObject_GetItem(table.ptr(), N->symbol));
    py::object factors = call_method(table, N->get, {N->factor_column});
    py::object factor_iter = factors.is_none() ? py::object() : py::iter(factors);
    for (py::handle symbol : symbols) {
        py::object factor = py::none();
        if (factor_iter) {
            PyObject* next = PyIter_Next(factor_iter.ptr());
            if (!next && PyErr_Occurred()) throw py::error_already_set();
            if (next) factor = steal(next);
        }
        if (PyObject_SetItem(cache.ptr(), factor_key(day, symbol).ptr(), factor.ptr()) < 0)
            throw py::error_already_set();
    }
    mark_loaded(cache, day, started);
    return true;
}

py::object real_factor(Args& a) {
    py::handle symbol = a[0];
    py::object day = call_method(timestamp_now(), N->strftime, {N->day_format});
    py::object cache = global(N->real_factor_cache);
    if (needs_load(cache, day)) {
        try {
            if (!needs_load(cache, day)) {
                // Another caller finished the load meanwhile ("already load, skip.").
                setattr(cache, N->date, day);
            } else if (!load_day(cache, day)) {
                return py::none();  // asked again on the next call
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Given up for the day: no further load until the next day.
            mark_loaded(cache, day, py::none());
        }
    }
    py::object value = call_method(cache, N->get, {factor_key(day, symbol)});
    PyObject* number = PyNumber_Float(value.ptr());
    if (number) return steal(number);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// ---------------------------------------------------------------------------
// Adjusted previous close

// A corporate-action record: date, amount, dividend_ratio, split_ratio,
// allotment_price, allotment_num, consideration_cash, consideration_num,
// share_split_num.
enum RecordValue {
    kAmount = 1,
    kDividendRatio,
    kSplitRatio,
    kAllotmentPrice,
    kAllotmentNum,
    kConsiderationCash,
    kConsiderationNum,
    kShareSplitNum,
    kRecordSize
};

// (x - amount + allotment_price * allotment_num - consideration_cash)
// / (dividend_ratio + 1 / split_ratio + allotment_num + consideration_num)
// / share_split_num, to the hundredth (half to even), one operation at a
// time; NaN where a divisor is zero.
py::object adjusted_close(const std::vector<py::object>& record, py::handle x) {
    auto v = [&](RecordValue i) { return Number(record[i]); };
    Number t = Number(x) - v(kAmount);
    t = t + v(kAllotmentPrice) * v(kAllotmentNum);
    t = t - v(kConsiderationCash);
    if (v(kSplitRatio).is_zero()) return py::reinterpret_borrow<py::object>(N->nan);
    Number d = v(kDividendRatio) + integer(1) / v(kSplitRatio);
    d = d + v(kAllotmentNum);
    d = d + v(kConsiderationNum);
    if (d.is_zero()) return py::reinterpret_borrow<py::object>(N->nan);
    t = t / d;
    if (v(kShareSplitNum).is_zero()) return py::reinterpret_borrow<py::object>(N->nan);
    t = t / v(kShareSplitNum);
    t = t * integer(100);
    return (round(t) / integer(100)).object();
}

py::object real_pre_field(Args& a) {
    py::handle symbol = a[0];
    py::object market_history = import_from("plovane.mod.stock.data.market_history", "MarketHistory");
    py::object now_dt = getattr(call_method(timestamp_now(), N->normalize, {}), N->value);
    py::object source = call(market_history, {});
    py::object records = call_method(getattr(source, N->dividends), N->get_pre_with_symbol, {symbol, now_dt, now_dt});
    const Py_ssize_t count = PyObject_Size(records.ptr());
    if (count < 0) throw py::error_already_set();
    if (count == 0) {
        return make_function("identity", {arg("x")},
                             [](Args& b) { return py::reinterpret_borrow<py::object>(b[0]); });
    }
    std::vector<py::object> record = unpack(steal(PyObject_GetItem(records.ptr(), py::int_(0).ptr())), kRecordSize);
    return make_function("f", {arg("x")}, [record](Args& b) { return adjusted_close(record, b[0]); });
}

// ---------------------------------------------------------------------------
// Live getters

bool contains(py::handle container, py::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The names paired with the last history row: the caller's own list, or,
// when it asks for the time column alone, a new list of it followed by
// "open".
py::object paired_names(py::handle field) {
    if (contains(field, N->trade_date)) {
        const Py_ssize_t size = PyObject_Size(field.ptr());
        if (size < 0) throw py::error_already_set();
        if (size == 1) {
            py::list names;
            for (py::handle name : field) names.append(name);
            names.append(N->open);
            return std::move(names);
        }
    }
    return py::reinterpret_borrow<py::object>(field);
}

// Yesterday's row: dict(zip(names, last_data[-1])).
py::dict yesterday_row(py::handle names, py::handle last_data) {
    py::object last_row = steal(PyObject_GetItem(last_data.ptr(), N->last));
    py::iterator name = py::iter(names);
    py::iterator value = py::iter(last_row);
    py::dict row;
    for (; name != py::iterator::sentinel(); ++name) {
        if (value == py::iterator::sentinel()) break;
        row[*name] = *value;
        ++value;
    }
    return row;
}

// RealData(system_log, request).get_real_data(pd.Timestamp(start_dt),
// pd.Timestamp(end_dt), date_type)
py::object live_frame(py::handle request, py::handle start_dt, py::handle end_dt, py::handle date_type) {
    py::object engine = call(global(N->RealData), {global(N->system_log), request});
    py::object timestamp = getattr(global(N->pd), N->Timestamp);
    py::object start = call(timestamp, {start_dt});
    py::object end = call(timestamp, {end_dt});
    return call_method(engine, N->get_real_data, {start, end, date_type});
}

// The history rows followed by the frame's rows in the columns of `field`,
// the time column as time values (at midnight for daily bars); the history
// itself when the frame has no rows.
py::object append_live(py::handle frame, PyObject* time_column, bool daily, py::handle field, py::handle last_data) {
    if (frame.is_none() || truth(getattr(frame, N->empty))) return py::reinterpret_borrow<py::object>(last_data);
    py::object column = steal(PyObject_GetItem(frame.ptr(), time_column));
    py::object times = call(getattr(global(N->pd), N->DatetimeIndex), {column});
    if (daily) times = call_method(times, N->normalize, {});
    times = call_method(times, N->astype, {getattr(global(N->np), N->int64)});
    set_item(frame, time_column, times);
    py::object live = getattr(steal(PyObject_GetItem(frame.ptr(), field.ptr())), N->values);
    return call_method(global(N->np), N->concatenate, {py::make_tuple(last_data, live)});
}

// partial(hook, last_data=yesterday), with rm_mins=["0930"] for stock minute bars.
py::object bound_hook(PyObject* hook, py::handle yesterday, bool drop_opening = false) {
    if (!drop_opening) return call(global(N->partial), {global(hook), yesterday}, N->bound_keyword);
    py::list rm_mins;
    rm_mins.append(N->opening_minute);
    return call(global(N->partial), {global(hook), yesterday, rm_mins}, N->minute_bound_keywords);
}

// stock_base(instrument, start_dt=None, end_dt=None, date_type="minute", **extra_params)
py::object stock_base(Args& a) {
    py::object request = steal(PyObject_Call(global(N->StockBaseDataRequest).ptr(),
                                             py::make_tuple(a[0]).ptr(), a.var_kwargs().ptr()));
    return live_frame(request, a[1], a[2], a[3]);
}

// stock_daily_quotation_get / stock_minute_quotation_get(instrument, start_dt, end_dt, field, last_data)
py::object stock_quotation(Args& a, bool daily) {
    py::handle instrument = a[0], start_dt = a[1], end_dt = a[2], field = a[3], last_data = a[4];
    py::dict yesterday = yesterday_row(paired_names(field), last_data);
    py::object code = getattr(instrument, N->order_book_id);
    yesterday[N->order_book_id] = code;
    if (contains(field, N->factor)) {
        // Today's factor where one is known, else the history row's.
        py::object factor = call(global(N->real_factor), {code});
        yesterday[N->factor] = truth(factor) ? factor : Mapping(yesterday).get(N->factor);
    }
    if (daily && contains(field, N->prev_close))
        yesterday[N->pre_field_fn] = call(global(N->real_pre_field), {code});

    py::object frame;
    if (daily)
        frame = call(global(N->stock_base),
                     {instrument, start_dt, end_dt, N->daily, bound_hook(N->data_fix, yesterday)}, N->hook_keyword);
    else
        frame = call(global(N->stock_base), {instrument, start_dt, end_dt, bound_hook(N->data_fix, yesterday, true)},
                     N->hook_keyword);
    return append_live(frame, N->trade_date, daily, field, last_data);
}

// futures_*_quotation_get / option_*_quotation_get(instrument, start_dt, end_dt, field, last_data)
py::object contract_quotation(Args& a, bool futures, bool daily) {
    py::handle instrument = a[0], start_dt = a[1], end_dt = a[2], last_data = a[4];
    // An option getter works on a copy of the caller's list.
    py::object field = futures ? py::reinterpret_borrow<py::object>(a[3]) : call_method(a[3], N->copy, {});
    py::dict yesterday = yesterday_row(futures ? paired_names(field) : field, last_data);
    py::object hook = bound_hook(futures ? N->data_future_fix : N->data_option_fix, yesterday);
    PyObject* request_class = futures ? N->FutureBaseDataRequest : N->OptionBaseDataRequest;
    py::object request = call(global(request_class), {instrument, hook}, N->hook_keyword);
    py::object frame = live_frame(request, start_dt, end_dt, daily ? N->daily : N->minute);
    // Option daily rows carry their time in "date".
    PyObject* time_column = !futures && daily ? N->date_key : N->trade_date;
    return append_live(frame, time_column, daily, field, last_data);
}

// ---------------------------------------------------------------------------
// Dispatch

struct Route {
    PyObject* kinds;  // the instrument kind collection
    PyObject* daily;  // the getters, by name
    PyObject* minute;
};

// Futures first, then stocks, then options: the first kind that holds the
// instrument's enum_type wins.
const std::vector<Route>& routes() {
    static const auto* table = new std::vector<Route>{
        {intern("INST_TYPE_IN_FUTURE_ACCOUNT"), intern("futures_daily_quotation_get"),
         intern("futures_minute_quotation_get")},
        {intern("INST_TYPE_IN_STOCK_ACCOUNT"), intern("stock_daily_quotation_get"),
         intern("stock_minute_quotation_get")},
        {intern("INST_TYPE_IN_OPTION_ACCOUNT"), intern("option_daily_quotation_get"),
         intern("option_minute_quotation_get")},
    };
    return *table;
}

// system_log.error("quotation_get_remote_fail", extra={...}), run as inside
// the except block: the logger sees the failure as the exception being
// handled, and an error raised here carries it as its context.
void log_failure(Args& a, const py::error_already_set& failure) {
    const Handling handling(failure.value());

    py::object error = getattr(global(N->system_log), N->error);
    py::dict extra;
    extra[N->symbol] = getattr(a[0], N->order_book_id);
    extra[N->start_date] = steal(PyObject_Str(a[1].ptr()));
    extra[N->end_date] = steal(PyObject_Str(a[2].ptr()));
    extra[N->reason] = steal(PyObject_Str(failure.value().ptr()));
    call(error, {N->fail_message, extra}, N->log_keyword);
}

// quotation_get_remote(instrument, start_date, end_date, last_data, fre, fields)
py::object quotation_get_remote(Args& a) {
    py::handle instrument = a[0], start_date = a[1], end_date = a[2], last_data = a[3];
    py::handle fre = a[4], fields = a[5];
    try {
        try {
            for (const Route& route : routes()) {
                py::object kind = getattr(instrument, N->enum_type);
                if (!contains(global(route.kinds), kind)) continue;
                py::object getter = global(equals(fre, N->one_day) ? route.daily : route.minute);
                return call(getter, {instrument, start_date, end_date, fields, last_data});
            }
            return py::reinterpret_borrow<py::object>(last_data);
        } catch (py::builtin_exception& e) {
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure(a, e);
        return py::reinterpret_borrow<py::object>(last_data);
    }
}

const char* const kFixDoc = "数据修补,根据昨天行情和上一个行情修复";

}  // namespace

PLCORE_MODULE(live_patch, m) {
    if (!N) N = new Names();

    bind_global("np", py::module_::import("numpy"));
    bind_global("pd", py::module_::import("pandas"));
    bind_global("partial", import_from("functools", "partial"));
    bind_global("TTLCache", import_from("cachetools", "TTLCache"));
    bind_global("system_log", import_from("tnquant.utils.logger", "system_log"));
    bind_global("ExtraHDFStore", import_from("plovane.mod.tarnel.data.extra_hdf_store", "ExtraHDFStore"));
    for (const char* name : {"INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
        bind_global(name, import_from("plovane.mod.stock.model", name));
    for (const char* name : {"FutureBaseDataRequest", "RealData", "StockBaseDataRequest", "OptionBaseDataRequest"})
        bind_global(name, import_from("plovane.mod.stock.data.real_data", name));

    bind_global("quotation_get_remote",
                make_function("quotation_get_remote",
                              {arg("instrument"), arg("start_date"), arg("end_date"), arg("last_data"), arg("fre"),
                               arg("fields")},
                              quotation_get_remote, Binding::Function, "获取实时数据"));
    const std::vector<Param> getter_params{arg("instrument"), arg("start_dt"), arg("end_dt"), arg("field"),
                                           arg("last_data")};
    auto bind_getter = [&](const char* name, Body body) {
        bind_global(name, make_function(name, getter_params, body));
    };
    bind_getter("option_daily_quotation_get", [](Args& a) { return contract_quotation(a, false, true); });
    bind_getter("option_minute_quotation_get", [](Args& a) { return contract_quotation(a, false, false); });
    bind_getter("futures_minute_quotation_get", [](Args& a) { return contract_quotation(a, true, false); });
    bind_getter("futures_daily_quotation_get", [](Args& a) { return contract_quotation(a, true, true); });
    bind_global("stock_base", make_function("stock_base",
                                            {arg("instrument"), arg("start_dt", py::none()), arg("end_dt", py::none()),
                                             arg("date_type", py::str("minute")), var_kwargs("extra_params")},
                                            stock_base));
    bind_getter("stock_daily_quotation_get", [](Args& a) { return stock_quotation(a, true); });
    bind_getter("stock_minute_quotation_get", [](Args& a) { return stock_quotation(a, false); });

    make_module_state<State>();
    bind_global("real_factor_cache", global(intern("TTLCache"))(py::arg("maxsize") = 10240, py::arg("ttl") = 72000));
    bind_global("_real_factor", make_function("_real_factor", {arg("symbol")}, real_factor, Binding::Function,
                                              "获取当日复权因子"));
    bind_global("_real_pre_field",
                make_function("_real_pre_field", {arg("symbol")}, real_pre_field, Binding::Function,
                              "历史数据prev_close都为前复权后的,实时也相应做该操作"));
    bind_global("_data_fix",
                make_function("_data_fix",
                              {arg("symbol_dict"), arg("last_data"), arg("last_symbol_dict"), arg("rm_mins", py::list())},
                              data_fix, Binding::Function, kFixDoc));
    bind_global("_data_future_fix", make_function("_data_future_fix", {arg("symbol_dict"), arg("last_data")},
                                                  data_future_fix, Binding::Function, kFixDoc));
    bind_global("_data_option_fix",
                make_function("_data_option_fix", {arg("symbol_dict"), arg("last_data"), arg("last_symbol_dict")},
                              data_option_fix));
}
