#include "reply_reader.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "plcore/classbuilder.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/python.hpp"

namespace reply_reader {
namespace {

using namespace plcore;

// What a recorded name stands for. The numpy and pandas objects the server's
// payloads carry, and the functions that rebuild them; nothing else.
enum Kind : int {
    kNotRecorded = 0,
    // numpy
    kDtype,          // numpy.dtype(typestr, align, copy) and its state
    kNdarrayClass,   // numpy.ndarray, the class _reconstruct is given
    kReconstruct,    // _reconstruct(ndarray, (0,), b"b") and the array's state
    kFrombuffer,     // _frombuffer(buffer, dtype, shape, order): protocol 5
    kScalar,         // scalar(dtype, bytes)
    // pandas frames and their parts
    kDataFrame,
    kSeries,
    kBlockManager,
    kSingleBlockManager,
    kBlock,          // _unpickle_block(values, placement, ndim)
    kBackedArray,    // __pyx_unpickle_NDArrayBacked(cls, checksum, state)
    kDatetimeArrayClass,
    kTimedeltaArrayClass,
    kCategoricalClass,
    kDatetimeTZDtype,
    kCategoricalDtype,
    // pandas indexes
    kNewIndex,           // _new_Index(cls, attributes)
    kNewDatetimeIndex,   // _new_DatetimeIndex(cls, attributes)
    kIndexClass,
    kRangeIndexClass,
    kDatetimeIndexClass,
    kTimedeltaIndexClass,
    kMultiIndexClass,
    kCategoricalIndexClass,
    // pandas scalars and frequencies
    kTimestamp,  // _unpickle_timestamp(value, freq, tz[, reso])
    kTimedelta,  // _timedelta_unpickle(value, reso)
    kNaT,
    kOffset,  // a frequency of pandas._libs.tslibs.offsets, by its arguments
};

struct RecordedName {
    const char* module;
    const char* name;
    Kind kind;
};

// Frequencies whose arguments are plain numbers, flags or time spans: those
// of date ranges, business-day ranges and minute ranges among them.
const char* const kOffsets[] = {
    "Day",          "Hour",          "Minute",           "Second",          "Milli",
    "Micro",        "Nano",          "BusinessDay",      "Week",            "WeekOfMonth",
    "LastWeekOfMonth", "MonthEnd",   "MonthBegin",       "BusinessMonthEnd", "BusinessMonthBegin",
    "SemiMonthEnd", "SemiMonthBegin", "QuarterEnd",      "QuarterBegin",    "BQuarterEnd",
    "BQuarterBegin", "YearEnd",      "YearBegin",        "BYearEnd",        "BYearBegin",
    "Easter",
};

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

// Plain values whose classes rebuild them from plain arguments: what the
// older protocols write for byte strings, sets and byte arrays, and the
// standard library's data types. Under both spellings of the builtins.
const std::pair<const char*, const char*> kPlainNames[] = {
    {"builtins", "set"},          {"builtins", "frozenset"},   {"builtins", "bytearray"},
    {"builtins", "bytes"},        {"builtins", "complex"},     {"builtins", "slice"},
    {"builtins", "object"},       {"datetime", "date"},        {"datetime", "time"},
    {"datetime", "datetime"},     {"datetime", "timedelta"},   {"datetime", "timezone"},
    {"decimal", "Decimal"},       {"collections", "OrderedDict"},
};

// Interned once per call site, for the life of the process.
#define NAME(text) ([]() -> PyObject* { static PyObject* const interned = intern(text); return interned; }())
#define NAMES(...) ([]() -> PyObject* { static PyObject* const names = names_tuple({__VA_ARGS__}); return names; }())

// ---------------------------------------------------------------------------
// Records: what the pickle made of a numpy or pandas name

struct Record {
    PyObject_HEAD
    PyObject* args;    // the call's positional arguments
    PyObject* kwargs;  // its keyword arguments, or null
    PyObject* state;   // the first state BUILD gave, or null
    PyObject* built;   // the checked object, once made
    int states;        // how many states BUILD gave
    int kind;
    bool busy;  // being turned into a real object
};

int record_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* r = reinterpret_cast<Record*>(self);
    Py_VISIT(r->args);
    Py_VISIT(r->kwargs);
    Py_VISIT(r->state);
    Py_VISIT(r->built);
    return 0;
}

int record_clear(PyObject* self) {
    auto* r = reinterpret_cast<Record*>(self);
    Py_CLEAR(r->args);
    Py_CLEAR(r->kwargs);
    Py_CLEAR(r->state);
    Py_CLEAR(r->built);
    return 0;
}

void record_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    record_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject* record_base();

// The kind a record type stands for; kNotRecorded for any other object.
int kind_of_type(PyObject* type) {
    if (!PyType_Check(type) || type == reinterpret_cast<PyObject*>(record_base()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), record_base()))
        return kNotRecorded;
    PyObject* kind = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), NAME("_kind"));
    return kind ? static_cast<int>(PyLong_AsLong(kind)) : kNotRecorded;
}

bool is_record(PyObject* obj) { return PyObject_TypeCheck(obj, record_base()); }
Record* as_record(PyObject* obj) { return is_record(obj) ? reinterpret_cast<Record*>(obj) : nullptr; }

// Calling a record type, or NEWOBJ on it, records the call.
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const int kind = kind_of_type(reinterpret_cast<PyObject*>(type));
    if (kind == kNotRecorded) {
        PyErr_SetString(PyExc_TypeError, "cannot create 'reply record' instances");
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* r = reinterpret_cast<Record*>(self);
    Py_INCREF(args);
    r->args = args;
    r->kwargs = kwargs && PyDict_GET_SIZE(kwargs) ? PyDict_Copy(kwargs) : nullptr;
    r->kind = kind;
    if (kwargs && PyDict_GET_SIZE(kwargs) && !r->kwargs) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// BUILD: the state is kept; a second one is counted, and refused when the
// record is checked.
PyObject* record_setstate(PyObject* self, PyObject* state) {
    auto* r = reinterpret_cast<Record*>(self);
    if (!r->state) {
        Py_INCREF(state);
        r->state = state;
    }
    r->states++;
    Py_RETURN_NONE;
}

PyObject* record_repr(PyObject* self) { return PyUnicode_FromFormat("<reply record of %s>", Py_TYPE(self)->tp_name); }

PyMethodDef record_methods[] = {
    {"__setstate__", record_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// One base type for the process; each module object makes the record types
// of its names from it.
PyTypeObject* record_base() {
    static PyTypeObject* type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "tnwire.reply_record";
        t.tp_basicsize = sizeof(Record);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;
        t.tp_new = record_new;
        t.tp_dealloc = record_dealloc;
        t.tp_traverse = record_traverse;
        t.tp_clear = record_clear;
        t.tp_methods = record_methods;
        t.tp_repr = record_repr;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

py::object make_record_type(const std::string& dotted, int kind) {
    py::dict ns;
    ns["__slots__"] = py::tuple();
    ns["__module__"] = "tnwire";
    ns["_kind"] = py::int_(kind);
    py::object bases = steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(record_base())));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), {py::str(dotted), bases, ns});
}

// ---------------------------------------------------------------------------
// The module's tables

struct ReaderState {
    py::dict names;  // (module, name) -> what find_class hands out
    py::object reader;     // _DataUnpickler
    py::object base_load;  // the load of the unpickler it derives from
    // Record types handed out so far; a load that hands out none returns
    // plain values and needs no checking pass.
    uint64_t records_handed_out = 0;
};

ReaderState& state() { return module_state<ReaderState>(); }

[[noreturn]] void raise_unpickling_error(py::handle message) {
    // The module's own `pickle`, read at call time.
    py::object error = getattr(global(NAME("pickle")), NAME("UnpicklingError"));
    raise_value(error.ptr(), message);
}

[[noreturn]] void refuse(const std::string& what) {
    raise_unpickling_error(py::str("reply refused: " + what));
}

// ---------------------------------------------------------------------------
// Small readers of plain values

bool is_int(PyObject* obj) { return PyLong_Check(obj) && !PyBool_Check(obj); }

// An int that fits in 64 bits, or the refusal `what`.
int64_t int64_of(PyObject* obj, const std::string& what) {
    if (!PyLong_Check(obj)) refuse(what + " is not an integer");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        refuse(what + " is out of range");
    }
    return v;
}

bool is_text(PyObject* obj, const char* text) {
    return PyUnicode_Check(obj) && PyUnicode_CompareWithASCIIString(obj, text) == 0;
}

std::string text_of(PyObject* obj) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(obj) ? PyUnicode_AsUTF8AndSize(obj, &size) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(utf8, static_cast<size_t>(size));
}

py::object import_attr(const char* module, const char* attribute) {
    return steal(PyObject_GetAttrString(py::module_::import(module).ptr(), attribute));
}

// numpy's own modules: numpy._core from numpy 2 on, numpy.core before.
py::object numpy_core_attr(const char* submodule, const char* attribute) {
    py::object sys_modules = import_attr("sys", "modules");
    for (const char* core : {"numpy._core.", "numpy.core."}) {
        std::string module = std::string(core) + submodule;
        if (PyDict_GetItemString(sys_modules.ptr(), module.c_str())) return import_attr(module.c_str(), attribute);
    }
    return import_attr((std::string("numpy.core.") + submodule).c_str(), attribute);
}

// A shape as numpy writes it: a tuple of sizes; returns the number of items.
int64_t items_of_shape(PyObject* shape, const std::string& what) {
    if (!PyTuple_Check(shape)) refuse(what + ": the shape is not a tuple");
    if (PyTuple_GET_SIZE(shape) > 64) refuse(what + ": the shape has too many dimensions");
    int64_t items = 1;
    bool empty = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
        PyObject* d = PyTuple_GET_ITEM(shape, i);
        if (!is_int(d)) refuse(what + ": a size in the shape is not an integer");
        const int64_t n = int64_of(d, what + ": a size in the shape");
        if (n < 0) refuse(what + ": a size in the shape is negative");
        if (n == 0) empty = true;
        if (!empty && n > 0 && items > (INT64_C(1) << 62) / n) refuse(what + ": the shape is too large");
        items = empty ? 0 : items * n;
    }
    return items;
}

int64_t int_attr(py::handle obj, const char* attribute) {
    return int64_of(steal(PyObject_GetAttrString(obj.ptr(), attribute)).ptr(), attribute);
}

std::string text_attr(py::handle obj, const char* attribute) {
    return text_of(steal(PyObject_GetAttrString(obj.ptr(), attribute)).ptr());
}

// ---------------------------------------------------------------------------
// Turning what the pickle made into checked data

class Builder {
public:
    // The checked value of `obj`: plain values as they are, containers with
    // their items checked (in place where they are mutable), records as the
    // real objects they stand for.
    py::object value(PyObject* obj) {
        if (is_leaf(obj)) return py::reinterpret_borrow<py::object>(obj);
        if (Py_EnterRecursiveCall(" while reading a reply")) throw py::error_already_set();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        if (Record* r = as_record(obj)) return built(r);
        if (kind_of_type(obj) != kNotRecorded)
            refuse(std::string("a reply carries data, not the class or function ") + reinterpret_cast<PyTypeObject*>(obj)->tp_name);
        if (PyList_CheckExact(obj)) return list(obj);
        if (PyDict_Check(obj)) return dict(obj);
        if (PyTuple_CheckExact(obj)) return tuple(obj);
        if (PyAnySet_CheckExact(obj)) return set(obj);
        if (PySlice_Check(obj)) return slice(obj);
        return py::reinterpret_borrow<py::object>(obj);
    }

private:
    static bool is_leaf(PyObject* obj) {
        return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || obj == Py_None ||
               PyBool_Check(obj) || PyBytes_CheckExact(obj);
    }

    // --- containers ---------------------------------------------------------

    py::object list(PyObject* obj) {
        // A list of plain values (most rows of a reply) is left as it is,
        // without being remembered: it holds nothing to walk into.
        Py_ssize_t first = 0;
        while (first < PyList_GET_SIZE(obj) && is_leaf(PyList_GET_ITEM(obj, first))) ++first;
        if (first == PyList_GET_SIZE(obj)) return py::reinterpret_borrow<py::object>(obj);
        if (!visited_.insert(obj).second) return py::reinterpret_borrow<py::object>(obj);
        for (Py_ssize_t i = first; i < PyList_GET_SIZE(obj); ++i) {
            PyObject* item = PyList_GET_ITEM(obj, i);
            if (is_leaf(item)) continue;
            py::object checked = value(item);
            if (checked.ptr() != PyList_GET_ITEM(obj, i)) {
                if (PyList_SetItem(obj, i, checked.release().ptr()) < 0) throw py::error_already_set();
            }
        }
        return py::reinterpret_borrow<py::object>(obj);
    }

    py::object dict(PyObject* obj) {
        if (PyDict_CheckExact(obj) && only_leaves(obj)) return py::reinterpret_borrow<py::object>(obj);
        if (!visited_.insert(obj).second) return py::reinterpret_borrow<py::object>(obj);
        // The items as they stand, then each checked; keys that change
        // (a Timestamp record as a key) need the mapping built anew.
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(obj));
        if (!items) throw py::error_already_set();
        std::vector<std::pair<py::object, py::object>> checked;
        bool keys_changed = false, values_changed = false;
        for (py::handle item : items) {
            PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
            PyObject* val = PyTuple_GET_ITEM(item.ptr(), 1);
            py::object k = value(key), v = value(val);
            keys_changed |= k.ptr() != key;
            values_changed |= v.ptr() != val;
            checked.emplace_back(std::move(k), std::move(v));
        }
        if (keys_changed) {
            call_method(obj, NAME("clear"), {});
        }
        if (keys_changed || values_changed) {
            for (auto& kv : checked)
                if (PyObject_SetItem(obj, kv.first.ptr(), kv.second.ptr()) < 0) throw py::error_already_set();
        }
        // An ordered mapping's attributes, which BUILD may have set.
        if (!PyDict_CheckExact(obj)) {
            PyObject** attributes = _PyObject_GetDictPtr(obj);
            if (attributes && *attributes) dict(*attributes);
        }
        return py::reinterpret_borrow<py::object>(obj);
    }

    // Whether every key and value of the dict is a plain value: most
    // mappings of a reply, which then need no copy of their items.
    static bool only_leaves(PyObject* dict) {
        PyObject *key, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &key, &val))
            if (!is_leaf(key) || !is_leaf(val)) return false;
        return true;
    }

    py::object tuple(PyObject* obj) {
        bool leaves = true;
        for (Py_ssize_t i = 0; leaves && i < PyTuple_GET_SIZE(obj); ++i) leaves = is_leaf(PyTuple_GET_ITEM(obj, i));
        if (leaves) return py::reinterpret_borrow<py::object>(obj);
        auto done = rebuilt_.find(obj);
        if (done != rebuilt_.end()) return py::reinterpret_borrow<py::object>(done->second);
        const Py_ssize_t n = PyTuple_GET_SIZE(obj);
        std::vector<py::object> items;
        items.reserve(static_cast<size_t>(n));
        bool changed = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            items.push_back(value(PyTuple_GET_ITEM(obj, i)));
            changed |= items.back().ptr() != PyTuple_GET_ITEM(obj, i);
        }
        if (!changed) return py::reinterpret_borrow<py::object>(obj);
        done = rebuilt_.find(obj);  // made meanwhile, through a cycle
        if (done != rebuilt_.end()) return py::reinterpret_borrow<py::object>(done->second);
        py::object fresh = steal(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(fresh.ptr(), i, items[i].release().ptr());
        return remember(obj, fresh);
    }

    py::object set(PyObject* obj) {
        auto done = rebuilt_.find(obj);
        if (done != rebuilt_.end()) return py::reinterpret_borrow<py::object>(done->second);
        if ((Py_TYPE(obj) == &PySet_Type) && !visited_.insert(obj).second) return py::reinterpret_borrow<py::object>(obj);
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(obj));
        if (!items) throw py::error_already_set();
        bool changed = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            py::object checked = value(item);
            if (checked.ptr() != item) {
                changed = true;
                if (PyList_SetItem(items.ptr(), i, checked.release().ptr()) < 0) throw py::error_already_set();
            }
        }
        if (!changed) return py::reinterpret_borrow<py::object>(obj);
        if ((Py_TYPE(obj) == &PySet_Type)) {
            if (PySet_Clear(obj) < 0) throw py::error_already_set();
            for (py::handle item : items)
                if (PySet_Add(obj, item.ptr()) < 0) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(obj);
        }
        return remember(obj, steal(PyFrozenSet_New(items.ptr())));
    }

    py::object slice(PyObject* obj) {
        auto* s = reinterpret_cast<PySliceObject*>(obj);
        py::object start = value(s->start), stop = value(s->stop), step = value(s->step);
        if (start.ptr() == s->start && stop.ptr() == s->stop && step.ptr() == s->step)
            return py::reinterpret_borrow<py::object>(obj);
        return steal(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
    }

    py::object remember(PyObject* old, py::object fresh) {
        keep_.push_back(py::reinterpret_borrow<py::object>(old));  // so its address is not reused
        keep_.push_back(fresh);
        rebuilt_[old] = fresh.ptr();
        return fresh;
    }

    // --- records ------------------------------------------------------------

    static std::string what(Record* r) { return Py_TYPE(r)->tp_name; }

    py::object built(Record* r) {
        if (r->built) return py::reinterpret_borrow<py::object>(r->built);
        if (r->busy) refuse(what(r) + " is built out of itself");
        if (r->states > 1) refuse(what(r) + " is given a state twice");
        r->busy = true;
        struct Idle {
            Record* r;
            ~Idle() { r->busy = false; }
        } idle{r};
        py::object made = make(r);
        r->built = made.inc_ref().ptr();
        return made;
    }

    py::object make(Record* r) {
        switch (r->kind) {
            case kDtype: return dtype(r);
            case kReconstruct: return reconstructed_array(r);
            case kFrombuffer: return buffer_array(r);
            case kScalar: return scalar(r);
            case kDataFrame:
            case kSeries: return frame(r);
            case kBlockManager:
            case kSingleBlockManager: return manager(r);
            case kBackedArray: return backed_array(r);
            case kDatetimeTZDtype: return datetime_tz_dtype(r);
            case kCategoricalDtype: return categorical_dtype(r);
            case kNewIndex:
            case kNewDatetimeIndex: return index(r);
            case kTimestamp: return timestamp(r);
            case kTimedelta: return timedelta(r);
            case kNaT: return nat(r);
            case kOffset: return offset(r);
            default: refuse(what(r) + " is not built this way in a reply");
        }
    }

    // The record's positional arguments, which must number `low` to `high`;
    // no keyword arguments.
    static PyObject* args_of(Record* r, Py_ssize_t low, Py_ssize_t high) {
        const Py_ssize_t n = PyTuple_GET_SIZE(r->args);
        if (n < low || n > high || r->kwargs) refuse(what(r) + " is called with other arguments than it takes");
        return r->args;
    }
    static PyObject* arg(Record* r, Py_ssize_t i) { return PyTuple_GET_ITEM(r->args, i); }

    // The real object of a record of kind `kind` (any of two kinds when
    // `other` is given), or the refusal.
    py::object built_of(PyObject* obj, int kind, const std::string& role, int other = kNotRecorded) {
        Record* r = as_record(obj);
        if (!r || (r->kind != kind && r->kind != other)) refuse(role + " is not what it must be");
        return built(r);
    }

    // --- numpy --------------------------------------------------------------

    py::object np_attr(const char* attribute) { return import_attr("numpy", attribute); }

    py::object np_dtype(py::handle spec) { return call(np_attr("dtype"), {spec}); }

    // numpy.dtype(typestr, align, copy) with the state numpy wrote for it:
    // (version, byteorder, subarray, names, fields, elsize, alignment, flags
    // [, metadata]). The dtype is made anew through numpy's constructor
    // from what the state describes, after checking that every field lies
    // inside the item and that no field holds objects; the state's sizes and
    // object flags must then agree with what numpy made.
    py::object dtype(Record* r) {
        PyObject* args = args_of(r, 1, 3);
        for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(args); ++i)
            if (!PyLong_Check(PyTuple_GET_ITEM(args, i))) refuse("numpy.dtype: its flags are not flags");
        const std::string typestr = text_of(arg(r, 0));
        const std::string kinds = "biufcmMOSUV";
        bool plain = typestr.size() >= 2 && typestr.size() <= 12 && kinds.find(typestr[0]) != std::string::npos;
        for (size_t i = 1; plain && i < typestr.size(); ++i) plain = typestr[i] >= '0' && typestr[i] <= '9';
        if (!plain) refuse("numpy.dtype: '" + typestr + "' is not a kind of item");
        const char kind = typestr[0];

        PyObject* st = r->state;
        if (!st) return np_dtype(py::str(typestr));
        if (!PyTuple_Check(st) || (PyTuple_GET_SIZE(st) != 8 && PyTuple_GET_SIZE(st) != 9))
            refuse("numpy.dtype: its state is not one numpy writes");
        const Py_ssize_t version = PyTuple_GET_SIZE(st) == 8 ? 3 : 4;
        if (int64_of(PyTuple_GET_ITEM(st, 0), "numpy.dtype: the state's version") != version)
            refuse("numpy.dtype: its state is not one numpy writes");
        PyObject* byteorder = PyTuple_GET_ITEM(st, 1);
        PyObject* subarray = PyTuple_GET_ITEM(st, 2);
        PyObject* names = PyTuple_GET_ITEM(st, 3);
        PyObject* fields = PyTuple_GET_ITEM(st, 4);
        const int64_t elsize = int64_of(PyTuple_GET_ITEM(st, 5), "numpy.dtype: the item size");
        int64_of(PyTuple_GET_ITEM(st, 6), "numpy.dtype: the alignment");
        const int64_t flags = int64_of(PyTuple_GET_ITEM(st, 7), "numpy.dtype: the flags");
        PyObject* metadata = version == 4 ? PyTuple_GET_ITEM(st, 8) : Py_None;
        const std::string order = text_of(byteorder);
        if (order.size() != 1 || std::string("<>|=").find(order[0]) == std::string::npos)
            refuse("numpy.dtype: '" + order + "' is not a byte order");

        py::object made;
        if (names != Py_None || fields != Py_None) {
            made = structured_dtype(kind, names, fields, elsize, flags);
            if (subarray != Py_None) refuse("numpy.dtype: a structured type is also a subarray");
        } else if (subarray != Py_None) {
            if (kind != 'V' || !PyTuple_Check(subarray) || PyTuple_GET_SIZE(subarray) != 2)
                refuse("numpy.dtype: its subarray is not one numpy writes");
            py::object base = built_of(PyTuple_GET_ITEM(subarray, 0), kDtype, "numpy.dtype: the subarray's item");
            PyObject* shape = PyTuple_GET_ITEM(subarray, 1);
            items_of_shape(shape, "numpy.dtype: the subarray");
            if (truth(getattr(base, NAME("hasobject")))) refuse("numpy.dtype: a subarray holds objects");
            made = np_dtype(steal(PyTuple_Pack(2, base.ptr(), shape)));
        } else if (kind == 'M' || kind == 'm') {
            // (metadata, (unit, count, 1, 1)): the unit numpy names in the type's text
            if (version != 4 || !PyTuple_Check(metadata) || PyTuple_GET_SIZE(metadata) != 2)
                refuse("numpy.dtype: a time type without its unit");
            PyObject* unit = PyTuple_GET_ITEM(metadata, 1);
            if (!PyTuple_Check(unit) || PyTuple_GET_SIZE(unit) != 4 || !PyBytes_Check(PyTuple_GET_ITEM(unit, 0)))
                refuse("numpy.dtype: a time type without its unit");
            const std::string unit_text = PyBytes_AS_STRING(PyTuple_GET_ITEM(unit, 0));
            static const std::unordered_set<std::string> units = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us",
                                                                   "ns", "ps", "fs", "as", "generic"};
            const int64_t count = int64_of(PyTuple_GET_ITEM(unit, 1), "numpy.dtype: the unit's count");
            if (!units.count(unit_text) || count < 1 || count > INT32_MAX ||
                int64_of(PyTuple_GET_ITEM(unit, 2), "numpy.dtype: the unit") != 1 ||
                int64_of(PyTuple_GET_ITEM(unit, 3), "numpy.dtype: the unit") != 1)
                refuse("numpy.dtype: '" + unit_text + "' is not a time unit");
            std::string text(1, kind);
            text += "8";
            if (unit_text != "generic") text += "[" + (count == 1 ? std::string() : std::to_string(count)) + unit_text + "]";
            if (typestr != std::string(1, kind) + "8") refuse("numpy.dtype: '" + typestr + "' is not a time type");
            made = np_dtype(py::str(text));
            metadata = PyTuple_GET_ITEM(metadata, 0);
        } else {
            made = np_dtype(py::str(typestr));
        }
        if ((order == "<" || order == ">") && text_attr(made, "byteorder") != "|")
            made = call_method(made, NAME("newbyteorder"), {py::str(order)});
        if (metadata != Py_None) {
            if (!PyDict_Check(metadata)) refuse("numpy.dtype: its metadata is not a mapping");
            if (PyDict_GET_SIZE(metadata)) {
                py::object checked = value(metadata);
                made = call(np_attr("dtype"), {made, checked}, NAMES("metadata"));
            }
        }
        if (elsize != -1 && elsize != int_attr(made, "itemsize"))
            refuse("numpy.dtype: its item size does not agree with its kind");
        // The flags that say an item holds object references.
        constexpr int64_t kObjectFlags = 0x01 | 0x02 | 0x04;
        if ((flags ^ int_attr(made, "flags")) & kObjectFlags)
            refuse("numpy.dtype: its object flags do not agree with its fields");
        return made;
    }

    py::object structured_dtype(char kind, PyObject* names, PyObject* fields, int64_t elsize, int64_t flags) {
        if (kind != 'V' || !PyTuple_Check(names) || !PyDict_Check(fields))
            refuse("numpy.dtype: its fields are not ones numpy writes");
        if (elsize < 0) refuse("numpy.dtype: a structured type without its size");
        py::list name_list, formats, offsets, titles;
        Py_ssize_t with_titles = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
            PyObject* field_name = PyTuple_GET_ITEM(names, i);
            if (!PyUnicode_Check(field_name)) refuse("numpy.dtype: a field's name is not a text");
            PyObject* entry = PyDict_GetItemWithError(fields, field_name);
            if (!entry) {
                if (PyErr_Occurred()) throw py::error_already_set();
                refuse("numpy.dtype: the field '" + text_of(field_name) + "' is missing");
            }
            if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2 || PyTuple_GET_SIZE(entry) > 3)
                refuse("numpy.dtype: the field '" + text_of(field_name) + "' is not one numpy writes");
            py::object format = built_of(PyTuple_GET_ITEM(entry, 0), kDtype, "numpy.dtype: a field's type");
            const int64_t offset = int64_of(PyTuple_GET_ITEM(entry, 1), "numpy.dtype: a field's offset");
            const int64_t size = int_attr(format, "itemsize");
            if (offset < 0 || size > elsize || offset > elsize - size)
                refuse("numpy.dtype: the field '" + text_of(field_name) + "' lies outside the item");
            if (truth(getattr(format, NAME("hasobject"))))
                refuse("numpy.dtype: the field '" + text_of(field_name) + "' holds objects");
            PyObject* title = PyTuple_GET_SIZE(entry) == 3 ? PyTuple_GET_ITEM(entry, 2) : Py_None;
            if (title != Py_None) {
                if (!PyUnicode_Check(title) || PyDict_GetItemWithError(fields, title) != entry)
                    refuse("numpy.dtype: the field '" + text_of(field_name) + "' has a title numpy does not write");
                ++with_titles;
            }
            name_list.append(field_name);
            formats.append(format);
            offsets.append(py::int_(offset));
            titles.append(title);
        }
        if (PyDict_GET_SIZE(fields) != PyTuple_GET_SIZE(names) + with_titles)
            refuse("numpy.dtype: its fields and their names do not agree");
        py::dict spec;
        spec["names"] = name_list;
        spec["formats"] = formats;
        spec["offsets"] = offsets;
        spec["itemsize"] = py::int_(elsize);
        if (with_titles) spec["titles"] = titles;
        if (flags & 0x80) spec["aligned"] = py::bool_(true);  // an aligned structure
        return np_dtype(spec);
    }

    py::object dtype_of(PyObject* obj, const std::string& role) { return built_of(obj, kDtype, role); }

    bool holds_objects(py::handle dtype) { return truth(getattr(dtype, NAME("hasobject"))); }
    bool is_object_dtype(py::handle dtype) { return text_attr(dtype, "kind") == "O"; }

    // _reconstruct(ndarray, (0,), b"b") with the state (version, shape,
    // dtype, fortran, data): data are the item bytes, exactly as many as
    // the shape holds, or for objects a list of exactly as many items.
    py::object reconstructed_array(Record* r) {
        args_of(r, 3, 3);
        if (kind_of_type(arg(r, 0)) != kNdarrayClass) refuse("numpy _reconstruct: it rebuilds only numpy.ndarray");
        py::object fresh = call(numpy_core_attr("multiarray", "_reconstruct"),
                                {np_attr("ndarray"), py::make_tuple(0), py::bytes("b")});
        PyObject* st = r->state;
        if (!st) return fresh;
        if (!PyTuple_Check(st) || PyTuple_GET_SIZE(st) != 5 ||
            int64_of(PyTuple_GET_ITEM(st, 0), "numpy.ndarray: the state's version") != 1)
            refuse("numpy.ndarray: its state is not one numpy writes");
        PyObject* shape = PyTuple_GET_ITEM(st, 1);
        PyObject* fortran = PyTuple_GET_ITEM(st, 3);
        PyObject* data = PyTuple_GET_ITEM(st, 4);
        const int64_t items = items_of_shape(shape, "numpy.ndarray");
        py::object dt = dtype_of(PyTuple_GET_ITEM(st, 2), "numpy.ndarray: its type");
        if (!PyLong_Check(fortran)) refuse("numpy.ndarray: its order is not a flag");
        py::object checked_data;
        if (holds_objects(dt)) {
            if (!is_object_dtype(dt)) refuse("numpy.ndarray: only plain object arrays may hold objects");
            if (!PyList_CheckExact(data) || PyList_GET_SIZE(data) != items)
                refuse("numpy.ndarray: its objects do not fill its shape");
            checked_data = value(data);
        } else {
            if (!PyBytes_CheckExact(data)) refuse("numpy.ndarray: its data are not bytes");
            check_size(PyBytes_GET_SIZE(data), items, dt, "numpy.ndarray");
            checked_data = py::reinterpret_borrow<py::object>(data);
        }
        py::object checked_state = py::make_tuple(1, py::reinterpret_borrow<py::object>(shape), dt,
                                                  py::bool_(PyObject_IsTrue(fortran) == 1), checked_data);
        call_method(fresh, NAME("__setstate__"), {checked_state});
        return fresh;
    }

    void check_size(Py_ssize_t bytes, int64_t items, py::handle dt, const std::string& what) {
        const int64_t itemsize = int_attr(dt, "itemsize");
        if (itemsize > 0 && items > INT64_MAX / itemsize) refuse(what + ": its shape is too large");
        if (bytes != items * itemsize) refuse(what + ": its data do not fill its shape");
    }

    // _frombuffer(buffer, dtype, shape, order): protocol 5's in-band array.
    py::object buffer_array(Record* r) {
        args_of(r, 4, 4);
        PyObject* buffer = arg(r, 0);
        PyObject* shape = arg(r, 2);
        PyObject* order = arg(r, 3);
        if (!PyBytes_CheckExact(buffer) && !PyByteArray_CheckExact(buffer))
            refuse("numpy _frombuffer: its buffer is not bytes");
        py::object dt = dtype_of(arg(r, 1), "numpy _frombuffer: its type");
        if (holds_objects(dt)) refuse("numpy _frombuffer: objects cannot come from bytes");
        const int64_t items = items_of_shape(shape, "numpy _frombuffer");
        if (!is_text(order, "C") && !is_text(order, "F")) refuse("numpy _frombuffer: its order is not C or F");
        check_size(PyObject_Length(buffer), items, dt, "numpy _frombuffer");
        return call(numpy_core_attr("numeric", "_frombuffer"), {buffer, dt, shape, order});
    }

    // scalar(dtype, bytes), or for an object type scalar(dtype, object).
    py::object scalar(Record* r) {
        args_of(r, 2, 2);
        py::object dt = dtype_of(arg(r, 0), "numpy scalar: its type");
        PyObject* data = arg(r, 1);
        if (holds_objects(dt)) {
            if (!is_object_dtype(dt)) refuse("numpy scalar: only a plain object type may hold an object");
            return value(data);
        }
        if (!PyBytes_CheckExact(data)) refuse("numpy scalar: its data are not bytes");
        check_size(PyBytes_GET_SIZE(data), 1, dt, "numpy scalar");
        return call(numpy_core_attr("multiarray", "scalar"), {dt, data});
    }

    py::object array_of(PyObject* obj, const std::string& role) {
        return built_of(obj, kReconstruct, role, kFrombuffer);
    }

    // --- pandas scalars and frequencies -------------------------------------

    // pandas' time resolutions: seconds, milli-, micro- and nanoseconds.
    static bool is_resolution(int64_t reso) { return reso >= 7 && reso <= 10; }

    bool is_timezone(PyObject* obj) {
        return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(import_attr("datetime", "timezone").ptr());
    }

    py::object timestamp(Record* r) {
        PyObject* args = args_of(r, 3, 4);
        if (r->state) refuse(what(r) + " is given a state");
        if (!is_int(arg(r, 0))) refuse("pandas Timestamp: its value is not an integer");
        int64_of(arg(r, 0), "pandas Timestamp: its value");
        py::object freq = arg(r, 1) == Py_None ? py::none() : built_of(arg(r, 1), kOffset, "pandas Timestamp: its frequency");
        if (arg(r, 2) != Py_None && !is_timezone(arg(r, 2))) refuse("pandas Timestamp: its time zone is not a fixed offset");
        if (PyTuple_GET_SIZE(args) == 4 && !is_resolution(int64_of(arg(r, 3), "pandas Timestamp: its resolution")))
            refuse("pandas Timestamp: its resolution is not one pandas knows");
        py::object unpickle = import_attr("pandas._libs.tslibs.timestamps", "_unpickle_timestamp");
        if (PyTuple_GET_SIZE(args) == 3) return call(unpickle, {arg(r, 0), freq, arg(r, 2)});
        return call(unpickle, {arg(r, 0), freq, arg(r, 2), arg(r, 3)});
    }

    py::object timedelta(Record* r) {
        args_of(r, 2, 2);
        if (r->state) refuse(what(r) + " is given a state");
        if (!is_int(arg(r, 0))) refuse("pandas Timedelta: its value is not an integer");
        int64_of(arg(r, 0), "pandas Timedelta: its value");
        if (!is_resolution(int64_of(arg(r, 1), "pandas Timedelta: its resolution")))
            refuse("pandas Timedelta: its resolution is not one pandas knows");
        return call(import_attr("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"), {arg(r, 0), arg(r, 1)});
    }

    py::object nat(Record* r) {
        PyObject* args = args_of(r, 0, 1);
        if (r->state || (PyTuple_GET_SIZE(args) == 1 && arg(r, 0) != Py_None)) refuse("pandas NaT is written with None");
        return import_attr("pandas._libs.tslibs.nattype", "NaT");
    }

    // A frequency, made by its class from plain arguments: counts, flags,
    // a weekday or month, a time span.
    py::object offset(Record* r) {
        PyObject* args = args_of(r, 0, 6);
        if (r->state) refuse(what(r) + " is given a state");
        PyObject* span = import_attr("datetime", "timedelta").ptr();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
            PyObject* a = arg(r, i);
            if (!PyLong_CheckExact(a) && !PyBool_Check(a) && a != Py_None && Py_TYPE(a) != reinterpret_cast<PyTypeObject*>(span))
                refuse(what(r) + ": its arguments are not plain numbers");
        }
        std::string cls = what(r);
        cls = cls.substr(cls.rfind('.') + 1);
        py::object real = import_attr("pandas._libs.tslibs.offsets", cls.c_str());
        return steal(PyObject_Call(real.ptr(), args, nullptr));
    }

    // --- pandas arrays and types --------------------------------------------

    // DatetimeTZDtype and CategoricalDtype: made with no arguments, then
    // given their attributes as state.
    PyObject* attributes_state(Record* r, std::initializer_list<const char*> keys) {
        args_of(r, 0, 0);
        PyObject* st = r->state;
        if (!st || !PyDict_CheckExact(st) || PyDict_GET_SIZE(st) != static_cast<Py_ssize_t>(keys.size()))
            refuse(what(r) + ": its state is not one pandas writes");
        for (const char* key : keys)
            if (!PyDict_GetItemString(st, key)) refuse(what(r) + ": its state is not one pandas writes");
        return st;
    }

    py::object datetime_tz_dtype(Record* r) {
        PyObject* st = attributes_state(r, {"unit", "tz"});
        PyObject* unit = PyDict_GetItemString(st, "unit");
        PyObject* tz = PyDict_GetItemString(st, "tz");
        if (!is_time_unit(unit)) refuse("pandas DatetimeTZDtype: its unit is not s, ms, us or ns");
        // A time zone that names itself would be looked up, and perhaps
        // read from a file: only fixed offsets come in a reply.
        if (!is_timezone(tz)) refuse("pandas DatetimeTZDtype: its time zone is not a fixed offset");
        return call(import_attr("pandas", "DatetimeTZDtype"), {unit, tz}, NAMES("unit", "tz"));
    }

    static bool is_time_unit(PyObject* unit) {
        return is_text(unit, "s") || is_text(unit, "ms") || is_text(unit, "us") || is_text(unit, "ns");
    }

    py::object categorical_dtype(Record* r) {
        PyObject* st = attributes_state(r, {"categories", "ordered"});
        PyObject* categories = PyDict_GetItemString(st, "categories");
        PyObject* ordered = PyDict_GetItemString(st, "ordered");
        py::object cats = categories == Py_None ? py::none() : index_of(categories, "pandas CategoricalDtype: its categories");
        if (ordered != Py_None && !PyBool_Check(ordered)) refuse("pandas CategoricalDtype: 'ordered' is not a flag");
        return call(import_attr("pandas", "CategoricalDtype"), {cats, ordered}, NAMES("categories", "ordered"));
    }

    // __pyx_unpickle_NDArrayBacked(cls, checksum, state): a DatetimeArray,
    // TimedeltaArray or Categorical, whose state is (dtype, values,
    // attributes). The values must be of the dtype's kind and unit; a
    // category code must name a category.
    py::object backed_array(Record* r) {
        args_of(r, 3, 3);
        const int cls = kind_of_type(arg(r, 0));
        PyObject* st = arg(r, 2) != Py_None ? arg(r, 2) : r->state;
        if (arg(r, 2) != Py_None && r->state) refuse("pandas array: it is given a state twice");
        if (!st || !PyTuple_Check(st) || PyTuple_GET_SIZE(st) < 2 || PyTuple_GET_SIZE(st) > 3)
            refuse("pandas array: its state is not one pandas writes");
        PyObject* attributes = PyTuple_GET_SIZE(st) == 3 ? PyTuple_GET_ITEM(st, 2) : nullptr;
        if (attributes && !PyDict_CheckExact(attributes)) refuse("pandas array: its attributes are not a mapping");
        py::dict kept;
        py::object dt, values = array_of(PyTuple_GET_ITEM(st, 1), "pandas array: its values");
        const int64_t ndim = int_attr(values, "ndim");
        const char* real_class;
        if (cls == kDatetimeArrayClass || cls == kTimedeltaArrayClass) {
            const bool datetimes = cls == kDatetimeArrayClass;
            real_class = datetimes ? "DatetimeArray" : "TimedeltaArray";
            std::string unit;
            Record* type_record = as_record(PyTuple_GET_ITEM(st, 0));
            if (datetimes && type_record && type_record->kind == kDatetimeTZDtype) {
                dt = built(type_record);
                unit = text_attr(dt, "unit");
            } else {
                dt = dtype_of(PyTuple_GET_ITEM(st, 0), "pandas array: its type");
                unit = time_unit(dt, datetimes ? "M" : "m");
            }
            py::object expected = np_dtype(py::str(std::string(datetimes ? "M8[" : "m8[") + unit + "]"));
            if (!equals(getattr(values, NAME("dtype")), expected))
                refuse(std::string("pandas ") + real_class + ": its values are not of its type");
            if (ndim != 1 && ndim != 2) refuse(std::string("pandas ") + real_class + ": its values are not 1- or 2-dimensional");
            if (attributes) {
                PyObject *key, *val;
                Py_ssize_t pos = 0;
                while (PyDict_Next(attributes, &pos, &key, &val)) {
                    if (is_text(key, "_freq")) {
                        kept[key] = val == Py_None ? py::none() : built_of(val, kOffset, "pandas array: its frequency");
                    } else if (!is_text(key, "_cache")) {  // a cache: made again on use
                        refuse(std::string("pandas ") + real_class + ": its attribute '" + text_of(key) + "' is unknown");
                    }
                }
            }
        } else if (cls == kCategoricalClass) {
            real_class = "Categorical";
            dt = built_of(PyTuple_GET_ITEM(st, 0), kCategoricalDtype, "pandas Categorical: its type");
            if (ndim != 1 || text_attr(getattr(values, NAME("dtype")), "kind") != "i")
                refuse("pandas Categorical: its codes are not a row of integers");
            check_codes(values, len(getattr(dt, NAME("categories"))), "pandas Categorical");
            if (attributes) {
                PyObject *key, *val;
                Py_ssize_t pos = 0;
                while (PyDict_Next(attributes, &pos, &key, &val))
                    if (!is_text(key, "_cache")) refuse("pandas Categorical: its attribute '" + text_of(key) + "' is unknown");
            }
        } else {
            refuse("pandas array: it rebuilds only DatetimeArray, TimedeltaArray and Categorical");
        }
        py::object real = import_attr("pandas.core.arrays", real_class);
        py::object made = call_method(real, NAME("__new__"), {real});
        call_method(made, NAME("__setstate__"), {py::make_tuple(dt, values, kept)});
        return made;
    }

    // The unit of a numpy time type of `kind` that pandas holds (s, ms, us, ns).
    std::string time_unit(py::handle dt, const char* kind) {
        const std::string text = text_attr(dt, "str");
        for (const char* unit : {"s", "ms", "us", "ns"}) {
            for (const char* order : {"<", "="}) {
                if (text == std::string(order) + kind + "8[" + unit + "]") return unit;
            }
        }
        refuse("pandas array: '" + text + "' is not a time type pandas holds");
    }

    static Py_ssize_t len(py::handle obj) {
        Py_ssize_t n = PyObject_Length(obj.ptr());
        if (n < 0) throw py::error_already_set();
        return n;
    }

    // Codes of `categories` categories: -1 (missing) or a category's number.
    void check_codes(py::handle codes, Py_ssize_t categories, const std::string& what) {
        if (len(codes) == 0) return;
        const int64_t low = int64_of(steal(PyNumber_Index(call_method(codes, NAME("min"), {}).ptr())).ptr(), what + ": a code");
        const int64_t high = int64_of(steal(PyNumber_Index(call_method(codes, NAME("max"), {}).ptr())).ptr(), what + ": a code");
        if (low < -1 || high >= categories) refuse(what + ": a code names no category");
    }

    // --- pandas indexes -----------------------------------------------------

    py::object index_of(PyObject* obj, const std::string& role) {
        return built_of(obj, kNewIndex, role, kNewDatetimeIndex);
    }

    // The attributes mapping of an index: only `keys`, each checked.
    static void only_keys(PyObject* attributes, std::initializer_list<const char*> keys, const std::string& what) {
        if (!PyDict_CheckExact(attributes)) refuse(what + ": its attributes are not a mapping");
        PyObject *key, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(attributes, &pos, &key, &val)) {
            bool known = false;
            for (const char* k : keys) known |= is_text(key, k);
            if (!known) refuse(what + ": its attribute '" + text_of(key) + "' is unknown");
        }
    }

    py::object attribute(PyObject* attributes, const char* key) {
        PyObject* v = PyDict_GetItemString(attributes, key);
        return v ? value(v) : py::none();
    }

    // _new_Index(cls, attributes) and _new_DatetimeIndex(cls, attributes).
    py::object index(Record* r) {
        args_of(r, 2, 2);
        if (r->state) refuse(what(r) + " is given a state");
        const int cls = kind_of_type(arg(r, 0));
        PyObject* attributes = arg(r, 1);
        py::dict checked;
        const char* real_class = nullptr;
        switch (cls) {
            case kIndexClass:
                only_keys(attributes, {"data", "name"}, "pandas Index");
                checked["data"] = one_dimensional(array_of(required(attributes, "data", "pandas Index"), "pandas Index: its data"), "pandas Index");
                real_class = "Index";
                break;
            case kRangeIndexClass:
                only_keys(attributes, {"name", "start", "stop", "step"}, "pandas RangeIndex");
                for (const char* key : {"start", "stop", "step"}) {
                    PyObject* v = required(attributes, key, "pandas RangeIndex");
                    if (!is_int(v)) refuse(std::string("pandas RangeIndex: its ") + key + " is not an integer");
                    checked[key] = py::reinterpret_borrow<py::object>(v);
                }
                real_class = "RangeIndex";
                break;
            case kDatetimeIndexClass:
            case kTimedeltaIndexClass:
            case kCategoricalIndexClass: {
                const bool datetimes = cls == kDatetimeIndexClass;
                real_class = datetimes ? "DatetimeIndex" : cls == kTimedeltaIndexClass ? "TimedeltaIndex" : "CategoricalIndex";
                const std::string what_index = std::string("pandas ") + real_class;
                only_keys(attributes, {"data", "name"}, what_index);
                py::object data = built_of(required(attributes, "data", what_index), kBackedArray, what_index + ": its data");
                const char* array_class = datetimes ? "DatetimeArray" : cls == kTimedeltaIndexClass ? "TimedeltaArray" : "Categorical";
                if (Py_TYPE(data.ptr()) != reinterpret_cast<PyTypeObject*>(import_attr("pandas.core.arrays", array_class).ptr()))
                    refuse(what_index + ": its data are not a " + array_class);
                checked["data"] = one_dimensional(data, what_index);
                break;
            }
            case kMultiIndexClass:
                return multi_index(attributes);
            default:
                refuse(what(r) + ": it rebuilds only pandas indexes");
        }
        checked["name"] = attribute(attributes, "name");
        if (cls == kDatetimeIndexClass)
            return call(import_attr("pandas.core.indexes.datetimes", "_new_DatetimeIndex"),
                        {import_attr("pandas", real_class), checked});
        return call(import_attr("pandas.core.indexes.base", "_new_Index"), {import_attr("pandas", real_class), checked});
    }

    static PyObject* required(PyObject* attributes, const char* key, const std::string& what) {
        PyObject* v = PyDict_GetItemString(attributes, key);
        if (!v) refuse(what + ": its '" + key + "' is missing");
        return v;
    }

    py::object one_dimensional(py::object values, const std::string& what) {
        if (int_attr(values, "ndim") != 1) refuse(what + ": its data are not 1-dimensional");
        return values;
    }

    // A MultiIndex is made with its integrity checked: every code names a
    // label of its level.
    py::object multi_index(PyObject* attributes) {
        only_keys(attributes, {"levels", "codes", "sortorder", "names"}, "pandas MultiIndex");
        PyObject* levels = required(attributes, "levels", "pandas MultiIndex");
        PyObject* codes = required(attributes, "codes", "pandas MultiIndex");
        if (!PyList_CheckExact(levels) || !PyList_CheckExact(codes) || PyList_GET_SIZE(levels) != PyList_GET_SIZE(codes))
            refuse("pandas MultiIndex: its levels and codes do not agree");
        py::list checked_levels, checked_codes;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(levels); ++i) {
            py::object level = index_of(PyList_GET_ITEM(levels, i), "pandas MultiIndex: a level");
            checked_levels.append(level);
            py::object level_codes = one_dimensional(array_of(PyList_GET_ITEM(codes, i), "pandas MultiIndex: its codes"),
                                                     "pandas MultiIndex: its codes");
            if (text_attr(getattr(level_codes, NAME("dtype")), "kind") != "i")
                refuse("pandas MultiIndex: its codes are not integers");
            check_codes(level_codes, len(level), "pandas MultiIndex");
            checked_codes.append(level_codes);
        }
        py::object sortorder = attribute(attributes, "sortorder");
        if (!sortorder.is_none() && !is_int(sortorder.ptr())) refuse("pandas MultiIndex: its sort order is not an integer");
        py::object names = attribute(attributes, "names");
        return call(import_attr("pandas", "MultiIndex"), {checked_levels, checked_codes, sortorder, names, py::bool_(true)},
                    NAMES("levels", "codes", "sortorder", "names", "verify_integrity"));
    }

    // --- pandas frames ------------------------------------------------------

    struct BlockSpec {
        py::object values, placement;
        std::vector<int64_t> rows;  // the manager items the block holds
    };

    // The numbers a placement (a slice or an integer array) names, each in
    // [0, items).
    std::vector<int64_t> placed(PyObject* placement, int64_t items, py::object& checked) {
        std::vector<int64_t> at;
        if (PySlice_Check(placement)) {
            auto* s = reinterpret_cast<PySliceObject*>(placement);
            for (PyObject* part : {s->start, s->stop, s->step})
                if (part != Py_None && !is_int(part)) refuse("pandas block: its placement is not integers");
            const int64_t step = s->step == Py_None ? 1 : int64_of(s->step, "pandas block: its step");
            if (step == 0) refuse("pandas block: its placement steps by 0");
            int64_t start = s->start == Py_None ? (step > 0 ? 0 : -2) : int64_of(s->start, "pandas block: its start");
            int64_t stop = s->stop == Py_None ? (step > 0 ? -2 : -1) : int64_of(s->stop, "pandas block: its stop");
            if (start < 0 || stop < -1 || (step > 0 && stop < 0)) refuse("pandas block: its placement is not bounded");
            for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
                if (i >= items) refuse("pandas block: its placement lies outside the frame");
                at.push_back(i);
                if (static_cast<int64_t>(at.size()) > items) refuse("pandas block: its placement lies outside the frame");
            }
            checked = py::reinterpret_borrow<py::object>(placement);
            return at;
        }
        py::object array = one_dimensional(array_of(placement, "pandas block: its placement"), "pandas block: its placement");
        if (text_attr(getattr(array, NAME("dtype")), "kind") != "i") refuse("pandas block: its placement is not integers");
        py::object as_list = call_method(array, NAME("tolist"), {});
        for (py::handle i : as_list) {
            const int64_t v = int64_of(i.ptr(), "pandas block: its placement");
            if (v < 0 || v >= items) refuse("pandas block: its placement lies outside the frame");
            at.push_back(v);
        }
        checked = call(np_attr("asarray"), {array, np_attr("intp")});
        return at;
    }

    // Values a block may hold: a numpy array of numbers, flags, times or
    // objects, or a pandas DatetimeArray, TimedeltaArray or Categorical.
    py::object block_values(PyObject* obj) {
        Record* r = as_record(obj);
        if (r && r->kind == kBackedArray) return built(r);
        py::object values = array_of(obj, "pandas block: its values");
        if (std::string("biufcOMm").find(text_attr(getattr(values, NAME("dtype")), "kind")) == std::string::npos)
            refuse("pandas block: its values are of a type pandas does not hold");
        return values;
    }

    // BlockManager(blocks, axes) as pandas writes it, or either manager
    // with its state (axes, values, axes, {"0.14.1": {"axes", "blocks"}}).
    // Every block must fit the axes and the blocks together must place each
    // column exactly once.
    py::object manager(Record* r) {
        const bool single = r->kind == kSingleBlockManager;
        const std::string what_manager = single ? "pandas SingleBlockManager" : "pandas BlockManager";
        PyObject* axes = nullptr;
        std::vector<std::pair<PyObject*, PyObject*>> blocks;  // (values, placement)
        if (PyTuple_GET_SIZE(r->args) != 0) {
            args_of(r, 2, 2);
            if (single || r->state) refuse(what_manager + ": it is not written this way");
            PyObject* written = arg(r, 0);
            axes = arg(r, 1);
            if (!PyTuple_Check(written) && !PyList_Check(written)) refuse(what_manager + ": its blocks are not a sequence");
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(written); ++i) {
                Record* b = as_record(PySequence_Fast_GET_ITEM(written, i));
                if (!b || b->kind != kBlock) refuse(what_manager + ": a block is not a pandas block");
                if (b->states || b->built) refuse(what_manager + ": a block is given a state");
                args_of(b, 3, 3);
                if (int64_of(arg(b, 2), "pandas block: its dimensions") != 2) refuse("pandas block: it is not 2-dimensional");
                blocks.emplace_back(arg(b, 0), arg(b, 1));
            }
        } else {
            args_of(r, 0, 0);
            PyObject* st = r->state;
            PyObject* current = nullptr;
            if (st && PyTuple_Check(st) && PyTuple_GET_SIZE(st) >= 4 && PyDict_Check(PyTuple_GET_ITEM(st, 3)))
                current = PyDict_GetItemString(PyTuple_GET_ITEM(st, 3), "0.14.1");
            if (!current || !PyDict_Check(current)) refuse(what_manager + ": its state is not one pandas writes");
            axes = PyDict_GetItemString(current, "axes");
            PyObject* written = PyDict_GetItemString(current, "blocks");
            if (!axes || !written || !PyList_Check(written)) refuse(what_manager + ": its state is not one pandas writes");
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(written); ++i) {
                PyObject* b = PyList_GET_ITEM(written, i);
                PyObject* values = PyDict_Check(b) ? PyDict_GetItemString(b, "values") : nullptr;
                PyObject* placement = PyDict_Check(b) ? PyDict_GetItemString(b, "mgr_locs") : nullptr;
                if (!values || !placement) refuse(what_manager + ": a block is not one pandas writes");
                blocks.emplace_back(values, placement);
            }
        }
        const Py_ssize_t ndim = single ? 1 : 2;
        if (!PyList_Check(axes) || PyList_GET_SIZE(axes) != ndim) refuse(what_manager + ": its axes are not " + std::to_string(ndim));
        if (single && blocks.size() != 1) refuse(what_manager + ": it holds one block");
        py::list checked_axes;
        for (Py_ssize_t i = 0; i < ndim; ++i) checked_axes.append(index_of(PyList_GET_ITEM(axes, i), what_manager + ": an axis"));
        const int64_t items = len(checked_axes[0].cast<py::object>());
        const int64_t rows = single ? items : len(checked_axes[1].cast<py::object>());

        std::vector<char> placed_once(static_cast<size_t>(items), 0);
        int64_t placed_count = 0;
        py::list values_list, block_list;
        for (auto& block : blocks) {
            py::object values = block_values(block.first);
            py::object placement;
            std::vector<int64_t> at = placed(block.second, items, placement);
            py::object shape = getattr(values, NAME("shape"));
            const Py_ssize_t dims = PyTuple_GET_SIZE(shape.ptr());
            auto size = [&](Py_ssize_t i) { return int64_of(PyTuple_GET_ITEM(shape.ptr(), i), "pandas block: its shape"); };
            bool fits;
            if (single) {
                fits = dims == 1 && size(0) == rows && static_cast<int64_t>(at.size()) == rows;
                for (size_t i = 0; fits && i < at.size(); ++i) fits = at[i] == static_cast<int64_t>(i);
            } else if (dims == 2) {
                fits = size(0) == static_cast<int64_t>(at.size()) && size(1) == rows;
            } else {
                fits = dims == 1 && size(0) == rows && at.size() == 1 &&
                       Py_TYPE(values.ptr()) != reinterpret_cast<PyTypeObject*>(np_attr("ndarray").ptr());
            }
            if (!fits) refuse(what_manager + ": a block does not fit its axes");
            if (!single) {
                for (int64_t i : at) {
                    if (placed_once[static_cast<size_t>(i)]) refuse(what_manager + ": a column is placed twice");
                    placed_once[static_cast<size_t>(i)] = 1;
                    ++placed_count;
                }
            }
            py::dict b;
            b["values"] = values;
            b["mgr_locs"] = placement;
            values_list.append(values);
            block_list.append(b);
        }
        if (!single && placed_count != items) refuse(what_manager + ": a column is in no block");
        py::dict current;
        current["axes"] = checked_axes;
        current["blocks"] = block_list;
        py::dict versions;
        versions["0.14.1"] = current;
        py::object real = import_attr("pandas.core.internals.managers", single ? "SingleBlockManager" : "BlockManager");
        py::object made = call_method(real, NAME("__new__"), {real});
        call_method(made, NAME("__setstate__"), {py::make_tuple(checked_axes, values_list, checked_axes, versions)});
        return made;
    }

    // DataFrame and Series: made with no arguments, then given their
    // manager, flags and attributes as state.
    py::object frame(Record* r) {
        const bool series = r->kind == kSeries;
        const std::string what_frame = series ? "pandas Series" : "pandas DataFrame";
        args_of(r, 0, 0);
        PyObject* st = r->state;
        if (!st || !PyDict_CheckExact(st)) refuse(what_frame + ": its state is not one pandas writes");
        py::dict checked;
        PyObject *key, *val;
        Py_ssize_t pos = 0;
        bool has_manager = false;
        while (PyDict_Next(st, &pos, &key, &val)) {
            if (is_text(key, "_mgr")) {
                checked[key] = built_of(val, series ? kSingleBlockManager : kBlockManager, what_frame + ": its data");
                has_manager = true;
            } else if (is_text(key, "_typ")) {
                if (!is_text(val, series ? "series" : "dataframe")) refuse(what_frame + ": its '_typ' is not its own");
                checked[key] = py::reinterpret_borrow<py::object>(val);
            } else if (is_text(key, "_metadata")) {
                if (!PyList_CheckExact(val) || PyList_GET_SIZE(val) != (series ? 1 : 0) ||
                    (series && !is_text(PyList_GET_ITEM(val, 0), "_name")))
                    refuse(what_frame + ": its '_metadata' is not its own");
                checked[key] = py::reinterpret_borrow<py::object>(val);
            } else if (is_text(key, "attrs") || is_text(key, "_attrs")) {
                if (!PyDict_CheckExact(val)) refuse(what_frame + ": its attributes are not a mapping");
                checked[key] = value(val);
            } else if (is_text(key, "_flags")) {
                PyObject* allows = PyDict_Check(val) ? PyDict_GetItemString(val, "allows_duplicate_labels") : nullptr;
                if (!allows || !PyBool_Check(allows) || PyDict_GET_SIZE(val) != 1) refuse(what_frame + ": its flags are not pandas'");
                checked[key] = py::reinterpret_borrow<py::object>(val);
            } else if (series && is_text(key, "_name")) {
                checked[key] = value(val);
            } else {
                refuse(what_frame + ": its attribute '" + text_of(key) + "' is unknown");
            }
        }
        if (!has_manager) refuse(what_frame + ": it has no data");
        py::object real = import_attr("pandas", series ? "Series" : "DataFrame");
        py::object made = call_method(real, NAME("__new__"), {real});
        call_method(made, NAME("__setstate__"), {checked});
        return made;
    }

    std::unordered_set<PyObject*> visited_;
    std::unordered_map<PyObject*, PyObject*> rebuilt_;
    std::vector<py::object> keep_;
};

// ---------------------------------------------------------------------------
// The unpickler

[[noreturn]] void refuse_global(py::handle module, py::handle global_name) {
    raise_unpickling_error(steal(PyUnicode_FromFormat("global '%S.%S' is forbidden", module.ptr(), global_name.ptr())));
}

// _DataUnpickler.find_class(self, module, name): what the allow-list holds
// for the name; nothing is imported.
py::object find_class(Args& a) {
    py::handle module = a[1], global_name = a[2];
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(global_name.ptr())) refuse_global(module, global_name);
    py::object key = steal(PyTuple_Pack(2, module.ptr(), global_name.ptr()));
    ReaderState& st = state();
    PyObject* found = PyDict_GetItemWithError(st.names.ptr(), key.ptr());
    if (!found) {
        if (PyErr_Occurred()) PyErr_Clear();  // an unhashable or odd text is on no list
        refuse_global(module, global_name);
    }
    if (kind_of_type(found) != kNotRecorded) ++st.records_handed_out;
    return py::reinterpret_borrow<py::object>(found);
}

// _DataUnpickler.load(self): the pickle's value as checked data.
py::object load(Args& a) {
    ReaderState& st = state();
    const uint64_t before = st.records_handed_out;
    // super().load(): for the class itself, its base's load directly.
    py::object result = Py_TYPE(a[0].ptr()) == reinterpret_cast<PyTypeObject*>(st.reader.ptr())
                            ? call(st.base_load, {a[0]})
                            : call_method(super(defining_class(), a[0]), NAME("load"), {});
    if (st.records_handed_out == before) return result;
    Builder builder;
    return builder.value(result.ptr());
}

// _codecs.encode(text, "latin1"): how protocols 0 to 2 write byte strings.
// Other codecs are looked up by name, which may import a module.
py::object encode_latin1(Args& a) {
    if (!PyUnicode_Check(a[0].ptr()) || !is_text(a[1].ptr(), "latin1"))
        refuse("_codecs.encode: only a text in 'latin1' is read");
    return steal(PyUnicode_AsLatin1String(a[0].ptr()));
}

// copyreg._reconstructor(cls, object, None): how protocols 0 and 1 write a
// pandas object made with no arguments.
py::object reconstructor(Args& a) {
    if (kind_of_type(a[0].ptr()) == kNotRecorded || a[1].ptr() != reinterpret_cast<PyObject*>(&PyBaseObject_Type) ||
        a[2].ptr() != Py_None)
        refuse("copyreg._reconstructor: it rebuilds only pandas objects");
    return steal(PyObject_CallNoArgs(a[0].ptr()));
}

void add_name(py::dict& names, const char* module, const char* global_name, py::handle value) {
    names[py::make_tuple(module, global_name)] = value;
}

}  // namespace

py::object pickled_bytes(py::handle content) {
    if (!PyBytes_CheckExact(content.ptr())) return py::object();
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(content.ptr()));
    const uint64_t size = static_cast<uint64_t>(PyBytes_GET_SIZE(content.ptr()));
    uint64_t at = 0;
    // A little-endian number of `n` bytes at `at`, if the content has them.
    auto number = [&](int n, uint64_t& out) {
        if (size - at < static_cast<uint64_t>(n)) return false;
        out = 0;
        for (int i = n - 1; i >= 0; --i) out = (out << 8) | p[at + static_cast<uint64_t>(i)];
        at += static_cast<uint64_t>(n);
        return true;
    };
    uint64_t frame = 0, length = 0, memo = 0;
    if (size < 2 || p[0] != 0x80 || p[1] < 3 || p[1] > 5) return py::object();  // PROTO 3..5
    at = 2;
    bool framed = false;
    if (at < size && p[at] == 0x95) {  // FRAME, u64 length of what follows
        ++at;
        if (!number(8, frame)) return py::object();
        framed = true;
    }
    const uint64_t frame_start = at;
    if (at >= size) return py::object();
    const unsigned char op = p[at++];
    const int width = op == 'C' ? 1 : op == 'B' ? 4 : op == 0x8e ? 8 : 0;  // SHORT_BINBYTES, BINBYTES, BINBYTES8
    if (!width || !number(width, length) || size - at < length) return py::object();
    const uint64_t data = at;
    at += length;
    if (at < size && p[at] == 0x94) {  // MEMOIZE
        ++at;
    } else if (at < size && (p[at] == 'q' || p[at] == 'r')) {  // BINPUT, LONG_BINPUT
        const int memo_width = p[at] == 'q' ? 1 : 4;
        ++at;
        if (!number(memo_width, memo)) return py::object();
    }
    if (at >= size || p[at] != '.') return py::object();  // STOP
    ++at;
    // A frame must hold exactly these opcodes, as the unpickler reads it.
    if (framed && frame != at - frame_start) return py::object();
    // A view that holds `content`, so it stays valid wherever it goes.
    py::object whole = steal(PyMemoryView_FromObject(content.ptr()));
    return steal(PySequence_GetSlice(whole.ptr(), static_cast<Py_ssize_t>(data), static_cast<Py_ssize_t>(data + length)));
}

py::object build_data_unpickler(py::module_ module, py::handle unpickler) {
    ReaderState& st = make_module_state<ReaderState>();
    for (const auto& plain : kPlainNames) {
        py::object value = import_from(plain.first, plain.second);
        add_name(st.names, plain.first, plain.second, value);
        if (std::string(plain.first) == "builtins") add_name(st.names, "__builtin__", plain.second, value);
    }
    py::object encode = make_function("encode", {arg("obj"), arg("encoding")}, encode_latin1);
    add_name(st.names, "_codecs", "encode", encode);
    py::object rebuild = make_function("_reconstructor", {arg("cls"), arg("base"), arg("state")}, reconstructor);
    add_name(st.names, "copyreg", "_reconstructor", rebuild);
    add_name(st.names, "copy_reg", "_reconstructor", rebuild);
    for (const RecordedName& n : kRecordedNames)
        add_name(st.names, n.module, n.name, make_record_type(std::string(n.module) + "." + n.name, n.kind));
    for (const char* offset : kOffsets) {
        const char* offsets = "pandas._libs.tslibs.offsets";
        add_name(st.names, offsets, offset, make_record_type(std::string(offsets) + "." + offset, kOffset));
    }

    ClassBuilder cls(module, "_DataUnpickler", unpickler,
                     "Reads a pickle of data values: globals off the allow-list are refused, and numpy and "
                     "pandas objects are made only from checked states.");
    cls.method("find_class", {arg("module"), arg("name")}, find_class);
    cls.method("load", {}, load);
    st.reader = cls.build();
    st.base_load = getattr(unpickler, NAME("load"));
    return st.reader;
}

}  // namespace reply_reader
