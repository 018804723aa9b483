#include "records.hpp"

#include <algorithm>
#include <unordered_map>

#include "plcore/python.hpp"

namespace reply_reader {

using namespace plcore;

const RecordedName kRecordedNames[] = {
    {"numpy", "dtype", kDtype},
    {"numpy", "ndarray", kNdarrayClass},
    {"numpy.core.multiarray", "_reconstruct", kReconstruct},
    {"numpy._core.multiarray", "_reconstruct", kReconstruct},
    {"numpy.core.multiarray", "scalar", kScalar},
    {"numpy._core.multiarray", "scalar", kScalar},
    {"numpy.core.numeric", "_frombuffer", kFrombuffer},
    {"numpy._core.numeric", "_frombuffer", kFrombuffer},
    {"pandas.core.frame", "DataFrame", kDataFrame},
    {"pandas.core.series", "Series", kSeries},
    {"pandas.core.internals.managers", "BlockManager", kBlockManager},
    {"pandas.core.internals.managers", "SingleBlockManager", kSingleBlockManager},
    {"pandas._libs.internals", "_unpickle_block", kBlock},
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked", kBackedArray},
    {"pandas.core.arrays.datetimes", "DatetimeArray", kDatetimeArrayClass},
    {"pandas.core.arrays.timedeltas", "TimedeltaArray", kTimedeltaArrayClass},
    {"pandas.core.arrays.categorical", "Categorical", kCategoricalClass},
    {"pandas.core.dtypes.dtypes", "DatetimeTZDtype", kDatetimeTZDtype},
    {"pandas.core.dtypes.dtypes", "CategoricalDtype", kCategoricalDtype},
    {"pandas.core.indexes.base", "_new_Index", kNewIndex},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex", kNewDatetimeIndex},
    {"pandas.core.indexes.base", "Index", kIndexClass},
    {"pandas.core.indexes.range", "RangeIndex", kRangeIndexClass},
    {"pandas.core.indexes.datetimes", "DatetimeIndex", kDatetimeIndexClass},
    {"pandas.core.indexes.timedeltas", "TimedeltaIndex", kTimedeltaIndexClass},
    {"pandas.core.indexes.multi", "MultiIndex", kMultiIndexClass},
    {"pandas.core.indexes.category", "CategoricalIndex", kCategoricalIndexClass},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp", kTimestamp},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle", kTimedelta},
    {"pandas._libs.tslibs.nattype", "__nat_unpickle", kNaT},
};
const size_t kRecordedNameCount = sizeof(kRecordedNames) / sizeof(kRecordedNames[0]);

const char* const kOffsets[] = {
    "Day",          "Hour",          "Minute",           "Second",          "Milli",
    "Micro",        "Nano",          "BusinessDay",      "Week",            "WeekOfMonth",
    "LastWeekOfMonth", "MonthEnd",   "MonthBegin",       "BusinessMonthEnd", "BusinessMonthBegin",
    "SemiMonthEnd", "SemiMonthBegin", "QuarterEnd",      "QuarterBegin",    "BQuarterEnd",
    "BQuarterBegin", "YearEnd",      "YearBegin",        "BYearEnd",        "BYearBegin",
    "Easter",
};
const size_t kOffsetCount = sizeof(kOffsets) / sizeof(kOffsets[0]);

// What the older protocols write for sets, and the standard library's data
// types. (Byte strings and byte arrays have functions of their own: their
// classes also take a count.)
const std::pair<const char*, const char*> kPlainNames[] = {
    {"builtins", "set"},          {"builtins", "frozenset"},   {"builtins", "complex"},
    {"builtins", "slice"},
    {"builtins", "object"},       {"datetime", "date"},        {"datetime", "time"},
    {"datetime", "datetime"},     {"datetime", "timedelta"},   {"datetime", "timezone"},
    {"decimal", "Decimal"},       {"collections", "OrderedDict"},
};
const size_t kPlainNameCount = sizeof(kPlainNames) / sizeof(kPlainNames[0]);

Budget*& current_budget() {
    static thread_local Budget* budget = nullptr;
    return budget;
}

bool& inputs_may_change() {
    static thread_local bool may = true;
    return may;
}

PlainLists*& current_plain_lists() {
    static thread_local PlainLists* lists = nullptr;
    return lists;
}

bool made_by_newobj(int kind) {
    switch (kind) {
        case kDataFrame:
        case kSeries:
        case kBlockManager:
        case kSingleBlockManager:
        case kDatetimeTZDtype:
        case kCategoricalDtype: return true;
        default: return false;
    }
}

std::string describe(int kind) {
    switch (kind) {
        case kDtype: return "a numpy dtype";
        case kNdarrayClass: return "the class numpy.ndarray";
        case kReconstruct:
        case kFrombuffer: return "a numpy array";
        case kScalar: return "a numpy scalar";
        case kDataFrame: return "a pandas DataFrame";
        case kSeries: return "a pandas Series";
        case kBlockManager: return "a pandas BlockManager";
        case kSingleBlockManager: return "a pandas SingleBlockManager";
        case kBlock: return "a pandas block";
        case kBackedArray: return "a pandas array";
        case kDatetimeArrayClass: return "the class pandas DatetimeArray";
        case kTimedeltaArrayClass: return "the class pandas TimedeltaArray";
        case kCategoricalClass: return "the class pandas Categorical";
        case kDatetimeTZDtype: return "a pandas DatetimeTZDtype";
        case kCategoricalDtype: return "a pandas CategoricalDtype";
        case kNewIndex: return "a pandas Index";
        case kNewDatetimeIndex: return "a pandas DatetimeIndex";
        case kIndexClass: return "the class pandas Index";
        case kRangeIndexClass: return "the class pandas RangeIndex";
        case kDatetimeIndexClass: return "the class pandas DatetimeIndex";
        case kTimedeltaIndexClass: return "the class pandas TimedeltaIndex";
        case kMultiIndexClass: return "the class pandas MultiIndex";
        case kCategoricalIndexClass: return "the class pandas CategoricalIndex";
        case kTimestamp: return "a pandas Timestamp";
        case kTimedelta: return "a pandas Timedelta";
        case kNaT: return "pandas NaT";
        case kOffset: return "a pandas frequency";
        default: return "a record";
    }
}

namespace {

int kind_of(PyObject* record) { return reinterpret_cast<Record*>(record)->kind; }

// ---------------------------------------------------------------------------
// Copies taken when the pickle hands a record its inputs
//
// Plain pickle reads a call's arguments at REDUCE and a state at BUILD; a
// pickle can change a mapping or list afterwards through the memo. So the
// plain containers a record will read are copied then, down to the levels
// numpy and pandas read at that moment. Tuples are immutable and count no
// level; records and other values are kept as they are.
class Snapshot {
public:
    explicit Snapshot(int levels) : levels_(levels) {}

    py::object of(PyObject* obj) {
        if (!inputs_may_change()) {
            note_plain_lists(obj);
            return py::reinterpret_borrow<py::object>(obj);
        }
        return copy(obj, levels_);
    }

    // Inputs kept as given: the long lists a tuple of them holds are read
    // now, while the pickle has just made them, for what the walk needs.
    static void note_plain_lists(PyObject* obj) {
        PlainLists* lists = current_plain_lists();
        if (!lists || !PyTuple_CheckExact(obj)) return;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) {
            PyObject* list = PyTuple_GET_ITEM(obj, i);
            if (Py_TYPE(list) != &PyList_Type || PyList_GET_SIZE(list) < 64) continue;
            if (all_plain(reinterpret_cast<PyListObject*>(list)->ob_item, PyList_GET_SIZE(list)))
                lists->emplace(list, py::reinterpret_borrow<py::object>(list));
        }
    }

    // Whether all `n` items are plain values. A long list mostly holds one
    // type (texts, or numbers): four items at a time are compared with the
    // first one's type, and a row that differs is read item by item.
    static bool all_plain(PyObject* const* items, Py_ssize_t n) {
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

private:
    static bool copies(PyObject* obj) {
        PyTypeObject* t = Py_TYPE(obj);
        return t == &PyTuple_Type || t == &PyList_Type || t == &PyDict_Type || t == &PySet_Type;
    }

    py::object copy(PyObject* obj, int levels) {
        PyTypeObject* t = Py_TYPE(obj);
        const bool tuple = t == &PyTuple_Type;
        if (levels == 0 || !copies(obj)) return py::reinterpret_borrow<py::object>(obj);
        if (PyObject* copied = copy_of(obj)) return py::reinterpret_borrow<py::object>(copied);
        if (tuple) {
            // A tuple inside itself through a list stays as it is; so does
            // one nested past the bound (the pre-scan refuses those).
            if (path_.size() > kDepthBound || std::find(path_.begin(), path_.end(), obj) != path_.end())
                return py::reinterpret_borrow<py::object>(obj);
            path_.push_back(obj);
            const Py_ssize_t n = PyTuple_GET_SIZE(obj);
            py::object fresh;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (!fresh && !copies(PyTuple_GET_ITEM(obj, i))) continue;  // most items: kept as they are
                py::object item = copy(PyTuple_GET_ITEM(obj, i), levels);
                if (!fresh && item.ptr() == PyTuple_GET_ITEM(obj, i)) continue;
                if (!fresh) {
                    fresh = steal(PyTuple_New(n));
                    for (Py_ssize_t j = 0; j < i; ++j) {
                        Py_INCREF(PyTuple_GET_ITEM(obj, j));
                        PyTuple_SET_ITEM(fresh.ptr(), j, PyTuple_GET_ITEM(obj, j));
                    }
                }
                PyTuple_SET_ITEM(fresh.ptr(), i, item.release().ptr());
            }
            path_.pop_back();
            if (!fresh) return py::reinterpret_borrow<py::object>(obj);
            remember(obj, fresh);
            return fresh;
        }
        const Py_ssize_t n = PyObject_Length(obj);
        if (Budget* budget = current_budget())
            budget->charge(static_cast<uint64_t>(n) + 1, sizeof(PyObject*), "copying a record's inputs");
        if (t == &PyList_Type) {
            if (levels == 1) return copied_list(obj, n);
            py::object fresh = steal(PyList_GetSlice(obj, 0, n));
            remember(obj, fresh);
            // Copying an item runs no code of the reply's: the list keeps its length.
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::object item = copy(PyList_GET_ITEM(fresh.ptr(), i), levels - 1);
                if (item.ptr() != PyList_GET_ITEM(fresh.ptr(), i)) PyList_SetItem(fresh.ptr(), i, item.release().ptr());
            }
            return fresh;
        }
        if (t == &PyDict_Type) {
            py::object fresh = steal(PyDict_New());
            remember(obj, fresh);
            // The items first: copying one cannot change the mapping.
            std::vector<std::pair<py::object, py::object>> items;
            items.reserve(static_cast<size_t>(n));
            PyObject *key, *val;
            Py_ssize_t pos = 0;
            while (PyDict_Next(obj, &pos, &key, &val))
                items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(val));
            for (auto& item : items) {
                py::object value = copy(item.second.ptr(), levels - 1);
                if (PyDict_SetItem(fresh.ptr(), item.first.ptr(), value.ptr()) < 0) throw py::error_already_set();
            }
            return fresh;
        }
        py::object fresh = steal(PySet_New(obj));  // members are hashable: nothing in them is copied
        remember(obj, fresh);
        return fresh;
    }

    // A list's items as they are, noted as plain when they all are: read
    // once here, while they are copied.
    py::object copied_list(PyObject* list, Py_ssize_t n) {
        py::object fresh = steal(PyList_New(n));
        bool plain = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            plain = plain && is_plain_type(Py_TYPE(item));
            Py_INCREF(item);
            PyList_SET_ITEM(fresh.ptr(), i, item);
        }
        remember(list, fresh);
        PlainLists* lists = current_plain_lists();
        if (plain && lists && n >= 64) lists->emplace(fresh.ptr(), fresh);
        return fresh;
    }

    // Copies so far, so a container shared within one input stays shared:
    // a short list for the few most inputs take, a table past that.
    PyObject* copy_of(PyObject* obj) const {
        if (!many_.empty()) {
            auto found = many_.find(obj);
            return found == many_.end() ? nullptr : found->second.ptr();
        }
        for (const auto& c : copies_)
            if (c.first == obj) return c.second.ptr();
        return nullptr;
    }
    void remember(PyObject* obj, const py::object& copy) {
        if (many_.empty() && copies_.size() < 16) {
            copies_.emplace_back(obj, copy);
            return;
        }
        for (auto& c : copies_) many_.emplace(c.first, std::move(c.second));
        copies_.clear();
        many_.emplace(obj, copy);
    }

    const int levels_;
    std::vector<std::pair<PyObject*, py::object>> copies_;
    std::unordered_map<PyObject*, py::object> many_;
    std::vector<PyObject*> path_;  // the tuples being copied
};

// How many levels of plain containers a record's arguments and state are
// read at once: pandas reads a manager's whole state and an index's lists of
// levels and codes when it is unpickled; a frame copies its attributes and
// reads its flags.
int argument_levels(int kind) {
    switch (kind) {
        case kNewIndex:
        case kNewDatetimeIndex: return 2;
        case kBlockManager:
        case kSingleBlockManager: return 5;
        default: return 1;
    }
}

int state_levels(int kind) {
    switch (kind) {
        case kDataFrame:
        case kSeries: return 2;
        case kBlockManager:
        case kSingleBlockManager: return 5;
        default: return 1;
    }
}

// ---------------------------------------------------------------------------
// The record type

int record_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* r = reinterpret_cast<Record*>(self);
    Py_VISIT(r->args);
    Py_VISIT(r->kwargs);
    Py_VISIT(r->state);
    return 0;
}

int record_clear(PyObject* self) {
    auto* r = reinterpret_cast<Record*>(self);
    Py_CLEAR(r->args);
    Py_CLEAR(r->kwargs);
    Py_CLEAR(r->state);
    return 0;
}

void record_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // Records hold records: a long chain is freed without a deep C stack.
    Py_TRASHCAN_BEGIN(self, record_dealloc)
    record_clear(self);
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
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

// Calling a record type, or NEWOBJ on it, records the call.
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const int kind = kind_of_type(reinterpret_cast<PyObject*>(type));
    if (kind == kNotRecorded) {
        PyErr_SetString(PyExc_TypeError, "cannot create 'reply record' instances");
        return nullptr;
    }
    return guarded(
        [&]() -> PyObject* {
            const bool has_kwargs = kwargs && PyDict_GET_SIZE(kwargs);
            // Every record costs something, whatever it holds: a reply of a
            // few bytes a record cannot ask for millions of pandas objects.
            if (Budget* budget = current_budget())
                budget->charge(kind >= kDataFrame && kind < kTimestamp ? 2048 : 128, "making its objects");
            py::object copied_args = Snapshot(argument_levels(kind)).of(args);
            py::object copied_kwargs = has_kwargs ? Snapshot(argument_levels(kind)).of(kwargs) : py::object();
            PyObject* self = type->tp_alloc(type, 0);
            if (!self) throw py::error_already_set();
            auto* r = reinterpret_cast<Record*>(self);
            r->args = copied_args.release().ptr();
            r->kwargs = has_kwargs ? copied_kwargs.release().ptr() : nullptr;
            r->kind = kind;
            r->newobj = true;  // until the call's __init__ says otherwise
            return self;
        },
        nullptr);
}

// A call runs __new__ and then __init__; NEWOBJ runs __new__ alone.
int record_init(PyObject* self, PyObject*, PyObject*) {
    reinterpret_cast<Record*>(self)->newobj = false;
    return 0;
}

[[noreturn]] void refuse_operation(PyObject* self) {
    refuse(describe_record(self) + " is operated on before the pickle has ended");
}

// BUILD: the one state a record may be given, copied as it is now.
PyObject* record_setstate(PyObject* self, PyObject* state) {
    return guarded(
        [&]() -> PyObject* {
            auto* r = reinterpret_cast<Record*>(self);
            if (r->state) refuse(describe_record(self) + " is given a state twice");
            r->state = Snapshot(state_levels(r->kind)).of(state).release().ptr();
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
