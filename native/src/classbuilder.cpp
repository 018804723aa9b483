#include "plcore/classbuilder.hpp"

#include "plcore/python.hpp"

namespace plcore {

namespace {

struct AbstractMethod {
    PyObject_HEAD
    PyObject* method;
};

PyObject* wrapped(PyObject* self) { return reinterpret_cast<AbstractMethod*>(self)->method; }

void abstract_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<AbstractMethod*>(self)->method);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* abstract_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* abstract_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return PyObject_Call(wrapped(self), args, kwargs);
}

PyObject* abstract_getattro(PyObject* self, PyObject* name) {
    PyObject* value = PyObject_GenericGetAttr(self, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    return PyObject_GetAttr(wrapped(self), name);
}

PyObject* abstract_is_abstract(PyObject*, void*) { Py_RETURN_TRUE; }
PyObject* abstract_doc(PyObject* self, void*) { return PyObject_GetAttrString(wrapped(self), "__doc__"); }
PyObject* abstract_func(PyObject* self, void*) {
    Py_INCREF(wrapped(self));
    return wrapped(self);
}

PyGetSetDef abstract_getset[] = {
    {"__isabstractmethod__", abstract_is_abstract, nullptr, nullptr, nullptr},
    {"__doc__", abstract_doc, nullptr, nullptr, nullptr},
    {"__func__", abstract_func, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot abstract_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(abstract_dealloc)},
    {Py_tp_descr_get, reinterpret_cast<void*>(abstract_get)},
    {Py_tp_call, reinterpret_cast<void*>(abstract_call)},
    {Py_tp_getattro, reinterpret_cast<void*>(abstract_getattro)},
    {Py_tp_getset, abstract_getset},
    {0, nullptr},
};

PyType_Spec abstract_spec = {"plcore.abstractmethod", sizeof(AbstractMethod), 0, Py_TPFLAGS_DEFAULT,
                             abstract_slots};

}  // namespace

py::object abstract(py::handle method) {
    // One type per module, kept for the life of the process.
    static PyObject* type = steal(PyType_FromSpec(&abstract_spec)).release().ptr();
    py::object self = steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
    reinterpret_cast<AbstractMethod*>(self.ptr())->method = method.inc_ref().ptr();
    return self;
}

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

ClassBuilder& ClassBuilder::abstract_method(const char* name, std::vector<Param> params, Body body, const char* doc) {
    return add(name, abstract(method_object(name, std::move(params), std::move(body), doc)));
}

py::object ClassBuilder::build() {
    py::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base_.ptr()));
    return metaclass(name_, py::make_tuple(base_), namespace_);
}

}  // namespace plcore
