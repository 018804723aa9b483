// PLCORE_MODULE(name, m) { ... }: the body of an extension module, like
// PYBIND11_MODULE, except that
// - an error raised while the body runs reaches the importer as itself
//   (PYBIND11_MODULE turns it into ImportError "initialization failed"): a
//   module whose own import of an outside module fails then fails to load
//   with that very error;
// - the interpreter's version is checked first, as pybind11's own entry
//   checks it: a module built for 3.9 refuses another interpreter before
//   anything of it runs;
// - the module is made by multi-phase initialisation and the body runs in
//   the module's own context (globals.hpp), so the module can be imported
//   again as a second module object and each copy keeps its own globals.
#pragma once
#include <pybind11/pybind11.h>

#include "plcore/globals.hpp"

#define PLCORE_MODULE(name, variable)                                                                 \
    static void plcore_init_##name(::pybind11::module_&);                                             \
    static int plcore_exec_##name(PyObject* raw_module) {                                             \
        try {                                                                                         \
            ::pybind11::detail::ensure_internals();                                                   \
            ::plcore::ModuleScope scope(raw_module);                                                  \
            auto target = ::pybind11::reinterpret_borrow<::pybind11::module_>(raw_module);            \
            plcore_init_##name(target);                                                               \
            return 0;                                                                                 \
        } catch (::pybind11::error_already_set & e) {                                                 \
            e.restore();                                                                              \
        } catch (const std::exception& e) {                                                           \
            PyErr_SetString(PyExc_ImportError, e.what());                                             \
        }                                                                                             \
        return -1;                                                                                    \
    }                                                                                                 \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                            \
        PYBIND11_CHECK_PYTHON_VERSION                                                                 \
        static PyModuleDef_Slot slots[] = {                                                           \
            {Py_mod_exec, reinterpret_cast<void*>(&plcore_exec_##name)}, {0, nullptr}};               \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots, nullptr, \
                                  nullptr, nullptr};                                                  \
        return PyModuleDef_Init(&def);                                                                \
    }                                                                                                 \
    void plcore_init_##name(::pybind11::module_& variable)
