// plovane.mod.tarnel.modules.zrcelery_utils.zrsimview: a read-only view of
// one paper-trading account.
//
// The simulation service keeps each paper-trading account's state on disk.
// `ZrSimView` rebuilds the account inside an engine environment of its own
// from that saved state, once, at the first read of `portfolio`, and then
// answers the account's figures and a flat list of position records. All
// the rebuilding is done by the engine and the service; the view only hands
// each of them what it needs, in order.
//
// The engine has one current environment per process, shared with its other
// users (the tax calculators among them). A view releases the environment
// when it is discarded only if it is still the one the view built.
#include <pybind11/pybind11.h>

#include <vector>

#include "plcore/classbuilder.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/python.hpp"

namespace py = pybind11;
using namespace plcore;

namespace {

struct Names {
    // module attributes
    PyObject* datetime = intern("datetime");
    PyObject* SimulateService = intern("SimulateService");
    PyObject* Environment = intern("Environment");
    PyObject* ModHandler = intern("ModHandler");
    PyObject* BarMap = intern("BarMap");
    PyObject* DiskPersistProvider = intern("DiskPersistProvider");
    PyObject* lazy_property = intern("lazy_property");
    // the view's attributes
    PyObject* stock_market = intern("stock_market");
    PyObject* frequency = intern("frequency");
    PyObject* paper_id = intern("paper_id");
    PyObject* capital_base = intern("capital_base");
    PyObject* cluster_conn = intern("cluster_conn");
    PyObject* portfolio = intern("portfolio");
    PyObject* env_ref = intern("_env_ref");
    // the engine's and the service's members
    PyObject* map_frequncy = intern("map_frequncy");
    PyObject* gen_mod_config = intern("gen_mod_config");
    PyObject* base = intern("base");
    PyObject* lower = intern("lower");
    PyObject* get_instance = intern("get_instance");
    PyObject* del_instance = intern("del_instance");
    PyObject* set_env = intern("set_env");
    PyObject* start_up = intern("start_up");
    PyObject* now = intern("now");
    PyObject* strftime = intern("strftime");
    PyObject* data_proxy = intern("data_proxy");
    PyObject* config = intern("config");
    PyObject* update_dt = intern("update_dt");
    PyObject* set_bar_dict = intern("set_bar_dict");
    PyObject* calendar_dt = intern("calendar_dt");
    PyObject* broker = intern("broker");
    PyObject* get_portfolio = intern("get_portfolio");
    PyObject* load = intern("load");
    PyObject* set_state = intern("set_state");
    PyObject* set_state_conf = intern("set_state_conf");
    PyObject* total_value = intern("total_value");
    PyObject* available_cash = intern("available_cash");
    PyObject* market_value = intern("market_value");
    PyObject* pnl = intern("pnl");
    PyObject* positions = intern("positions");
    PyObject* items = intern("items");
    PyObject* output_json = intern("output_json");
    PyObject* position_date = intern("position_date");
    PyObject* time_format = intern("%Y-%m-%dT%H:%M:%S");
};
const Names* N = nullptr;

const char* const kDoc =
    "实时读取simulate序列化信息获取数据\n"
    "    portfolio读取当前交易组合相关信息\n"
    "    ps:trade_logs交易日志将考虑像回测日志一样实时落库\n"
    "    ";

py::object now() { return call_method(getattr(global(N->datetime), N->datetime), N->now, {}); }

// hasattr(obj, name), where any error of the lookup counts as a missing
// attribute (KeyboardInterrupt and SystemExit still stop the caller).
bool has_attribute_quietly(py::handle obj, PyObject* name) {
    try {
        return hasattr(obj, name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// What the view remembers of the environment it built: a weak reference,
// so the view keeps no environment alive. An environment whose type cannot
// be weakly referenced is not remembered at all (None): the view keeps no
// object of its start-up, and then releases nothing when it is discarded.
py::object remember(py::handle env) {
    PyObject* ref = PyWeakref_NewRef(env.ptr(), nullptr);
    if (ref) return steal(ref);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// The environment a view remembered, or None when it is gone or was never
// remembered.
py::object recall(py::handle remembered) {
    if (!PyWeakref_CheckRef(remembered.ptr())) return py::none();
    return py::reinterpret_borrow<py::object>(borrowed(PyWeakref_GetObject(remembered.ptr())));
}

// ---------------------------------------------------------------------------
// The view

py::object init(Args& a) {
    py::handle self = a[0], path = a[5];
    setattr(self, N->stock_market, a[1]);
    setattr(self, N->frequency, a[2]);
    setattr(self, N->paper_id, a[3]);
    setattr(self, N->capital_base, a[4]);
    setattr(self, N->cluster_conn, call(global(N->DiskPersistProvider), {path}));
    return py::none();
}

// The start-up, at the first read of `portfolio`: the account's engine
// environment with its mods and clock, and the saved state restored into it.
py::object start_up(Args& a) {
    py::handle self = a[0];
    py::handle none = Py_None;
    py::object service = call(global(N->SimulateService), {none, none, none, none});
    py::object mapped = get_item(getattr(service, N->map_frequncy), getattr(self, N->frequency));
    py::dict base_config;
    base_config[N->frequency] = mapped;
    py::dict config_request;
    config_request[N->base] = base_config;
    py::object market = call_method(getattr(self, N->stock_market), N->lower, {});
    py::object capital_base = getattr(self, N->capital_base);
    py::object config = call_method(service, N->gen_mod_config, {config_request, market, capital_base});

    py::object env = call(global(N->Environment), {config});
    setattr(self, N->env_ref, remember(env));

    py::object handler = call(global(N->ModHandler), {});
    call_method(handler, N->set_env, {env});
    call_method(handler, N->start_up, {});

    // One moment for the bar map and the environment's clock.
    py::object calendar_dt = now();
    py::object frequency = getattr(getattr(getattr(env, N->config), N->base), N->frequency);
    py::object bar_dict = call(global(N->BarMap), {getattr(env, N->data_proxy), frequency});
    call_method(bar_dict, N->update_dt, {calendar_dt});
    call_method(env, N->set_bar_dict, {bar_dict});
    setattr(env, N->calendar_dt, calendar_dt);

    py::object portfolio = call_method(getattr(env, N->broker), N->get_portfolio, {});
    py::object state = call_method(getattr(self, N->cluster_conn), N->load, {N->portfolio});
    if (!state.is_none()) call_method(portfolio, N->set_state, {state});

    if (has_attribute_quietly(getattr(env, N->broker), N->set_state_conf)) {
        setattr(env, N->portfolio, portfolio);
        py::object broker_state = call_method(getattr(self, N->cluster_conn), N->load, {N->broker});
        if (!broker_state.is_none()) call_method(getattr(env, N->broker), N->set_state_conf, {broker_state});
    }
    return portfolio;
}

// A figure: the portfolio's attribute as it stands.
Body figure(PyObject* attribute) {
    return [attribute](Args& a) -> py::object { return getattr(getattr(a[0], N->portfolio), attribute); };
}

// Every record of every position, each a new plain mapping stamped with the
// time of this read.
py::object positions(Args& a) {
    py::object stamp = call_method(now(), N->strftime, {N->time_format});
    py::object held = getattr(getattr(a[0], N->portfolio), N->positions);
    py::object entries = steal(PyObject_GetIter(call_method(held, N->items, {}).ptr()));
    py::list records;
    while (PyObject* raw_entry = PyIter_Next(entries.ptr())) {
        std::vector<py::object> entry = unpack(steal(raw_entry), 2);
        py::object output = steal(PyObject_GetIter(call_method(entry[1], N->output_json, {}).ptr()));
        while (PyObject* raw_record = PyIter_Next(output.ptr())) {
            py::object record = steal(raw_record);
            py::object copy = call(reinterpret_cast<PyObject*>(&PyDict_Type), {record});
            dict_set_item(copy, N->position_date, stamp);
            if (PyList_Append(records.ptr(), copy.ptr()) < 0) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::move(records);
}

// Releases the engine's current environment when it is still the one this
// view built; another view's or another user's environment stays current.
py::object finalise(Args& a) {
    py::object remembered = lookup_attr(a[0], N->env_ref);
    if (!remembered) return py::none();  // never started
    py::object env = recall(remembered);
    if (env.is_none()) return py::none();
    py::object environment = global(N->Environment);
    if (call_method(environment, N->get_instance, {}).is(env)) call_method(environment, N->del_instance, {});
    return py::none();
}

py::object build_class(py::module_ m) {
    py::object lazy_property = global(N->lazy_property);
    py::handle property = reinterpret_cast<PyObject*>(&PyProperty_Type);

    ClassBuilder cls(m, "ZrSimView", reinterpret_cast<PyObject*>(&PyBaseObject_Type), kDoc);
    cls.method("__init__", {arg("stock_market"), arg("frequency"), arg("paper_id"), arg("capital_base"), arg("path")},
               init);
    cls.add("portfolio", lazy_property(cls.method_object("portfolio", {}, start_up)));
    cls.add("total_asset_value", property(cls.method_object("total_asset_value", {}, figure(N->total_value))));
    cls.add("ending_cash", property(cls.method_object("ending_cash", {}, figure(N->available_cash))));
    cls.add("market_value", property(cls.method_object("market_value", {}, figure(N->market_value))));
    cls.add("profit_and_loss", property(cls.method_object("profit_and_loss", {}, figure(N->pnl))));
    cls.add("positions", property(cls.method_object("positions", {}, positions)));
    cls.method("__del__", {}, finalise);
    return cls.build();
}

}  // namespace

PLCORE_MODULE(zrsimview, m) {
    if (!N) N = new Names();

    bind_global("datetime", py::module_::import("datetime"));
    bind_global("ModHandler", import_from("tnquant.mod", "ModHandler"));
    bind_global("Environment", import_from("tnquant.environment", "Environment"));
    bind_global("BarMap", import_from("tnquant.model.bar", "BarMap"));
    bind_global("DiskPersistProvider", import_from("tnquant.utils.disk_persist_provider", "DiskPersistProvider"));
    bind_global("lazy_property", import_from("plovane.mod.tarnel.utils.wrap_utils", "lazy_property"));
    bind_global("SimulateService", import_from("plovane.mod.tarnel.simulate", "SimulateService"));

    bind_global("ZrSimView", build_class(m));
}
