#include "builders.hpp"

#include <cstring>

#include "plcore/python.hpp"
#include "records.hpp"

namespace reply_reader {

using namespace plcore;

py::object Builders::make(Inputs& in) {
    py::object result;
    switch (in.kind) {
        case kDtype: result = dtype(in); break;
        case kReconstruct: result = reconstructed_array(in); break;
        case kFrombuffer: result = buffer_array(in); break;
        case kScalar: result = scalar(in); break;
        case kDataFrame:
        case kSeries: result = frame(in); break;
        case kBlockManager:
        case kSingleBlockManager: result = manager(in); break;
        case kBlock: result = block(in); break;
        case kBackedArray: result = backed_array(in); break;
        case kDatetimeTZDtype: result = datetime_tz_dtype(in); break;
        case kCategoricalDtype: result = categorical_dtype(in); break;
        case kNewIndex:
        case kNewDatetimeIndex: result = index(in); break;
        case kTimestamp: result = timestamp(in); break;
        case kTimedelta: result = timedelta(in); break;
        case kNaT: result = nat(in); break;
        case kOffset: result = offset(in); break;
        default: refuse(what(in) + " is not built this way in a reply");
    }
    origin_.emplace(result.ptr(), in.kind);  // the first kind that made it
    made_.push_back(result);
    return result;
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
    if (found == kNotRecorded || (found != kind && found != other)) refuse(std::string(role) + " is not what it must be");
    return py::reinterpret_borrow<py::object>(obj);
}

py::object Library::get(const char* module, const char* name) {
    if (const std::vector<Found>* same_name = found_.find(name))
        for (const Found& f : *same_name)
            if (f.module == module) return f.value;
    py::object value = import_from(module, name);
    found_[name].push_back(Found{module, value});
    return value;
}

py::object Library::numpy_core(const char* submodule, const char* name) {
    if (modern_numpy_ < 0) modern_numpy_ = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy._core") != nullptr;
    const bool multiarray = std::strcmp(submodule, "multiarray") == 0;
    if (modern_numpy_) return get(multiarray ? "numpy._core.multiarray" : "numpy._core.numeric", name);
    return get(multiarray ? "numpy.core.multiarray" : "numpy.core.numeric", name);
}

bool Library::pandas_2_2() {
    if (pandas_2_2_ < 0) {
        const std::string version = text_of(import_from("pandas", "__version__").ptr());
        pandas_2_2_ = version.compare(0, 4, "2.2.") == 0;
    }
    return pandas_2_2_ == 1;
}

}  // namespace reply_reader
