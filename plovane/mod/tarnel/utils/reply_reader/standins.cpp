#include "standins.hpp"

#include <string>

#include "builders.hpp"
#include "plcore/python.hpp"
#include "records.hpp"

namespace reply_reader {

using namespace plcore;

namespace {

// How a stand-in reads what it is given.
enum class Form : int {
    kClass,          // a plain class: anything but a record
    kHashing,        // a set or ordered mapping: its hashing charged first
    kSlice,          // integers and None only
    kBytes,          // empty, or from a byte string
    kByteArray,      // the same, or from a text in latin-1
    kLatin1,         // _codecs.encode(text, "latin1")
    kReconstructor,  // copyreg._reconstructor(a pandas type, object, None)
    kMaker,          // a numpy scalar or a Timestamp: made at once, or recorded
};

struct StandIn {
    PyObject_HEAD
    PyObject* real;    // what plain pickle calls for the name; null for a maker
    PyObject* record;  // a maker's record type; null for the others
    PyObject* name;    // module.name, for messages
    Form form;
    int kind;           // a maker's kind
    Library* library;   // a maker's: its module object's numpy and pandas
};

StandIn* as_standin(PyObject* obj) { return reinterpret_cast<StandIn*>(obj); }

std::string name_of(const StandIn* s) { return text_of(s->name); }

// A record given to a constructor would be read as what it is not yet.
void no_record_in(const StandIn* s, PyObject* args, PyObject* kwargs) {
    auto check = [&](PyObject* value) {
        if (is_record(value))
            refuse(name_of(s) + " is given " + describe_record(value) + " before the pickle has ended");
    };
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) check(PyTuple_GET_ITEM(args, i));
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) check(value);
    }
}

bool has_keywords(PyObject* kwargs) { return kwargs && PyDict_GET_SIZE(kwargs); }

// A set, frozenset or ordered mapping hashes the items it is given; a
// frozenset is a level of nesting above its members, as a tuple is.
void charge_hashing(const StandIn* s, PyObject* args) {
    Budget* budget = current_load().budget;
    HashReach* reach = current_load().reach;
    if (!budget || !reach) return;
    const bool frozenset = s->real == reinterpret_cast<PyObject*>(&PyFrozenSet_Type);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* given = PyTuple_GET_ITEM(args, i);
        if (!PyList_CheckExact(given) && !PyTuple_CheckExact(given)) continue;
        py::object items = steal(PySequence_Tuple(given));
        budget->charge(static_cast<uint64_t>(PyTuple_GET_SIZE(items.ptr())), "hashing its keys");
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(items.ptr()); ++j) {
            PyObject* item = PyTuple_GET_ITEM(items.ptr(), j);
            budget->charge(reach->of(item), "hashing its keys");
            if (frozenset && reach->depth(item) + 1 > static_cast<uint32_t>(kDepthBound))
                refuse("a frozenset nests deeper than " + std::to_string(kDepthBound) + " levels");
        }
    }
}

PyObject* slice(const StandIn* s, PyObject* args, PyObject* kwargs) {
    bool plain = !has_keywords(kwargs) && PyTuple_GET_SIZE(args) <= 3;
    for (Py_ssize_t i = 0; plain && i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* v = PyTuple_GET_ITEM(args, i);
        plain = is_int(v) || v == Py_None;
    }
    if (!plain) refuse(name_of(s) + ": only integers and None are read");
    return PyObject_Call(s->real, args, kwargs);
}

PyObject* byte_string(const StandIn* s, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    py::object data;
    if (has_keywords(kwargs)) {
        refuse(name_of(s) + ": only the forms pickle writes are read");
    } else if (n == 0) {
        data = py::bytes();
    } else if (n == 1 && PyBytes_CheckExact(PyTuple_GET_ITEM(args, 0))) {
        data = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, 0));
    } else if (s->form == Form::kByteArray && n == 2 && PyUnicode_Check(PyTuple_GET_ITEM(args, 0)) &&
               is_text(PyTuple_GET_ITEM(args, 1), "latin-1")) {
        data = steal(PyUnicode_AsLatin1String(PyTuple_GET_ITEM(args, 0)));
    } else {
        refuse(name_of(s) + ": only the forms pickle writes are read");
    }
    if (s->form == Form::kBytes) return data.release().ptr();
    return PyByteArray_FromObject(data.ptr());
}

PyObject* latin1(const StandIn* s, PyObject* args, PyObject* kwargs) {
    if (has_keywords(kwargs) || PyTuple_GET_SIZE(args) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0)) ||
        !is_text(PyTuple_GET_ITEM(args, 1), "latin1"))
        refuse(name_of(s) + ": only a text in 'latin1' is read");
    return PyUnicode_AsLatin1String(PyTuple_GET_ITEM(args, 0));
}

// How protocols 0 and 1 write a pandas object made with no arguments.
PyObject* reconstructor(const StandIn* s, PyObject* args, PyObject* kwargs) {
    PyObject* base = PyTuple_GET_SIZE(args) == 3 ? PyTuple_GET_ITEM(args, 1) : nullptr;
    const bool is_object = base == reinterpret_cast<PyObject*>(&PyBaseObject_Type) ||
                           (base && is_standin(base) && as_standin(base)->real == reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (has_keywords(kwargs) || !base || kind_of_type(PyTuple_GET_ITEM(args, 0)) == kNotRecorded || !is_object ||
        PyTuple_GET_ITEM(args, 2) != Py_None)
        refuse(name_of(s) + ": it rebuilds only pandas objects");
    return PyObject_CallNoArgs(PyTuple_GET_ITEM(args, 0));
}

// A numpy scalar or a Timestamp of plain arguments is what the call makes;
// anything else is recorded by the record type, as any call of it is.
// (What a call makes at once is charged by the pre-scan, as every call is.)
PyObject* maker(const StandIn* s, PyObject* args, PyObject* kwargs) {
    if (!has_keywords(kwargs)) {
        py::object made = made_at_once(*s->library, s->kind, args, nullptr);
        if (made) return made.release().ptr();
    }
    return PyObject_Call(s->record, args, kwargs);
}

PyObject* standin_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    const StandIn* s = as_standin(self);
    try {
        switch (s->form) {
            case Form::kClass:
                no_record_in(s, args, kwargs);
                return PyObject_Call(s->real, args, kwargs);
            case Form::kHashing:
                no_record_in(s, args, kwargs);
                charge_hashing(s, args);
                return PyObject_Call(s->real, args, kwargs);
            case Form::kSlice: return slice(s, args, kwargs);
            case Form::kBytes:
            case Form::kByteArray: return byte_string(s, args, kwargs);
            case Form::kLatin1: return latin1(s, args, kwargs);
            case Form::kReconstructor: return reconstructor(s, args, kwargs);
            case Form::kMaker: return maker(s, args, kwargs);
        }
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

PyObject* standin_repr(PyObject* self) {
    return PyUnicode_FromFormat("<reply reader's stand-in for %U>", as_standin(self)->name);
}

void standin_dealloc(PyObject* self) {
    StandIn* s = as_standin(self);
    Py_XDECREF(s->real);
    Py_XDECREF(s->record);
    Py_XDECREF(s->name);
    Py_TYPE(self)->tp_free(self);
}

py::object make_standin(const std::string& dotted, Form form, PyObject* real, PyObject* record, int kind,
                        Library* library) {
    StandIn* s = PyObject_New(StandIn, standin_type());
    if (!s) throw py::error_already_set();
    py::object owned = steal(reinterpret_cast<PyObject*>(s));
    s->real = real;
    s->record = record;
    s->name = nullptr;
    Py_XINCREF(real);
    Py_XINCREF(record);
    s->form = form;
    s->kind = kind;
    s->library = library;
    s->name = py::str(dotted).release().ptr();
    return owned;
}

// module.name, and its Python 2 spelling where it has one.
void add(py::dict& names, const char* module, const char* name, Form form, PyObject* record = nullptr,
         int kind = kNotRecorded, Library* library = nullptr) {
    py::object real = form == Form::kMaker ? py::object() : import_from(module, name);
    py::object standin = make_standin(std::string(module) + "." + name, form, real.ptr(), record, kind, library);
    add_name(names, module, name, standin);
    if (std::string(module) == "builtins") add_name(names, "__builtin__", name, standin);
    if (std::string(module) == "copyreg") add_name(names, "copy_reg", name, standin);
}

}  // namespace

void add_name(py::dict& names, const std::string& module, const char* name, py::handle value) {
    py::str module_key(module);
    if (!names.contains(module_key)) names[module_key] = py::dict();
    names[module_key][py::str(name)] = value;
}

PyTypeObject* standin_type() {
    static PyTypeObject* type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "tnwire.reply_standin";
        t.tp_basicsize = sizeof(StandIn);
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_call = standin_call;
        t.tp_repr = standin_repr;
        t.tp_dealloc = standin_dealloc;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

PyObject* real_of(PyObject* standin) { return as_standin(standin)->real; }
int recorded_kind(PyObject* standin) { return as_standin(standin)->kind; }

void add_standins(py::dict& names) {
    for (const char* name : {"complex", "object"}) add(names, "builtins", name, Form::kClass);
    for (const char* name : {"set", "frozenset"}) add(names, "builtins", name, Form::kHashing);
    add(names, "builtins", "slice", Form::kSlice);
    add(names, "builtins", "bytes", Form::kBytes);
    add(names, "builtins", "bytearray", Form::kByteArray);
    // date, time and datetime read every argument as an integer (which a
    // record refuses to be) or as a time zone (which no record is, nor any
    // value that plain pickle would make of one): they are handed out as
    // they are, and cost a reply of many dates nothing.
    for (const char* name : {"date", "time", "datetime"}) add_name(names, "datetime", name, import_from("datetime", name));
    for (const char* name : {"timedelta", "timezone"}) add(names, "datetime", name, Form::kClass);
    add(names, "decimal", "Decimal", Form::kClass);
    add(names, "collections", "OrderedDict", Form::kHashing);
    add(names, "_codecs", "encode", Form::kLatin1);
    add(names, "copyreg", "_reconstructor", Form::kReconstructor);
}

void add_maker(py::dict& names, const char* module, const char* name, py::handle record_type, int kind,
               Library& library) {
    add(names, module, name, Form::kMaker, record_type.ptr(), kind, &library);
}

}  // namespace reply_reader
