// Module context: what every native function of one module object shares.
//
// Python code reads outside names (pd, np, stores, loggers) from the globals
// of the module it was defined in, at call time, so rebinding a name on the
// module (a test double, a patched engine) takes effect at the next call.
// A native function does the same: it remembers the globals of the module
// object it was made for, and `global(...)` inside its body reads them. A
// module imported twice as two module objects thus has two independent
// sets of globals and of per-module C++ state; nothing of a module lives in
// process-wide statics.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace plcore {
namespace py = pybind11;

// The scope of a module body: functions made inside it belong to `module`.
// PLCORE_MODULE opens it around the body.
class ModuleScope {
public:
    explicit ModuleScope(PyObject* module);
    ~ModuleScope();
    ModuleScope(const ModuleScope&) = delete;
    ModuleScope& operator=(const ModuleScope&) = delete;

private:
    void* saved_context_;
    void* saved_function_;
    PyObject* context_;
};

// Binds `name` in the running module's globals.
void bind_global(const char* name, py::handle value);
// The running module's global `name` (an interned text), or NameError as
// Python raises it.
py::object global(PyObject* name);

// C++ state of one module object (caches, the functions it made), released
// with the module's functions. Made once in the module body.
namespace detail {
void* state_slot();
void set_state(void* state, void (*release)(void*));
}  // namespace detail

template <class T, class... A>
T& make_module_state(A&&... args) {
    T* state = new T(std::forward<A>(args)...);
    detail::set_state(state, [](void* p) { delete static_cast<T*>(p); });
    return *state;
}
// The running module's state.
template <class T>
T& module_state() {
    return *static_cast<T*>(detail::state_slot());
}

}  // namespace plcore
