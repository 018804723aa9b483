// plovane.mod.stock.data.quote_panel: the stock plug-in's price board.
//
// `QuotePanel` answers the engine's price questions for one instrument at
// the engine's current moment from the engine's bar dict. At the opening
// call auction and the opening bar, which the engine marks on its moment
// with `bar_name`, and for the next bar's open, it reads one bar from the
// history data source the engine holds (`get_offset_bars`).
//
// The engine asks the board for every order it prices, so the common paths
// (a moment without a mark) stay in C++ with interned names.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>

#include "plcore/classbuilder.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/python.hpp"
#include "plcore/timevalue.hpp"

namespace py = pybind11;
using namespace plcore;

namespace {

struct Names {
    PyObject* np = intern("np");
    PyObject* pd = intern("pd");
    PyObject* nan = intern("nan");
    PyObject* isnan = intern("isnan");
    PyObject* Timestamp = intern("Timestamp");
    PyObject* Timedelta = intern("Timedelta");
    PyObject* value = intern("value");
    PyObject* init = intern("__init__");
    PyObject* bar_dict = intern("_bar_dict");
    PyObject* env = intern("_env");
    PyObject* dt = intern("dt");
    PyObject* bar_name = intern("bar_name");
    PyObject* config = intern("config");
    PyObject* base = intern("base");
    PyObject* frequency = intern("frequency");
    PyObject* data_proxy = intern("data_proxy");
    PyObject* data_source = intern("_data_source");
    PyObject* get_offset_bars = intern("get_offset_bars");
    PyObject* get_open_price = intern("get_open_price");
    PyObject* minute = intern("minute");
    PyObject* hour = intern("hour");
    PyObject* replace = intern("replace");
    PyObject* datetime = intern("datetime");
    PyObject* data = intern("_data");
    PyObject* get = intern("get");
    PyObject* open = intern("open");
    PyObject* close = intern("close");
    PyObject* last = intern("last");
    PyObject* prev_close = intern("prev_close");
    PyObject* settle = intern("settle");
    PyObject* high_limit = intern("high_limit");
    PyObject* low_limit = intern("low_limit");
    PyObject* a1_p = intern("a1_p");
    PyObject* b1_p = intern("b1_p");
    PyObject* daily = intern("1d");
    PyObject* minutely = intern("1m");
    PyObject* tick = intern("tick");
    PyObject* open_auction = intern("open_auction");
    PyObject* open_bar = intern("open_bar");
    PyObject* minutes_keyword = names_tuple({"minutes"});
    PyObject* midnight_keywords = names_tuple({"minute", "hour"});
};
const Names* N = nullptr;

py::object nan() { return getattr(global(N->np), N->nan); }

// What one price question starts from: the bar dict and its moment.
struct Moment {
    py::object bar_dict, dt;

    explicit Moment(py::handle self) : bar_dict(getattr(self, N->bar_dict)), dt(getattr(bar_dict, N->dt)) {}

    bool none() const { return dt.is_none(); }
    py::object bar(py::handle order_book_id) const {
        return steal(PyObject_GetItem(bar_dict.ptr(), order_book_id.ptr()));
    }
    // getattr(dt, "bar_name", None)
    py::object bar_name() const { return getattr_or(dt, N->bar_name, py::none()); }
};

py::object engine_frequency(py::handle self) {
    return getattr(getattr(getattr(getattr(self, N->env), N->config), N->base), N->frequency);
}

py::object data_source(py::handle self) {
    return getattr(getattr(getattr(self, N->env), N->data_proxy), N->data_source);
}

// source.get_offset_bars(order_book_id, time value[, offset])[field]
py::object offset_bar_field(py::handle source, py::handle order_book_id, int64_t time, PyObject* frequency,
                            py::handle offset, PyObject* field) {
    py::int_ t(time);
    py::object bar = offset ? call_method(source, N->get_offset_bars, {order_book_id, t, frequency, offset})
                            : call_method(source, N->get_offset_bars, {order_book_id, t, frequency});
    return steal(PyObject_GetItem(bar.ptr(), field));
}

// ---------------------------------------------------------------------------
// The board

py::object init(Args& a) {
    call_method(super(defining_class(), a[0]), N->init, {});
    return py::none();
}

// The six getters: NaN without a moment, else the bar's attribute as it is.
Body bar_attribute(PyObject* name) {
    return [name](Args& a) -> py::object {
        Moment now(a[0]);
        if (now.none()) return nan();
        return getattr(now.bar(a[1]), name);
    };
}

py::object get_next_open(Args& a) {
    py::handle self = a[0], order_book_id = a[1];
    Moment now(self);
    if (now.none()) return nan();
    py::object source = data_source(self);
    py::object frequency = engine_frequency(self);
    py::object bar_name = now.bar_name();
    if (equals(frequency, N->daily)) return call_method(self, N->get_open_price, {order_book_id});
    if (equals(bar_name, N->open_auction))
        return offset_bar_field(source, order_book_id, time_value(now.dt), N->daily, py::handle(), N->open);
    return offset_bar_field(source, order_book_id, time_value(now.dt), frequency.ptr(), py::int_(1), N->open);
}

const char* const kNextOpenDoc =
    "回测默认使用(最新价原则)\n"
    "        控制价格为当前的有效open价，如果为分钟级，则为下一个bar的open\n"
    "                               如果为日级，则为当前bar的open\n"
    "        :param order_book_id:\n"
    "        :return:\n"
    "        ";

// The time value of the first minute 1 or 31 strictly after the moment's
// minute: moment - Timedelta(minutes=k), k = (minute % -30) - 1.
int64_t opening_bar_close_time(py::handle dt) {
    const int64_t k = floor_mod(as_int64(getattr(dt, N->minute)), -30) - 1;
    int64_t value, t;
    if (naive_time_value(dt, value) && !__builtin_sub_overflow(value, k * kNanosPerMinute, &t)) return t;
    // Aware moments, and moments at or past the range of Timestamps: pandas
    // answers, or says what is wrong.
    py::object pd = global(N->pd);
    py::object delta = call(getattr(pd, N->Timedelta), {py::int_(k)}, N->minutes_keyword);
    py::object later = steal(PyNumber_Subtract(call(getattr(pd, N->Timestamp), {dt}).ptr(), delta.ptr()));
    return getattr(later, N->value).cast<int64_t>();
}

py::object get_close_price(Args& a) {
    py::handle self = a[0], order_book_id = a[1];
    Moment now(self);
    if (now.none()) return nan();
    py::object bar_name = now.bar_name();
    if (bar_name.is_none()) return getattr(now.bar(order_book_id), N->close);
    if (equals(bar_name, N->open_auction)) {
        py::object source = data_source(self);
        return offset_bar_field(source, order_book_id, time_value(now.dt), N->daily, py::handle(), N->open);
    }
    if (equals(bar_name, N->open_bar) && equals(engine_frequency(self), N->minutely)) {
        py::object source = data_source(self);
        return offset_bar_field(source, order_book_id, opening_bar_close_time(now.dt), N->minutely, py::handle(),
                                N->close);
    }
    return getattr(now.bar(order_book_id), N->close);
}

const char* const kClosePriceDoc =
    "模拟默认使用(最新价原则)\n"
    "        ";

py::object is_exist_bar(Args& a) {
    py::handle self = a[0], order_book_id = a[1], frequency = a[2];
    Moment now(self);
    if (hasattr(now.dt, N->bar_name) || equals(frequency, N->tick)) return py::bool_(true);
    py::object c = getattr(now.bar(order_book_id), N->datetime);
    if (equals(frequency, N->minutely)) return py::bool_(truth(now.dt) && truth(c) && equals(now.dt, c));
    if (now.none()) return py::bool_(false);
    py::object day = call_method(now.dt, N->replace, {py::int_(0), py::int_(0)}, N->midnight_keywords);
    return py::bool_(truth(c) && equals(day, c));
}

// Best ask or bid: 0 without a moment, a value or with a NaN value.
Body best_quote(PyObject* key) {
    return [key](Args& a) -> py::object {
        Moment now(a[0]);
        if (now.none()) return py::int_(0);
        py::object raw = getattr(now.bar(a[1]), N->data);
        py::object p = call_method(raw, N->get, {key});
        if (p.is_none()) return py::int_(0);
        // numpy's isnan of a float (numpy's float64 included) is the C test.
        const bool missing = PyFloat_Check(p.ptr())
                                 ? std::isnan(PyFloat_AS_DOUBLE(p.ptr()))
                                 : truth(call_method(global(N->np), N->isnan, {p}));
        if (missing) return py::int_(0);
        return p;
    };
}

py::object build_class(py::module_ m) {
    ClassBuilder cls(m, "QuotePanel", global(intern("BarDictPriceBoard")));
    const std::vector<Param> code{arg("order_book_id")};
    cls.method("__init__", {}, init);
    cls.method("get_last_price", code, bar_attribute(N->last));
    cls.method("get_open_price", code, bar_attribute(N->open));
    cls.method("get_next_open", code, get_next_open, kNextOpenDoc);
    cls.method("get_close_price", code, get_close_price, kClosePriceDoc);
    cls.method("get_prev_close_price", code, bar_attribute(N->prev_close));
    cls.method("get_settle_price", code, bar_attribute(N->settle));
    cls.method("is_exist_bar", {arg("order_book_id"), arg("frequency")}, is_exist_bar);
    cls.method("get_limit_up", code, bar_attribute(N->high_limit));
    cls.method("get_limit_down", code, bar_attribute(N->low_limit));
    cls.method("get_a1", code, best_quote(N->a1_p));
    cls.method("get_b1", code, best_quote(N->b1_p));
    return cls.build();
}

}  // namespace

PLCORE_MODULE(quote_panel, m) {
    if (!N) N = new Names();

    bind_global("np", py::module_::import("numpy"));
    bind_global("pd", py::module_::import("pandas"));
    bind_global("BarDictPriceBoard",
                import_from("tnquant.core.bar_dict_price_board", "BarDictPriceBoard"));

    bind_global("QuotePanel", build_class(m));
}
