// Python functions and methods whose bodies are C++.
//
// A function made here is an object of our own function type, called
// through vectorcall. It binds its arguments to a Python-style signature
// itself, with the host's own error texts ("f() missing 1 required
// positional argument: 'x'"), so a native method reads and fails like a
// Python one and costs no tuple or dict per call. Like a Python function it
// has a `__name__`, a `__qualname__` ("Class.method", or
// "outer.<locals>.inner" for one made while another runs), the `__module__`
// of the module it was made in, a `__doc__` exactly as given, a `__dict__`,
// and a signature that `inspect.signature` and `help()` read. A plain
// function (Binding::Function) answers `__class__` as a built-in function,
// which it is in all but its type, so that `help()` names it.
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
    // Only the signature's own slots are set (FunctionRecord::bind): the
    // rest are never read, and clearing all sixteen would be a sizeable part
    // of a small call.
    PyObject* slots_[kMaxParams];
    // Made only for a signature with `*args` / `**kwargs`: a call of any
    // other function allocates nothing here.
    py::tuple var_args_ = py::reinterpret_steal<py::tuple>(py::handle());
    py::dict var_kwargs_ = py::reinterpret_steal<py::dict>(py::handle());
};

using Body = std::function<py::object(Args&)>;

enum class Binding {
    Function,  // a plain function: read from a class it stays itself, as a builtin does
    Method,    // binds the instance to its first parameter when read from an instance
    Static,    // wrapped as staticmethod (for `__new__`)
};

// A new function named `name` with the documentation text `doc` (nullptr
// for none), belonging to the running module. A Method's first parameter is
// the instance: list it. The function owns `body`: what the body captures
// lives as long as it does, so a closure made per call costs nothing once it
// is dropped.
py::object make_function(const char* name, std::vector<Param> params, Body body,
                         Binding binding = Binding::Function, const char* doc = nullptr);

// The class in which the running method was defined, as the `__class__`
// cell gives it to Python's zero-argument super(): super(defining_class(), self).
py::object defining_class();

// Whether `self.<name>` finds `own`, the function a class of ours holds
// under `name`: no subclass, later assignment to the class or entry in the
// instance's __dict__ replaces it. Where it does, the member is called
// through the instance, as Python code would; where it does not, C++ may
// take the member's own path directly.
bool finds_own_member(py::handle self, PyObject* name, py::handle own);

namespace detail {
// For ClassBuilder: `function` (made here) is a member of the class named
// `class_qualname`, and later of `cls` itself.
void set_member_of(py::handle function, const std::string& class_qualname);
void set_defining_class(py::handle function, py::handle cls);
void set_abstract(py::handle function);
// The function made by make_function inside `member` (a method,
// staticmethod or the function itself), or an empty handle.
py::handle unwrap_function(py::handle member);
}  // namespace detail

}  // namespace plcore
