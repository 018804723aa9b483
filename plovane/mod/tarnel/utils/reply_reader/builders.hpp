// The builders: numpy and pandas objects made from a record's checked
// inputs (numpy_builders.cpp, pandas_builders.cpp).
//
// What the walk (walk.hpp) promises every builder:
// - A record is made once, however many references the reply holds to it,
//   after everything its arguments and state hold has been made; nothing in
//   them reaches back to the record, and no container among them changes
//   while it is made.
// - `Inputs` holds those arguments and state as made values: each record in
//   them replaced by what was made of it, each container finished. The
//   class a rebuilding function is given stays the record type it was.
// - `origin(obj)` is the kind of record that made `obj` in this reply
//   (kNotRecorded for anything else), so a role such as "a dtype" is checked
//   against what made the value, never against what the value says it is.
// - The budget is the reply's, and the depth of every made value is known
//   (`Depths`); a builder's own value is 1 + the deepest of its inputs
//   unless the builder says otherwise (`Inputs::depth`).
//
// What every builder promises the walk: it checks its inputs against numpy's
// and pandas' own rules before anything is allocated for them, charges the
// budget for whatever it builds, lists or compares, and makes its object
// only through those libraries' constructors, from checked values (under
// pandas 2.2, some through the steps its unpickling functions take after
// checks that only repeat the builder's own; see Library::pandas_2_2).
#pragma once
#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common.hpp"

namespace reply_reader {

// The numpy and pandas attributes the builders call, imported on first use
// and kept for the module object. Names are the builders' own literals,
// remembered by address.
class Library {
public:
    py::object get(const char* module, const char* name);
    // numpy's own modules: numpy._core from numpy 2 on, numpy.core before.
    py::object numpy_core(const char* submodule, const char* name);
    // Whether pandas is 2.2. Where its own unpickling steps would only
    // repeat checks the builders have made, the builders take the steps
    // that follow those checks; other versions take pandas' functions whole.
    bool pandas_2_2();

private:
    struct Found {
        const char* module;
        py::object value;
    };
    // By the name's literal, then its module's (two modules may share a name).
    PointerMap<std::vector<Found>> found_;
    int modern_numpy_ = -1;  // unknown until first asked
    int pandas_2_2_ = -1;
};

// How deep made values nest where C code recurses over them without a
// guard, counted twice: tuples through tuples and frozensets (hashing), and
// numpy and pandas objects through anything that holds them (numpy frees
// and compares object arrays, pandas compares what its objects hold; each
// made object is one level above the deepest of its inputs). Other objects
// count 0 and 0, a plain tuple or frozenset 1 and 0; only other depths are
// kept.
struct Depth {
    int tuples = 0, objects = 0;
};

class Depths {
public:
    Depth of(PyObject* obj) const {
        PyTypeObject* t = Py_TYPE(obj);
        const Depth plain{t == &PyTuple_Type || t == &PyFrozenSet_Type ? 1 : 0, 0};
        if (table_.empty() || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type) return plain;
        const Depth* found = table_.find(obj);
        return found ? *found : plain;
    }
    void set(PyObject* obj, Depth depth) {
        const int plain = PyTuple_CheckExact(obj) || PyFrozenSet_CheckExact(obj) ? 1 : 0;
        if (depth.tuples != plain || depth.objects != 0) table_[obj] = depth;
    }

private:
    PointerMap<Depth> table_;
};

// What a record of some kinds makes as the pickle hands it over, where that
// is a value nothing can change and that holds nothing: a numpy type of one
// kind of item or of time (at its BUILD, kept in its record), a scalar of
// such a type, a Timestamp of plain arguments without a frequency. Made by
// the steps its builder takes; empty wherever the record is anything else
// or anything is amiss, and the walk then makes or refuses it as any other.
py::object made_at_once(Library& library, int kind, PyObject* args, PyObject* state);
// Whether calls of `kind` are made at once (a numpy scalar, a Timestamp):
// the name is then a maker of records (standins.hpp), not the record type.
inline bool called_at_once(int kind) { return kind == kScalar || kind == kTimestamp; }
// The bytes of a scalar of the numpy type `dt` made so, or 0 where its
// scalars hold objects or fields.
Py_ssize_t scalar_size_of(py::handle dt);
py::object dtype_at_once(Library& library, PyObject* args, PyObject* state);
py::object scalar_at_once(PyObject* args);
py::object timestamp_at_once(Library& library, PyObject* args);

struct Inputs {
    int kind;
    PyObject* record;
    std::vector<py::object> args;
    py::object state;  // empty: no state
    // How deep the made value nests where C code recurses over it: one
    // level above its inputs, unless the builder sets another (an object
    // scalar is the object it holds).
    Depth depth;
    Py_ssize_t count() const { return static_cast<Py_ssize_t>(args.size()); }
    PyObject* arg(Py_ssize_t i) const { return args[static_cast<size_t>(i)].ptr(); }
};

class Builders {
public:
    Builders(Budget& budget, HashReach& reach, Library& library, const Depths& depths)
        : budget_(budget), reach_(reach), library_(library), depths_(depths) {
        made_.reserve(32);  // a frame's objects, without growing
    }

    // The object `in` describes, checked; or the refusal.
    py::object make(Inputs& in);
    // `made`, which a record of `kind` made as the pickle handed it over
    // (made_at_once), taken as the builders' own.
    void adopt(py::handle made, int kind);
    // The kind of record that made `obj` in this reply.
    int origin(PyObject* obj) const {
        const int* found = origin_.find(obj);
        return found ? *found : kNotRecorded;
    }
    // What hashing `obj` costs beyond a constant (a CategoricalDtype hashes
    // its categories).
    uint64_t hash_cost(PyObject* obj) const {
        const uint64_t* found = hash_cost_.find(obj);
        return found ? *found : 0;
    }

private:
    // A block's placement, checked against its values: either a rising
    // slice of `count` positions from `start` by `step`, or listed
    // `positions` (a falling slice or an array).
    struct BlockInfo {
        py::object values, placement;
        char kind = 0;  // the dtype kind of numpy values; 0 for a pandas array
        std::vector<int64_t> shape;
        int64_t ndim = 0;
        bool listed = false;
        int64_t start = 0, step = 1, count = 0;
        std::vector<int64_t> positions;
        int64_t position(int64_t i) const { return listed ? positions[static_cast<size_t>(i)] : start + i * step; }
    };
    using SharedBlock = std::shared_ptr<const BlockInfo>;

    // The builder of each kind, from its row of RECORDED_KINDS.
    using Build = py::object (Builders::*)(Inputs&);
    static const Build kBuilds[kKinds];
    // A class handed to a rebuilding function is not built on its own.
    py::object handed(Inputs& in);

    static std::string what(const Inputs& in);
    static void arguments(const Inputs& in, Py_ssize_t low, Py_ssize_t high);
    static void no_state(const Inputs& in);
    // `obj`, made by a record of kind `kind` (or `other`), or the refusal.
    py::object built_of(PyObject* obj, int kind, const char* role, int other = kNotRecorded) const;
    py::object lib(const char* module, const char* name) { return library_.get(module, name); }
    py::object numpy_core(const char* submodule, const char* name) { return library_.numpy_core(submodule, name); }

    // numpy (numpy_builders.cpp)
    py::object np_dtype(py::handle description);
    py::object dtype_of(PyObject* obj, const char* role) const { return built_of(obj, kDtype, role); }
    py::object array_of(PyObject* obj, const char* role) const {
        return built_of(obj, kReconstruct, role, kFrombuffer);
    }
    py::object dtype(Inputs& in);
    py::dict field_description(PyObject* names, PyObject* fields);
    static void check_fields_fit(py::dict& description, int64_t size);
    py::object reconstructed_array(Inputs& in);
    void check_size(Py_ssize_t bytes, int64_t items, py::handle dt, const char* what);
    py::object buffer_array(Inputs& in);
    py::object scalar(Inputs& in);

    // pandas (pandas_builders.cpp)
    bool is_timezone(PyObject* obj);
    py::object timestamp(Inputs& in);
    py::object timedelta(Inputs& in);
    py::object nat(Inputs& in);
    py::object offset(Inputs& in);
    PyObject* attributes_state(const Inputs& in, std::initializer_list<const char*> keys);
    py::object datetime_tz_dtype(Inputs& in);
    py::object categorical_dtype(Inputs& in);
    py::object backed_array(Inputs& in);
    py::object held_time_type(py::handle dt, char kind);
    void check_codes(py::handle codes, Py_ssize_t categories, const std::string& what);
    py::object index_of(PyObject* obj, const char* role) const {
        return built_of(obj, kNewIndex, role, kNewDatetimeIndex);
    }
    py::object one_dimensional(py::object values, const char* what);
    py::object index(Inputs& in);
    void check_level(py::handle level, const std::string& what);
    void charge_hashing_names(py::handle names);
    uint64_t labels_reach(py::handle index);
    py::object multi_index(PyObject* attributes);
    void check_sort_order(const std::vector<py::object>& codes, int64_t sortorder, const std::string& what);
    py::object block_values(PyObject* obj, char& kind);
    SharedBlock block_info(PyObject* values, PyObject* placement, int64_t ndim);
    void slice_placement(PyObject* placement, int64_t expected, BlockInfo& info);
    bool coerced_unchanged(const BlockInfo& info);
    py::object block(Inputs& in);
    py::object manager(Inputs& in);
    py::object frame(Inputs& in);

    Budget& budget_;
    HashReach& reach_;
    Library& library_;
    const Depths& depths_;
    PointerMap<int> origin_;                             // a made object -> the kind of record that made it
    PointerMap<uint64_t> hash_cost_;                     // a made key -> what hashing it costs
    std::vector<py::object> made_;                       // every made object, so no address is reused
    PointerMap<SharedBlock> blocks_;                     // a made block -> what it was checked as
    // Checks made once per object, however many records hold it.
    std::map<std::tuple<PyObject*, PyObject*, int64_t>, SharedBlock> block_checks_;
    PointerMap<std::pair<int64_t, int64_t>> code_ranges_;  // codes -> (lowest, highest)
    PointerMap<bool> checked_levels_, charged_categories_;  // met already
};

}  // namespace reply_reader
