// plovane.mod.tarnel.utils.deferred_loader: objects imported on first use.
//
// A `DeferredLoader` stands for the object at a dotted path: a top-level
// module, or a sub-module, class or function reached from it by attributes.
// Creating one imports nothing. The first use imports the path's first
// component and walks the rest as attributes; the result is kept in
// `IMPORTED_MODULE`, one mapping for the whole process, so every loader of
// that path answers from it afterwards. A named attribute that the loader
// lacks is read from the target, and calling the loader calls the target.
//
// The loader's own members are never forwarded. That matters for `module`:
// when resolving fails with AttributeError inside the property, the host
// calls `__getattr__("module")`, which must not read the property again (that
// would recurse until RecursionError) but hand the caller the error resolving
// raised. The property leaves that error with the thread for the moment in
// between.
#include <pybind11/pybind11.h>

#include "plcore/classbuilder.hpp"
#include "plcore/exit.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/python.hpp"

namespace py = pybind11;
using namespace plcore;

namespace {

struct Names {
    PyObject* DeferredLoader = intern("DeferredLoader");
    PyObject* IMPORTED_MODULE = intern("IMPORTED_MODULE");
    PyObject* module_path = intern("module_path");
    PyObject* module = intern("module");
    PyObject* split = intern("split");
    PyObject* dot = intern(".");
    PyObject* import = intern("__import__");
    // The loader's own members, which are answered by the loader or not at all.
    PyObject* own_members = names_tuple({"module_path", "module", "IMPORTED_MODULE", "__init__", "__getattr__",
                                         "__call__"});
    // Key of the thread's state dict under which the property leaves a
    // failed resolution for `__getattr__("module")`.
    PyObject* failed_resolution = intern("plovane.deferred_loader: failed resolution");
};
const Names* N = nullptr;

// The host's `__import__`, read from the builtins at call time.
py::object builtin_import() {
    PyObject* found = PyDict_GetItemWithError(PyEval_GetBuiltins(), N->import);
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_text(PyExc_ImportError, "__import__ not found");
    }
    return py::reinterpret_borrow<py::object>(found);
}

// The object at the instance's path, from the shared mapping or resolved now.
py::object resolve(py::handle self) {
    py::object path = getattr(self, N->module_path);
    py::object resolved = getattr(global(N->DeferredLoader), N->IMPORTED_MODULE);
    const int known = PySequence_Contains(resolved.ptr(), path.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) return steal(PyObject_GetItem(resolved.ptr(), path.ptr()));

    py::object components = call_method(path, N->split, {N->dot});
    py::object iterator = steal(PyObject_GetIter(components.ptr()));
    PyObject* first = PyIter_Next(iterator.ptr());
    if (!first) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_text(PyExc_ValueError, "not enough values to unpack (expected at least 1, got 0)");
    }
    py::object prefix = steal(first);
    py::object import = builtin_import();
    py::object target = blocking_call(import, py::make_tuple(prefix));
    // Attribute lookups only: a sub-module is found once something imported it.
    while (PyObject* component = PyIter_Next(iterator.ptr())) target = getattr(target, steal(component).ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyObject_SetItem(resolved.ptr(), path.ptr(), target.ptr()) < 0) throw py::error_already_set();
    return target;
}

// The thread's state dict, where a failed resolution waits for __getattr__.
PyObject* thread_dict() {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) raise_text(PyExc_RuntimeError, "no thread state");
    return dict;
}

void leave_failure(py::handle self, const py::object& error) {
    py::object failure = steal(PyTuple_Pack(2, self.ptr(), error.ptr()));
    dict_set_item(thread_dict(), N->failed_resolution, failure);
}

// The error the property left for this instance, taken away; empty when none.
py::object take_failure(py::handle self) {
    PyObject* dict = thread_dict();
    PyObject* failure = PyDict_GetItemWithError(dict, N->failed_resolution);
    if (!failure) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    py::object kept = py::reinterpret_borrow<py::object>(failure);
    if (PyDict_DelItem(dict, N->failed_resolution) < 0) throw py::error_already_set();
    if (PyTuple_GET_ITEM(kept.ptr(), 0) != self.ptr()) return py::object();
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept.ptr(), 1));
}

py::object init(Args& a) {
    setattr(a[0], N->module_path, a[1]);
    return py::none();
}

py::object module_property(Args& a) {
    try {
        return resolve(a[0]);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError)) leave_failure(a[0], e.value());
        throw;
    }
}

[[noreturn]] void raise_no_attribute(py::handle self, py::handle name) {
    py::object message = steal(PyUnicode_FromFormat("'%s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                                                    py::str(name).ptr()));
    raise_value(PyExc_AttributeError, message);
}

py::object forward_attribute(Args& a) {
    py::handle self = a[0], func_name = a[1];
    const int own = PySequence_Contains(N->own_members, func_name.ptr());
    if (own < 0) throw py::error_already_set();
    if (own) {
        if (equals(func_name, N->module)) {
            // Here only because the property failed: its error, as raised.
            py::object error = take_failure(self);
            if (error) {
                PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
                Py_INCREF(type);
                PyErr_Restore(type, error.inc_ref().ptr(), PyException_GetTraceback(error.ptr()));
                throw py::error_already_set();
            }
        }
        raise_no_attribute(self, func_name);
    }
    return getattr(getattr(self, N->module), func_name.ptr());
}

py::object call_target(Args& a) {
    py::object target = getattr(a[0], N->module);
    return blocking_call(target, a.var_args(), a.var_kwargs());
}

py::object build_class(py::module_ m) {
    ClassBuilder cls(m, "DeferredLoader", reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    cls.add("IMPORTED_MODULE", py::dict());
    cls.method("__init__", {arg("module_path")}, init);
    cls.add("module", call(reinterpret_cast<PyObject*>(&PyProperty_Type), {cls.method_object("module", {}, module_property)}));
    cls.method("__getattr__", {arg("func_name")}, forward_attribute);
    cls.method("__call__", {var_args("args"), var_kwargs("kwargs")}, call_target);
    return cls.build();
}

}  // namespace

PLCORE_MODULE(deferred_loader, m) {
    if (!N) N = new Names();
    bind_global("DeferredLoader", build_class(m));
}
