#include "plcore/classbuilder.hpp"

#include "plcore/python.hpp"

namespace plcore {

ClassBuilder::ClassBuilder(py::handle module, const char* name, py::handle base, const char* doc)
    : name_(name), base_(py::reinterpret_borrow<py::object>(base)) {
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = name_;
    namespace_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

ClassBuilder& ClassBuilder::add(const char* name, py::handle member) {
    namespace_[name] = member;
    return *this;
}

py::object ClassBuilder::method_object(const char* name, std::vector<Param> params, Body body, const char* doc) {
    params.insert(params.begin(), arg("self"));
    return make_function(name, std::move(params), std::move(body), Binding::Method, doc);
}

ClassBuilder& ClassBuilder::method(const char* name, std::vector<Param> params, Body body, const char* doc) {
    return add(name, method_object(name, std::move(params), std::move(body), doc));
}

py::object ClassBuilder::build() {
    py::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base_.ptr()));
    return metaclass(name_, py::make_tuple(base_), namespace_);
}

}  // namespace plcore
