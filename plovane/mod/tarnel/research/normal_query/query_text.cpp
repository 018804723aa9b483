// plovane.mod.tarnel.research.normal_query.query_text: fundamentals query texts.
//
// A research script writes conditions on fundamentals fields as ordinary
// comparisons, valuation.pe > 10, and gets the condition back as text,
// "valuation.pe>10", instead of a truth value. The nineteen table objects
// hand out field references (`StrModelAttr`) for any attribute name;
// `StrQuery` collects fields, condition texts, a limit and an offset and
// renders them as one query text. The module only builds text: whatever
// reads the text is outside.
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
    PyObject* name = intern("name");
    PyObject* key = intern("key");
    PyObject* encode = intern("_encode");
    PyObject* numbers = intern("numbers");
    PyObject* Number = intern("Number");
    PyObject* Iterable = intern("Iterable");
    PyObject* StrModelAttr = intern("StrModelAttr");
    PyObject* fields = intern("fields");
    PyObject* filters = intern("filters");
    PyObject* extend = intern("extend");
    PyObject* limit = intern("_limit");
    PyObject* offset = intern("_offset");
    PyObject* numpy = intern("numpy");
    PyObject* number = intern("number");
    PyObject* comma = intern(", ");
};
const Names* N = nullptr;

// The nineteen fundamentals tables, in the order the module creates them.
const char* const kTables[] = {
    "bonus",      "valuation", "balance",   "cashflow",      "income",       "profit_report", "profit_forecast",
    "operating",  "debtrepay", "profit",    "growth",        "cashflow_sq",  "income_sq",     "profit_sq",
    "growth_sq",  "asharevalue", "ashareoperate", "asharedebt", "ashareprofit",
};

bool is_instance(py::handle value, py::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object text_of(py::handle value) { return steal(PyObject_Str(value.ptr())); }
py::object repr_of(py::handle value) { return steal(PyObject_Repr(value.ptr())); }

// One level of a recursion counted against the host's recursion limit, as
// the host counts a call of a Python function, so that a value nested too
// deeply (a list holding itself) or a table without `name` ends in
// RecursionError instead of exhausting the C stack.
class RecursionLevel {
public:
    explicit RecursionLevel(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionLevel() { Py_LeaveRecursiveCall(); }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;
};

// ---------------------------------------------------------------------------
// Printed form of a rendered value inside a condition text

// A rendered list prints as the host prints a list, with one exception:
// numpy numbers print as their text. numpy 2 writes the type into a
// number's repr (np.float64(1.5)), which would leave the reader of the
// query a text it cannot parse; their text is what numpy 1 printed.
class ValuePrinter {
public:
    py::object top(py::handle value) {
        if (PyList_CheckExact(value.ptr())) return list_text(value);
        return format_value(value);
    }

private:
    py::object item_text(py::handle item) {
        if (PyList_CheckExact(item.ptr())) return list_text(item);
        if (is_numpy_number(item)) return text_of(item);
        return repr_of(item);
    }

    py::object list_text(py::handle list) {
        // As list.__repr__: a list met again inside itself prints as [...],
        // and nesting deeper than the recursion limit is a RecursionError.
        int seen = Py_ReprEnter(list.ptr());
        if (seen < 0) throw py::error_already_set();
        if (seen > 0) return py::str("[...]");
        struct Leave {
            PyObject* list;
            ~Leave() { Py_ReprLeave(list); }
        } leave{list.ptr()};
        RecursionLevel level(" while getting the repr of an object");

        py::list parts;
        // The list may change under a repr of its items: index it afresh.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
            if (PyList_Append(parts.ptr(), item_text(item).ptr()) < 0) throw py::error_already_set();
        }
        py::object joined = steal(PyUnicode_Join(N->comma, parts.ptr()));
        return concat_texts({py::str("["), joined, py::str("]")});
    }

    bool is_numpy_number(py::handle item) {
        PyTypeObject* type = Py_TYPE(item.ptr());
        if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
            item.is_none())
            return false;
        if (!numpy_looked_up_) {
            numpy_looked_up_ = true;
            // Only a process that has imported numpy can hold its scalars.
            PyObject* numpy = PyImport_GetModule(N->numpy);
            if (!numpy && PyErr_Occurred()) throw py::error_already_set();
            if (numpy) numpy_number_ = lookup_attr(steal(numpy), N->number);
        }
        return numpy_number_ && is_instance(item, numpy_number_);
    }

    bool numpy_looked_up_ = false;
    py::object numpy_number_;
};

// ---------------------------------------------------------------------------
// StrModelAttr: one field of one table

py::object attr_init(Args& a) {
    setattr(a[0], N->name, a[1]);
    setattr(a[0], N->key, a[2]);
    return py::none();
}

// repr(str(o)) at the top of a condition, the bare str(o) inside a list.
py::object as_text(py::handle o, py::handle top) {
    if (truth(top)) return repr_of(text_of(o));
    return text_of(o);
}

py::object encode(Args& a) {
    RecursionLevel level(" while calling a Python object");
    py::handle self = a[0], o = a[1], top = a[2];
    if (PyUnicode_Check(o.ptr())) return as_text(o, top);
    if (o.is_none() || o.ptr() == Py_True || o.ptr() == Py_False ||
        is_instance(o, getattr(global(N->numbers), N->Number)))
        return py::reinterpret_borrow<py::object>(o);
    if (is_instance(o, global(N->Iterable))) {
        // A level of items counts twice, the call of _encode and the list
        // made here, as the same code in Python counts its call and its list
        // comprehension; this keeps the C stack used per count below what
        // Python code would use.
        RecursionLevel items_level(" while calling a Python object");
        py::object iterator = steal(PyObject_GetIter(o.ptr()));
        py::list rendered;
        py::int_ inner(0);
        while (PyObject* raw = PyIter_Next(iterator.ptr())) {
            py::object item = steal(raw);
            // Through the instance, so a subclass's _encode renders the items too.
            py::object value = call_method(self, N->encode, {item, inner});
            if (PyList_Append(rendered.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::move(rendered);
    }
    return as_text(o, top);
}

py::object attr_str(Args& a) {
    py::object name = getattr(a[0], N->name);
    py::object key = getattr(a[0], N->key);
    return concat_texts({format_value(name), py::str("."), format_value(key)});
}

// An operator: "{name}.{key}" + infix + the printed value + suffix.
Body condition(const char* infix, const char* suffix) {
    PyObject* in = intern(infix);
    PyObject* after = intern(suffix);
    return [in, after](Args& a) -> py::object {
        py::handle self = a[0], obj = a[1];
        py::object name = getattr(self, N->name);
        py::object key = getattr(self, N->key);
        py::object rendered = call_method(self, N->encode, {obj});
        py::object name_text = format_value(name);
        py::object key_text = format_value(key);
        py::object value_text = ValuePrinter().top(rendered);
        return concat_texts({name_text, py::str("."), key_text, in, value_text, after});
    };
}

py::object build_field_reference(py::module_ m) {
    ClassBuilder cls(m, "StrModelAttr", reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    cls.method("__init__", {arg("name"), arg("key")}, attr_init);
    cls.method("_encode", {arg("o"), arg("top", py::int_(1))}, encode);
    cls.method("__str__", {}, attr_str);
    struct Operator {
        const char* method;
        const char* infix;
        const char* suffix;
    };
    const Operator operators[] = {
        {"__eq__", "==", ""},    {"__ne__", "!=", ""},    {"__lt__", "<", ""},       {"__gt__", ">", ""},
        {"__le__", "<=", ""},    {"__ge__", ">=", ""},    {"in_", ".in_(", ")"},     {"is_", ".is_(", ")"},
        {"any_", ".any_(", ")"}, {"all_", ".all_(", ")"},
    };
    for (const Operator& op : operators) cls.method(op.method, {arg("obj")}, condition(op.infix, op.suffix));
    return cls.build();
}

// ---------------------------------------------------------------------------
// StrModel: a table; every attribute it lacks is one of its fields

py::object model_init(Args& a) {
    setattr(a[0], N->name, a[1]);
    return py::none();
}

py::object model_str(Args& a) { return getattr(a[0], N->name); }

py::object model_getattr(Args& a) {
    // A table without `name` asks for it again here, until RecursionError.
    RecursionLevel level(" while calling a Python object");
    py::object name = getattr(a[0], N->name);
    return call(global(N->StrModelAttr), {name, a[1]});
}

py::object build_table(py::module_ m) {
    ClassBuilder cls(m, "StrModel", reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    cls.method("__init__", {arg("name")}, model_init);
    cls.method("__str__", {}, model_str);
    cls.method("__getattr__", {arg("key")}, model_getattr);
    return cls.build();
}

// ---------------------------------------------------------------------------
// StrQuery: fields, conditions, limit and offset

py::object query_init(Args& a) {
    py::handle self = a[0];
    setattr(self, N->fields, a.var_args());
    setattr(self, N->filters, py::list());
    setattr(self, N->limit, py::none());
    setattr(self, N->offset, py::none());
    return py::none();
}

py::object query_filter(Args& a) {
    call_method(getattr(a[0], N->filters), N->extend, {a.var_args()});
    return py::reinterpret_borrow<py::object>(a[0]);
}

Body set_and_return_self(PyObject* attribute) {
    return [attribute](Args& a) -> py::object {
        setattr(a[0], attribute, a[1]);
        return py::reinterpret_borrow<py::object>(a[0]);
    };
}

// "" for None, else `format % value` (a tuple value is the argument list).
py::object optional_part(py::handle value, const char* format) {
    if (value.is_none()) return py::str("");
    return steal(PyUnicode_Format(py::str(format).ptr(), value.ptr()));
}

py::object query_str(Args& a) {
    py::handle self = a[0];
    py::object iterator = steal(PyObject_GetIter(getattr(self, N->fields).ptr()));
    py::list field_texts;
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        py::object field = steal(raw);
        if (PyList_Append(field_texts.ptr(), text_of(field).ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object field_list = steal(PyUnicode_Join(N->comma, field_texts.ptr()));
    py::object condition_list = steal(PyUnicode_Join(N->comma, getattr(self, N->filters).ptr()));
    py::object limit = optional_part(getattr(self, N->limit), ".limit(%s)");
    py::object offset = optional_part(getattr(self, N->offset), ".offset(%s)");
    return concat_texts(
        {py::str("query("), field_list, py::str(").filter("), condition_list, py::str(")"), limit, offset});
}

py::object build_query(py::module_ m) {
    ClassBuilder cls(m, "StrQuery", reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    cls.method("__init__", {var_args("args")}, query_init);
    cls.method("filter", {var_args("args")}, query_filter);
    cls.method("limit", {arg("limit")}, set_and_return_self(N->limit));
    cls.method("offset", {arg("limit")}, set_and_return_self(N->offset));
    cls.method("__str__", {}, query_str);
    return cls.build();
}

}  // namespace

PLCORE_MODULE(query_text, m) {
    if (!N) N = new Names();

    bind_global("numbers", py::module_::import("numbers"));
    bind_global("Iterable", import_from("collections.abc", "Iterable"));

    bind_global("StrModelAttr", build_field_reference(m));
    bind_global("StrModel", build_table(m));
    bind_global("StrQuery", build_query(m));

    py::object table_class = global(intern("StrModel"));
    py::list all;
    for (const char* table : kTables) {
        bind_global(table, call(table_class, {py::str(table)}));
        all.append(py::str(table));
    }
    bind_global("__all__", all);
}
