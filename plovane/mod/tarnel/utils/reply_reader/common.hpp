// What every part of the reply reader shares: the kinds of record, the
// interned names, refusals, the budget a reply's size buys, and small
// readers of plain values from a reply.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plcore/python.hpp"

namespace reply_reader {
namespace py = pybind11;

// The numpy and pandas names a reply may use, one row a kind of record:
// - its module (and numpy 2's spelling of it, or null) and name; a
//   frequency's row stands for every name in kOffsets;
// - what it is, in messages;
// - how a pickle makes it: a function called (kCalled), a class pandas
//   pickles by NEWOBJ or with no arguments (kMadeNew), or a class only
//   handed to a function (kHanded);
// - which of its inputs pandas changes as it unpickles (the mapping a
//   function is given second, or the state), so that the walk refuses it
//   where the reply holds that input elsewhere too;
// - what a record costs, in the budget's units: a pandas object's
//   constructors and checks (2048), or a plain scalar's (128);
// - the builder that makes it (builders.hpp).
#define RECORDED_KINDS(X)                                                                                          \
    X(Dtype, "numpy", nullptr, "dtype", "a numpy dtype", kCalled, kChangesNothing, 128, dtype)                     \
    X(NdarrayClass, "numpy", nullptr, "ndarray", "the class numpy.ndarray", kHanded, kChangesNothing, 128, handed) \
    X(Reconstruct, "numpy.core.multiarray", "numpy._core.multiarray", "_reconstruct", "a numpy array",             \
      kCalled, kChangesNothing, 128, reconstructed_array)                                                          \
    X(Frombuffer, "numpy.core.numeric", "numpy._core.numeric", "_frombuffer", "a numpy array", kCalled,            \
      kChangesNothing, 128, buffer_array)                                                                          \
    X(Scalar, "numpy.core.multiarray", "numpy._core.multiarray", "scalar", "a numpy scalar", kCalled,              \
      kChangesNothing, 128, scalar)                                                                                \
    X(DataFrame, "pandas.core.frame", nullptr, "DataFrame", "a pandas DataFrame", kMadeNew, kChangesNothing, 2048, \
      frame)                                                                                                       \
    X(Series, "pandas.core.series", nullptr, "Series", "a pandas Series", kMadeNew, kChangesNothing, 2048, frame)  \
    X(BlockManager, "pandas.core.internals.managers", nullptr, "BlockManager", "a pandas BlockManager",            \
      kMadeNew, kChangesNothing, 2048, manager)                                                                    \
    X(SingleBlockManager, "pandas.core.internals.managers", nullptr, "SingleBlockManager",                         \
      "a pandas SingleBlockManager", kMadeNew, kChangesNothing, 2048, manager)                                     \
    X(Block, "pandas._libs.internals", nullptr, "_unpickle_block", "a pandas block", kCalled,                      \
      kChangesNothing, 2048, block)                                                                                \
    X(BackedArray, "pandas._libs.arrays", nullptr, "__pyx_unpickle_NDArrayBacked", "a pandas array", kCalled,      \
      kChangesNothing, 2048, backed_array)                                                                         \
    X(DatetimeArrayClass, "pandas.core.arrays.datetimes", nullptr, "DatetimeArray",                                \
      "the class pandas DatetimeArray", kHanded, kChangesNothing, 2048, handed)                                    \
    X(TimedeltaArrayClass, "pandas.core.arrays.timedeltas", nullptr, "TimedeltaArray",                             \
      "the class pandas TimedeltaArray", kHanded, kChangesNothing, 2048, handed)                                   \
    X(CategoricalClass, "pandas.core.arrays.categorical", nullptr, "Categorical",                                  \
      "the class pandas Categorical", kHanded, kChangesNothing, 2048, handed)                                      \
    X(DatetimeTZDtype, "pandas.core.dtypes.dtypes", nullptr, "DatetimeTZDtype", "a pandas DatetimeTZDtype",        \
      kMadeNew, kChangesNothing, 2048, datetime_tz_dtype)                                                          \
    X(CategoricalDtype, "pandas.core.dtypes.dtypes", nullptr, "CategoricalDtype", "a pandas CategoricalDtype",     \
      kMadeNew, kChangesState, 2048, categorical_dtype)                                                            \
    X(NewIndex, "pandas.core.indexes.base", nullptr, "_new_Index", "a pandas Index", kCalled,                      \
      kChangesArgument, 2048, index)                                                                               \
    X(NewDatetimeIndex, "pandas.core.indexes.datetimes", nullptr, "_new_DatetimeIndex",                            \
      "a pandas DatetimeIndex", kCalled, kChangesArgument, 2048, index)                                            \
    X(IndexClass, "pandas.core.indexes.base", nullptr, "Index", "the class pandas Index", kHanded,                 \
      kChangesNothing, 2048, handed)                                                                               \
    X(RangeIndexClass, "pandas.core.indexes.range", nullptr, "RangeIndex", "the class pandas RangeIndex",          \
      kHanded, kChangesNothing, 2048, handed)                                                                      \
    X(DatetimeIndexClass, "pandas.core.indexes.datetimes", nullptr, "DatetimeIndex",                               \
      "the class pandas DatetimeIndex", kHanded, kChangesNothing, 2048, handed)                                    \
    X(TimedeltaIndexClass, "pandas.core.indexes.timedeltas", nullptr, "TimedeltaIndex",                            \
      "the class pandas TimedeltaIndex", kHanded, kChangesNothing, 2048, handed)                                   \
    X(MultiIndexClass, "pandas.core.indexes.multi", nullptr, "MultiIndex", "the class pandas MultiIndex",          \
      kHanded, kChangesNothing, 2048, handed)                                                                      \
    X(CategoricalIndexClass, "pandas.core.indexes.category", nullptr, "CategoricalIndex",                          \
      "the class pandas CategoricalIndex", kHanded, kChangesNothing, 2048, handed)                                 \
    X(Timestamp, "pandas._libs.tslibs.timestamps", nullptr, "_unpickle_timestamp", "a pandas Timestamp",           \
      kCalled, kChangesNothing, 128, timestamp)                                                                    \
    X(Timedelta, "pandas._libs.tslibs.timedeltas", nullptr, "_timedelta_unpickle", "a pandas Timedelta",           \
      kCalled, kChangesNothing, 128, timedelta)                                                                    \
    X(NaT, "pandas._libs.tslibs.nattype", nullptr, "__nat_unpickle", "pandas NaT", kCalled, kChangesNothing, 128,  \
      nat)                                                                                                         \
    X(Offset, "pandas._libs.tslibs.offsets", nullptr, nullptr, "a pandas frequency", kCalled,                      \
      kChangesNothing, 128, offset)

enum Kind : int {
    kNotRecorded = 0,
#define RECORDED_KIND_ENUM(kind, ...) k##kind,
    RECORDED_KINDS(RECORDED_KIND_ENUM)
#undef RECORDED_KIND_ENUM
    kKinds
};

enum Making : int { kCalled, kMadeNew, kHanded };
enum Changing : int { kChangesNothing, kChangesArgument, kChangesState };

// The texts the reader uses as attribute and keyword names, interned once
// for the process.
struct Names {
    PyObject* kind = plcore::intern("_kind");
    PyObject* pickle = plcore::intern("pickle");
    PyObject* UnpicklingError = plcore::intern("UnpicklingError");
    PyObject* load = plcore::intern("load");
    PyObject* memo = plcore::intern("memo");
    PyObject* clear = plcore::intern("clear");
    PyObject* dtype = plcore::intern("dtype");
    PyObject* hasobject = plcore::intern("hasobject");
    PyObject* itemsize = plcore::intern("itemsize");
    PyObject* flags = plcore::intern("flags");
    PyObject* byteorder = plcore::intern("byteorder");
    PyObject* kind_attr = plcore::intern("kind");
    PyObject* str = plcore::intern("str");
    PyObject* ndim = plcore::intern("ndim");
    PyObject* shape = plcore::intern("shape");
    PyObject* unit = plcore::intern("unit");
    PyObject* categories = plcore::intern("categories");
    PyObject* newbyteorder = plcore::intern("newbyteorder");
    PyObject* setstate = plcore::intern("__setstate__");
    PyObject* new_ = plcore::intern("__new__");
    PyObject* simple_new = plcore::intern("_simple_new");
    PyObject* astype = plcore::intern("astype");
    PyObject* dtype_keyword = plcore::names_tuple({"dtype"});
    PyObject* copy_keyword = plcore::names_tuple({"copy"});
    PyObject* ndim_keyword = plcore::names_tuple({"ndim"});
    PyObject* verify_keyword = plcore::names_tuple({"verify_integrity"});
    PyObject* is_unique = plcore::intern("is_unique");
    PyObject* hasnans = plcore::intern("hasnans");
    PyObject* getvalue = plcore::intern("getvalue");
    PyObject* tell = plcore::intern("tell");
    PyObject* read = plcore::intern("read");
    PyObject* file = plcore::intern("_reply_file");
    PyObject* real_name = plcore::intern("_name");
    PyObject* values = plcore::intern("_values");
    PyObject* init = plcore::intern("__init__");
    PyObject* metadata_keyword = plcore::names_tuple({"metadata"});
    PyObject* tz_keywords = plcore::names_tuple({"unit", "tz"});
    PyObject* categorical_keywords = plcore::names_tuple({"categories", "ordered"});
    PyObject* multi_index_keywords =
        plcore::names_tuple({"levels", "codes", "sortorder", "names", "verify_integrity"});
};
extern const Names* N;

// ---------------------------------------------------------------------------
// Refusals: every one is the module's own pickle.UnpicklingError("reply
// refused: ...").

py::object unpickling_error();
[[noreturn]] void refuse(const std::string& what);
// The refusal `what: <error>`, with `error` (numpy's or pandas' own) as its
// cause.
[[noreturn]] void refuse_because(const std::string& what, py::error_already_set& error);

// ---------------------------------------------------------------------------
// The work a reply may cost
//
// Whatever the reader builds, lists, copies, compares or asks numpy and
// pandas to expand is charged here before it is done, in units of about a
// byte. A reply buys kPerByte units for every byte of its pickle, and every
// reply kFloor more: what a reply carries costs a small multiple of its size
// to read, and a reply that makes the reader repeat work for every reference
// to something it shares runs out long before memory or time do.
class Budget {
public:
    static constexpr uint64_t kPerByte = 16;
    static constexpr uint64_t kFloor = uint64_t(32) << 20;

    explicit Budget(uint64_t reply_bytes)
        : total_(reply_bytes > (UINT64_MAX - kFloor) / kPerByte ? UINT64_MAX : reply_bytes * kPerByte + kFloor),
          left_(total_) {}

    // What the reply buys in all.
    uint64_t total() const { return total_; }

    // Spends `units`, or refuses the reply (naming `what`) if they are not left.
    void charge(uint64_t units, const char* what) {
        if (units > left_) refuse(std::string(what) + " costs more than a reply of its size may");
        left_ -= units;
    }
    // `count` items of `each` units.
    void charge(uint64_t count, uint64_t each, const char* what) {
        if (each && count > left_ / each) refuse(std::string(what) + " costs more than a reply of its size may");
        left_ -= count * each;
    }

private:
    uint64_t total_, left_;
};

// How deep values may nest where C code recurses over them without a guard:
// tuples in tuples (hashed, level by level), and numpy and pandas objects
// holding one another, directly or through tuples, lists and mappings
// (numpy frees and compares object arrays, and pandas compares what they
// hold, some kilobytes of C stack a level). Safe for hashing, comparing and
// freeing in a thread of 1 MiB of stack, under the sanitizers too; deeper
// than any data a server sends.
constexpr int kDepthBound = 100;
constexpr int kObjectDepthBound = 32;

// ---------------------------------------------------------------------------
// A table keyed by an object's address, as the walk and the builders keep
// many: open addressing over one array (std::unordered_map allocates a node
// an entry, and a load makes hundreds of thousands for a long reply). Keys
// are never removed; a key is never null.
template <class V>
class PointerMap {
public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    bool contains(const void* key) const { return find(key) != nullptr; }

    // The value kept for `key`, or null.
    const V* find(const void* key) const {
        if (size_ == 0) return nullptr;
        for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == key) return &s.value;
            if (!s.key) return nullptr;
        }
    }
    // Keeps `value` for `key` unless it has one; the value kept, and
    // whether it is the one given.
    std::pair<V*, bool> emplace(const void* key, V value) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.key == key) return {&s.value, false};
            if (!s.key) {
                s.key = key;
                s.value = std::move(value);
                ++size_;
                return {&s.value, true};
            }
        }
    }
    V& operator[](const void* key) { return *emplace(key, V()).first; }

private:
    struct Slot {
        const void* key = nullptr;
        V value{};
    };
    size_t slot_of(const void* key) const {
        // Objects are 16-byte aligned: their low bits say nothing.
        const uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(x >> 32) & mask_;
    }
    void grow() {
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        size_ = 0;
        for (Slot& s : old)
            if (s.key) emplace(s.key, std::move(s.value));
    }

    std::vector<Slot> slots_;
    size_t size_ = 0, mask_ = 0;
};

// ---------------------------------------------------------------------------
// How many objects hashing a value reaches: 1 + its items' for a tuple or
// frozenset, each shared item counted every time hashing walks it (CPython
// caches no tuple's hash), saturating; 1 for anything else (a text caches
// its hash; the other values hash by identity or from plain fields). And how
// deep it nests through tuples and frozensets. Each distinct tuple is read
// once, its items charged to the budget, and held while what is known of it
// is kept, so that no other object takes its address.
class HashReach {
public:
    explicit HashReach(Budget& budget) : budget_(budget) {}
    uint64_t of(PyObject* obj) { return known(obj).paths; }
    uint32_t depth(PyObject* obj) { return known(obj).depth; }

private:
    struct Known {
        uint64_t paths;
        uint32_t depth;
    };
    Known known(PyObject* obj) {
        if (!PyTuple_CheckExact(obj) && !PyFrozenSet_CheckExact(obj)) return Known{1, 0};
        const Known* found = known_.find(obj);
        return found ? *found : count(obj);
    }
    Known count(PyObject* obj);

    Budget& budget_;
    PointerMap<Known> known_;
    std::vector<py::object> held_;
};

// ---------------------------------------------------------------------------
// An object's buffer, held from construction and released on every way out.
class HeldBuffer {
public:
    HeldBuffer(PyObject* obj, int flags) {
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) throw py::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
};

// ---------------------------------------------------------------------------
// Small readers of plain values. What they read is named by a C text, made
// into a message only when it is refused: they run for every record.

inline bool is_int(PyObject* obj) { return PyLong_Check(obj) && !PyBool_Check(obj); }
// An int that fits in 64 bits, or the refusal `what`.
int64_t int64_of(PyObject* obj, const char* what);
bool is_text(PyObject* obj, const char* text);
std::string text_of(PyObject* obj);
// a * b of sizes from a reply, or the refusal: no product may wrap.
int64_t product(int64_t a, int64_t b, const char* what);
// A shape as numpy writes it: a tuple of sizes; returns the number of items.
int64_t items_of_shape(PyObject* shape, const char* what);
int64_t int_attr(py::handle obj, PyObject* attribute, const char* what);
std::string text_attr(py::handle obj, PyObject* attribute);
Py_ssize_t length_of(py::handle obj);

}  // namespace reply_reader
