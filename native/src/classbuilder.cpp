/*
 * Builds a Python class on a Python base as a class statement would: the constructor seeds the
 * namespace, each member call adds to it in order, and build() calls the base's metaclass. Each
 * function made here is remembered so build() can tell it its defining class.
 */
#include "plcore/classbuilder.hpp"

#include "plcore/python.hpp"

namespace plcore {

ClassBuilder::ClassBuilder(py::handle module, const char* name, py::handle base, const char* doc)
    : name_(name), qualname_(name), base_(py::reinterpret_borrow<py::object>(base)) {
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = name_;
    namespace_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

ClassBuilder& ClassBuilder::add(const char* name, py::handle member) {
    namespace_[name] = member;
    return *this;
}

py::object ClassBuilder::function_object(const char* name, std::vector<Param> params, Body body, Binding binding,
                                         const char* doc) {
    py::object made = make_function(name, std::move(params), std::move(body), binding, doc);
    py::handle function = detail::unwrap_function(made);
    // Names the function under the class, such as "Class.method".
    detail::set_member_of(function, qualname_);
    // Keeps the inner function, not its staticmethod wrapper, since build() marks that one.
    made_.push_back(py::reinterpret_borrow<py::object>(function));
    return made;
}

py::object ClassBuilder::method_object(const char* name, std::vector<Param> params, Body body, const char* doc) {
    // The caller lists only the parameters after `self`.
    params.insert(params.begin(), arg("self"));
    return function_object(name, std::move(params), std::move(body), Binding::Method, doc);
}

ClassBuilder& ClassBuilder::method(const char* name, std::vector<Param> params, Body body, const char* doc) {
    return add(name, method_object(name, std::move(params), std::move(body), doc));
}

ClassBuilder& ClassBuilder::abstract_method(const char* name, std::vector<Param> params, Body body, const char* doc) {
    py::object method = method_object(name, std::move(params), std::move(body), doc);
    detail::set_abstract(method);
    return add(name, method);
}

py::object ClassBuilder::build() {
    // The metaclass is the base's own type, as a one-base class statement picks it.
    py::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base_.ptr()));
    py::object cls = metaclass(name_, py::make_tuple(base_), namespace_);
    // The class exists only now; clearing made_ leaves the builder spent.
    for (const py::object& function : made_) detail::set_defining_class(function, cls);
    made_.clear();
    return cls;
}

}  // namespace plcore
