#include "reply_reader.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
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
// older protocols write for sets, and the standard library's data types.
// Under both spellings of the builtins. (Byte strings and byte arrays have
// functions of their own, below: their classes also take a count.)
const std::pair<const char*, const char*> kPlainNames[] = {
    {"builtins", "set"},          {"builtins", "frozenset"},   {"builtins", "complex"},
    {"builtins", "slice"},
    {"builtins", "object"},       {"datetime", "date"},        {"datetime", "time"},
    {"datetime", "datetime"},     {"datetime", "timedelta"},   {"datetime", "timezone"},
    {"decimal", "Decimal"},       {"collections", "OrderedDict"},
};

// The texts the reader uses as attribute and keyword names, interned once for
// the process.
struct Names {
    PyObject* kind = intern("_kind");
    PyObject* pickle = intern("pickle");
    PyObject* UnpicklingError = intern("UnpicklingError");
    PyObject* load = intern("load");
    PyObject* memo = intern("memo");
    PyObject* clear = intern("clear");
    PyObject* dtype = intern("dtype");
    PyObject* hasobject = intern("hasobject");
    PyObject* itemsize = intern("itemsize");
    PyObject* flags = intern("flags");
    PyObject* byteorder = intern("byteorder");
    PyObject* kind_attr = intern("kind");
    PyObject* str = intern("str");
    PyObject* ndim = intern("ndim");
    PyObject* shape = intern("shape");
    PyObject* unit = intern("unit");
    PyObject* categories = intern("categories");
    PyObject* newbyteorder = intern("newbyteorder");
    PyObject* setstate = intern("__setstate__");
    PyObject* new_ = intern("__new__");
    PyObject* min = intern("min");
    PyObject* max = intern("max");
    PyObject* tolist = intern("tolist");
    PyObject* is_unique = intern("is_unique");
    PyObject* hasnans = intern("hasnans");
    PyObject* latin_1 = intern("latin-1");
    PyObject* metadata_keyword = names_tuple({"metadata"});
    PyObject* tz_keywords = names_tuple({"unit", "tz"});
    PyObject* categorical_keywords = names_tuple({"categories", "ordered"});
    PyObject* multi_index_keywords = names_tuple({"levels", "codes", "sortorder", "names", "verify_integrity"});
};
const Names* N = nullptr;

// ---------------------------------------------------------------------------
// Records: what the pickle made of a numpy or pandas name

struct Record {
    PyObject_HEAD
    PyObject* args;    // the call's positional arguments
    PyObject* kwargs;  // its keyword arguments, or null
    PyObject* state;   // the first state BUILD gave, or null
    int states;        // how many states BUILD gave
    int kind;
};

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
    record_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject* record_base();

// The kind a record type stands for; kNotRecorded for any other object.
int kind_of_type(PyObject* type) {
    if (!PyType_Check(type) || type == reinterpret_cast<PyObject*>(record_base()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), record_base()))
        return kNotRecorded;
    PyObject* kind = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), N->kind);
    return kind ? static_cast<int>(PyLong_AsLong(kind)) : kNotRecorded;
}

bool is_record(PyObject* obj) { return PyObject_TypeCheck(obj, record_base()); }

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

// The module's own `pickle.UnpicklingError`, read at call time.
py::object unpickling_error() { return getattr(global(N->pickle), N->UnpicklingError); }

[[noreturn]] void refuse(const std::string& what) {
    raise_value(unpickling_error().ptr(), py::str("reply refused: " + what));
}

// The refusal `what: <error>`, with numpy's or pandas' error as its cause.
[[noreturn]] void refuse_because(const std::string& what, py::error_already_set& error) {
    py::object cause = error.value();
    py::object text = steal(PyObject_Str(cause.ptr()));
    py::object refusal = call(unpickling_error(), {py::str("reply refused: " + what + ": ") + text});
    PyException_SetCause(refusal.ptr(), cause.release().ptr());
    raise_object(refusal);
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

// a * b of sizes from a reply, or the refusal: no product may wrap.
int64_t product(int64_t a, int64_t b, const std::string& what) {
    int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) refuse(what + " is too large");
    return out;
}

// A shape as numpy writes it: a tuple of sizes; returns the number of items.
int64_t items_of_shape(PyObject* shape, const std::string& what) {
    if (!PyTuple_Check(shape)) refuse(what + ": the shape is not a tuple");
    if (PyTuple_GET_SIZE(shape) > 64) refuse(what + ": the shape has too many dimensions");
    // The sizes other than 0 must multiply within 64 bits, as numpy's do.
    int64_t items = 1;
    bool empty = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
        PyObject* d = PyTuple_GET_ITEM(shape, i);
        if (!is_int(d)) refuse(what + ": a size in the shape is not an integer");
        const int64_t n = int64_of(d, what + ": a size in the shape");
        if (n < 0) refuse(what + ": a size in the shape is negative");
        if (n == 0)
            empty = true;
        else
            items = product(items, n, what + ": the shape");
    }
    return empty ? 0 : items;
}

int64_t int_attr(py::handle obj, PyObject* attribute, const std::string& what) {
    return int64_of(getattr(obj, attribute).ptr(), what);
}

std::string text_attr(py::handle obj, PyObject* attribute) { return text_of(getattr(obj, attribute).ptr()); }

Py_ssize_t length_of(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// The sizes of an array's shape, each checked.
std::vector<int64_t> shape_of(py::handle array, const std::string& what) {
    py::object shape = getattr(array, N->shape);
    if (!PyTuple_Check(shape.ptr())) refuse(what + ": its shape is not a tuple");
    std::vector<int64_t> sizes;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i)
        sizes.push_back(int64_of(PyTuple_GET_ITEM(shape.ptr(), i), what + ": its shape"));
    return sizes;
}

// ---------------------------------------------------------------------------
// Turning what the pickle made into checked data
//
// One walk over the graph the pickle built, with a work stack of its own
// (no C++ recursion over the reply's structure). Each container is visited
// once, remembered by identity, so shared and cyclic graphs cost what their
// size does. A record is made after everything its arguments and state hold
// has been checked, from those checked values; a container reached again
// while it is still being walked (a cycle) is fine for plain containers but
// refused when a record's inputs reach it, since the record would be made
// from something not yet checked. Strongly connected parts are found as
// Tarjan does, which tells both cases apart in linear time.

// Columns that blocks without rows may place in one reply: nothing in the
// reply backs them.
constexpr int64_t kEmptyBlockColumns = int64_t(1) << 20;
// Positions a placement may name: far beyond any frame, far below wrapping.
constexpr int64_t kPlacementLimit = int64_t(1) << 48;

class Walker {
public:
    py::object checked(py::handle root) {
        if (!needs_walk(root.ptr())) return py::reinterpret_borrow<py::object>(root);
        visit(root.ptr());
        if (nodes_.empty()) return py::reinterpret_borrow<py::object>(root);
        while (!walking_.empty()) {
            const int id = walking_.back();
            if (nodes_[id].next < nodes_[id].children.size()) {
                PyObject* child = nodes_[id].children[nodes_[id].next++].obj.ptr();
                auto found = node_of_.find(child);
                if (found == node_of_.end()) {
                    visit(child);
                    continue;
                }
                if (found->second == kPlain) continue;
                const Node& seen = nodes_[found->second];
                if (seen.open) {
                    if (!seen.done && seen.record) refuse(record_name(seen.obj.ptr()) + " is built out of itself");
                    nodes_[id].low = std::min(nodes_[id].low, seen.index);
                }
                continue;
            }
            walking_.pop_back();
            finish(id);
            if (!walking_.empty()) nodes_[walking_.back()].low = std::min(nodes_[walking_.back()].low, nodes_[id].low);
        }
        return nodes_[0].result;
    }

private:
    enum class Slot : uint8_t { Item, Key, Value, Arg, State, Attributes };
    struct Child {
        py::object obj;
        py::object key;  // a Value's key
        Py_ssize_t index;
        Slot slot;
    };
    struct Node {
        py::object obj, result;
        std::vector<Child> children;
        size_t next = 0;
        int index = 0, low = 0;
        bool open = true, done = false, record = false;
    };
    // A slot of a mutable container that holds a node still being walked,
    // set once that node's result is known.
    struct Patch {
        py::object container, key;
        Py_ssize_t index;
    };
    // The state a record kind is checked from: its arguments and state as
    // checked values (a class the pickle named stays as it is).
    struct Inputs {
        Record* r;
        std::vector<py::object> args;
        py::object state;  // empty: no state
        Py_ssize_t count() const { return static_cast<Py_ssize_t>(args.size()); }
        PyObject* arg(Py_ssize_t i) const { return args[static_cast<size_t>(i)].ptr(); }
    };
    // A block checked on its own: the manager checks where it lies.
    struct BlockInfo {
        py::object values, placement;
        std::vector<int64_t> shape, positions;
        int64_t ndim;
    };

    static constexpr int kPlain = -1;  // the node id of a container of plain values

    static std::string record_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

    // Whether the walk must visit `obj`: a record, or a container that may
    // hold one. A class the reply names is data only as a record's argument;
    // anywhere else it is refused.
    static bool needs_walk(PyObject* obj) {
        PyTypeObject* t = Py_TYPE(obj);
        if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBytes_Type || obj == Py_None ||
            t == &PyBool_Type)
            return false;
        if (t == &PyList_Type || t == &PyTuple_Type || t == &PySet_Type || t == &PyFrozenSet_Type ||
            t == &PySlice_Type || PyDict_Check(obj) || is_record(obj))
            return true;
        if (kind_of_type(obj) != kNotRecorded)
            refuse(std::string("a reply carries data, not the class or function ") +
                   reinterpret_cast<PyTypeObject*>(obj)->tp_name);
        return false;
    }

    static bool holds_only_plain(PyObject* obj) {
        if (PyList_CheckExact(obj)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i)
                if (needs_walk(PyList_GET_ITEM(obj, i))) return false;
            return true;
        }
        if (PyTuple_CheckExact(obj)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i)
                if (needs_walk(PyTuple_GET_ITEM(obj, i))) return false;
            return true;
        }
        if (PyDict_CheckExact(obj)) {
            PyObject *key, *val;
            Py_ssize_t pos = 0;
            while (PyDict_Next(obj, &pos, &key, &val))
                if (needs_walk(key) || needs_walk(val)) return false;
            return true;
        }
        return false;
    }

    // Containers whose result is themselves, checked in place.
    static bool in_place(PyObject* obj) { return PyList_CheckExact(obj) || PyDict_Check(obj) || Py_TYPE(obj) == &PySet_Type; }

    // Meets `obj` for the first time. A container of plain values only (most
    // rows of a reply) is remembered and done with at once.
    void visit(PyObject* obj) {
        const bool record = is_record(obj);
        scratch_.clear();
        collect(obj, record);
        if (!record && scratch_.empty()) {
            plain_.push_back(py::reinterpret_borrow<py::object>(obj));  // so its address is not reused
            node_of_.emplace(obj, kPlain);
            return;
        }
        const int id = static_cast<int>(nodes_.size());
        nodes_.emplace_back();
        Node& n = nodes_.back();
        n.obj = py::reinterpret_borrow<py::object>(obj);
        n.index = n.low = id;
        n.record = record;
        n.children.swap(scratch_);
        node_of_.emplace(obj, id);
        walking_.push_back(id);
        open_.push_back(id);
    }

    void add(PyObject* child, Slot slot, Py_ssize_t index = 0, PyObject* key = nullptr) {
        if (!needs_walk(child)) return;
        // A container of plain values that only this one holds (the memo is
        // gone) is met here alone: there is nothing to do with it.
        if (Py_REFCNT(child) == 1 && holds_only_plain(child)) return;
        scratch_.push_back(Child{py::reinterpret_borrow<py::object>(child), py::reinterpret_borrow<py::object>(key),
                                 index, slot});
    }

    // The objects a container or record holds, each owned for as long as
    // the walk needs it.
    void collect(PyObject* obj, bool record) {
        if (record) {
            auto* r = reinterpret_cast<Record*>(obj);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(r->args); ++i) {
                PyObject* a = PyTuple_GET_ITEM(r->args, i);
                if (i == 0 && kind_of_type(a) != kNotRecorded) continue;  // the class a function rebuilds
                add(a, Slot::Arg, i);
            }
            if (r->state) add(r->state, Slot::State);
        } else if (PyList_CheckExact(obj)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) add(PyList_GET_ITEM(obj, i), Slot::Item, i);
        } else if (PyTuple_CheckExact(obj)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) add(PyTuple_GET_ITEM(obj, i), Slot::Item, i);
        } else if (PyDict_Check(obj)) {
            PyObject *key, *val;
            Py_ssize_t pos = 0;
            while (PyDict_Next(obj, &pos, &key, &val)) {
                add(key, Slot::Key);
                add(val, Slot::Value, 0, key);
            }
            // An ordered mapping's attributes, which BUILD may have set.
            if (!PyDict_CheckExact(obj)) {
                PyObject** attributes = _PyObject_GetDictPtr(obj);
                if (attributes && *attributes) add(*attributes, Slot::Attributes);
            }
        } else if (PyAnySet_CheckExact(obj)) {
            py::object items = steal(PySequence_List(obj));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
                add(PyList_GET_ITEM(items.ptr(), i), Slot::Item, i);
        } else if (PySlice_Check(obj)) {
            auto* s = reinterpret_cast<PySliceObject*>(obj);
            add(s->start, Slot::Item, 0);
            add(s->stop, Slot::Item, 1);
            add(s->step, Slot::Item, 2);
        }
    }

    // The checked value of `obj`, which the walk has met: an empty handle
    // while it is still being walked.
    py::object result_of(PyObject* obj) {
        auto found = needs_walk(obj) ? node_of_.find(obj) : node_of_.end();
        if (found == node_of_.end() || found->second == kPlain) return py::reinterpret_borrow<py::object>(obj);
        const Node& n = nodes_[found->second];
        if (n.done) return n.result;
        if (in_place(obj)) return n.obj;
        return py::object();
    }

    // The result of a child of an immutable container, which a cycle cannot
    // leave open: only mutable containers close one.
    py::object settled(PyObject* obj) {
        py::object result = result_of(obj);
        if (!result) refuse("a cycle passes through " + std::string(Py_TYPE(obj)->tp_name) + " without a container");
        return result;
    }

    void finish(int id) {
        py::object obj = nodes_[id].obj;
        py::object result;
        if (nodes_[id].record) {
            if (nodes_[id].low < nodes_[id].index)
                refuse(record_name(obj.ptr()) + " is built from a container that is still being read");
            result = made(id);
        } else if (PyList_CheckExact(obj.ptr())) {
            finish_list(id);
            result = obj;
        } else if (PyDict_Check(obj.ptr())) {
            finish_dict(id);
            result = obj;
        } else if (PyTuple_CheckExact(obj.ptr())) {
            result = finish_tuple(id);
        } else if (PyAnySet_CheckExact(obj.ptr())) {
            result = finish_set(id);
        } else {
            result = finish_slice(id);
        }
        Node& n = nodes_[id];
        n.result = result;
        n.done = true;
        auto waiting = patches_.find(id);
        if (waiting != patches_.end()) {
            for (Patch& p : waiting->second) put(p.container.ptr(), p.key.ptr(), p.index, n.obj.ptr(), result.ptr());
            patches_.erase(waiting);
        }
        if (n.low == n.index) {  // the root of a strongly connected part: it is complete
            int member;
            do {
                member = open_.back();
                open_.pop_back();
                nodes_[member].open = false;
            } while (member != id);
        }
    }

    // container[index or key] = result, where it still holds `old`.
    static void put(PyObject* container, PyObject* key, Py_ssize_t index, PyObject* old, PyObject* result) {
        if (PyList_CheckExact(container)) {
            if (index >= PyList_GET_SIZE(container) || PyList_GET_ITEM(container, index) != old)
                refuse("a list changed while it was read");
            Py_INCREF(result);
            PyList_SET_ITEM(container, index, result);
            Py_DECREF(old);  // still owned by the walk
            return;
        }
        PyObject* current = PyDict_GetItemWithError(container, key);
        if (current != old) {
            if (PyErr_Occurred()) throw py::error_already_set();
            refuse("a mapping changed while it was read");
        }
        // The type's own item assignment: BUILD can set attributes, not slots.
        const int done = PyDict_CheckExact(container) ? PyDict_SetItem(container, key, result)
                                                       : PyObject_SetItem(container, key, result);
        if (done < 0) throw py::error_already_set();
    }

    void wait_for(PyObject* target, PyObject* container, PyObject* key, Py_ssize_t index) {
        patches_[node_of_.at(target)].push_back(Patch{py::reinterpret_borrow<py::object>(container),
                                                      py::reinterpret_borrow<py::object>(key), index});
    }

    void finish_list(int id) {
        PyObject* list = nodes_[id].obj.ptr();
        for (Child& c : nodes_[id].children) {
            py::object result = result_of(c.obj.ptr());
            if (!result)
                wait_for(c.obj.ptr(), list, nullptr, c.index);
            else if (result.ptr() != c.obj.ptr())
                put(list, nullptr, c.index, c.obj.ptr(), result.ptr());
        }
    }

    void finish_dict(int id) {
        PyObject* dict = nodes_[id].obj.ptr();
        bool keys_changed = false;
        for (Child& c : nodes_[id].children)
            if (c.slot == Slot::Key) keys_changed |= settled(c.obj.ptr()).ptr() != c.obj.ptr();
        if (!keys_changed) {
            for (Child& c : nodes_[id].children) {
                if (c.slot != Slot::Value) continue;
                py::object result = result_of(c.obj.ptr());
                if (!result)
                    wait_for(c.obj.ptr(), dict, c.key.ptr(), 0);
                else if (result.ptr() != c.obj.ptr())
                    put(dict, c.key.ptr(), 0, c.obj.ptr(), result.ptr());
            }
            return;
        }
        // Keys that change (a Timestamp record as a key) need the mapping
        // filled anew, through its type's own methods.
        std::vector<std::pair<py::object, py::object>> items;
        PyObject *key, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &key, &val))
            items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(val));
        if (PyDict_CheckExact(dict)) {
            PyDict_Clear(dict);
        } else {
            PyObject* clear = _PyType_Lookup(Py_TYPE(dict), N->clear);
            if (!clear) refuse("a mapping cannot be emptied");
            call(py::reinterpret_borrow<py::object>(clear), {dict});
        }
        for (auto& item : items) {
            py::object k = settled(item.first.ptr());
            py::object v = result_of(item.second.ptr());
            const bool waiting = !v;
            if (waiting) v = item.second;
            const int done = PyDict_CheckExact(dict) ? PyDict_SetItem(dict, k.ptr(), v.ptr())
                                                     : PyObject_SetItem(dict, k.ptr(), v.ptr());
            if (done < 0) throw py::error_already_set();
            if (waiting) wait_for(item.second.ptr(), dict, k.ptr(), 0);
        }
    }

    py::object finish_tuple(int id) {
        PyObject* tuple = nodes_[id].obj.ptr();
        py::object fresh;
        for (Child& c : nodes_[id].children) {
            py::object result = settled(c.obj.ptr());
            if (result.ptr() == c.obj.ptr()) continue;
            if (!fresh) {
                fresh = steal(PyTuple_New(PyTuple_GET_SIZE(tuple)));
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
                    Py_INCREF(PyTuple_GET_ITEM(tuple, i));
                    PyTuple_SET_ITEM(fresh.ptr(), i, PyTuple_GET_ITEM(tuple, i));
                }
            }
            PyObject* old = PyTuple_GET_ITEM(fresh.ptr(), c.index);
            PyTuple_SET_ITEM(fresh.ptr(), c.index, result.inc_ref().ptr());
            Py_DECREF(old);
        }
        return fresh ? fresh : nodes_[id].obj;
    }

    py::object finish_set(int id) {
        PyObject* set = nodes_[id].obj.ptr();
        bool changed = false;
        for (Child& c : nodes_[id].children) changed |= settled(c.obj.ptr()).ptr() != c.obj.ptr();
        if (!changed) return nodes_[id].obj;
        py::object items = steal(PySequence_List(set));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object result = settled(PyList_GET_ITEM(items.ptr(), i));
            PyList_SetItem(items.ptr(), i, result.release().ptr());
        }
        if (PyFrozenSet_CheckExact(set)) return steal(PyFrozenSet_New(items.ptr()));
        if (PySet_Clear(set) < 0) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            if (PySet_Add(set, PyList_GET_ITEM(items.ptr(), i)) < 0) throw py::error_already_set();
        return nodes_[id].obj;
    }

    py::object finish_slice(int id) {
        auto* s = reinterpret_cast<PySliceObject*>(nodes_[id].obj.ptr());
        py::object start = settled(s->start), stop = settled(s->stop), step = settled(s->step);
        if (start.ptr() == s->start && stop.ptr() == s->stop && step.ptr() == s->step) return nodes_[id].obj;
        return steal(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
    }

    // --- records ------------------------------------------------------------

    py::object made(int id) {
        auto* r = reinterpret_cast<Record*>(nodes_[id].obj.ptr());
        const std::string what = record_name(nodes_[id].obj.ptr());
        if (r->states > 1) refuse(what + " is given a state twice");
        if (r->kwargs) refuse(what + " is called with other arguments than it takes");
        Inputs in{r, {}, py::object()};
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(r->args); ++i) {
            PyObject* a = PyTuple_GET_ITEM(r->args, i);
            in.args.push_back(i == 0 && kind_of_type(a) != kNotRecorded ? py::reinterpret_borrow<py::object>(a)
                                                                        : settled(a));
        }
        if (r->state) in.state = settled(r->state);
        py::object result;
        try {
            result = make(in);
        } catch (py::error_already_set& e) {
            // Our own refusals pass; numpy's and pandas' errors become one.
            if (e.matches(unpickling_error().ptr()) || !e.matches(PyExc_Exception)) throw;
            refuse_because(what, e);
        }
        origin_.emplace(result.ptr(), r->kind);  // the first kind that made it
        return result;
    }

    py::object make(Inputs& in) {
        switch (in.r->kind) {
            case kDtype: return dtype(in);
            case kReconstruct: return reconstructed_array(in);
            case kFrombuffer: return buffer_array(in);
            case kScalar: return scalar(in);
            case kDataFrame:
            case kSeries: return frame(in);
            case kBlockManager:
            case kSingleBlockManager: return manager(in);
            case kBlock: return block(in);
            case kBackedArray: return backed_array(in);
            case kDatetimeTZDtype: return datetime_tz_dtype(in);
            case kCategoricalDtype: return categorical_dtype(in);
            case kNewIndex:
            case kNewDatetimeIndex: return index(in);
            case kTimestamp: return timestamp(in);
            case kTimedelta: return timedelta(in);
            case kNaT: return nat(in);
            case kOffset: return offset(in);
            default: refuse(what(in) + " is not built this way in a reply");
        }
    }

    static std::string what(const Inputs& in) { return record_name(reinterpret_cast<PyObject*>(in.r)); }

    // The record's positional arguments must number `low` to `high`.
    static void arguments(const Inputs& in, Py_ssize_t low, Py_ssize_t high) {
        if (in.count() < low || in.count() > high) refuse(what(in) + " is called with other arguments than it takes");
    }

    static void no_state(const Inputs& in) {
        if (in.state) refuse(what(in) + " is given a state");
    }

    // `obj`, the checked value of a record of kind `kind` (or `other`), or
    // the refusal.
    py::object built_of(PyObject* obj, int kind, const std::string& role, int other = kNotRecorded) {
        auto found = origin_.find(obj);
        if (found == origin_.end() || (found->second != kind && found->second != other))
            refuse(role + " is not what it must be");
        return py::reinterpret_borrow<py::object>(obj);
    }

    // A library's attribute, imported once per walk.
    py::object lib(const char* module, const char* name) {
        auto key = std::make_pair(std::string(module), std::string(name));
        auto found = imports_.find(key);
        if (found != imports_.end()) return found->second;
        return imports_[key] = import_from(module, name);
    }

    // numpy's own modules: numpy._core from numpy 2 on, numpy.core before.
    py::object numpy_core(const char* submodule, const char* name) {
        const std::string modern = std::string("numpy._core.") + submodule;
        PyObject* loaded = PyDict_GetItemString(PyImport_GetModuleDict(), modern.c_str());
        return lib(loaded ? modern.c_str() : (std::string("numpy.core.") + submodule).c_str(), name);
    }

    // --- numpy --------------------------------------------------------------

    py::object np_dtype(py::handle description) { return call(lib("numpy", "dtype"), {description}); }

    py::object dtype_of(PyObject* obj, const std::string& role) { return built_of(obj, kDtype, role); }

    static bool holds_objects(py::handle dt) { return truth(getattr(dt, N->hasobject)); }
    static bool is_object_dtype(py::handle dt) { return text_attr(dt, N->kind_attr) == "O"; }
    static int64_t itemsize(py::handle dt) { return int_attr(dt, N->itemsize, "numpy.dtype: the item size"); }

    // numpy.dtype(typestr, align, copy) with the state numpy wrote for it:
    // (version, byteorder, subarray, names, fields, elsize, alignment, flags
    // [, metadata]). The dtype is made anew through numpy's constructor
    // from what the state describes, after checking that every field lies
    // inside the item and that no field holds objects; the state's sizes and
    // object flags must then agree with what numpy made. The byte order and
    // metadata come out as numpy's own unpickling gives them.
    py::object dtype(Inputs& in) {
        arguments(in, 1, 3);
        for (Py_ssize_t i = 1; i < in.count(); ++i)
            if (!PyLong_Check(in.arg(i))) refuse("numpy.dtype: its flags are not flags");
        const std::string typestr = text_of(in.arg(0));
        const std::string kinds = "biufcmMOSUV";
        bool plain = typestr.size() >= 2 && typestr.size() <= 12 && kinds.find(typestr[0]) != std::string::npos;
        for (size_t i = 1; plain && i < typestr.size(); ++i) plain = typestr[i] >= '0' && typestr[i] <= '9';
        if (!plain) refuse("numpy.dtype: '" + typestr + "' is not a kind of item");
        const char kind = typestr[0];

        PyObject* st = in.state.ptr();
        if (!st) return np_dtype(py::str(typestr));
        if (!PyTuple_Check(st) || (PyTuple_GET_SIZE(st) != 8 && PyTuple_GET_SIZE(st) != 9))
            refuse("numpy.dtype: its state is not one numpy writes");
        const Py_ssize_t version = PyTuple_GET_SIZE(st) == 8 ? 3 : 4;
        if (int64_of(PyTuple_GET_ITEM(st, 0), "numpy.dtype: the state's version") != version)
            refuse("numpy.dtype: its state is not one numpy writes");
        const std::string order = text_of(PyTuple_GET_ITEM(st, 1));
        PyObject* subarray = PyTuple_GET_ITEM(st, 2);
        PyObject* names = PyTuple_GET_ITEM(st, 3);
        PyObject* fields = PyTuple_GET_ITEM(st, 4);
        const int64_t elsize = int64_of(PyTuple_GET_ITEM(st, 5), "numpy.dtype: the item size");
        int64_of(PyTuple_GET_ITEM(st, 6), "numpy.dtype: the alignment");
        const int64_t flags = int64_of(PyTuple_GET_ITEM(st, 7), "numpy.dtype: the flags");
        py::object metadata = py::reinterpret_borrow<py::object>(version == 4 ? PyTuple_GET_ITEM(st, 8) : Py_None);
        if (order.size() != 1 || std::string("<>|=").find(order[0]) == std::string::npos)
            refuse("numpy.dtype: '" + order + "' is not a byte order");

        py::object made;
        if (kind == 'M' || kind == 'm') {
            made = time_dtype(kind, typestr, version, metadata);
            made = in_order(made, order);
        } else if (names != Py_None || fields != Py_None) {
            if (subarray != Py_None) refuse("numpy.dtype: a structured type is also a subarray");
            py::dict description = field_description(names, fields);
            if (kind == 'V') {
                if (elsize < 0) refuse("numpy.dtype: a structured type without its size");
                check_fields_fit(description, elsize);
                description["itemsize"] = py::int_(elsize);
                if (flags & 0x80) description["aligned"] = py::bool_(true);  // an aligned structure
                made = np_dtype(description);
            } else {
                // A union: fields over an item of a plain kind.
                py::object base = in_order(np_dtype(py::str(typestr)), order);
                if (holds_objects(base)) refuse("numpy.dtype: a union over objects");
                check_fields_fit(description, itemsize(base));
                description["itemsize"] = py::int_(itemsize(base));
                made = np_dtype(py::make_tuple(base, description));
            }
        } else if (subarray != Py_None) {
            if (kind != 'V' || !PyTuple_Check(subarray) || PyTuple_GET_SIZE(subarray) != 2)
                refuse("numpy.dtype: its subarray is not one numpy writes");
            py::object base = dtype_of(PyTuple_GET_ITEM(subarray, 0), "numpy.dtype: the subarray's item");
            PyObject* shape = PyTuple_GET_ITEM(subarray, 1);
            const int64_t items = items_of_shape(shape, "numpy.dtype: the subarray");
            if (holds_objects(base)) refuse("numpy.dtype: a subarray holds objects");
            if (product(items, itemsize(base), "numpy.dtype: the subarray") > INT32_MAX)
                refuse("numpy.dtype: the subarray is too large");
            made = np_dtype(py::make_tuple(base, py::reinterpret_borrow<py::object>(shape)));
        } else {
            made = in_order(np_dtype(py::str(typestr)), order);
        }
        if (!metadata.is_none()) {
            if (!PyDict_CheckExact(metadata.ptr())) refuse("numpy.dtype: its metadata is not a mapping");
            made = call(lib("numpy", "dtype"), {made, metadata}, N->metadata_keyword);
        }
        if (elsize != -1 && elsize != itemsize(made)) refuse("numpy.dtype: its item size does not agree with its kind");
        // The flags that say an item holds object references.
        constexpr int64_t kObjectFlags = 0x01 | 0x02 | 0x04;
        if ((flags ^ int_attr(made, N->flags, "numpy.dtype: the flags")) & kObjectFlags)
            refuse("numpy.dtype: its object flags do not agree with its fields");
        return made;
    }

    // `dt` in the byte order a state names: numpy reads the machine's own
    // order as native ('='), as its unpickling does.
    py::object in_order(py::object dt, const std::string& order) {
        const char native = PY_BIG_ENDIAN ? '>' : '<';
        if ((order == "<" || order == ">") && order[0] != native && text_attr(dt, N->byteorder) != "|")
            return call_method(dt, N->newbyteorder, {py::str(order)});
        return dt;
    }

    // A time type: (metadata, (unit, count, 1, 1)) in the state's metadata.
    // numpy's unpickling keeps the metadata mapping, {} when it is empty;
    // `metadata` is set to it.
    py::object time_dtype(char kind, const std::string& typestr, Py_ssize_t version, py::object& metadata) {
        if (version != 4 || !PyTuple_Check(metadata.ptr()) || PyTuple_GET_SIZE(metadata.ptr()) != 2)
            refuse("numpy.dtype: a time type without its unit");
        PyObject* unit = PyTuple_GET_ITEM(metadata.ptr(), 1);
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
        if (typestr != std::string(1, kind) + "8") refuse("numpy.dtype: '" + typestr + "' is not a time type");
        std::string text(1, kind);
        text += "8";
        if (unit_text != "generic") text += "[" + (count == 1 ? std::string() : std::to_string(count)) + unit_text + "]";
        py::object made = np_dtype(py::str(text));
        metadata = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(metadata.ptr(), 0));
        if (metadata.is_none()) metadata = py::dict();
        return made;
    }

    // The fields of a state as numpy's dict form: names, formats, offsets
    // and titles. No field may hold objects; each must lie inside the item
    // (checked by the caller against the item's size).
    py::dict field_description(PyObject* names, PyObject* fields) {
        if (!PyTuple_Check(names) || !PyDict_CheckExact(fields))
            refuse("numpy.dtype: its fields are not ones numpy writes");
        py::list name_list, formats, offsets, titles;
        Py_ssize_t with_titles = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
            py::object field_name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(names, i));
            if (!PyUnicode_Check(field_name.ptr())) refuse("numpy.dtype: a field's name is not a text");
            const std::string label = "numpy.dtype: the field '" + text_of(field_name.ptr()) + "'";
            PyObject* found = PyDict_GetItemWithError(fields, field_name.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw py::error_already_set();
                refuse(label + " is missing");
            }
            py::object held = py::reinterpret_borrow<py::object>(found);
            PyObject* entry = held.ptr();
            if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2 || PyTuple_GET_SIZE(entry) > 3)
                refuse(label + " is not one numpy writes");
            py::object format = dtype_of(PyTuple_GET_ITEM(entry, 0), "numpy.dtype: a field's type");
            const int64_t offset = int64_of(PyTuple_GET_ITEM(entry, 1), "numpy.dtype: a field's offset");
            if (offset < 0) refuse(label + " lies outside the item");
            if (holds_objects(format)) refuse(label + " holds objects");
            py::object title = py::reinterpret_borrow<py::object>(PyTuple_GET_SIZE(entry) == 3 ? PyTuple_GET_ITEM(entry, 2)
                                                                                              : Py_None);
            if (!title.is_none()) {
                if (!PyUnicode_Check(title.ptr()) || PyDict_GetItemWithError(fields, title.ptr()) != entry)
                    refuse(label + " has a title numpy does not write");
                ++with_titles;
            }
            name_list.append(field_name);
            formats.append(format);
            offsets.append(py::int_(offset));
            titles.append(title);
        }
        if (PyDict_GET_SIZE(fields) != PyTuple_GET_SIZE(names) + with_titles)
            refuse("numpy.dtype: its fields and their names do not agree");
        py::dict description;
        description["names"] = name_list;
        description["formats"] = formats;
        description["offsets"] = offsets;
        if (with_titles) description["titles"] = titles;
        return description;
    }

    static void check_fields_fit(py::dict& description, int64_t size) {
        py::object formats = description["formats"], offsets = description["offsets"];
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(formats.ptr()); ++i) {
            const int64_t field = itemsize(PyList_GET_ITEM(formats.ptr(), i));
            const int64_t offset = int64_of(PyList_GET_ITEM(offsets.ptr(), i), "numpy.dtype: a field's offset");
            if (field > size || offset > size - field) refuse("numpy.dtype: a field lies outside the item");
        }
    }

    // _reconstruct(ndarray, (0,), b"b") with the state (version, shape,
    // dtype, fortran, data): data are the item bytes, exactly as many as
    // the shape holds, or for objects a list of exactly as many items.
    py::object reconstructed_array(Inputs& in) {
        arguments(in, 3, 3);
        if (kind_of_type(in.arg(0)) != kNdarrayClass) refuse("numpy _reconstruct: it rebuilds only numpy.ndarray");
        py::object fresh = call(numpy_core("multiarray", "_reconstruct"),
                                {lib("numpy", "ndarray"), py::make_tuple(0), py::bytes("b")});
        PyObject* st = in.state.ptr();
        if (!st) return fresh;
        if (!PyTuple_Check(st) || PyTuple_GET_SIZE(st) != 5 ||
            int64_of(PyTuple_GET_ITEM(st, 0), "numpy.ndarray: the state's version") != 1)
            refuse("numpy.ndarray: its state is not one numpy writes");
        py::object shape = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(st, 1));
        py::object fortran = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(st, 3));
        py::object data = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(st, 4));
        const int64_t items = items_of_shape(shape.ptr(), "numpy.ndarray");
        py::object dt = dtype_of(PyTuple_GET_ITEM(st, 2), "numpy.ndarray: its type");
        // numpy reads the order flag as a C int.
        const int64_t order = int64_of(fortran.ptr(), "numpy.ndarray: its order");
        if (order < INT32_MIN || order > INT32_MAX) refuse("numpy.ndarray: its order is not a flag");
        if (holds_objects(dt)) {
            if (!is_object_dtype(dt)) refuse("numpy.ndarray: only plain object arrays may hold objects");
            if (!PyList_CheckExact(data.ptr()) || PyList_GET_SIZE(data.ptr()) != items)
                refuse("numpy.ndarray: its objects do not fill its shape");
        } else {
            if (!PyBytes_CheckExact(data.ptr())) refuse("numpy.ndarray: its data are not bytes");
            check_size(PyBytes_GET_SIZE(data.ptr()), items, dt, "numpy.ndarray");
        }
        py::object checked_state = py::make_tuple(1, shape, dt, py::bool_(order != 0), data);
        call_method(fresh, N->setstate, {checked_state});
        return fresh;
    }

    // The data of `items` items of `dt` are exactly `bytes` long; items of no
    // size cannot be counted against their data, and hold nothing.
    static void check_size(Py_ssize_t bytes, int64_t items, py::handle dt, const std::string& what) {
        const int64_t size = itemsize(dt);
        if (size == 0 && items > 0) refuse(what + ": its items have no size");
        if (bytes != product(items, size, what + ": its shape")) refuse(what + ": its data do not fill its shape");
    }

    // _frombuffer(buffer, dtype, shape, order): protocol 5's in-band array.
    py::object buffer_array(Inputs& in) {
        arguments(in, 4, 4);
        no_state(in);
        PyObject* buffer = in.arg(0);
        PyObject* shape = in.arg(2);
        PyObject* order = in.arg(3);
        if (!PyBytes_CheckExact(buffer) && !PyByteArray_CheckExact(buffer))
            refuse("numpy _frombuffer: its buffer is not bytes");
        py::object dt = dtype_of(in.arg(1), "numpy _frombuffer: its type");
        if (holds_objects(dt)) refuse("numpy _frombuffer: objects cannot come from bytes");
        const int64_t items = items_of_shape(shape, "numpy _frombuffer");
        if (!is_text(order, "C") && !is_text(order, "F")) refuse("numpy _frombuffer: its order is not C or F");
        check_size(length_of(buffer), items, dt, "numpy _frombuffer");
        return call(numpy_core("numeric", "_frombuffer"), {buffer, dt, shape, order});
    }

    // scalar(dtype, bytes), or for an object type scalar(dtype, object).
    py::object scalar(Inputs& in) {
        arguments(in, 2, 2);
        no_state(in);
        py::object dt = dtype_of(in.arg(0), "numpy scalar: its type");
        if (holds_objects(dt)) {
            if (!is_object_dtype(dt)) refuse("numpy scalar: only a plain object type may hold an object");
            return in.args[1];
        }
        if (!PyBytes_CheckExact(in.arg(1))) refuse("numpy scalar: its data are not bytes");
        if (PyBytes_GET_SIZE(in.arg(1)) != itemsize(dt)) refuse("numpy scalar: its data do not fill its type");
        return call(numpy_core("multiarray", "scalar"), {dt, in.args[1]});
    }

    py::object array_of(PyObject* obj, const std::string& role) { return built_of(obj, kReconstruct, role, kFrombuffer); }

    // --- pandas scalars and frequencies -------------------------------------

    // pandas' time resolutions: seconds, milli-, micro- and nanoseconds.
    static bool is_resolution(int64_t reso) { return reso >= 7 && reso <= 10; }

    bool is_timezone(PyObject* obj) {
        py::object timezone = lib("datetime", "timezone");
        return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(timezone.ptr());
    }

    py::object timestamp(Inputs& in) {
        arguments(in, 3, 4);
        no_state(in);
        if (!is_int(in.arg(0))) refuse("pandas Timestamp: its value is not an integer");
        int64_of(in.arg(0), "pandas Timestamp: its value");
        if (in.arg(1) != Py_None) built_of(in.arg(1), kOffset, "pandas Timestamp: its frequency");
        if (in.arg(2) != Py_None && !is_timezone(in.arg(2))) refuse("pandas Timestamp: its time zone is not a fixed offset");
        if (in.count() == 4 && !is_resolution(int64_of(in.arg(3), "pandas Timestamp: its resolution")))
            refuse("pandas Timestamp: its resolution is not one pandas knows");
        py::object unpickle = lib("pandas._libs.tslibs.timestamps", "_unpickle_timestamp");
        if (in.count() == 3) return call(unpickle, {in.args[0], in.args[1], in.args[2]});
        return call(unpickle, {in.args[0], in.args[1], in.args[2], in.args[3]});
    }

    py::object timedelta(Inputs& in) {
        arguments(in, 2, 2);
        no_state(in);
        if (!is_int(in.arg(0))) refuse("pandas Timedelta: its value is not an integer");
        int64_of(in.arg(0), "pandas Timedelta: its value");
        if (!is_resolution(int64_of(in.arg(1), "pandas Timedelta: its resolution")))
            refuse("pandas Timedelta: its resolution is not one pandas knows");
        return call(lib("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"), {in.args[0], in.args[1]});
    }

    py::object nat(Inputs& in) {
        arguments(in, 0, 1);
        if (in.state || (in.count() == 1 && in.arg(0) != Py_None)) refuse("pandas NaT is written with None");
        return lib("pandas._libs.tslibs.nattype", "NaT");
    }

    // A frequency, made by its class from plain arguments: counts, flags,
    // a weekday or month, a time span.
    py::object offset(Inputs& in) {
        arguments(in, 0, 6);
        no_state(in);
        py::object span = lib("datetime", "timedelta");
        py::object args = steal(PyTuple_New(in.count()));
        for (Py_ssize_t i = 0; i < in.count(); ++i) {
            PyObject* a = in.arg(i);
            if (!PyLong_CheckExact(a) && !PyBool_Check(a) && a != Py_None &&
                Py_TYPE(a) != reinterpret_cast<PyTypeObject*>(span.ptr()))
                refuse(what(in) + ": its arguments are not plain numbers");
            Py_INCREF(a);
            PyTuple_SET_ITEM(args.ptr(), i, a);
        }
        std::string cls = what(in);
        cls = cls.substr(cls.rfind('.') + 1);
        py::object real = import_from("pandas._libs.tslibs.offsets", cls.c_str());
        return steal(PyObject_Call(real.ptr(), args.ptr(), nullptr));
    }

    // --- pandas arrays and types --------------------------------------------

    // DatetimeTZDtype and CategoricalDtype: made with no arguments, then
    // given their attributes as state.
    PyObject* attributes_state(const Inputs& in, std::initializer_list<const char*> keys) {
        arguments(in, 0, 0);
        PyObject* st = in.state.ptr();
        if (!st || !PyDict_CheckExact(st) || PyDict_GET_SIZE(st) != static_cast<Py_ssize_t>(keys.size()))
            refuse(what(in) + ": its state is not one pandas writes");
        for (const char* key : keys)
            if (!PyDict_GetItemString(st, key)) refuse(what(in) + ": its state is not one pandas writes");
        return st;
    }

    static py::object item(PyObject* dict, const char* key) {
        return py::reinterpret_borrow<py::object>(PyDict_GetItemString(dict, key));
    }

    py::object datetime_tz_dtype(Inputs& in) {
        PyObject* st = attributes_state(in, {"unit", "tz"});
        py::object unit = item(st, "unit"), tz = item(st, "tz");
        if (!is_time_unit(unit.ptr())) refuse("pandas DatetimeTZDtype: its unit is not s, ms, us or ns");
        // A time zone that names itself would be looked up, and perhaps
        // read from a file: only fixed offsets come in a reply.
        if (!is_timezone(tz.ptr())) refuse("pandas DatetimeTZDtype: its time zone is not a fixed offset");
        return call(lib("pandas", "DatetimeTZDtype"), {unit, tz}, N->tz_keywords);
    }

    static bool is_time_unit(PyObject* unit) {
        return is_text(unit, "s") || is_text(unit, "ms") || is_text(unit, "us") || is_text(unit, "ns");
    }

    py::object categorical_dtype(Inputs& in) {
        PyObject* st = attributes_state(in, {"categories", "ordered"});
        py::object categories = item(st, "categories"), ordered = item(st, "ordered");
        if (!categories.is_none()) index_of(categories.ptr(), "pandas CategoricalDtype: its categories");
        if (!ordered.is_none() && !PyBool_Check(ordered.ptr())) refuse("pandas CategoricalDtype: 'ordered' is not a flag");
        return call(lib("pandas", "CategoricalDtype"), {categories, ordered}, N->categorical_keywords);
    }

    // __pyx_unpickle_NDArrayBacked(cls, checksum, state): a DatetimeArray,
    // TimedeltaArray or Categorical, whose state is (dtype, values,
    // attributes). The values must be of the dtype's kind and unit; a
    // category code must name a category.
    py::object backed_array(Inputs& in) {
        arguments(in, 3, 3);
        const int cls = kind_of_type(in.arg(0));
        if (in.arg(2) != Py_None && in.state) refuse("pandas array: it is given a state twice");
        py::object st = in.arg(2) != Py_None ? in.args[2] : in.state;
        if (!st || !PyTuple_Check(st.ptr()) || PyTuple_GET_SIZE(st.ptr()) < 2 || PyTuple_GET_SIZE(st.ptr()) > 3)
            refuse("pandas array: its state is not one pandas writes");
        PyObject* type = PyTuple_GET_ITEM(st.ptr(), 0);
        PyObject* attributes = PyTuple_GET_SIZE(st.ptr()) == 3 ? PyTuple_GET_ITEM(st.ptr(), 2) : nullptr;
        if (attributes && !PyDict_CheckExact(attributes)) refuse("pandas array: its attributes are not a mapping");
        py::dict kept;
        py::object dt, values = array_of(PyTuple_GET_ITEM(st.ptr(), 1), "pandas array: its values");
        const int64_t ndim = int_attr(values, N->ndim, "pandas array: its dimensions");
        const char* real_class;
        if (cls == kDatetimeArrayClass || cls == kTimedeltaArrayClass) {
            const bool datetimes = cls == kDatetimeArrayClass;
            real_class = datetimes ? "DatetimeArray" : "TimedeltaArray";
            std::string unit;
            auto found = origin_.find(type);
            if (datetimes && found != origin_.end() && found->second == kDatetimeTZDtype) {
                dt = py::reinterpret_borrow<py::object>(type);
                unit = text_attr(dt, N->unit);
            } else {
                dt = dtype_of(type, "pandas array: its type");
                unit = time_unit(dt, datetimes ? "M" : "m");
            }
            py::object expected = np_dtype(py::str(std::string(datetimes ? "M8[" : "m8[") + unit + "]"));
            if (!equals(getattr(values, N->dtype), expected))
                refuse(std::string("pandas ") + real_class + ": its values are not of its type");
            if (ndim != 1 && ndim != 2) refuse(std::string("pandas ") + real_class + ": its values are not 1- or 2-dimensional");
            if (attributes) {
                PyObject *key, *val;
                Py_ssize_t pos = 0;
                while (PyDict_Next(attributes, &pos, &key, &val)) {
                    if (is_text(key, "_freq")) {
                        if (val != Py_None) built_of(val, kOffset, "pandas array: its frequency");
                        dict_set_item(kept, key, val);
                    } else if (!is_text(key, "_cache")) {  // a cache: made again on use
                        refuse(std::string("pandas ") + real_class + ": its attribute '" + text_of(key) + "' is unknown");
                    }
                }
            }
        } else if (cls == kCategoricalClass) {
            real_class = "Categorical";
            dt = built_of(type, kCategoricalDtype, "pandas Categorical: its type");
            if (ndim != 1 || text_attr(getattr(values, N->dtype), N->kind_attr) != "i")
                refuse("pandas Categorical: its codes are not a row of integers");
            check_codes(values, length_of(getattr(dt, N->categories)), "pandas Categorical");
            if (attributes) {
                PyObject *key, *val;
                Py_ssize_t pos = 0;
                while (PyDict_Next(attributes, &pos, &key, &val))
                    if (!is_text(key, "_cache")) refuse("pandas Categorical: its attribute '" + text_of(key) + "' is unknown");
            }
        } else {
            refuse("pandas array: it rebuilds only DatetimeArray, TimedeltaArray and Categorical");
        }
        py::object real = lib("pandas.core.arrays", real_class);
        py::object made = call_method(real, N->new_, {real});
        call_method(made, N->setstate, {py::make_tuple(dt, values, kept)});
        return made;
    }

    // The unit of a numpy time type of `kind` that pandas holds (s, ms, us, ns).
    std::string time_unit(py::handle dt, const char* kind) {
        const std::string text = text_attr(dt, N->str);
        for (const char* unit : {"s", "ms", "us", "ns"}) {
            for (const char* order : {"<", "="}) {
                if (text == std::string(order) + kind + "8[" + unit + "]") return unit;
            }
        }
        refuse("pandas array: '" + text + "' is not a time type pandas holds");
    }

    // Codes of `categories` categories: -1 (missing) or a category's number.
    void check_codes(py::handle codes, Py_ssize_t categories, const std::string& what) {
        if (length_of(codes) == 0) return;
        const int64_t low = int64_of(steal(PyNumber_Index(call_method(codes, N->min, {}).ptr())).ptr(), what + ": a code");
        const int64_t high = int64_of(steal(PyNumber_Index(call_method(codes, N->max, {}).ptr())).ptr(), what + ": a code");
        if (low < -1 || high >= categories) refuse(what + ": a code names no category");
    }

    // --- pandas indexes -----------------------------------------------------

    py::object index_of(PyObject* obj, const std::string& role) {
        return built_of(obj, kNewIndex, role, kNewDatetimeIndex);
    }

    // The attributes mapping of an index: only `keys`.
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

    static py::object attribute(PyObject* attributes, const char* key) {
        PyObject* v = PyDict_GetItemString(attributes, key);
        return py::reinterpret_borrow<py::object>(v ? v : Py_None);
    }

    static py::object required(PyObject* attributes, const char* key, const std::string& what) {
        PyObject* v = PyDict_GetItemString(attributes, key);
        if (!v) refuse(what + ": its '" + key + "' is missing");
        return py::reinterpret_borrow<py::object>(v);
    }

    py::object one_dimensional(py::object values, const std::string& what) {
        if (int_attr(values, N->ndim, what + ": its dimensions") != 1) refuse(what + ": its data are not 1-dimensional");
        return values;
    }

    // _new_Index(cls, attributes) and _new_DatetimeIndex(cls, attributes).
    py::object index(Inputs& in) {
        arguments(in, 2, 2);
        no_state(in);
        const int cls = kind_of_type(in.arg(0));
        PyObject* attributes = in.arg(1);
        py::dict checked;
        const char* real_class = nullptr;
        switch (cls) {
            case kIndexClass:
                only_keys(attributes, {"data", "name"}, "pandas Index");
                checked["data"] = one_dimensional(
                    array_of(required(attributes, "data", "pandas Index").ptr(), "pandas Index: its data"), "pandas Index");
                real_class = "Index";
                break;
            case kRangeIndexClass:
                only_keys(attributes, {"name", "start", "stop", "step"}, "pandas RangeIndex");
                for (const char* key : {"start", "stop", "step"}) {
                    py::object v = required(attributes, key, "pandas RangeIndex");
                    if (!is_int(v.ptr())) refuse(std::string("pandas RangeIndex: its ") + key + " is not an integer");
                    int64_of(v.ptr(), std::string("pandas RangeIndex: its ") + key);
                    checked[key] = v;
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
                py::object data = built_of(required(attributes, "data", what_index).ptr(), kBackedArray, what_index + ": its data");
                const char* array_class = datetimes ? "DatetimeArray" : cls == kTimedeltaIndexClass ? "TimedeltaArray" : "Categorical";
                if (Py_TYPE(data.ptr()) != reinterpret_cast<PyTypeObject*>(lib("pandas.core.arrays", array_class).ptr()))
                    refuse(what_index + ": its data are not a " + array_class);
                checked["data"] = one_dimensional(data, what_index);
                break;
            }
            case kMultiIndexClass:
                return multi_index(attributes);
            default:
                refuse(what(in) + ": it rebuilds only pandas indexes");
        }
        checked["name"] = attribute(attributes, "name");
        // Made by the function the reply names, as plain pickle makes it.
        if (in.r->kind == kNewDatetimeIndex) {
            if (cls != kDatetimeIndexClass) refuse(what(in) + ": it rebuilds only a DatetimeIndex");
            return call(lib("pandas.core.indexes.datetimes", "_new_DatetimeIndex"), {lib("pandas", real_class), checked});
        }
        return call(lib("pandas.core.indexes.base", "_new_Index"), {lib("pandas", real_class), checked});
    }

    // A MultiIndex, its integrity checked here in time proportional to its
    // codes and labels (pandas' own check allocates for every level's
    // length, which a RangeIndex level makes as large as it likes): every
    // code names a label of its level, the levels are unique and hold no
    // missing value, the codes are equally long and the sort order is true.
    py::object multi_index(PyObject* attributes) {
        const std::string what_index = "pandas MultiIndex";
        only_keys(attributes, {"levels", "codes", "sortorder", "names"}, what_index);
        py::object levels = required(attributes, "levels", what_index);
        py::object codes = required(attributes, "codes", what_index);
        if (!PyList_CheckExact(levels.ptr()) || !PyList_CheckExact(codes.ptr()) ||
            PyList_GET_SIZE(levels.ptr()) != PyList_GET_SIZE(codes.ptr()) || PyList_GET_SIZE(levels.ptr()) == 0)
            refuse(what_index + ": its levels and codes do not agree");
        py::list checked_levels, checked_codes;
        Py_ssize_t length = -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(levels.ptr()); ++i) {
            py::object level = index_of(PyList_GET_ITEM(levels.ptr(), i), what_index + ": a level");
            py::object level_codes = one_dimensional(array_of(PyList_GET_ITEM(codes.ptr(), i), what_index + ": its codes"),
                                                     what_index + ": its codes");
            if (text_attr(getattr(level_codes, N->dtype), N->kind_attr) != "i")
                refuse(what_index + ": its codes are not integers");
            if (length >= 0 && length_of(level_codes) != length) refuse(what_index + ": its codes differ in length");
            length = length_of(level_codes);
            if (!truth(getattr(level, N->is_unique))) refuse(what_index + ": a level repeats a label");
            if (truth(getattr(level, N->hasnans))) refuse(what_index + ": a level holds a missing value");
            check_codes(level_codes, length_of(level), what_index);
            checked_levels.append(level);
            checked_codes.append(level_codes);
        }
        py::object sortorder = attribute(attributes, "sortorder");
        if (!sortorder.is_none()) {
            if (!is_int(sortorder.ptr())) refuse(what_index + ": its sort order is not an integer");
            const int64_t depth = int64_of(call(lib("pandas.core.indexes.multi", "_lexsort_depth"),
                                                {checked_codes, py::int_(PyList_GET_SIZE(levels.ptr()))}).ptr(),
                                           what_index + ": its sort depth");
            if (int64_of(sortorder.ptr(), what_index + ": its sort order") > depth)
                refuse(what_index + ": its sort order is deeper than its codes are sorted");
        }
        return call(lib("pandas", "MultiIndex"),
                    {checked_levels, checked_codes, sortorder, attribute(attributes, "names"), py::bool_(false)},
                    N->multi_index_keywords);
    }

    // --- pandas frames ------------------------------------------------------

    // Values a block may hold: a numpy array of numbers, flags, times or
    // objects, or a pandas DatetimeArray, TimedeltaArray or Categorical.
    py::object block_values(PyObject* obj) {
        auto found = origin_.find(obj);
        if (found != origin_.end() && found->second == kBackedArray) return py::reinterpret_borrow<py::object>(obj);
        py::object values = array_of(obj, "pandas block: its values");
        if (std::string("biufcOMm").find(text_attr(getattr(values, N->dtype), N->kind_attr)) == std::string::npos)
            refuse("pandas block: its values are of a type pandas does not hold");
        return values;
    }

    // A block's values and placement, checked against each other: the
    // placement names as many positions as the values hold rows (one for a
    // one-dimensional array in a two-dimensional block). Its count is worked
    // out before any position is listed, so the list is as long as the data.
    BlockInfo block_info(PyObject* values_obj, PyObject* placement, int64_t ndim) {
        BlockInfo info;
        info.ndim = ndim;
        info.values = block_values(values_obj);
        info.shape = shape_of(info.values, "pandas block: its values");
        const size_t dims = info.shape.size();
        // Of the arrays a block may hold, only a Categorical is
        // one-dimensional in a two-dimensional block.
        const bool one_dimensional_only =
            Py_TYPE(info.values.ptr()) == reinterpret_cast<PyTypeObject*>(lib("pandas.core.arrays", "Categorical").ptr());
        int64_t expected;
        if (ndim == 2 && dims == 2) {
            expected = info.shape[0];
            // Columns without rows carry no data to count them against.
            if (info.shape[1] == 0) {
                unbacked_columns_ += std::min(expected, kEmptyBlockColumns + 1);
                if (unbacked_columns_ > kEmptyBlockColumns) refuse("pandas block: it places more empty columns than a reply may");
            }
        } else if (ndim == 2 && dims == 1 && one_dimensional_only) {
            expected = 1;
        } else if (ndim == 1 && dims == 1) {
            expected = info.shape[0];
        } else {
            refuse("pandas block: its values do not fit its dimensions");
        }
        if (PySlice_Check(placement)) {
            info.placement = slice_positions(placement, expected, info.positions);
        } else {
            py::object array = one_dimensional(array_of(placement, "pandas block: its placement"), "pandas block: its placement");
            if (text_attr(getattr(array, N->dtype), N->kind_attr) != "i") refuse("pandas block: its placement is not integers");
            if (length_of(array) != expected) refuse("pandas block: its placement does not fit its values");
            py::object listed = call_method(array, N->tolist, {});
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.ptr()); ++i) {
                const int64_t at = int64_of(PyList_GET_ITEM(listed.ptr(), i), "pandas block: its placement");
                if (at < 0 || at >= kPlacementLimit) refuse("pandas block: its placement lies outside the frame");
                info.positions.push_back(at);
            }
            info.placement = call(lib("numpy", "asarray"), {array, lib("numpy", "intp")});
        }
        return info;
    }

    // The positions of a slice placement, which must number `expected`; and
    // the placement pandas is given: the slice in plain numbers, or for a
    // falling one its positions. Worked out in 128 bits: a reply's start,
    // stop and step reach 2**63 - 1.
    py::object slice_positions(PyObject* placement, int64_t expected, std::vector<int64_t>& positions) {
        auto* s = reinterpret_cast<PySliceObject*>(placement);
        for (PyObject* part : {s->start, s->stop, s->step})
            if (part != Py_None && !is_int(part)) refuse("pandas block: its placement is not integers");
        const int64_t step = s->step == Py_None ? 1 : int64_of(s->step, "pandas block: its step");
        if (step == 0) refuse("pandas block: its placement steps by 0");
        const int64_t start = s->start == Py_None ? (step > 0 ? 0 : -2) : int64_of(s->start, "pandas block: its start");
        const int64_t stop = s->stop == Py_None ? (step > 0 ? -2 : -1) : int64_of(s->stop, "pandas block: its stop");
        if (start < 0 || stop < -1 || (step > 0 && stop < 0)) refuse("pandas block: its placement is not bounded");
        using wide = __int128;
        const wide span = step > 0 ? wide(stop) - start : wide(start) - stop;
        const wide stride = step > 0 ? wide(step) : -wide(step);
        const wide count = span <= 0 ? 0 : (span - 1) / stride + 1;
        if (count != expected) refuse("pandas block: its placement does not fit its values");
        if (count == 0) return py::reinterpret_borrow<py::object>(placement);
        const wide last = wide(start) + (count - 1) * wide(step);
        if (wide(start) >= kPlacementLimit || last >= kPlacementLimit) refuse("pandas block: its placement lies outside the frame");
        positions.reserve(static_cast<size_t>(count));
        for (wide k = 0; k < count; ++k) positions.push_back(static_cast<int64_t>(wide(start) + k * wide(step)));
        if (step > 0) return steal(PySlice_New(py::int_(start).ptr(), py::int_(static_cast<int64_t>(last + 1)).ptr(),
                                               py::int_(step).ptr()));
        py::list listed;
        for (int64_t at : positions) listed.append(py::int_(at));
        return call(lib("numpy", "asarray"), {listed, lib("numpy", "intp")});
    }

    // _unpickle_block(values, placement, ndim): a block on its own; a
    // manager checks where it lies.
    py::object block(Inputs& in) {
        arguments(in, 3, 3);
        no_state(in);
        const int64_t ndim = int64_of(in.arg(2), "pandas block: its dimensions");
        if (ndim != 1 && ndim != 2) refuse("pandas block: it is not 1- or 2-dimensional");
        BlockInfo info = block_info(in.arg(0), in.arg(1), ndim);
        py::object made = call(lib("pandas._libs.internals", "_unpickle_block"), {info.values, info.placement, py::int_(ndim)});
        blocks_.emplace(made.ptr(), std::move(info));
        return made;
    }

    // BlockManager(blocks, axes) as pandas writes it, or either manager
    // with its state (axes, values, axes, {"0.14.1": {"axes", "blocks"}}).
    // Every block must fit the axes and the blocks together must place each
    // column exactly once; their counts are compared before a table of the
    // columns is made.
    py::object manager(Inputs& in) {
        const bool single = in.r->kind == kSingleBlockManager;
        const int64_t ndim = single ? 1 : 2;
        const std::string what_manager = single ? "pandas SingleBlockManager" : "pandas BlockManager";
        py::object axes;
        std::vector<BlockInfo> blocks;
        if (in.count() != 0) {
            arguments(in, 2, 2);
            if (single || in.state) refuse(what_manager + ": it is not written this way");
            py::object written = in.args[0];
            axes = in.args[1];
            if (!PyTuple_CheckExact(written.ptr()) && !PyList_CheckExact(written.ptr()))
                refuse(what_manager + ": its blocks are not a sequence");
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(written.ptr()); ++i) {
                auto found = blocks_.find(PySequence_Fast_GET_ITEM(written.ptr(), i));
                if (found == blocks_.end()) refuse(what_manager + ": a block is not a pandas block");
                if (found->second.ndim != ndim) refuse(what_manager + ": a block is not " + std::to_string(ndim) + "-dimensional");
                blocks.push_back(found->second);
            }
        } else {
            PyObject* st = in.state.ptr();
            PyObject* current = nullptr;
            if (st && PyTuple_Check(st) && PyTuple_GET_SIZE(st) >= 4 && PyDict_CheckExact(PyTuple_GET_ITEM(st, 3)))
                current = PyDict_GetItemString(PyTuple_GET_ITEM(st, 3), "0.14.1");
            if (!current || !PyDict_CheckExact(current)) refuse(what_manager + ": its state is not one pandas writes");
            py::object held = py::reinterpret_borrow<py::object>(current);
            axes = item(current, "axes");
            py::object written = item(current, "blocks");
            if (!axes || !written || !PyList_CheckExact(written.ptr())) refuse(what_manager + ": its state is not one pandas writes");
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(written.ptr()); ++i) {
                py::object b = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(written.ptr(), i));
                py::object values = PyDict_CheckExact(b.ptr()) ? item(b.ptr(), "values") : py::object();
                py::object placement = PyDict_CheckExact(b.ptr()) ? item(b.ptr(), "mgr_locs") : py::object();
                if (!values || !placement) refuse(what_manager + ": a block is not one pandas writes");
                blocks.push_back(block_info(values.ptr(), placement.ptr(), ndim));
            }
        }
        if (!PyList_CheckExact(axes.ptr()) || PyList_GET_SIZE(axes.ptr()) != ndim)
            refuse(what_manager + ": its axes are not " + std::to_string(ndim));
        if (single && blocks.size() != 1) refuse(what_manager + ": it holds one block");
        py::list checked_axes;
        for (Py_ssize_t i = 0; i < ndim; ++i) checked_axes.append(index_of(PyList_GET_ITEM(axes.ptr(), i), what_manager + ": an axis"));
        const int64_t items = length_of(py::object(checked_axes[0]));
        const int64_t rows = single ? items : length_of(py::object(checked_axes[1]));

        int64_t placed = 0;
        for (const BlockInfo& b : blocks) {
            bool fits;
            if (single) {
                fits = b.shape[0] == rows;
                for (size_t i = 0; fits && i < b.positions.size(); ++i) fits = b.positions[i] == static_cast<int64_t>(i);
            } else {
                fits = b.shape.size() == 2 ? b.shape[1] == rows : b.shape[0] == rows;
            }
            if (!fits) refuse(what_manager + ": a block does not fit its axes");
            placed += static_cast<int64_t>(b.positions.size());  // each list is as long as its data
        }
        if (!single) {
            if (placed != items) refuse(what_manager + ": its blocks do not place each column once");
            std::vector<char> taken(static_cast<size_t>(items), 0);
            for (const BlockInfo& b : blocks) {
                for (int64_t at : b.positions) {
                    if (at >= items) refuse(what_manager + ": a block lies outside the frame");
                    if (taken[static_cast<size_t>(at)]) refuse(what_manager + ": a column is placed twice");
                    taken[static_cast<size_t>(at)] = 1;
                }
            }
        }
        py::list values_list, block_list;
        for (const BlockInfo& b : blocks) {
            py::dict d;
            d["values"] = b.values;
            d["mgr_locs"] = b.placement;
            values_list.append(b.values);
            block_list.append(d);
        }
        py::dict current;
        current["axes"] = checked_axes;
        current["blocks"] = block_list;
        py::dict versions;
        versions["0.14.1"] = current;
        py::object real = lib("pandas.core.internals.managers", single ? "SingleBlockManager" : "BlockManager");
        py::object made = call_method(real, N->new_, {real});
        call_method(made, N->setstate, {py::make_tuple(checked_axes, values_list, checked_axes, versions)});
        return made;
    }

    // DataFrame and Series: made with no arguments, then given their
    // manager, flags and attributes as state.
    py::object frame(Inputs& in) {
        const bool series = in.r->kind == kSeries;
        const std::string what_frame = series ? "pandas Series" : "pandas DataFrame";
        arguments(in, 0, 0);
        PyObject* st = in.state.ptr();
        if (!st || !PyDict_CheckExact(st)) refuse(what_frame + ": its state is not one pandas writes");
        py::dict checked;
        PyObject *key, *val;
        Py_ssize_t pos = 0;
        bool has_manager = false;
        while (PyDict_Next(st, &pos, &key, &val)) {
            if (is_text(key, "_mgr")) {
                built_of(val, series ? kSingleBlockManager : kBlockManager, what_frame + ": its data");
                has_manager = true;
            } else if (is_text(key, "_typ")) {
                if (!is_text(val, series ? "series" : "dataframe")) refuse(what_frame + ": its '_typ' is not its own");
            } else if (is_text(key, "_metadata")) {
                if (!PyList_CheckExact(val) || PyList_GET_SIZE(val) != (series ? 1 : 0) ||
                    (series && !is_text(PyList_GET_ITEM(val, 0), "_name")))
                    refuse(what_frame + ": its '_metadata' is not its own");
            } else if (is_text(key, "attrs") || is_text(key, "_attrs")) {
                if (!PyDict_CheckExact(val)) refuse(what_frame + ": its attributes are not a mapping");
            } else if (is_text(key, "_flags")) {
                PyObject* allows = PyDict_CheckExact(val) ? PyDict_GetItemString(val, "allows_duplicate_labels") : nullptr;
                if (!allows || !PyBool_Check(allows) || PyDict_GET_SIZE(val) != 1) refuse(what_frame + ": its flags are not pandas'");
            } else if (!(series && is_text(key, "_name"))) {
                refuse(what_frame + ": its attribute '" + text_of(key) + "' is unknown");
            }
            dict_set_item(checked, key, val);
        }
        if (!has_manager) refuse(what_frame + ": it has no data");
        py::object real = lib("pandas", series ? "Series" : "DataFrame");
        py::object made = call_method(real, N->new_, {real});
        call_method(made, N->setstate, {checked});
        return made;
    }

    std::vector<Node> nodes_;
    std::unordered_map<PyObject*, int> node_of_;     // every object the walk met
    std::vector<int> walking_;                       // the work stack
    std::vector<int> open_;                          // nodes whose strongly connected part is not complete
    std::unordered_map<int, std::vector<Patch>> patches_;
    std::unordered_map<PyObject*, int> origin_;      // a made object -> the kind of record that made it
    std::unordered_map<PyObject*, BlockInfo> blocks_;  // a made block -> what it was checked as
    std::map<std::pair<std::string, std::string>, py::object> imports_;
    std::vector<Child> scratch_;                     // a container's children, while they are collected
    std::vector<py::object> plain_;                  // containers of plain values only: met, nothing to do
    int64_t unbacked_columns_ = 0;
};

// ---------------------------------------------------------------------------
// The unpickler

[[noreturn]] void refuse_global(py::handle module, py::handle global_name) {
    raise_value(unpickling_error().ptr(),
                steal(PyUnicode_FromFormat("global '%S.%S' is forbidden", module.ptr(), global_name.ptr())));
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

// The pickle's memo holds the records a load handed out: the next load from
// the same stream must not find them.
void forget_memo(py::handle unpickler) { setattr(unpickler, N->memo, py::dict()); }

// _DataUnpickler.load(self): the pickle's value as checked data. Whatever
// numpy or pandas raise while it is checked is refused as the reader's own
// error, with theirs as its cause; the pickle machine's own errors stay as
// they are.
py::object load(Args& a) {
    ReaderState& st = state();
    const uint64_t before = st.records_handed_out;
    py::handle self = a[0];
    py::object result;
    try {
        // super().load(): for the class itself, its base's load directly.
        result = Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(st.reader.ptr())
                     ? call(st.base_load, {self})
                     : call_method(super(defining_class(), self), N->load, {});
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set&) {
        if (st.records_handed_out != before) forget_memo(self);
        throw;
    }
    if (st.records_handed_out == before) return result;
    // The memo goes first: the walk then sees which objects the reply's
    // graph alone holds.
    forget_memo(self);
    py::object checked;
    try {
        checked = Walker().checked(result);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set& e) {
        if (e.matches(unpickling_error().ptr()) || !e.matches(PyExc_Exception)) throw;
        refuse_because("it could not be checked", e);
    } catch (std::bad_alloc&) {
        refuse("it needs more memory than there is");
    }
    return checked;
}

// _codecs.encode(text, "latin1"): how protocols 0 to 2 write byte strings.
// Other codecs are looked up by name, which may import a module.
py::object encode_latin1(Args& a) {
    const py::tuple& args = a.var_args();
    if (args.size() != 2 || !PyUnicode_Check(args[0].ptr()) || !is_text(args[1].ptr(), "latin1"))
        refuse("_codecs.encode: only a text in 'latin1' is read");
    return steal(PyUnicode_AsLatin1String(args[0].ptr()));
}

// copyreg._reconstructor(cls, object, None): how protocols 0 and 1 write a
// pandas object made with no arguments.
py::object reconstructor(Args& a) {
    const py::tuple& args = a.var_args();
    if (args.size() != 3 || kind_of_type(args[0].ptr()) == kNotRecorded ||
        args[1].ptr() != reinterpret_cast<PyObject*>(&PyBaseObject_Type) || args[2].ptr() != Py_None)
        refuse("copyreg._reconstructor: it rebuilds only pandas objects");
    return steal(PyObject_CallNoArgs(args[0].ptr()));
}

// bytes() and bytearray() as pickle writes them: empty, from a byte string,
// or (bytearray, below protocol 3) from a text in "latin-1". A count would
// have them allocate as much as the reply asks before anything is checked.
py::object byte_string(Args& a, bool mutable_bytes) {
    const py::tuple& args = a.var_args();
    const char* name = mutable_bytes ? "builtins.bytearray" : "builtins.bytes";
    py::object data;
    if (args.size() == 0) {
        data = py::bytes();
    } else if (args.size() == 1 && PyBytes_CheckExact(args[0].ptr())) {
        data = args[0];
    } else if (mutable_bytes && args.size() == 2 && PyUnicode_Check(args[0].ptr()) && is_text(args[1].ptr(), "latin-1")) {
        data = steal(PyUnicode_AsLatin1String(args[0].ptr()));
    } else {
        refuse(std::string(name) + ": only the forms pickle writes are read");
    }
    return mutable_bytes ? steal(PyByteArray_FromObject(data.ptr())) : data;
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
    if (!N) N = new Names();
    ReaderState& st = make_module_state<ReaderState>();
    for (const auto& plain : kPlainNames) {
        py::object value = import_from(plain.first, plain.second);
        add_name(st.names, plain.first, plain.second, value);
        if (std::string(plain.first) == "builtins") add_name(st.names, "__builtin__", plain.second, value);
    }
    for (const bool mutable_bytes : {false, true}) {
        const char* name = mutable_bytes ? "bytearray" : "bytes";
        py::object made = make_function(name, {var_args("args")},
                                        [mutable_bytes](Args& a) { return byte_string(a, mutable_bytes); });
        add_name(st.names, "builtins", name, made);
        add_name(st.names, "__builtin__", name, made);
    }
    py::object encode = make_function("encode", {var_args("args")}, encode_latin1);
    add_name(st.names, "_codecs", "encode", encode);
    py::object rebuild = make_function("_reconstructor", {var_args("args")}, reconstructor);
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
    st.base_load = getattr(unpickler, N->load);
    return st.reader;
}

}  // namespace reply_reader
