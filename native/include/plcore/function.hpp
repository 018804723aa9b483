// Python functions and methods whose bodies are C++.
//
// A function made here is a builtin taking the fast calling convention; it
// binds its arguments to a Python-style signature itself, with the host's own
// error texts ("f() missing 1 required positional argument: 'x'"), so a
// native method reads and fails like a Python one and costs no tuple or dict
// per call.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace plcore {
namespace py = pybind11;

struct Param {
    enum Kind { Regular, VarArgs, VarKwargs };
    std::string name;
    py::object default_value;  // empty handle: the parameter is required
    Kind kind = Regular;
};

// A required parameter, a parameter with a default, `*name` and `**name`.
Param arg(const char* name);
Param arg(const char* name, py::object default_value);
Param var_args(const char* name);
Param var_kwargs(const char* name);

// The arguments of one call, bound to the signature's parameters in order.
// Values are borrowed from the call or from the defaults.
class Args {
public:
    static constexpr int kMaxParams = 16;
    py::handle operator[](int i) const { return slots_[i]; }
    // `*args` as a tuple and `**kwargs` as a new dict (empty when none were
    // passed), for a signature that has them.
    const py::tuple& var_args() const { return var_args_; }
    const py::dict& var_kwargs() const { return var_kwargs_; }

private:
    friend struct FunctionRecord;
    PyObject* slots_[kMaxParams] = {};
    // Made only for a signature with `*args` / `**kwargs`: a call of any
    // other function allocates nothing here.
    py::tuple var_args_ = py::reinterpret_steal<py::tuple>(py::handle());
    py::dict var_kwargs_ = py::reinterpret_steal<py::dict>(py::handle());
};

using Body = std::function<py::object(Args&)>;

enum class Binding {
    Function,  // a plain function
    Method,    // binds the instance to its first parameter when read from a class
    Static,    // wrapped as staticmethod (for `__new__`)
};

// A new Python callable named `name` with the documentation text `doc`
// (nullptr for none). A Method's first parameter is the instance: list it.
// The callable owns `body`: what the body captures lives as long as it does,
// so a closure made per call costs nothing once it is dropped.
py::object make_function(const char* name, std::vector<Param> params, Body body,
                         Binding binding = Binding::Function, const char* doc = nullptr);

}  // namespace plcore
