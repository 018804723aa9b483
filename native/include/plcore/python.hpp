// Small helpers over the C API: raising Python's own exceptions, owning
// results, Python truth and equality, interned names and fast calls.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <vector>

namespace plcore {
namespace py = pybind11;

// An exception of `type` with no arguments at all (`args == ()`).
[[noreturn]] void raise_bare(PyObject* type);
// An exception of `type` whose one argument is the text `message` (UTF-8).
[[noreturn]] void raise_text(PyObject* type, const std::string& message);
// An exception of `type` whose one argument is `value`.
[[noreturn]] void raise_value(PyObject* type, py::handle value);

// Turns a C-API result into an owned object, throwing the pending Python
// error when the call failed.
inline py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
// The same for borrowed results.
inline py::handle borrowed(PyObject* result) {
    if (!result) throw py::error_already_set();
    return result;
}
// Python truth of `value`, throwing the error of a failing `__bool__`.
inline bool truth(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// `a == b` as Python evaluates it in a condition (NaN is never equal to itself).
inline bool equals(py::handle a, py::handle b) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// An interned Python text kept for the life of the process; used as
// attribute and keyword names on hot paths.
PyObject* intern(const char* text);

// obj.name(*args), or with keyword names for the trailing arguments, through
// the vectorcall protocol (no tuple or dict is built).
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args,
                       PyObject* kwnames = nullptr);
// callable(*args), likewise.
py::object call(py::handle callable, std::initializer_list<py::handle> args, PyObject* kwnames = nullptr);
// getattr(obj, name)
inline py::object getattr(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }
// setattr(obj, name, value)
inline void setattr(py::handle obj, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
// A tuple of interned names, kept for the life of the process.
PyObject* names_tuple(std::initializer_list<const char*> names);

// `from module import name`, as the statement runs it (ImportError when the
// module has no such name).
py::object import_from(const char* module, const char* name);

// The `n` values of `a, b, ... = value`, with the host's errors for a value
// that is not iterable or yields another number of items.
std::vector<py::object> unpack(py::handle value, size_t n);

// `with manager as entered: body(entered)`: __exit__ runs after the body,
// also when it fails. Returns the body's result, or an empty object when
// __exit__ suppressed the body's error.
py::object with_context(py::handle manager, const std::function<py::object(py::handle)>& body);

}  // namespace plcore
