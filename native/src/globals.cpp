#include "plcore/globals.hpp"

#include "plcore/python.hpp"

namespace plcore {

namespace {
// Each module carries its own copy of this library, so this is per module.
// Kept for the life of the process.
PyObject* g_module = nullptr;
PyObject* g_globals = nullptr;
}  // namespace

void attach_module(py::module_ module) {
    g_module = module.inc_ref().ptr();
    g_globals = PyModule_GetDict(g_module);
}

py::module_ this_module() { return py::reinterpret_borrow<py::module_>(g_module); }

void bind_global(const char* name, py::handle value) {
    if (PyDict_SetItemString(g_globals, name, value.ptr()) < 0) throw py::error_already_set();
}

py::object global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(g_globals, name);
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    raise_text(PyExc_NameError, "name '" + py::str(name).cast<std::string>() + "' is not defined");
}

}  // namespace plcore
