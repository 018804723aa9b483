#include "records.hpp"

#include "builders.hpp"
#include "plcore/python.hpp"

namespace reply_reader {

using namespace plcore;

const char* const kOffsets[] = {
    "Day",          "Hour",          "Minute",           "Second",          "Milli",
    "Micro",        "Nano",          "BusinessDay",      "Week",            "WeekOfMonth",
    "LastWeekOfMonth", "MonthEnd",   "MonthBegin",       "BusinessMonthEnd", "BusinessMonthBegin",
    "SemiMonthEnd", "SemiMonthBegin", "QuarterEnd",      "QuarterBegin",    "BQuarterEnd",
    "BQuarterBegin", "YearEnd",      "YearBegin",        "BYearEnd",        "BYearBegin",
    "Easter",
};
const size_t kOffsetCount = sizeof(kOffsets) / sizeof(kOffsets[0]);

LoadState& current_load() {
    static thread_local LoadState load;
    return load;
}

namespace {

// Whether all `n` items are plain values. A long list mostly holds one type
// (texts, or numbers): four items at a time are compared with the first
// one's type, and a row that differs is read item by item.
bool all_plain(PyObject* const* items, Py_ssize_t n) {
    if (n == 0) return true;
    PyTypeObject* common = Py_TYPE(items[0]);
    Py_ssize_t i = 0;
    if (is_plain_type(common)) {
        for (; i + 4 <= n; i += 4) {
            const bool same = (Py_TYPE(items[i]) == common) & (Py_TYPE(items[i + 1]) == common) &
                              (Py_TYPE(items[i + 2]) == common) & (Py_TYPE(items[i + 3]) == common);
            if (!same) break;
        }
    }
    for (; i < n; ++i)
        if (!is_plain_type(Py_TYPE(items[i]))) return false;
    return true;
}

}  // namespace

void PlainLists::note(PyObject* tuple) {
    if (!PyTuple_CheckExact(tuple)) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        PyObject* list = PyTuple_GET_ITEM(tuple, i);
        if (Py_TYPE(list) != &PyList_Type || PyList_GET_SIZE(list) < 64 || verdicts_.contains(list)) continue;
        if (Budget* budget = current_load().budget) budget->charge(static_cast<uint64_t>(PyList_GET_SIZE(list)), "reading it");
        verdicts_.emplace(list, all_plain(reinterpret_cast<PyListObject*>(list)->ob_item, PyList_GET_SIZE(list)));
        held_.push_back(py::reinterpret_borrow<py::object>(list));
    }
}

namespace {

struct KindRow {
    const char* what;
    Making making;
    Changing changing;
    uint64_t cost;
};

// RECORDED_KINDS, by kind.
const KindRow kKindRows[kKinds] = {
    {"a record", kHanded, kChangesNothing, 0},  // kNotRecorded
#define KIND_ROW(kind, module, module_2, name, what, making, changing, cost, builder) {what, making, changing, cost},
    RECORDED_KINDS(KIND_ROW)
#undef KIND_ROW
};

const KindRow& row(int kind) { return kKindRows[kind > kNotRecorded && kind < kKinds ? kind : kNotRecorded]; }

}  // namespace

Making making(int kind) { return row(kind).making; }
Changing changing(int kind) { return row(kind).changing; }
uint64_t record_cost(int kind) { return row(kind).cost; }
std::string describe(int kind) { return row(kind).what; }

namespace {

int kind_of(PyObject* record) { return reinterpret_cast<Record*>(record)->kind; }

// ---------------------------------------------------------------------------
// The record type

int record_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* r = reinterpret_cast<Record*>(self);
    Py_VISIT(r->args);
    Py_VISIT(r->kwargs);
    Py_VISIT(r->state);
    Py_VISIT(r->made);
    return 0;
}

int record_clear(PyObject* self) {
    auto* r = reinterpret_cast<Record*>(self);
    Py_CLEAR(r->args);
    Py_CLEAR(r->kwargs);
    Py_CLEAR(r->state);
    Py_CLEAR(r->made);
    return 0;
}

// Records hold records. Each is an instance of a heap subtype of this type,
// whose own dealloc (subtype_dealloc, which calls this one) runs the
// trashcan that frees a long chain of them without a deep C stack.
void record_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    record_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// Runs `body`, turning a C++ refusal into the pending Python error.
template <class F>
auto guarded(F body, decltype(body()) failed) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return failed;
}

// The kind of the record type last called in this thread's load: a reply
// calls one type many times over (a numpy scalar, a Timestamp).
struct LastType {
    PyTypeObject* type = nullptr;
    int kind = kNotRecorded;
};
thread_local LastType last_type;

}  // namespace

// Types may come and go between loads (a module object imported anew).
void forget_last_type() { last_type = LastType(); }

namespace {

// Calling a record type, or NEWOBJ on it, records the call.
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (type != last_type.type) last_type = LastType{type, kind_of_type(reinterpret_cast<PyObject*>(type))};
    const int kind = last_type.kind;
    if (kind == kNotRecorded) {
        PyErr_SetString(PyExc_TypeError, "cannot create 'reply record' instances");
        return nullptr;
    }
    return guarded(
        [&]() -> PyObject* {
            const bool has_kwargs = kwargs && PyDict_GET_SIZE(kwargs);
            // Every record costs something, whatever it holds: a reply of a
            // few bytes a record cannot ask for millions of pandas objects.
            if (Budget* budget = current_load().budget) budget->charge(row(kind).cost, "making its objects");
            py::object self = steal(type->tp_alloc(type, 0));
            auto* r = reinterpret_cast<Record*>(self.ptr());
            Py_INCREF(args);
            r->args = args;
            if (has_kwargs) Py_INCREF(kwargs);
            r->kwargs = has_kwargs ? kwargs : nullptr;
            r->kind = kind;
            r->newobj = true;  // until the call's __init__ says otherwise
            if (PlainLists* lists = current_load().plain_lists) lists->note(args);
            if (MadeRecords* made = current_load().made_records) made->add(self.ptr());
            return self.release().ptr();
        },
        nullptr);
}

// A call runs __new__ and then __init__; NEWOBJ runs __new__ alone.
int record_init(PyObject* self, PyObject*, PyObject*) {
    reinterpret_cast<Record*>(self)->newobj = false;
    return 0;
}

// A tuple of values that hold no references of their own.
bool holds_atoms_only(PyObject* tuple) {
    if (!PyTuple_CheckExact(tuple)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i)
        if (PyObject_IS_GC(PyTuple_GET_ITEM(tuple, i))) return false;
    return true;
}

[[noreturn]] void refuse_operation(PyObject* self) {
    refuse(describe_record(self) + " is operated on before the pickle has ended");
}

// BUILD: the one state a record may be given.
PyObject* record_setstate(PyObject* self, PyObject* state) {
    return guarded(
        [&]() -> PyObject* {
            auto* r = reinterpret_cast<Record*>(self);
            if (r->state) refuse(describe_record(self) + " is given a state twice");
            Py_INCREF(state);
            r->state = state;
            if (PlainLists* lists = current_load().plain_lists) lists->note(state);
            if (Library* library = current_load().library) {
                r->made = made_at_once(*library, r->kind, r->args, state).release().ptr();
                if (r->made) r->scalar_size = scalar_size_of(r->made);
                // A numpy type made of plain values cannot take part in a
                // cycle: the collector leaves it alone, and with it the
                // arguments of every scalar made of it (scalar_at_once),
                // which the machine's memo keeps to the end of the load.
                if (r->scalar_size && !PyObject_IS_GC(r->made) && holds_atoms_only(r->args) && holds_atoms_only(state))
                    PyObject_GC_UnTrack(self);
            }
            Py_RETURN_NONE;
        },
        nullptr);
}

PyObject* record_repr(PyObject* self) {
    return guarded([&]() -> PyObject* { return py::str("<reply record of " + describe_record(self) + ">").release().ptr(); },
                   nullptr);
}

// Every operation but BUILD's lookup of __setstate__ is refused.
PyObject* record_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__setstate__") == 0)
        return PyObject_GenericGetAttr(self, name);
    return guarded([&]() -> PyObject* { refuse_operation(self); }, nullptr);
}

int record_setattro(PyObject* self, PyObject*, PyObject*) {
    return guarded([&]() -> int { refuse_operation(self); }, -1);
}

PyObject* refuse_unary(PyObject* self) { return guarded([&]() -> PyObject* { refuse_operation(self); }, nullptr); }
PyObject* refuse_binary(PyObject* self, PyObject*) { return refuse_unary(self); }
PyObject* refuse_call(PyObject* self, PyObject*, PyObject*) { return refuse_unary(self); }
int refuse_assign(PyObject* self, PyObject*, PyObject*) { return guarded([&]() -> int { refuse_operation(self); }, -1); }
int refuse_truth(PyObject* self) { return guarded([&]() -> int { refuse_operation(self); }, -1); }
Py_ssize_t refuse_length(PyObject* self) { return guarded([&]() -> Py_ssize_t { refuse_operation(self); }, -1); }
int refuse_contains(PyObject* self, PyObject*) { return refuse_truth(self); }
int refuse_buffer(PyObject* self, Py_buffer*, int) { return refuse_truth(self); }

PyMethodDef record_methods[] = {
    {"__setstate__", record_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::string describe_record(PyObject* record) {
    const int kind = kind_of(record);
    if (kind != kOffset) return describe(kind);
    PyObject* name = _PyType_Lookup(Py_TYPE(record), N->real_name);
    return "the pandas frequency " + (name ? text_of(name) : std::string());
}

// One base type for the process; each module object makes the record types
// of its names from it.
PyTypeObject* record_base() {
    static PyTypeObject* type = [] {
        static PyNumberMethods number = {};
        number.nb_bool = refuse_truth;
        number.nb_int = refuse_unary;
        number.nb_float = refuse_unary;
        number.nb_index = refuse_unary;
        number.nb_add = refuse_binary;
        static PyMappingMethods mapping = {refuse_length, refuse_binary, refuse_assign};
        static PySequenceMethods sequence = {};
        sequence.sq_length = refuse_length;
        sequence.sq_contains = refuse_contains;
        static PyBufferProcs buffer = {refuse_buffer, nullptr};
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "tnwire.reply_record";
        t.tp_basicsize = sizeof(Record);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;
        t.tp_new = record_new;
        t.tp_init = record_init;
        t.tp_dealloc = record_dealloc;
        t.tp_traverse = record_traverse;
        t.tp_clear = record_clear;
        t.tp_methods = record_methods;
        t.tp_repr = record_repr;
        t.tp_getattro = record_getattro;
        t.tp_setattro = record_setattro;
        t.tp_call = refuse_call;
        t.tp_iter = refuse_unary;
        t.tp_as_number = &number;
        t.tp_as_mapping = &mapping;
        t.tp_as_sequence = &sequence;
        t.tp_as_buffer = &buffer;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

int kind_of_type(PyObject* type) {
    if (!PyType_Check(type) || type == reinterpret_cast<PyObject*>(record_base()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), record_base()))
        return kNotRecorded;
    PyObject* kind = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), N->kind);
    return kind ? static_cast<int>(PyLong_AsLong(kind)) : kNotRecorded;
}

py::object make_record_type(const std::string& dotted, int kind) {
    py::dict ns;
    ns["__slots__"] = py::tuple();
    ns["__module__"] = "tnwire";
    ns["_kind"] = py::int_(kind);
    ns["_name"] = py::str(dotted.substr(dotted.rfind('.') + 1));
    py::object bases = steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(record_base())));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), {py::str(dotted), bases, ns});
}

}  // namespace reply_reader
