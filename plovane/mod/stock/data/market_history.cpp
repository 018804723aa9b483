// plovane.mod.stock.data.market_history: the engine's history data source.
//
// `MarketHistory` is one object per process over the SDK's local stores. It
// wires the trading-dates store, eleven bar and tick stores with their
// history loaders, the dividend store and the extra-table stores once, and
// answers the engine's bar questions by sorting an instrument into a rough
// asset type and handing the request to that type's store or loader.
//
// The engine calls get_bar and history_bars for every bar of every
// instrument of a back-test, so their paths stay in C++: time values are
// computed from datetime fields, store keys come from a small table of
// interned texts, and the loader is called through vectorcall.
#include <pybind11/pybind11.h>

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "plcore/classbuilder.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/python.hpp"
#include "plcore/timevalue.hpp"

namespace py = pybind11;
using namespace plcore;

namespace {

// ---------------------------------------------------------------------------
// Names used on hot paths, interned once when the module loads.

struct Names {
    PyObject* os = intern("os");
    PyObject* pd = intern("pd");
    PyObject* setting = intern("setting");
    PyObject* path = intern("path");
    PyObject* join = intern("join");
    PyObject* exists = intern("exists");
    PyObject* makedirs = intern("makedirs");
    PyObject* INFO_PATH = intern("INFO_PATH");
    PyObject* InstrumentStore = intern("InstrumentStore");
    PyObject* TradingDatesStore = intern("TradingDatesStore");
    PyObject* StockBarDataStore = intern("StockBarDataStore");
    PyObject* StockTickDataStore = intern("StockTickDataStore");
    PyObject* HistoryLoader = intern("HistoryLoader");
    PyObject* DividendStore = intern("DividendStore");
    PyObject* ExtraDataStore = intern("ExtraDataStore");
    PyObject* Instrument = intern("Instrument");
    PyObject* ensure_divider_fdx = intern("ensure_divider_fdx");
    PyObject* INST_TYPE_IN_FUTURE_ACCOUNT = intern("INST_TYPE_IN_FUTURE_ACCOUNT");
    PyObject* INST_TYPE_IN_OPTION_ACCOUNT = intern("INST_TYPE_IN_OPTION_ACCOUNT");
    PyObject* INSTRUMENT_TYPE = intern("INSTRUMENT_TYPE");
    PyObject* REPO = intern("REPO");
    PyObject* value = intern("value");
    PyObject* value_ = intern("_value_");
    PyObject* type = intern("type");
    PyObject* order_book_id = intern("order_book_id");
    PyObject* get = intern("get");
    PyObject* get_bar = intern("get_bar");
    PyObject* get_symbol_type_rough = intern("get_symbol_type_rough");
    PyObject* convert_to_type_bar_obj = intern("_convert_to_type_bar_obj");
    PyObject* covert_to_type_loader_obj = intern("_covert_to_type_loader_obj");
    PyObject* get_pre_trade_date = intern("get_pre_trade_date");
    PyObject* get_after_trade_date = intern("get_after_trade_date");
    PyObject* get_settle_price = intern("get_settle_price");
    PyObject* get_close_price = intern("get_close_price");
    PyObject* get_pre_close_price = intern("get_pre_close_price");
    PyObject* one_day = intern("1d");
    PyObject* ascontiguousarray = intern("ascontiguousarray");
    PyObject* dtype_keyword = names_tuple({"dtype"});
    PyObject* get_bars = intern("get_bars");
    PyObject* fields = intern("fields");
    PyObject* history = intern("history");
    PyObject* get_all_instruments = intern("get_all_instruments");
    PyObject* startswith = intern("startswith");
    PyObject* DataFrame = intern("DataFrame");
    PyObject* astype = intern("astype");
    PyObject* index = intern("index");
    PyObject* data = intern("data");
    PyObject* instance = intern("_instance");
    PyObject* init = intern("_init");
    PyObject* path_attr = intern("_path");
    PyObject* trading_dates = intern("_trading_dates");
    PyObject* frequncy_bars = intern("_frequncy_bars");
    PyObject* frequncy_dt_normal = intern("_frequncy_dt_normal");
    PyObject* dividends = intern("_dividends");
    PyObject* frequncy_loader = intern("_frequncy_loader");
    PyObject* extra_reader = intern("_extra_reader");
    PyObject* instruments = intern("_instruments");
    PyObject* instrument_dict = intern("instrument_dict");
    PyObject* instruments_dict = intern("_instruments_dict");
    PyObject* datetime64_ns = intern("datetime64[ns]");
    PyObject* history_keywords = names_tuple({"fq_date", "include_now"});
    PyObject* range_keywords = names_tuple({"fq_date"});
    PyObject* frame_keywords = names_tuple({"index", "data"});
    PyObject* makedirs_keywords = names_tuple({"exist_ok"});
    // calendar and trading minutes
    PyObject* np = intern("np");
    PyObject* re = intern("re");
    PyObject* date = intern("date");
    PyObject* get_trading_calendar = intern("get_trading_calendar");
    PyObject* values = intern("values");
    PyObject* int64 = intern("int64");
    PyObject* float64 = intern("float64");
    PyObject* nan = intern("nan");
    PyObject* Timestamp = intern("Timestamp");
    PyObject* DatetimeIndex = intern("DatetimeIndex");
    PyObject* now = intern("now");
    PyObject* replace = intern("replace");
    PyObject* today = intern("today");
    PyObject* view = intern("view");
    PyObject* trade_date = intern("trade_date");
    PyObject* letter_d = intern("d");
    PyObject* letter_m = intern("m");
    PyObject* letter_k = intern("k");
    PyObject* hour_minute_keywords = names_tuple({"hour", "minute"});
    PyObject* month_day_keywords = names_tuple({"month", "day"});
    // instrument catalogue
    PyObject* dict = intern("__dict__");
    PyObject* instruments_df = intern("instruments_df");
    PyObject* listed_date = intern("listed_date");
    PyObject* de_listed_date = intern("de_listed_date");
    PyObject* compile = intern("compile");
    PyObject* search = intern("search");
    PyObject* group = intern("group");
    PyObject* tolist = intern("tolist");
    PyObject* futures_variety_code = intern("futures_variety_code");
    PyObject* account_type = intern("account_type");
    PyObject* margin = intern("margin");
    // prices, flags and corporate actions
    PyObject* close = intern("close");
    PyObject* settle = intern("settle");
    PyObject* prev_settle = intern("prev_settle");
    PyObject* is_paused = intern("is_paused");
    PyObject* is_st = intern("is_st");
    PyObject* get_dividends_with_ex_date = intern("get_dividends_with_ex_date");
    PyObject* get_splits_with_ex_date = intern("get_splits_with_ex_date");
    PyObject* get_stock_dividends_with_ex_date = intern("get_stock_dividends_with_ex_date");
    PyObject* split_ratio = intern("split_ratio");
    PyObject* dividend_ratio = intern("dividend_ratio");
    // ticks and extra tables
    PyObject* get_ticks = intern("get_ticks");
    PyObject* iloc = intern("iloc");
    PyObject* copy = intern("copy");
    PyObject* concat = intern("concat");
    PyObject* empty = intern("empty");
    PyObject* sort_values = intern("sort_values");
    PyObject* reset_index = intern("reset_index");
    PyObject* pop = intern("pop");
    PyObject* dtype = intern("dtype");
    PyObject* str = intern("str");
    PyObject* history_bars = intern("history_bars");
    PyObject* date_range_bars = intern("date_range_bars");
    PyObject* ticks_keywords = names_tuple({"bar_count"});
    PyObject* shallow_keywords = names_tuple({"deep"});
    PyObject* concat_keywords = names_tuple({"axis", "ignore_index"});
    PyObject* sort_keywords = names_tuple({"by", "axis", "ascending"});
    PyObject* drop_keywords = names_tuple({"drop"});
    PyObject* index_keywords = names_tuple({"index"});
};
const Names* N = nullptr;

// ---------------------------------------------------------------------------
// What one module object keeps between calls

struct CalendarCache;  // the calendar walks' snapshot (below)
struct MinuteStamps;   // Timestamps of trading minutes (below)

// The members through which operations reach each other. A subclass or an
// instance attribute may replace any of them; where none does, the C++ path
// of the member is taken directly.
struct Members {
    py::object get_symbol_type_rough, convert_to_type_bar_obj, covert_to_type_loader_obj, get_bar,
        get_pre_trade_date, get_after_trade_date, get_settle_price, get_close_price, get_pre_close_price;
};

struct State {
    Members own;  // the class's own members
    // the two time normalisers of `_frequncy_dt_normal`
    py::object daily_normaliser, exact_normaliser;
    py::object not_delisted;  // pd.Timestamp("2200-01-01 00:00:00")
    py::object re_module;     // the `re` the module imported
    std::shared_ptr<CalendarCache> calendar;
    std::shared_ptr<MinuteStamps> minute_stamps;
};
State& state() { return module_state<State>(); }

// Whether self.<name> is the class's own member (Members::<member>).
#define OWN(self, member) finds_own_member(self, N->member, state().own.member)

// ---------------------------------------------------------------------------
// Construction and store wiring

// The bar and tick stores, in the order the tables iterate.
struct StoreEntry {
    const char* key;
    const char* store_name;
    bool tick;
};
constexpr std::array<StoreEntry, 11> kStores{{
    {"stock_d", "daily", false},
    {"stock_m", "minute", false},
    {"stock_k", "tick", true},
    {"futures_d", "daily_futures", false},
    {"futures_m", "minute_futures", false},
    {"fund_d", "daily_fund", false},
    {"fund_m", "minute", false},  // fund minute bars live in the stock minute data
    {"repo_d", "daily_repo", false},
    {"repo_m", "minute_repo", false},
    {"option_d", "daily_option", false},
    {"option_m", "minute_option", false},
}};

constexpr std::array<const char*, 8> kExtraTables{
    "index_stocks", "symbol_industry", "concept_stocks", "industry_stocks",
    "index_weight", "mtss", "money_flow", "fund_net_value",
};

py::object os_path_join(py::handle a, py::handle b) {
    py::object os_path = getattr(global(N->os), N->path);
    return call_method(os_path, N->join, {a, b});
}

py::object new_instance(Args& a) {
    py::handle cls = a[0];
    if (!PyObject_HasAttr(cls.ptr(), N->instance)) {
        // Allocate through whatever follows MarketHistory in the class chain.
        py::object parent = super(defining_class(), cls);
        py::object self = parent.attr("__new__")(cls);
        py::object init = getattr(self, N->init);
        py::object result = steal(PyObject_Call(init.ptr(), a.var_args().ptr(), a.var_kwargs().ptr()));
        setattr(cls, N->instance, result);
    }
    return getattr(cls, N->instance);
}

py::object init_does_nothing(Args&) { return py::none(); }

py::object wire(Args& a) {
    py::handle self = a[0];
    py::handle path = a[1];

    py::object info_path = getattr(global(N->setting), N->INFO_PATH);
    setattr(self, N->path_attr, os_path_join(info_path, path));

    py::object data_dir = getattr(self, N->path_attr);
    py::object os = global(N->os);
    py::object os_path = getattr(os, N->path);
    if (!truth(call_method(os_path, N->exists, {data_dir}))) {
        // Another process may create it between the test and the create.
        call_method(os, N->makedirs, {data_dir, py::bool_(true)}, N->makedirs_keywords);
    }

    auto data_file = [&](const char* name) { return os_path_join(getattr(self, N->path_attr), py::str(name)); };

    setattr(self, N->trading_dates, call(global(N->TradingDatesStore), {data_file("trading_dates.bcolz"), path}));

    py::dict bars;
    for (const auto& entry : kStores) {
        py::object store_class = global(entry.tick ? N->StockTickDataStore : N->StockBarDataStore);
        py::object instruments = getattr(self, N->instruments_dict);
        bars[entry.key] = call(store_class, {py::str(entry.store_name), instruments});
    }
    setattr(self, N->frequncy_bars, bars);

    py::dict normalisers;
    normalisers["d"] = state().daily_normaliser;
    normalisers["m"] = state().exact_normaliser;
    normalisers["t"] = state().exact_normaliser;
    setattr(self, N->frequncy_dt_normal, normalisers);

    setattr(self, N->dividends, call(global(N->DividendStore), {}));

    py::dict loaders;
    for (auto item : bars) {
        py::object dividends = getattr(self, N->dividends);
        loaders[item.first] = call(global(N->HistoryLoader), {item.second, dividends});
    }
    setattr(self, N->frequncy_loader, loaders);

    py::dict extra;
    for (const char* table : kExtraTables) {
        extra[table] = call(global(N->ExtraDataStore), {py::str(table)});
    }
    setattr(self, N->extra_reader, extra);

    return py::reinterpret_borrow<py::object>(self);
}

// Time normalisers: midnight of the day for daily bars, the exact moment
// otherwise. None stays None, so a window without an adjustment origin
// hands the loader None.
py::object daily_time_value(Args& a) {
    if (a[0].is_none()) return py::none();
    return py::int_(day_time_value(a[0]));
}

py::object exact_time_value(Args& a) {
    if (a[0].is_none()) return py::none();
    return py::int_(time_value(a[0]));
}

// normaliser(x), without a round trip through Python for our own two.
py::object normalise(py::handle normaliser, py::handle x) {
    const State& own = state();
    const bool daily = normaliser.is(own.daily_normaliser);
    if (!daily && !normaliser.is(own.exact_normaliser)) return call(normaliser, {x});
    if (x.is_none()) return py::none();
    return py::int_(daily ? day_time_value(x) : time_value(x));
}

// ---------------------------------------------------------------------------
// Instrument store and instrument dictionary

py::object instrument_store(Args& a) {
    py::handle self = a[0];
    py::object file = os_path_join(getattr(self, N->path_attr), py::str("instruments.pk"));
    return call(global(N->InstrumentStore), {file, py::str("stock"), global(N->Instrument)});
}

py::object instruments_by_code(Args& a) {
    py::dict by_code;
    py::object records = call_method(a[0], N->get_all_instruments, {});
    for (py::handle record : records) {
        by_code[getattr(record, N->order_book_id)] = record;
    }
    return std::move(by_code);
}

py::object current_instrument_dict(Args& a) { return getattr(a[0], N->instrument_dict); }

// ---------------------------------------------------------------------------
// Asset-type dispatch

enum Rough { Futures, Option, Fund, Repo, Stock, kRoughTypes };
constexpr std::array<const char*, kRoughTypes> kRoughNames{"futures", "option", "fund", "repo", "stock"};

PyObject* rough_name(Rough r) {
    static std::array<PyObject*, kRoughTypes> names = [] {
        std::array<PyObject*, kRoughTypes> out{};
        for (int i = 0; i < kRoughTypes; ++i) out[i] = intern(kRoughNames[i]);
        return out;
    }();
    return names[r];
}

// member.value; a member of a plain Enum keeps it in `_value_`, which is read
// directly when `value` is Enum's own descriptor.
py::object enum_value(py::handle member) {
    static PyObject* enum_descriptor = [] {
        py::object descr = py::module_::import("enum").attr("Enum").attr("__dict__")["value"];
        return descr.release().ptr();
    }();
    if (_PyType_Lookup(Py_TYPE(member.ptr()), N->value) == enum_descriptor) return getattr(member, N->value_);
    return getattr(member, N->value);
}

bool type_in(py::handle type, PyObject* collection_name) {
    py::object collection = global(collection_name);
    for (py::handle member : collection) {
        if (equals(type, enum_value(member))) return true;
    }
    return false;
}

bool has_fund_prefix(py::handle code) {
    if (PyUnicode_CheckExact(code.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
        if (!text) throw py::error_already_set();
        if (size >= 1 && text[0] == '5') return true;
        return size >= 2 && text[0] == '1' && (text[1] == '5' || text[1] == '6' || text[1] == '8');
    }
    return truth(call_method(code, N->startswith, {py::make_tuple("5", "15", "16", "18")}));
}

py::object instrument_record(py::handle self, py::handle code) {
    py::object record = mapping_get(getattr(self, N->instruments_dict), code);
    if (record.is_none()) {
        raise_value(PyExc_KeyError,
                    py::str("instrument {!r} is not in the instrument dictionary").attr("format")(code));
    }
    return record;
}

Rough rough_type(py::handle self, py::handle code) {
    py::object type = getattr(instrument_record(self, code), N->type);
    if (type_in(type, N->INST_TYPE_IN_FUTURE_ACCOUNT)) return Futures;
    if (type_in(type, N->INST_TYPE_IN_OPTION_ACCOUNT)) return Option;
    if (has_fund_prefix(code)) return Fund;
    if (equals(type, enum_value(getattr(global(N->INSTRUMENT_TYPE), N->REPO)))) return Repo;
    return Stock;
}

py::object get_symbol_type_rough(Args& a) {
    return py::reinterpret_borrow<py::object>(rough_name(rough_type(a[0], a[1])));
}

// The kind letter: the last character of the frequency text.
py::object kind_letter(py::handle frequency) {
    if (PyUnicode_CheckExact(frequency.ptr())) {
        Py_ssize_t size = PyUnicode_GET_LENGTH(frequency.ptr());
        if (size > 0) return steal(PyUnicode_Substring(frequency.ptr(), size - 1, size));
    }
    py::object last = steal(PyObject_GetItem(frequency.ptr(), py::int_(-1).ptr()));
    return py::str(last);
}

// The store key "<rough type>_<kind letter>". Keys of one-character ASCII
// letters are interned once, so a lookup builds no text.
py::object store_key(Rough rough, py::handle letter) {
    static std::array<std::array<PyObject*, 128>, kRoughTypes> keys{};
    if (PyUnicode_GET_LENGTH(letter.ptr()) == 1) {
        Py_UCS4 c = PyUnicode_READ_CHAR(letter.ptr(), 0);
        if (c < 128) {
            PyObject*& key = keys[rough][c];
            if (!key) key = intern((std::string(kRoughNames[rough]) + "_" + static_cast<char>(c)).c_str());
            return py::reinterpret_borrow<py::object>(key);
        }
    }
    return py::str(std::string(kRoughNames[rough]) + "_") + py::str(letter);
}

// The store key of a code, from the rough type that get_symbol_type_rough gives.
py::object code_store_key(py::handle self, py::handle code, py::handle letter) {
    if (OWN(self, get_symbol_type_rough)) return store_key(rough_type(self, code), letter);
    py::object rough = call_method(self, N->get_symbol_type_rough, {code});
    return steal(PyUnicode_FromFormat("%S_%S", rough.ptr(), letter.ptr()));
}

// The entry of `table` under the code's store key, or None.
py::object lookup_store(py::handle self, PyObject* table, py::handle code, py::handle letter) {
    py::object key = code_store_key(self, code, letter);
    return mapping_get(getattr(self, table), key);
}

// self._convert_to_type_bar_obj(code, letter): the bar or tick store, or None.
py::object bar_store(py::handle self, py::handle code, py::handle letter) {
    if (OWN(self, convert_to_type_bar_obj)) return lookup_store(self, N->frequncy_bars, code, letter);
    return call_method(self, N->convert_to_type_bar_obj, {code, letter});
}

// self._covert_to_type_loader_obj(code, letter): the history loader, or None.
py::object loader_store(py::handle self, py::handle code, py::handle letter) {
    if (OWN(self, covert_to_type_loader_obj)) return lookup_store(self, N->frequncy_loader, code, letter);
    return call_method(self, N->covert_to_type_loader_obj, {code, letter});
}

py::object convert_to_type_bar_obj(Args& a) { return lookup_store(a[0], N->frequncy_bars, a[1], py::str(a[2])); }
py::object covert_to_type_loader_obj(Args& a) {
    return lookup_store(a[0], N->frequncy_loader, a[1], py::str(a[2]));
}

py::object required(py::object found) {
    if (found.is_none()) raise_bare(PyExc_NotImplementedError);
    return found;
}

// The step of a frequency text: int() of everything before its kind letter.
py::object frequency_step(py::handle frequency) {
    if (PyUnicode_CheckExact(frequency.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(frequency.ptr(), &size);
        if (!text) throw py::error_already_set();
        if (size >= 2 && size <= 10) {
            long step = 0;
            bool digits = true;
            for (Py_ssize_t i = 0; i + 1 < size && digits; ++i) {
                digits = text[i] >= '0' && text[i] <= '9';
                step = step * 10 + (text[i] - '0');
            }
            if (digits) return py::int_(step);
        }
    }
    py::object head = steal(PyObject_GetItem(frequency.ptr(), py::slice(py::none(), py::int_(-1), py::none()).ptr()));
    return steal(PyNumber_Long(head.ptr()));
}

// ---------------------------------------------------------------------------
// Bars and windows

py::object get_bar(Args& a) {
    py::handle self = a[0], instrument = a[1], dt = a[2], frequency = a[3];
    py::object code = getattr(instrument, N->order_book_id);
    py::object store = required(bar_store(self, code, kind_letter(frequency)));
    return call_method(store, N->get_bar, {code, py::int_(time_value(dt))});
}

py::object get_offset_bars(Args& a) {
    py::handle self = a[0], code = a[1], index_dt = a[2], frequency = a[3], offset = a[4];
    py::object store = required(bar_store(self, code, kind_letter(frequency)));
    py::object rows = call_method(store, N->get_bars, {code, index_dt});
    py::object fields = getattr(store, N->fields);

    py::object row;
    try {
        py::object position = call(global(N->ensure_divider_fdx), {rows, index_dt, offset, offset});
        py::int_ zero(0);
        // max(position, 0)
        if (truth(steal(PyObject_RichCompare(zero.ptr(), position.ptr(), Py_GT)))) position = zero;
        row = steal(PyObject_GetItem(rows.ptr(), position.ptr()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_IndexError)) throw;
        row = steal(PyObject_GetItem(rows.ptr(), py::int_(-1).ptr()));
    }

    py::dict bar;
    py::iterator names = py::iter(fields), values = py::iter(row);
    for (; names != py::iterator::sentinel() && values != py::iterator::sentinel(); ++names, ++values) {
        bar[*names] = *values;
    }
    return std::move(bar);
}

const char* const kOffsetBarsDoc =
    ":param instrument: 需要的合约\n"
    ":param index_dt: 基准的时间\n"
    ":param frequency: 时间频率\n"
    ":param offset: 偏移\n"
    ":return:\n"
    "获取偏移的bar数据";

py::object history_window(Args& a) {
    py::handle self = a[0], symbol = a[1], end_dt = a[2], bar_count = a[3], frequency = a[4], fields = a[5],
               skip_paused = a[6], fq = a[7], start_dt = a[8], fq_date = a[9], df = a[10];
    py::object loader = required(loader_store(self, symbol, kind_letter(frequency)));
    py::object step = frequency_step(frequency);
    py::object window = call_method(
        loader, N->history, {symbol, end_dt, bar_count, step, fields, skip_paused, fq, start_dt, fq_date});
    if (!truth(df)) return steal(PyObject_GetItem(window.ptr(), N->data));
    py::object index = call_method(steal(PyObject_GetItem(window.ptr(), N->index)), N->astype, {N->datetime64_ns});
    py::object data = steal(PyObject_GetItem(window.ptr(), N->data));
    return call(getattr(global(N->pd), N->DataFrame), {index, data}, N->frame_keywords);
}

// What the two windows over an instrument record share: its code, its
// loader (NotImplementedError without one), the kind's normaliser and the step.
struct Window {
    py::object code, loader, dt_normal, step;

    Window(py::handle self, py::handle instrument, py::handle frequency) {
        code = getattr(instrument, N->order_book_id);
        py::object letter = kind_letter(frequency);
        loader = required(loader_store(self, code, letter));
        dt_normal = call_method(getattr(self, N->frequncy_dt_normal), N->get, {letter});
        step = frequency_step(frequency);
    }
};

py::object history_bars(Args& a) {
    py::handle self = a[0], instrument = a[1], bar_count = a[2], frequency = a[3], fields = a[4], dt = a[5],
               skip_suspended = a[6], include_now = a[7], adjust_type = a[8], adjust_orig = a[9];
    Window w(self, instrument, frequency);
    py::object end = normalise(w.dt_normal, dt);
    py::object fq_date = normalise(w.dt_normal, adjust_orig);
    return call_method(w.loader, N->history,
                       {w.code, end, bar_count, w.step, fields, skip_suspended, adjust_type, fq_date, include_now},
                       N->history_keywords);
}

py::object date_range_bars(Args& a) {
    py::handle self = a[0], instrument = a[1], start_date = a[2], end_date = a[3], frequency = a[4],
               fields = a[5], skip_suspended = a[6], adjust_type = a[8], adjust_orig = a[9];
    // include_now (a[7]) is accepted for the engine's interface; the loader's
    // own default applies to a date range.
    Window w(self, instrument, frequency);
    py::object start = normalise(w.dt_normal, start_date);
    py::object end = normalise(w.dt_normal, end_date);
    return call_method(w.loader, N->history,
                       {w.code, end, py::none(), w.step, fields, skip_suspended, adjust_type, start, adjust_orig},
                       N->range_keywords);
}

// ---------------------------------------------------------------------------
// Trading calendar and trading minutes
//
// The walks to the previous and next trading day step one calendar day at a
// time over the store's calendar, testing membership at each step. They are
// answered here by binary search over the calendar's midnights, held as a
// sorted array for as long as the store keeps handing out the same calendar
// object. The answers are those of the walk: the latest (earliest) calendar
// midnight before (after) the date, bounded by the calendar's first (last)
// element.

constexpr int64_t kNaT = INT64_MIN;

// One calendar as the walks see it. Immutable once built, except for the
// Timestamps made on first use; a walk holds its snapshot while it calls
// out, so a store that re-enters cannot pull it away.
struct Calendar {
    int64_t first = kNaT, last = kNaT;  // the calendar's first and last elements
    std::vector<int64_t> days;          // its midnights, ascending, once each
    mutable std::vector<PyObject*> stamps;  // Timestamps of `days`, made on first use (owned)

    Calendar() = default;
    Calendar(const Calendar&) = delete;
    Calendar& operator=(const Calendar&) = delete;
    ~Calendar() {
        for (PyObject* stamp : stamps) Py_XDECREF(stamp);
    }
};
using CalendarRef = std::shared_ptr<Calendar>;

// The calendar object the store handed out last, and its snapshot. Kept for
// the process; the snapshot is rebuilt only when the store hands out another
// object with other days.
struct CalendarCache {
    py::object source;
    CalendarRef calendar;
};

py::object np_int64() { return getattr(global(N->np), N->int64); }

// The int64 values of what a store answers, converted as
// np.ascontiguousarray(values, dtype=np.int64) converts them: numpy's own
// error where it cannot.
class Int64Array {
public:
    explicit Int64Array(py::object values) {
        if (!ready(values)) {
            values = call(getattr(global(N->np), N->ascontiguousarray), {values, np_int64()}, N->dtype_keyword);
            if (!ready(values)) raise_text(PyExc_TypeError, "the values do not convert to an int64 array");
        }
        array_ = py::reinterpret_borrow<py::array>(values);
    }
    const int64_t* data() const { return static_cast<const int64_t*>(array_.data()); }
    size_t size() const { return static_cast<size_t>(array_.size()); }

private:
    static bool ready(const py::object& values) {
        if (!py::isinstance<py::array>(values)) return false;
        const auto array = py::reinterpret_borrow<py::array>(values);
        return array.dtype().kind() == 'i' && array.itemsize() == 8 && (array.flags() & py::array::c_style);
    }
    py::array array_;
};

CalendarRef calendar_of(py::handle source) {
    const Int64Array values(call_method(getattr(source, N->values), N->astype, {np_int64()}));
    const int64_t* v = values.data();
    const size_t n = values.size();
    if (n == 0) {
        // No first element: the host's error where the calendar raises one.
        steal(PyObject_GetItem(source.ptr(), py::int_(0).ptr()));
        raise_text(PyExc_IndexError, "the trading calendar is empty: it has no first or last trading day");
    }

    auto c = std::make_shared<Calendar>();
    c->first = v[0];
    c->last = v[n - 1];
    c->days.reserve(static_cast<size_t>(n));
    for (size_t i = 0; i < n; ++i) {
        // only midnights can match the walk's midnight Timestamps
        if (v[i] != kNaT && floor_mod(v[i], kNanosPerDay) == 0) c->days.push_back(v[i]);
    }
    if (!std::is_sorted(c->days.begin(), c->days.end()) ||
        std::adjacent_find(c->days.begin(), c->days.end()) != c->days.end()) {
        std::sort(c->days.begin(), c->days.end());
        c->days.erase(std::unique(c->days.begin(), c->days.end()), c->days.end());
    }
    c->stamps.assign(c->days.size(), nullptr);
    return c;
}

// The calendar of the member get_trading_calendar, asked on every call. An
// empty calendar has no first or last trading day and fails here.
CalendarRef walk_calendar(py::handle self) {
    py::object source = call_method(self, N->get_trading_calendar, {});
    // Held while it is in use: a store that re-enters cannot pull it away.
    const std::shared_ptr<CalendarCache> cache = state().calendar;
    if (!source.is(cache->source)) {
        CalendarRef fresh = calendar_of(source);
        const Calendar* old = cache->calendar.get();
        if (!old || old->first != fresh->first || old->last != fresh->last || old->days != fresh->days)
            cache->calendar = std::move(fresh);
        cache->source = std::move(source);  // the previous one is released last
    }
    return cache->calendar;
}

// The midnight of a day count; far days are clamped, which keeps every
// comparison with calendar days as it is.
int64_t midnight_of(int64_t day) {
    constexpr int64_t limit = INT64_MAX / kNanosPerDay - 2;
    return std::min(std::max(day, -limit), limit) * kNanosPerDay;
}

// Position in `days` of the previous trading day of the day `day`, or -1.
ptrdiff_t day_before(const Calendar& c, int64_t day) {
    if (c.first == kNaT || day == kNoDay) return -1;
    const int64_t target = midnight_of(day - 1);
    const ptrdiff_t i = std::upper_bound(c.days.begin(), c.days.end(), target) - c.days.begin() - 1;
    return i >= 0 && c.days[i] >= c.first ? i : -1;
}

// Position in `days` of the next trading day of the day `day`, or -1.
ptrdiff_t day_after(const Calendar& c, int64_t day) {
    if (c.last == kNaT || day == kNoDay) return -1;
    const int64_t target = midnight_of(day + 1);
    const ptrdiff_t i = std::lower_bound(c.days.begin(), c.days.end(), target) - c.days.begin();
    return i < static_cast<ptrdiff_t>(c.days.size()) && c.days[i] <= c.last ? i : -1;
}

py::object timestamp_of(int64_t value) { return call(getattr(global(N->pd), N->Timestamp), {py::int_(value)}); }

// The midnight Timestamp of days[i]; Timestamps are immutable, so one serves every caller.
py::object day_stamp(const Calendar& c, ptrdiff_t i) {
    if (i < 0) return py::none();
    PyObject*& stamp = c.stamps[static_cast<size_t>(i)];
    if (!stamp) {
        py::object made = timestamp_of(c.days[static_cast<size_t>(i)]);
        if (!stamp) stamp = made.release().ptr();  // unless another thread made it meanwhile
    }
    return py::reinterpret_borrow<py::object>(stamp);
}

py::object get_trading_calendar(Args& a) {
    return call_method(getattr(a[0], N->trading_dates), N->get_trading_calendar, {});
}

py::object trading_calendar_nano(Args& a) {
    py::object calendar = call_method(getattr(a[0], N->trading_dates), N->get_trading_calendar, {});
    return call_method(getattr(calendar, N->values), N->astype, {np_int64()});
}

// get_pre_trade_date: the latest trading day before the date of
// `trading_dt`, as a midnight Timestamp, or None.
py::object pre_trade_date(py::handle self, py::handle trading_dt) {
    const CalendarRef c = walk_calendar(self);
    return day_stamp(*c, day_before(*c, date_days(trading_dt)));
}

py::object get_pre_trade_date(Args& a) { return pre_trade_date(a[0], a[1]); }

py::object get_after_trade_date(Args& a) {
    const CalendarRef c = walk_calendar(a[0]);
    return day_stamp(*c, day_after(*c, date_days(a[1])));
}

const char* const kPreTradeDateDoc =
    "获取某一交易日的前一个交易日\n"
    ":param trading_dt: datetime\n"
    ":return: datetime";

// Whether the moment is later than 20:00 of its day by hour and minute, its
// seconds being kept in the comparison: the night trading of the next trading date.
bool after_night_start(py::handle moment) {
    int64_t v;
    if (!naive_time_value(moment, v)) {
        py::object ts = call(getattr(global(N->pd), N->Timestamp), {moment});
        if (!naive_time_value(ts, v)) {
            py::object night = call_method(ts, N->replace, {py::int_(20), py::int_(0)}, N->hour_minute_keywords);
            return truth(steal(PyObject_RichCompare(ts.ptr(), night.ptr(), Py_GT)));
        }
    }
    const int64_t minute_of_day = floor_mod(v, kNanosPerDay) / kNanosPerMinute;
    return minute_of_day > 20 * 60;
}

py::object get_trading_date(Args& a) {
    py::handle self = a[0], trading_dt = a[1];
    if (!after_night_start(trading_dt)) return steal(PyObject_CallMethodNoArgs(trading_dt.ptr(), N->date));
    if (!OWN(self, get_after_trade_date)) {
        py::object next = call_method(self, N->get_after_trade_date, {trading_dt});
        if (!next.is_none()) return steal(PyObject_CallMethodNoArgs(next.ptr(), N->date));
    } else {
        const CalendarRef c = walk_calendar(self);
        const ptrdiff_t next = day_after(*c, date_days(trading_dt));
        if (next >= 0) return make_date(floor_div(c->days[static_cast<size_t>(next)], kNanosPerDay));
    }
    raise_value(PyExc_ValueError,
                py::str("{} has no trading date: the trading calendar has no next trading day after {}")
                    .format(trading_dt, make_date(date_days(trading_dt))));
}

// The time value of moment `v` with its clock set to hour:minute, its
// seconds and smaller parts kept, as Timestamp.replace(hour=, minute=)
// gives it; false where that leaves the range of time values.
bool clock_time(int64_t v, int hour, int minute, int64_t& out) {
    const int64_t shift = hour * kNanosPerHour + minute * kNanosPerMinute + floor_mod(v, kNanosPerMinute) -
                          floor_mod(v, kNanosPerDay);
    return !__builtin_add_overflow(v, shift, &out) && out != kNaT;
}

// x.replace(hour=hour, minute=minute) as a time value, x a date-time;
// pandas answers for aware moments and at the edges of the range.
int64_t at_clock(py::handle x, int hour, int minute) {
    int64_t v, out;
    if (naive_time_value(x, v) && clock_time(v, hour, minute, out)) return out;
    py::object ts = call(getattr(global(N->pd), N->Timestamp), {x});
    py::object moved = call_method(ts, N->replace, {py::int_(hour), py::int_(minute)}, N->hour_minute_keywords);
    return as_int64(getattr(moved, N->value));
}

// Two's-complement sums, as numpy's int64 arithmetic on stored times wraps.
int64_t wrapping_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapping_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// What the trading-minute window needs of its moment: the time value, its
// wall-clock date, and its 09:00 and 15:30 with the moment's seconds kept.
struct Moment {
    py::handle given;
    py::object timestamp;  // pd.Timestamp(given), made when needed
    int64_t value = 0, day = 0, nine = 0, end = 0;

    py::object stamp() {
        if (!timestamp) timestamp = call(getattr(global(N->pd), N->Timestamp), {given});
        return timestamp;
    }
};

Moment window_moment(py::handle trading_dt) {
    Moment m;
    m.given = trading_dt;
    int64_t v;
    if (!naive_time_value(trading_dt, v) && !naive_time_value(m.stamp(), v)) {
        // an aware moment: pandas does the clock arithmetic
        m.day = date_days(m.timestamp);
        m.value = as_int64(getattr(m.timestamp, N->value));
        m.nine = at_clock(m.timestamp, 9, 0);
        m.end = at_clock(m.timestamp, 15, 30);
        return m;
    }
    m.value = v;
    m.day = floor_div(v, kNanosPerDay);
    if (!clock_time(v, 9, 0, m.nine)) m.nine = at_clock(m.stamp(), 9, 0);
    if (!clock_time(v, 15, 30, m.end)) m.end = at_clock(m.stamp(), 15, 30);
    return m;
}

// Timestamps of minute times by time value, kept across calls: the engine
// asks the same day's minutes for every instrument it trades, and making a
// Timestamp costs far more than finding one. Emptied when it would outgrow
// kMinuteStampsCap, about two months of night-session minutes. Timestamps
// are immutable, so one object serves every caller.
constexpr size_t kMinuteStampsCap = 1 << 15;
struct MinuteStamps {
    std::unordered_map<int64_t, PyObject*> stamps;  // owned values
    ~MinuteStamps() {
        for (auto& entry : stamps) Py_DECREF(entry.second);
    }
};

// The set of the Timestamps of `values`. The map is only read and changed
// between calls out, and the set is built from references of our own.
py::object timestamp_set(const std::vector<int64_t>& values) {
    const std::shared_ptr<MinuteStamps> held = state().minute_stamps;
    auto& stamps = held->stamps;
    std::vector<py::object> objects(values.size());
    std::vector<int64_t> missing;
    for (size_t i = 0; i < values.size(); ++i) {
        auto found = stamps.find(values[i]);
        if (found != stamps.end()) objects[i] = py::reinterpret_borrow<py::object>(found->second);
        else missing.push_back(values[i]);
    }
    if (!missing.empty()) {
        std::sort(missing.begin(), missing.end());
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        // made in one go: a DatetimeIndex boxes its values far faster than one Timestamp(value) each
        py::array_t<int64_t> array(static_cast<py::ssize_t>(missing.size()));
        std::memcpy(array.mutable_data(), missing.data(), missing.size() * sizeof(int64_t));
        py::object index =
            call(getattr(global(N->pd), N->DatetimeIndex), {call_method(array, N->view, {N->datetime64_ns})});
        py::object made = steal(PySequence_List(index.ptr()));

        std::unordered_map<int64_t, PyObject*> dropped;
        if (stamps.size() + missing.size() > kMinuteStampsCap) dropped.swap(stamps);
        for (size_t k = 0; k < missing.size(); ++k) {
            PyObject* stamp = PyList_GET_ITEM(made.ptr(), static_cast<Py_ssize_t>(k));
            if (stamps.emplace(missing[k], stamp).second) Py_INCREF(stamp);
        }
        for (size_t i = 0; i < values.size(); ++i)
            if (!objects[i]) objects[i] = py::reinterpret_borrow<py::object>(stamps.find(values[i])->second);
        for (auto& entry : dropped) Py_DECREF(entry.second);
    }
    py::set out;
    for (const py::object& stamp : objects)
        if (PySet_Add(out.ptr(), stamp.ptr()) < 0) throw py::error_already_set();
    return std::move(out);
}

py::object get_trading_minutes_for(Args& a) {
    py::handle self = a[0], instrument = a[1], fill_miss = a[3];
    Moment moment = window_moment(a[2]);

    // pre_dt = self.get_pre_trade_date(Timestamp(trading_dt)): its 20:00 and 15:30
    bool has_pre = false;
    int64_t pre_night = 0, pre_end = 0;
    if (OWN(self, get_pre_trade_date)) {
        const CalendarRef c = walk_calendar(self);
        const ptrdiff_t pre = day_before(*c, moment.day);
        if (pre >= 0) {
            const int64_t midnight = c->days[static_cast<size_t>(pre)];  // a calendar day: no overflow
            has_pre = true;
            pre_night = midnight + 20 * kNanosPerHour;
            pre_end = midnight + 15 * kNanosPerHour + 30 * kNanosPerMinute;
        }
    } else {
        py::object pre = call_method(self, N->get_pre_trade_date, {moment.stamp()});
        if (!pre.is_none()) {
            has_pre = true;
            pre_night = at_clock(pre, 20, 0);
            pre_end = at_clock(pre, 15, 30);
        }
    }
    const int64_t trading_start = has_pre ? pre_night : moment.nine;
    const int64_t trading_end = moment.end;

    py::object code = getattr(instrument, N->order_book_id);
    py::object bar_data_store = bar_store(self, code, N->letter_m);
    py::list fields;
    fields.append(N->trade_date);
    const Int64Array tds(call_method(bar_data_store, N->get_bars, {code, py::int_(moment.value), fields}));
    const int64_t* t = tds.data();
    const size_t n = tds.size();

    std::vector<int64_t> trading_mins;
    for (size_t i = 0; i < n; ++i) {
        if (trading_start <= t[i] && t[i] <= trading_end) trading_mins.push_back(t[i]);
    }
    if (truth(fill_miss) && has_pre) {
        // the previous trading day's minutes stand for the rest of the asked day
        const int64_t pre_delta = wrapping_sub(trading_end, pre_end);
        const int64_t pre_start = trading_mins.empty() ? wrapping_sub(trading_start, kNanosPerDay)
                                                       : wrapping_sub(trading_mins.back(), pre_delta);
        for (size_t i = 0; i < n; ++i) {
            if (pre_start <= t[i] && t[i] <= pre_end) trading_mins.push_back(wrapping_add(t[i], pre_delta));
        }
    }
    return timestamp_set(trading_mins);
}

const char* const kTradingMinutesDoc =
    "获取某个交易日的全部分钟时间，若该交易的前一个交易日有夜盘，则包括前一交易日的夜盘（不包括当天的夜盘）\n"
    ":param instrument: Instrument\n"
    ":param trading_dt: datetime\n"
    ":return: set";

py::object available_data_range(Args&) {
    py::object date = global(N->date);
    py::object last = call_method(call_method(date, N->today, {}), N->replace, {py::int_(12), py::int_(31)},
                                  N->month_day_keywords);
    return py::make_tuple(call(date, {py::int_(2005), py::int_(1), py::int_(1)}), last);
}

py::object is_real_data(Args& a) {
    py::object timestamp = getattr(global(N->pd), N->Timestamp);
    py::object now_date = call_method(timestamp, N->now, {});
    py::object end = call(timestamp, {a[1]});
    return steal(PyObject_RichCompare(now_date.ptr(), end.ptr(), Py_GT));
}

// ---------------------------------------------------------------------------
// Instrument catalogue and record conversion

py::object get_de_list_date(Args& a) {
    py::handle self = a[0], trading_date = a[1];
    if (equals(trading_date, state().not_delisted)) return py::reinterpret_borrow<py::object>(trading_date);
    if (!OWN(self, get_pre_trade_date)) return call_method(self, N->get_pre_trade_date, {trading_date});
    return pre_trade_date(self, trading_date);
}

const char* const kDeListDateDoc =
    "因为数据库里存的是终止交易日，即最后能交易的日期需要往前推一天\n"
    ":param trading_date:\n"
    ":return:";

// Converts each field of `mapping` in `target` in place. A value that cannot
// be converted takes its fallback: a ValueError, and also None, an infinity
// given to int and a zero divisor, so that no record is left half converted.
py::object convert_fields(py::handle target, py::handle mapping, bool percentage) {
    for (py::handle field : mapping) {
        try {
            py::object value = steal(PyObject_GetItem(target.ptr(), field.ptr()));
            if (!value.is_none()) {
                py::object converted;
                if (percentage) {
                    py::object number = steal(PyNumber_Float(value.ptr()));
                    py::object pair = steal(PyObject_GetItem(mapping.ptr(), field.ptr()));
                    py::object divisor = steal(PyObject_GetItem(pair.ptr(), py::int_(1).ptr()));
                    converted = steal(PyNumber_TrueDivide(number.ptr(), divisor.ptr()));
                } else {
                    converted = steal(PyNumber_Long(value.ptr()));
                }
                if (PyObject_SetItem(target.ptr(), field.ptr(), converted.ptr()) < 0) throw py::error_already_set();
                continue;
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(percentage ? PyExc_ZeroDivisionError : PyExc_OverflowError))
                throw;
        }
        py::object fallback = steal(PyObject_GetItem(mapping.ptr(), field.ptr()));
        if (percentage) fallback = steal(PyObject_GetItem(fallback.ptr(), py::int_(0).ptr()));
        if (PyObject_SetItem(target.ptr(), field.ptr(), fallback.ptr()) < 0) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(target);
}

py::object convert_int(Args& a) { return convert_fields(a[1], a[2], false); }
py::object convert_percentage(Args& a) { return convert_fields(a[1], a[2], true); }

py::object instruments_table(Args& a) {
    py::list rows;
    py::object records = call_method(getattr(a[0], N->instruments), N->get_all_instruments, {});
    for (py::handle record : records) rows.append(getattr(record, N->dict));
    return call(getattr(global(N->pd), N->DataFrame), {rows});
}

py::object column(py::handle frame, const char* name) { return steal(PyObject_GetItem(frame.ptr(), py::str(name).ptr())); }

py::object date_instryments(Args& a) {
    py::handle self = a[0], date = a[1];
    py::object df = getattr(self, N->instruments_df);
    py::object listed = steal(PyObject_RichCompare(column(df, "listed_date").ptr(), date.ptr(), Py_LE));
    py::object not_delisted = steal(PyObject_RichCompare(column(df, "de_listed_date").ptr(), date.ptr(), Py_GE));
    py::object mask = steal(PyNumber_And(listed.ptr(), not_delisted.ptr()));
    return steal(PyObject_GetItem(df.ptr(), mask.ptr()));
}

// re.search("[a-z,A-Z]*\\d+", text).group() of a text, in one pass: the
// first run of decimal digits with the letters and commas right before it.
// (The pattern's own search backtracks, quadratic in a long run of letters.)
py::object code_digits(py::handle text) {
    if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    auto in_class = [](Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ','; };
    Py_ssize_t digit = 0;
    while (digit < n && !Py_UNICODE_ISDECIMAL(at(digit))) ++digit;
    if (digit == n) raise_text(PyExc_AttributeError, "'NoneType' object has no attribute 'group'");
    Py_ssize_t start = digit, end = digit;
    while (start > 0 && in_class(at(start - 1))) --start;
    while (end < n && Py_UNICODE_ISDECIMAL(at(end))) ++end;
    return steal(PyUnicode_Substring(text.ptr(), start, end));
}

py::object normalize_instryment(Args& a) {
    py::handle self = a[0], order_book_id = a[1], ty = a[2];
    py::object symbol_num;
    if (PyUnicode_Check(order_book_id.ptr()) && global(N->re).is(state().re_module)) {
        symbol_num = code_digits(order_book_id);
    } else {
        py::object re_num = call_method(global(N->re), N->compile, {py::str("[a-z,A-Z]*\\d+")});
        symbol_num = call_method(call_method(re_num, N->search, {order_book_id}), N->group, {});
    }
    py::object df = getattr(self, N->instruments_df);
    py::list types = call_method(column(df, "type"), N->tolist, {});
    py::list codes = call_method(column(df, "order_book_id"), N->tolist, {});
    py::str future("FUTURE"), index("INDX");
    py::object first;
    for (size_t i = 0; i < types.size(); ++i) {
        py::handle type = types[i];
        const bool candidate = ty.is_none() ? !equals(type, future) && !equals(type, index) : equals(type, ty);
        if (!candidate) continue;
        // every candidate is tested, as the whole table is filtered
        const int found = PySequence_Contains(codes[i].ptr(), symbol_num.ptr());
        if (found < 0) throw py::error_already_set();
        if (found && !first) first = codes[i];
    }
    return first ? first : py::reinterpret_borrow<py::object>(order_book_id);
}

py::object get_futures_info(Args& a) {
    py::handle self = a[0], symbol = a[1];
    static constexpr std::array<std::pair<const char*, const char*>, 7> kKeys{{
        {"symbol", "futures_variety_code"},
        {"name", "futures_variety_name"},
        {"commission", "transaction_fee"},
        {"margin_rate", "margin"},
        {"contract_multiplier", "contract_multiplier"},
        {"exchange", "exchange"},
        {"unit", "min_price_change"},
    }};
    py::object records = call_method(self, N->get_all_instruments, {});
    for (py::handle record : records) {
        // getattr(record, "futures_variety_code", None)
        py::object code = py::none();
        if (PyObject* found = PyObject_GetAttr(record.ptr(), N->futures_variety_code)) {
            code = steal(found);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
        if (!equals(code, symbol)) continue;
        py::dict info;
        for (const auto& key : kKeys) info[key.first] = record.attr(key.second);
        return std::move(info);
    }
    return py::none();
}

py::object get_margin_info(Args& a) {
    py::handle instrument = a[1];
    py::dict info;
    info["margin_type"] = getattr(instrument, N->account_type);
    info["long_margin_ratio"] = getattr(instrument, N->margin);
    info["short_margin_ratio"] = getattr(instrument, N->margin);
    return std::move(info);
}

// ---------------------------------------------------------------------------
// Prices, trading flags and corporate actions

py::object nan_value() { return getattr(global(N->np), N->nan); }

// The daily bars of one instrument as get_bar(instrument, dt, "1d") reads
// them: its code and the daily store of its rough asset type.
struct DailyBars {
    py::object code, store;

    DailyBars(py::handle self, py::handle instrument) {
        code = getattr(instrument, N->order_book_id);
        store = required(bar_store(self, code, N->letter_d));
    }
    py::object at(int64_t time) const { return call_method(store, N->get_bar, {code, py::int_(time)}); }
};

// A day the price operations stand on: the object handed on to members, and
// its time value where it is known without asking pandas (a calendar day).
struct Day {
    py::object date;
    std::optional<int64_t> value;

    int64_t time() const { return value ? *value : time_value(date); }
    int64_t days() const { return value ? floor_div(*value, kNanosPerDay) : date_days(date); }
};

// self.get_pre_trade_date(day), false for None.
bool previous_day(py::handle self, const Day& day, Day& out) {
    if (!OWN(self, get_pre_trade_date)) {
        out.date = call_method(self, N->get_pre_trade_date, {day.date});
        out.value.reset();
        return !out.date.is_none();
    }
    const CalendarRef c = walk_calendar(self);
    const ptrdiff_t i = day_before(*c, day.days());
    if (i < 0) return false;
    out.date = day_stamp(*c, i);
    out.value = c->days[static_cast<size_t>(i)];
    return true;
}

// self.get_bar(instrument, day, "1d"); `bars` keeps the store between days.
py::object daily_bar(py::handle self, py::handle instrument, const Day& day, std::optional<DailyBars>& bars) {
    if (!OWN(self, get_bar)) return call_method(self, N->get_bar, {instrument, day.date, N->one_day});
    if (!bars) bars.emplace(self, instrument);
    return bars->at(day.time());
}

// price == price
bool is_number(py::handle price) {
    if (PyFloat_CheckExact(price.ptr())) return !std::isnan(PyFloat_AS_DOUBLE(price.ptr()));
    return equals(price, price);
}

// get_close_price and get_pre_close_price call each other, one trading day
// back per step while the close is NaN. The walk runs here as a loop for as
// long as both members are the class's own; a replaced one is called and
// its answer taken. It ends at a day without a bar and at the calendar's
// first trading day, both giving NaN.
py::object close_price(py::handle self, py::handle instrument, Day day) {
    std::optional<DailyBars> bars;
    for (;;) {
        py::object bar = daily_bar(self, instrument, day, bars);
        if (bar.is_none()) return nan_value();
        py::object price = mapping_get(bar, N->close, nan_value());
        if (is_number(price)) return price;
        if (!OWN(self, get_pre_close_price)) return call_method(self, N->get_pre_close_price, {instrument, day.date});
        Day pre;
        if (!previous_day(self, day, pre)) return nan_value();
        if (!OWN(self, get_close_price)) return call_method(self, N->get_close_price, {instrument, pre.date});
        day = std::move(pre);
    }
}

py::object pre_close_price(py::handle self, py::handle instrument, const Day& day) {
    Day pre;
    if (!previous_day(self, day, pre)) return nan_value();
    if (!OWN(self, get_close_price)) return call_method(self, N->get_close_price, {instrument, pre.date});
    return close_price(self, instrument, std::move(pre));
}

py::object get_close_price(Args& a) { return close_price(a[0], a[1], Day{py::reinterpret_borrow<py::object>(a[2])}); }
py::object get_pre_close_price(Args& a) {
    return pre_close_price(a[0], a[1], Day{py::reinterpret_borrow<py::object>(a[2])});
}

// bar["settle"], NaN for a day without a bar
py::object settle_of(py::handle bar) {
    if (bar.is_none()) return nan_value();
    return steal(PyObject_GetItem(bar.ptr(), N->settle));
}

py::object settle_price(py::handle self, py::handle instrument, const Day& day) {
    std::optional<DailyBars> bars;
    return settle_of(daily_bar(self, instrument, day, bars));
}

py::object get_settle_price(Args& a) { return settle_price(a[0], a[1], Day{py::reinterpret_borrow<py::object>(a[2])}); }

py::object get_pre_settle_price(Args& a) {
    py::handle self = a[0], instrument = a[1];
    const Day day{py::reinterpret_borrow<py::object>(a[2])};
    std::optional<DailyBars> bars;
    py::object current_bar = daily_bar(self, instrument, day, bars);
    if (PyObject* prev_settle = PyObject_GetItem(current_bar.ptr(), N->prev_settle)) return steal(prev_settle);
    // no bar, or no "prev_settle" in it: the settle of the previous trading day
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    Day pre;
    if (!previous_day(self, day, pre)) return nan_value();
    if (!OWN(self, get_settle_price)) return call_method(self, N->get_settle_price, {instrument, pre.date});
    return settle_of(daily_bar(self, instrument, pre, bars));
}

const char* const kClosePriceDoc =
    "获取某一交易日收盘价\n"
    ":param instrument: Instrument\n"
    ":param trade_date: datetime\n"
    ":return: float";
const char* const kPreClosePriceDoc =
    "获取某一交易日的上一个交易日的收盘价\n"
    ":param instrument: Instrument\n"
    ":param trade_date: datetime\n"
    ":return: float";
const char* const kPreSettlePriceDoc =
    "获取某一交易日的上一个交易日的结算价\n"
    ":param instrument: Instrument\n"
    ":param trade_date: datetime\n"
    ":return: float";

// The daily store and the daily normaliser the flags read through.
struct DailyFlags {
    py::handle code;
    py::object bar_obj, dt_normal;

    DailyFlags(py::handle self, py::handle order_book_id) : code(order_book_id) {
        bar_obj = bar_store(self, code, N->letter_d);
        dt_normal = steal(PyObject_GetItem(getattr(self, N->frequncy_dt_normal).ptr(), N->letter_d));
    }
    // The flag of the day's bar; a day without a bar fails.
    py::object flag(py::handle dt, PyObject* name) const {
        py::object bar = call_method(bar_obj, N->get_bar, {code, normalise(dt_normal, dt)});
        return mapping_get(bar, name, py::none());
    }
};

py::object is_suspended(Args& a) {
    DailyFlags flags(a[0], a[1]);
    py::list paused;
    for (py::handle dt : py::reinterpret_borrow<py::object>(a[2])) paused.append(flags.flag(dt, N->is_paused));
    return py::tuple(paused);
}

py::object is_st(Args& a) { return DailyFlags(a[0], a[1]).flag(a[2], N->is_st); }

py::object get_dividend(Args& a) {
    return call_method(getattr(a[0], N->dividends), N->get_dividends_with_ex_date, {a[1], a[2]});
}

py::object get_split(Args& a) {
    py::handle self = a[0], order_book_id = a[1], dt = a[2];
    py::object store = getattr(self, N->dividends);
    py::object ratio = py::int_(0);
    py::object split = call_method(store, N->get_splits_with_ex_date, {order_book_id, dt});
    const bool has_split = truth(split);
    if (has_split) {
        py::object part = steal(PyNumber_TrueDivide(py::int_(1).ptr(), getattr(split, N->split_ratio).ptr()));
        ratio = steal(PyNumber_InPlaceAdd(ratio.ptr(), part.ptr()));
    }
    py::object dividend = call_method(store, N->get_stock_dividends_with_ex_date, {order_book_id, dt});
    if (truth(dividend)) {
        py::object part = steal(PyNumber_Add(getattr(dividend, N->dividend_ratio).ptr(),
                                             py::int_(has_split ? 0 : 1).ptr()));
        ratio = steal(PyNumber_InPlaceAdd(ratio.ptr(), part.ptr()));
    }
    if (truth(steal(PyObject_RichCompare(ratio.ptr(), py::int_(0).ptr(), Py_NE)))) return ratio;
    return py::none();
}

// ---------------------------------------------------------------------------
// Ticks

// Only stocks have a tick store.
py::object tick_store(py::handle self, py::handle code) {
    py::object store = bar_store(self, code, N->letter_k);
    if (store.is_none()) {
        raise_value(PyExc_ValueError,
                    py::str("no tick store for {!r}: ticks are kept for stocks only").format(code));
    }
    return store;
}

py::object get_ticks(Args& a) {
    py::handle self = a[0], instrument = a[1], start_dt = a[2], end_dt = a[3], fields = a[4];
    py::object code = getattr(instrument, N->order_book_id);
    return call_method(tick_store(self, code), N->get_ticks, {code, start_dt, end_dt, fields});
}

py::object history_ticks(Args& a) {
    py::handle self = a[0], instrument = a[1], bar_count = a[2], fields = a[3], dt = a[4];
    py::object code = getattr(instrument, N->order_book_id);
    py::object frame =
        call_method(tick_store(self, code), N->get_ticks, {code, py::none(), dt, fields, bar_count}, N->ticks_keywords);
    // the last bar_count rows by position; a count of 0 keeps none
    py::object start = equals(bar_count, py::int_(0)) ? py::object(py::int_(py::len(frame)))
                                                      : steal(PyNumber_Negative(bar_count.ptr()));
    py::object rows = steal(PySlice_New(start.ptr(), nullptr, nullptr));
    return steal(PyObject_GetItem(getattr(frame, N->iloc).ptr(), rows.ptr()));
}

py::object get_merge_ticks(Args& a) {
    py::handle self = a[0], order_book_id_list = a[1], trading_date = a[2], last_dt = a[3];
    py::object pd = global(N->pd);
    py::handle start = truth(last_dt) ? last_dt : trading_date;
    py::object end = call_method(call(getattr(pd, N->Timestamp), {trading_date}), N->replace,
                                 {py::int_(23), py::int_(59)}, N->hour_minute_keywords);
    py::list frames;
    for (py::handle code : py::reinterpret_borrow<py::object>(order_book_id_list)) {
        py::object ticks = call_method(tick_store(self, code), N->get_ticks, {code, start, end});
        // the store's frame stays as it was handed out: the column goes on a shallow copy
        py::object frame = call_method(ticks, N->copy, {py::bool_(false)}, N->shallow_keywords);
        set_item(frame, N->order_book_id, code);
        frames.append(frame);
    }
    py::object merged = frames.empty() ? call(getattr(pd, N->DataFrame), {})
                                       : call(getattr(pd, N->concat), {frames, py::int_(0), py::bool_(true)},
                                              N->concat_keywords);
    if (truth(getattr(merged, N->empty))) return call(getattr(pd, N->DataFrame), {});
    py::list by;
    by.append(N->trade_date);
    by.append(N->order_book_id);
    py::object sorted = call_method(merged, N->sort_values, {by, py::int_(0), py::bool_(true)}, N->sort_keywords);
    return call_method(sorted, N->reset_index, {py::bool_(true)}, N->drop_keywords);
}

const char* const kMergeTicksDoc =
    "获取合并的 ticks\n"
    "\n"
    ":param list order_book_id_list: 合约名列表\n"
    ":param datetime.date trading_date: 交易日\n"
    ":param datetime.datetime last_dt: 仅返回 last_dt 之后的时间\n"
    "\n"
    ":return: DataFrame";

// ---------------------------------------------------------------------------
// Extra tables

// The store of the table; NotImplementedError without one.
py::object extra_store(py::handle self, py::handle table) {
    return required(call_method(getattr(self, N->extra_reader), N->get, {table}));
}

// ["date"] + fields
py::object with_date(py::handle fields) {
    py::list head;
    head.append(N->date);
    return steal(PyNumber_Add(head.ptr(), fields.ptr()));
}

// The rows the store answered, indexed by their "date" column. Dates given
// as text hold nanosecond counts and are read as integers, exactly.
py::object extra_frame(py::object pd_value) {
    py::object index = call_method(pd_value, N->pop, {N->date});
    std::string type = py::str(getattr(getattr(index, N->dtype), N->str));
    if (type.rfind("<U", 0) == 0) {
        try {
            index = call_method(index, N->astype, {np_int64()});
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
            // not whole numbers: read as floats
            index = call_method(index, N->astype, {getattr(global(N->np), N->float64)});
        }
    }
    index = call_method(index, N->astype, {N->datetime64_ns});
    return call(getattr(global(N->pd), N->DataFrame), {pd_value, index}, N->index_keywords);
}

py::object extra_bar(Args& a) {
    py::handle self = a[0], table = a[1], order_book_id = a[2], dt = a[3];
    py::object bar_obj = extra_store(self, table);
    return call_method(bar_obj, N->get_bar, {order_book_id, py::int_(time_value(dt))});
}

py::object extra_bars(Args& a) {
    py::handle self = a[0], table = a[1], order_book_id = a[2], fields = a[3];
    py::object bar_obj = extra_store(self, table);
    py::object names = PyList_Check(fields.ptr()) ? with_date(fields) : getattr(bar_obj, N->fields);
    return extra_frame(call_method(bar_obj, N->get_bars, {order_book_id, names}));
}

py::object extra_history_bars(Args& a) {
    py::handle self = a[0], table = a[1], order_book_id = a[2], fields = a[3], length = a[4], end_date = a[5];
    py::object bar_obj = extra_store(self, table);
    py::object names = with_date(fields);
    py::object end = py::int_(time_value(end_date));
    return extra_frame(call_method(bar_obj, N->history_bars, {order_book_id, names, length, end}));
}

py::object extra_date_range_bars(Args& a) {
    py::handle self = a[0], table = a[1], order_book_id = a[2], fields = a[3], start_date = a[4], end_date = a[5];
    py::object bar_obj = extra_store(self, table);
    py::object names = with_date(fields);
    py::object start = py::int_(time_value(start_date));
    py::object end = py::int_(time_value(end_date));
    return extra_frame(call_method(bar_obj, N->date_range_bars, {order_book_id, names, start, end}));
}

// ---------------------------------------------------------------------------
// The class

py::object build_class(py::module_ m) {
    py::object none = py::none();
    py::object wrap_utils_ttl = global(intern("ttllazyval"))(28800);
    py::object activedictval = global(intern("activedictval"));
    py::object lazy_property = global(intern("lazy_property"));

    ClassBuilder cls(m, "MarketHistory", global(intern("BaseDataSource")));
    cls.add("__new__", cls.function_object("__new__", {arg("cls"), var_args("args"), var_kwargs("kwargs")},
                                            new_instance, Binding::Static));
    cls.method("__init__", {var_args("args"), var_kwargs("kwargs")}, init_does_nothing);
    cls.method("_init", {arg("path", py::str("stock"))}, wire);
    cls.add("_instruments", wrap_utils_ttl(cls.method_object("_instruments", {}, instrument_store)));
    cls.add("instrument_dict", wrap_utils_ttl(cls.method_object("instrument_dict", {}, instruments_by_code)));
    cls.add("_instruments_dict", activedictval(cls.method_object("_instruments_dict", {}, current_instrument_dict)));
    cls.method("_get_de_list_date", {arg("trading_date")}, get_de_list_date, kDeListDateDoc);
    cls.method("_convert_int", {arg("target_dict"), arg("target_mapping")}, convert_int);
    cls.method("_convert_percentage", {arg("target_dict"), arg("target_mapping")}, convert_percentage);
    cls.add("instruments_df", lazy_property(cls.method_object("instruments_df", {}, instruments_table)));
    cls.method("date_instryments", {arg("date")}, date_instryments);
    cls.method("normalize_instryment", {arg("order_book_id"), arg("ty", none)}, normalize_instryment);
    cls.method("get_bar", {arg("instrument"), arg("dt"), arg("frequency")}, get_bar);
    cls.method("get_offset_bars", {arg("order_book_id"), arg("index_dt"), arg("frequency"), arg("offset", py::int_(0))},
               get_offset_bars, kOffsetBarsDoc);
    cls.method("get_futures_info", {arg("symbol"), arg("symbol_date")}, get_futures_info);
    cls.method("get_symbol_type_rough", {arg("order_book_id")}, get_symbol_type_rough);
    cls.method("_convert_to_type_bar_obj", {arg("order_book_id"), arg("date_type")}, convert_to_type_bar_obj);
    cls.method("_covert_to_type_loader_obj", {arg("order_book_id"), arg("date_type")}, covert_to_type_loader_obj);
    cls.method("history_window",
               {arg("symbol"), arg("end_dt"), arg("bar_count"), arg("frequency"), arg("fields"), arg("skip_paused"),
                arg("fq"), arg("start_dt", none), arg("fq_date", none), arg("df", py::bool_(true))},
               history_window);
    cls.method("history_bars",
               {arg("instrument"), arg("bar_count"), arg("frequency"), arg("fields"), arg("dt"),
                arg("skip_suspended", py::bool_(false)), arg("include_now", py::bool_(false)),
                arg("adjust_type", none), arg("adjust_orig", none)},
               history_bars);
    cls.method("date_range_bars",
               {arg("instrument"), arg("start_date"), arg("end_date"), arg("frequency"), arg("fields"),
                arg("skip_suspended", py::bool_(false)), arg("include_now", py::bool_(false)),
                arg("adjust_type", none), arg("adjust_orig", none)},
               date_range_bars);
    cls.method("extra_bar", {arg("table"), arg("order_book_id"), arg("dt")}, extra_bar);
    cls.method("extra_bars", {arg("table"), arg("order_book_id"), arg("fields", none)}, extra_bars);
    cls.method("extra_history_bars",
               {arg("table"), arg("order_book_id"), arg("fields"), arg("length"), arg("end_date")}, extra_history_bars);
    cls.method("extra_date_range_bars",
               {arg("table"), arg("order_book_id"), arg("fields"), arg("start_date"), arg("end_date")},
               extra_date_range_bars);
    cls.method("get_trading_calendar", {}, get_trading_calendar);
    cls.method("get_trading_minutes_for", {arg("instrument"), arg("trading_dt"), arg("fill_miss", py::bool_(false))},
               get_trading_minutes_for, kTradingMinutesDoc);
    cls.method("get_pre_trade_date", {arg("trading_dt")}, get_pre_trade_date, kPreTradeDateDoc);
    cls.method("get_after_trade_date", {arg("trading_dt")}, get_after_trade_date);
    cls.method("get_trading_date", {arg("trading_dt")}, get_trading_date);
    cls.add("trading_calendar_nano",
            lazy_property(cls.method_object("trading_calendar_nano", {}, trading_calendar_nano)));
    cls.method("available_data_range", {arg("frequency")}, available_data_range);
    cls.method("get_dividend", {arg("order_book_id"), arg("dt")}, get_dividend);
    cls.method("get_split", {arg("order_book_id"), arg("dt")}, get_split);
    cls.method("is_suspended", {arg("order_book_id"), arg("trading_dates")}, is_suspended);
    cls.method("is_st", {arg("order_book_id"), arg("trading_dates")}, is_st);
    cls.method("get_settle_price", {arg("instrument"), arg("date")}, get_settle_price);
    cls.method("get_close_price", {arg("instrument"), arg("trade_date")}, get_close_price, kClosePriceDoc);
    cls.method("get_pre_close_price", {arg("instrument"), arg("trade_date")}, get_pre_close_price, kPreClosePriceDoc);
    cls.method("get_pre_settle_price", {arg("instrument"), arg("trade_date")}, get_pre_settle_price,
               kPreSettlePriceDoc);
    cls.method("get_margin_info", {arg("instrument")}, get_margin_info);
    cls.method("is_real_data", {arg("end_dt")}, is_real_data);
    cls.method("get_ticks", {arg("instrument"), arg("start_dt"), arg("end_dt"), arg("fields")}, get_ticks);
    cls.method("get_merge_ticks", {arg("order_book_id_list"), arg("trading_date"), arg("last_dt", none)},
               get_merge_ticks, kMergeTicksDoc);
    cls.method("history_ticks", {arg("instrument"), arg("bar_count"), arg("fields"), arg("dt")}, history_ticks);
    return cls.build();
}

}  // namespace

PLCORE_MODULE(market_history, m) {
    if (!N) N = new Names();

    const std::string package = m.attr("__name__").cast<std::string>().substr(
        0, m.attr("__name__").cast<std::string>().rfind('.'));
    auto from = [](const std::string& module, const char* name) { return import_from(module.c_str(), name); };

    bind_global("os", py::module_::import("os"));
    bind_global("re", py::module_::import("re"));
    bind_global("pd", py::module_::import("pandas"));
    bind_global("np", py::module_::import("numpy"));
    bind_global("datetime", py::module_::import("datetime"));
    bind_global("setting", py::module_::import("plovane.mod.tarnel.setting"));
    bind_global("BaseDataSource", from("tnquant.data.base_data_source", "BaseDataSource"));
    bind_global("InstrumentStore", from("plovane.mod.tarnel.data.instrument_store", "InstrumentStore"));
    bind_global("TradingDatesStore", from("plovane.mod.tarnel.data.trading_dates_store", "TradingDatesStore"));
    for (const char* name : {"lazy_property", "ttllazyval", "activedictval"})
        bind_global(name, from("plovane.mod.tarnel.utils.wrap_utils", name));
    bind_global("ensure_divider_fdx", from("plovane.mod.tarnel.data._calendar_adapter", "ensure_divider_fdx"));
    bind_global("HistoryLoader", from(package + ".history_loader", "HistoryLoader"));
    bind_global("DividendStore", from(package + ".dividend_store", "DividendStore"));
    bind_global("Instrument", from("plovane.mod.stock.model", "Instrument"));
    bind_global("date", from("datetime", "date"));
    bind_global("timedelta", from("datetime", "timedelta"));
    for (const char* name : {"INST_TYPE_IN_FUTURE_ACCOUNT", "INSTRUMENT_TYPE", "INST_TYPE_IN_OPTION_ACCOUNT"})
        bind_global(name, from("plovane.mod.stock.model", name));
    bind_global("StockBarDataStore", from("plovane.mod.stock.data.stock_bar_data_store", "StockBarBcolzStore"));
    bind_global("ExtraDataStore", from("plovane.mod.tarnel.data.extra_bcolz_store", "ExtraBcolzStore"));
    bind_global("StockTickDataStore", from("plovane.mod.stock.data.stock_bar_data_store", "StockTickBcolzStore"));

    State& own = make_module_state<State>();
    own.daily_normaliser = make_function("daily_time_value", {arg("x")}, daily_time_value);
    own.exact_normaliser = make_function("time_value", {arg("x")}, exact_time_value);
    own.not_delisted = py::module_::import("pandas").attr("Timestamp")("2200-01-01 00:00:00");
    own.re_module = global(N->re);
    own.calendar = std::make_shared<CalendarCache>();
    own.minute_stamps = std::make_shared<MinuteStamps>();

    py::object cls = build_class(m);
    py::object members = cls.attr("__dict__");
    own.own = Members{members["get_symbol_type_rough"], members["_convert_to_type_bar_obj"],
                      members["_covert_to_type_loader_obj"], members["get_bar"], members["get_pre_trade_date"],
                      members["get_after_trade_date"], members["get_settle_price"], members["get_close_price"],
                      members["get_pre_close_price"]};
    bind_global("MarketHistory", cls);
}
