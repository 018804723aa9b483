/*
 * Turns a record's checked inputs into a numpy or pandas object by calling the builder that its
 * kind selects from a table generated from RECORDED_KINDS. Each result's making kind is noted by
 * address, and the result is kept alive so that address is never reused for another object. The
 * file also makes dtypes, scalars and Timestamps at once, and caches numpy and pandas attributes
 * by module and name.
 */
#include "builders.hpp"

#include <cstring>

#include "plcore/python.hpp"
#include "records.hpp"

namespace reply_reader {

using namespace plcore;

// Entry zero is `handed`, which refuses. The other entries follow the rows of RECORDED_KINDS in
// order.
const Builders::Build Builders::kBuilds[kKinds] = {
    &Builders::handed,  // kNotRecorded
#define KIND_BUILDER(kind, module, module_2, name, what, making, changing, cost, builder) &Builders::builder,
    RECORDED_KINDS(KIND_BUILDER)
#undef KIND_BUILDER
};

py::object Builders::make(Inputs& in) {
    // A kind outside the table is sent to `handed` and refused before it can index `kBuilds`.
    if (in.kind <= kNotRecorded || in.kind >= kKinds) handed(in);
    py::object result = (this->*kBuilds[in.kind])(in);
    origin_.emplace(result.ptr(), in.kind);  // the first kind that made it
    made_.push_back(result);
    return result;
}

py::object Builders::handed(Inputs& in) { refuse(what(in) + " is not built this way in a reply"); }

void Builders::adopt(py::handle made, int kind) {
    origin_.emplace(made.ptr(), kind);
    made_.push_back(py::reinterpret_borrow<py::object>(made));
}

py::object made_at_once(Library& library, int kind, PyObject* args, PyObject* state) {
    try {
        switch (kind) {
            // A dtype is made at once only at its BUILD, when it has a state; a scalar or
            // Timestamp is made at once only when it has no state.
            case kDtype: return state ? dtype_at_once(library, args, state) : py::object();
            case kScalar: return state ? py::object() : scalar_at_once(args);
            case kTimestamp: return state ? py::object() : timestamp_at_once(library, args);
            default: return py::object();
        }
    } catch (py::error_already_set&) {
        // Left to the walk, which refuses it in its own words.
        return py::object();
    }
}

std::string Builders::what(const Inputs& in) { return describe_record(in.record); }

void Builders::arguments(const Inputs& in, Py_ssize_t low, Py_ssize_t high) {
    if (in.count() < low || in.count() > high) refuse(what(in) + " is called with other arguments than it takes");
}

void Builders::no_state(const Inputs& in) {
    if (in.state) refuse(what(in) + " is given a state");
}

py::object Builders::built_of(PyObject* obj, int kind, const char* role, int other) const {
    const int found = origin(obj);
    // The check is against the recorded origin, not the value's type; `other` admits a second
    // kind, as arrays do for kReconstruct and kFrombuffer.
    if (found == kNotRecorded || (found != kind && found != other)) refuse(std::string(role) + " is not what it must be");
    return py::reinterpret_borrow<py::object>(obj);
}

py::object Library::get(const char* module, const char* name) {
    // Both the name and the module are matched by pointer, so equal text from a different literal
    // is imported and stored again.
    if (const std::vector<Found>* same_name = found_.find(name))
        for (const Found& f : *same_name)
            if (f.module == module) return f.value;
    py::object value = import_from(module, name);
    found_[name].push_back(Found{module, value});
    return value;
}

py::object Library::numpy_core(const char* submodule, const char* name) {
    // Decided once, from whether numpy._core is already in the module dictionary; nothing is
    // imported to find out.
    if (modern_numpy_ < 0) modern_numpy_ = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy._core") != nullptr;
    const bool multiarray = std::strcmp(submodule, "multiarray") == 0;
    if (modern_numpy_) return get(multiarray ? "numpy._core.multiarray" : "numpy._core.numeric", name);
    return get(multiarray ? "numpy.core.multiarray" : "numpy.core.numeric", name);
}

bool Library::pandas_2_2() {
    if (pandas_2_2_ < 0) {
        const std::string version = text_of(import_from("pandas", "__version__").ptr());
        // Only the first four characters count: "2.2.1" gives 1, while "2.20.0" and "2.1.4" give
        // 0.
        pandas_2_2_ = version.compare(0, 4, "2.2.") == 0;
    }
    return pandas_2_2_ == 1;
}

}  // namespace reply_reader
