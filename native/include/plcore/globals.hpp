// Outside names (pd, np, stores, loggers) looked up in the module's globals
// at call time, as Python code looks them up, so that rebinding a name on
// the module (a test double, a patched engine) takes effect at the next call.
#pragma once
#include <pybind11/pybind11.h>

namespace plcore {
namespace py = pybind11;

// Remembers the module whose globals the lookups read. Call once, first
// thing in the module body.
void attach_module(py::module_ module);
py::module_ this_module();

// Binds `name` in the module's globals.
void bind_global(const char* name, py::handle value);
// The module global `name` (an interned text), or NameError as Python raises it.
py::object global(PyObject* name);

}  // namespace plcore
