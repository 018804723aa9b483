#include "plcore/python.hpp"

namespace plcore {

void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

void raise_text(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_value(PyObject* type, py::handle value) {
    // A one-element tuple, so that a tuple value is not spread into args.
    py::object args = steal(PyTuple_Pack(1, value.ptr()));
    PyErr_SetObject(type, args.ptr());
    throw py::error_already_set();
}

PyObject* intern(const char* text) {
    // Deliberately never released: these names live as long as the process.
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

namespace {
constexpr size_t kMaxCallArgs = 16;
}

py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args, PyObject* kwnames) {
    PyObject* stack[kMaxCallArgs + 1];
    size_t n = 0;
    stack[n++] = obj.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return steal(PyObject_VectorcallMethod(name, stack, n - nkw, kwnames));
}

py::object call(py::handle callable, std::initializer_list<py::handle> args, PyObject* kwnames) {
    PyObject* stack[kMaxCallArgs + 1];
    size_t n = 1;  // stack[0] is scratch space the callee may use
    for (py::handle a : args) stack[n++] = a.ptr();
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return steal(PyObject_Vectorcall(callable.ptr(), stack + 1, (n - 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

PyObject* names_tuple(std::initializer_list<const char*> names) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!tuple) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(tuple, i++, intern(name));
    return tuple;  // never released
}

py::object lookup_attr(py::handle obj, PyObject* name) {
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name, &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object super(py::handle cls, py::handle obj) {
    return call(reinterpret_cast<PyObject*>(&PySuper_Type), {cls, obj});
}

}  // namespace plcore
