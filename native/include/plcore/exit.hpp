// Native calls and interpreter exit.
//
// When the interpreter finalises, Python 3.9 ends a daemon thread that asks
// for the interpreter lock back with pthread_exit, a forced unwind. Through
// C frames that is harmless; through ours it would run C++ destructors that
// release Python objects without the lock while the main thread tears the
// interpreter down. So every native call takes part in an exit guard shared
// by all our modules: once the interpreter starts to exit (an atexit hook),
// the calls already running are let finish, and a thread that makes a new
// call, or comes back from a blocking one, is parked for good with the lock
// released; the process then ends around it.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace plcore {
namespace py = pybind11;

// callable(*args, **kwargs) for a call that may block for long: waiting on
// a queue, a user callback on a worker thread. The exit does not wait for
// it, and a thread that the interpreter ends inside it is parked there
// instead of unwinding through C++ frames. `kwargs` may be empty.
py::object blocking_call(py::handle callable, py::handle args, py::handle kwargs = py::handle());
// obj.name(*args) likewise, through the vectorcall protocol: the trailing
// arguments go by the keyword names `kwnames` (a tuple of interned names, or
// null), and no tuple or dict is built per call.
py::object blocking_call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args,
                                PyObject* kwnames = nullptr);

// Sleeps `seconds` with the interpreter lock released, as a wait inside a
// blocking call would.
void blocking_sleep(double seconds);

}  // namespace plcore
