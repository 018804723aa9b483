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

// What a recorded name stands for: the numpy and pandas objects the server's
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
    kKinds
};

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
        : left_(reply_bytes > (UINT64_MAX - kFloor) / kPerByte ? UINT64_MAX : reply_bytes * kPerByte + kFloor) {}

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
    uint64_t left_;
};

// How deep values may nest where C code recurses over them without a guard:
// tuples in tuples (hashed, level by level), and object arrays holding
// object arrays, directly or through tuples, lists and mappings (numpy
// frees and compares them, some kilobytes of C stack a level). Safe for
// hashing, comparing and freeing in a thread of 1 MiB of stack, under the
// sanitizers too; deeper than any data a server sends.
constexpr int kDepthBound = 100;
constexpr int kArrayDepthBound = 32;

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
