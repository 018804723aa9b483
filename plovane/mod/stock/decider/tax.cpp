// plovane.mod.stock.decider.tax: the transaction taxes the engine charges.
//
// `BaseTax` is abstract (metaclass abc.ABCMeta): a calculator must define
// `get_tax(trade)`. Only `StockTax` charges anything, rate x value on the
// sale of an instrument the engine reports as "stock"; the futures and
// options calculators charge the integer 0.
#include <pybind11/pybind11.h>

#include "plcore/classbuilder.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/python.hpp"

namespace py = pybind11;
using namespace plcore;

namespace {

struct Names {
    PyObject* Environment = intern("Environment");
    PyObject* SIDE = intern("SIDE");
    PyObject* SELL = intern("SELL");
    PyObject* get_instance = intern("get_instance");
    PyObject* get_instrument = intern("get_instrument");
    PyObject* type = intern("type");
    PyObject* stock = intern("stock");
    PyObject* rate = intern("rate");
    PyObject* cal_tax = intern("cal_tax");
    PyObject* order_book_id = intern("order_book_id");
    PyObject* last_price = intern("last_price");
    PyObject* side = intern("side");
    PyObject* last_quantity = intern("last_quantity");
};
const Names* N = nullptr;

constexpr double kStockTaxRate = 0.001;

py::object no_tax() { return py::int_(0); }

py::object abstract_get_tax(Args&) { raise_bare(PyExc_NotImplementedError); }

// __init__(self, rate): keeps the rate; StockTax turns None into its default.
py::object keep_rate(Args& a) {
    setattr(a[0], N->rate, a[1]);
    return py::none();
}

py::object stock_tax_init(Args& a) {
    setattr(a[0], N->rate, a[1].is_none() ? py::object(py::float_(kStockTaxRate)) : py::reinterpret_borrow<py::object>(a[1]));
    return py::none();
}

// What one module object keeps: StockTax's own cal_tax, which get_tax runs
// directly unless a subclass or the instance replaces it.
struct State {
    py::object own_cal_tax;
};

py::object tax_of(py::handle self, py::handle symbol, py::handle price, py::handle amount, py::handle side);

py::object stock_get_tax(Args& a) {
    py::handle self = a[0], trade = a[1];
    py::object symbol = getattr(trade, N->order_book_id);
    py::object price = getattr(trade, N->last_price);
    py::object side = getattr(trade, N->side);
    py::object amount = getattr(trade, N->last_quantity);
    if (finds_own_member(self, N->cal_tax, module_state<State>().own_cal_tax))
        return tax_of(self, symbol, price, amount, side);
    return call_method(self, N->cal_tax, {symbol, price, amount, side});
}

py::object cal_tax(Args& a) { return tax_of(a[0], a[1], a[2], a[3], a[4]); }

py::object tax_of(py::handle self, py::handle symbol, py::handle price, py::handle amount, py::handle side) {
    // The instrument is looked up for every trade, buys included.
    py::object env = call_method(global(N->Environment), N->get_instance, {});
    py::object instrument = call_method(env, N->get_instrument, {symbol});
    if (!equals(getattr(instrument, N->type), N->stock)) return no_tax();
    py::object value = steal(PyNumber_Multiply(price.ptr(), amount.ptr()));
    py::object sell = getattr(global(N->SIDE), N->SELL);
    if (!equals(side, sell)) return no_tax();
    return steal(PyNumber_Multiply(value.ptr(), getattr(self, N->rate).ptr()));
}

py::object zero_get_tax(Args&) { return no_tax(); }

// FutureTax and OptionTax: a rate (0 by default) that nothing reads, and no tax.
py::object zero_tax_class(py::module_ m, const char* name, py::handle base) {
    ClassBuilder cls(m, name, base);
    cls.method("__init__", {arg("rate", py::int_(0))}, keep_rate);
    cls.method("get_tax", {arg("trade")}, zero_get_tax);
    return cls.build();
}

}  // namespace

PLCORE_MODULE(tax, m) {
    if (!N) N = new Names();

    py::object abc = py::module_::import("abc");
    bind_global("abc", abc);
    bind_global("with_metaclass", import_from("six", "with_metaclass"));
    bind_global("SIDE", import_from("tnquant.const", "SIDE"));
    bind_global("Environment", import_from("tnquant.environment", "Environment"));

    // A class over with_metaclass(abc.ABCMeta) comes out as a plain object
    // subclass whose metaclass is abc.ABCMeta.
    ClassBuilder base_tax(m, "BaseTax", global(intern("with_metaclass"))(abc.attr("ABCMeta")));
    base_tax.abstract_method("get_tax", {arg("trade")}, abstract_get_tax);
    py::object base = base_tax.build();
    bind_global("BaseTax", base);

    ClassBuilder stock_tax(m, "StockTax", base);
    stock_tax.method("__init__", {arg("rate", py::none())}, stock_tax_init);
    stock_tax.method("get_tax", {arg("trade")}, stock_get_tax);
    stock_tax.method("cal_tax", {arg("symbol"), arg("price"), arg("amount"), arg("side")}, cal_tax);
    py::object stock = stock_tax.build();
    make_module_state<State>().own_cal_tax = stock.attr("__dict__")["cal_tax"];
    bind_global("StockTax", stock);

    bind_global("FutureTax", zero_tax_class(m, "FutureTax", base));
    bind_global("OptionTax", zero_tax_class(m, "OptionTax", base));
}
