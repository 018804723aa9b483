// What the parts of plcore share with each other and with no module.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

namespace plcore {
namespace detail {
namespace py = pybind11;

// The module context: the globals of one module object and its C++ state.
// A Python object, so that the functions holding it and the module dict it
// holds form a cycle the garbage collector can take apart.
struct Context {
    PyObject_HEAD
    PyObject* globals;  // the module's dict
    void* state;
    void (*release_state)(void*);
};

struct FunctionObject;

// What runs on this thread: the context of the running module and the
// running function (null at a module body's top level).
struct Running {
    Context* context = nullptr;
    FunctionObject* function = nullptr;
};
Running& running();

// A new context over `globals`.
Context* new_context(PyObject* globals);

// The exit guard's part of every native call (see exit.hpp).
void attach_exit_guard();
// enter_call gives this thread's count of the calls it is inside, which
// leave_call takes back.
intptr_t& enter_call();
void leave_call(intptr_t& depth);
[[noreturn]] void park_after_forced_unwind();

}  // namespace detail
}  // namespace plcore
