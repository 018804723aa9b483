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

#include <array>
#include <string>

#include "plcore/classbuilder.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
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
};
const Names* N = nullptr;

// The class itself and the two time normalisers; kept for the process.
PyObject* g_market_history = nullptr;
PyObject* g_daily_normaliser = nullptr;
PyObject* g_exact_normaliser = nullptr;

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
        py::object parent = py::module_::import("builtins").attr("super")(py::handle(g_market_history), cls);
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
    normalisers["d"] = py::handle(g_daily_normaliser);
    normalisers["m"] = py::handle(g_exact_normaliser);
    normalisers["t"] = py::handle(g_exact_normaliser);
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
    const bool daily = normaliser.ptr() == g_daily_normaliser;
    if (!daily && normaliser.ptr() != g_exact_normaliser) return call(normaliser, {x});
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
    py::object instruments = getattr(self, N->instruments_dict);
    PyObject* record;
    py::object owned;
    if (PyDict_CheckExact(instruments.ptr())) {
        record = PyDict_GetItemWithError(instruments.ptr(), code.ptr());
        if (!record && PyErr_Occurred()) throw py::error_already_set();
    } else {
        owned = call_method(instruments, N->get, {code});
        record = owned.ptr();
    }
    if (!record || record == Py_None) {
        raise_value(PyExc_KeyError,
                    py::str("instrument {!r} is not in the instrument dictionary").attr("format")(code));
    }
    return py::reinterpret_borrow<py::object>(record);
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

// The entry of `table` under the code's store key, or None.
py::object lookup_store(py::handle self, PyObject* table, py::handle code, py::handle letter) {
    py::object key = store_key(rough_type(self, code), letter);
    py::object entries = getattr(self, table);
    if (!PyDict_CheckExact(entries.ptr())) return call_method(entries, N->get, {key});
    PyObject* found = PyDict_GetItemWithError(entries.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : py::none();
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
    py::object store = required(lookup_store(self, N->frequncy_bars, code, kind_letter(frequency)));
    return call_method(store, N->get_bar, {code, py::int_(time_value(dt))});
}

py::object get_offset_bars(Args& a) {
    py::handle self = a[0], code = a[1], index_dt = a[2], frequency = a[3], offset = a[4];
    py::object store = required(lookup_store(self, N->frequncy_bars, code, kind_letter(frequency)));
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
    py::object loader = required(lookup_store(self, N->frequncy_loader, symbol, kind_letter(frequency)));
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
        loader = required(lookup_store(self, N->frequncy_loader, code, letter));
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
// The class

py::object build_class(py::module_ m) {
    py::object none = py::none();
    py::object wrap_utils_ttl = global(intern("ttllazyval"))(28800);
    py::object activedictval = global(intern("activedictval"));

    ClassBuilder cls(m, "MarketHistory", global(intern("BaseDataSource")));
    cls.add("__new__", make_function("__new__", {arg("cls"), var_args("args"), var_kwargs("kwargs")}, new_instance,
                                     Binding::Static));
    cls.method("__init__", {var_args("args"), var_kwargs("kwargs")}, init_does_nothing);
    cls.method("_init", {arg("path", py::str("stock"))}, wire);
    cls.add("_instruments", wrap_utils_ttl(cls.method_object("_instruments", {}, instrument_store)));
    cls.add("instrument_dict", wrap_utils_ttl(cls.method_object("instrument_dict", {}, instruments_by_code)));
    cls.add("_instruments_dict", activedictval(cls.method_object("_instruments_dict", {}, current_instrument_dict)));
    cls.method("get_bar", {arg("instrument"), arg("dt"), arg("frequency")}, get_bar);
    cls.method("get_offset_bars", {arg("order_book_id"), arg("index_dt"), arg("frequency"), arg("offset", py::int_(0))},
               get_offset_bars, kOffsetBarsDoc);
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
    return cls.build();
}

}  // namespace

PYBIND11_MODULE(market_history, m) {
    attach_module(m);
    N = new Names();

    const std::string package = m.attr("__name__").cast<std::string>().substr(
        0, m.attr("__name__").cast<std::string>().rfind('.'));
    auto from = [](const std::string& module, const char* name) {
        return py::module_::import(module.c_str()).attr(name);
    };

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

    g_daily_normaliser = make_function("daily_time_value", {arg("x")}, daily_time_value).release().ptr();
    g_exact_normaliser = make_function("time_value", {arg("x")}, exact_time_value).release().ptr();

    py::object cls = build_class(m);
    g_market_history = cls.inc_ref().ptr();
    bind_global("MarketHistory", cls);
}
