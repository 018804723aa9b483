// Python classes whose base is an outside Python class.
//
// pybind11's class_ cannot derive from a Python class, so such a class is
// made the way a class statement makes it: every member goes into a
// namespace in class order, then the base's metaclass is called with
// (name, (base,), namespace). The methods made here are named
// "<Class>.<method>" and know their class, as the `__class__` cell of a
// Python method does (defining_class()).
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "plcore/function.hpp"

namespace plcore {
namespace py = pybind11;

class ClassBuilder {
public:
    ClassBuilder(py::handle module, const char* name, py::handle base, const char* doc = nullptr);

    // Any member, as a class statement would bind it.
    ClassBuilder& add(const char* name, py::handle member);
    // A method; `params` lists every parameter after `self`.
    ClassBuilder& method(const char* name, std::vector<Param> params, Body body, const char* doc = nullptr);
    // A method object, not yet bound into the namespace, for a decorator.
    py::object method_object(const char* name, std::vector<Param> params, Body body, const char* doc = nullptr);
    // A function of the class with the binding given (Static for `__new__`);
    // `params` lists every parameter.
    py::object function_object(const char* name, std::vector<Param> params, Body body, Binding binding,
                               const char* doc = nullptr);
    // A method declared abstract, as `@abc.abstractmethod` declares it.
    ClassBuilder& abstract_method(const char* name, std::vector<Param> params, Body body, const char* doc = nullptr);

    // Creates the class; the builder is spent afterwards.
    py::object build();

private:
    py::str name_;
    std::string qualname_;
    py::object base_;
    py::dict namespace_;
    std::vector<py::object> made_;  // the functions made here, to learn their class
};

}  // namespace plcore
