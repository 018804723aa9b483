// Python classes whose base is an outside Python class.
//
// pybind11's class_ cannot derive from a Python class, so such a class is
// made the way a class statement makes it: every member goes into a
// namespace in class order, then the base's metaclass is called with
// (name, (base,), namespace).
#pragma once
#include <pybind11/pybind11.h>

#include "plcore/function.hpp"

namespace plcore {
namespace py = pybind11;

// `abc.abstractmethod(method)` for a method whose attributes cannot be set
// (a native one): a descriptor that reads `__isabstractmethod__` as True and
// otherwise behaves as the method: read from the class it is itself, read
// from an instance it binds, called it calls the method, and its other
// attributes (`__name__`, `__doc__`, ...) are the method's.
py::object abstract(py::handle method);

class ClassBuilder {
public:
    ClassBuilder(py::handle module, const char* name, py::handle base, const char* doc = nullptr);

    // Any member, as a class statement would bind it.
    ClassBuilder& add(const char* name, py::handle member);
    // A method; `params` lists every parameter after `self`.
    ClassBuilder& method(const char* name, std::vector<Param> params, Body body, const char* doc = nullptr);
    // A method object, not yet bound into the namespace, for a decorator.
    py::object method_object(const char* name, std::vector<Param> params, Body body, const char* doc = nullptr);
    // A method declared abstract, as `@abc.abstractmethod` declares it.
    ClassBuilder& abstract_method(const char* name, std::vector<Param> params, Body body, const char* doc = nullptr);

    // Creates the class; the builder is spent afterwards.
    py::object build();

private:
    py::str name_;
    py::object base_;
    py::dict namespace_;
};

}  // namespace plcore
