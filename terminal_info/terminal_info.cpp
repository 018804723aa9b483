// terminal_info: the terminal's system information, as the trading API's
// collection library gathers it, for the SDK to hand to the gateway.
//
// The module is linked against the collection library and finds it beside
// itself (run path $ORIGIN). Every call collects afresh into a zeroed buffer
// and returns what the library wrote up to its first zero byte. The bytes are
// hardware identifiers: nothing here logs or shows them.
#include <pybind11/pybind11.h>

#include <cstring>

#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/python.hpp"

namespace py = pybind11;
using namespace plcore;

// The collection library's one entry point (C++ linkage). It reads `length`
// as the capacity of `buffer`; its result is not used.
int CTP_GetSystemInfo(char* buffer, int& length);

namespace {

constexpr int kBufferSize = 344;

py::object get_system_info(Args&) {
    char buffer[kBufferSize] = {};
    int length = kBufferSize;
    CTP_GetSystemInfo(buffer, length);
    // A library that leaves no zero byte gives the whole buffer, never more.
    const void* end = std::memchr(buffer, 0, kBufferSize);
    const size_t size = end ? static_cast<const char*>(end) - buffer : kBufferSize;
    PyObject* bytes = PyBytes_FromStringAndSize(buffer, static_cast<Py_ssize_t>(size));
    if (!bytes) raise_text(PyExc_RuntimeError, "Could not allocate bytes object!");
    return py::reinterpret_steal<py::object>(bytes);
}

}  // namespace

PLCORE_MODULE(terminal_info, m) {
    m.doc() = "pybind11 bind for ctp terminal_info";
    py::object function = make_function("get_system_info", {}, get_system_info, Binding::Function, "CTP_GetSystemInfo");
    // Its signature reads "() -> bytes", as `def get_system_info() -> bytes` would.
    py::dict annotations;
    annotations["return"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBytes_Type));
    function.attr("__annotations__") = annotations;
    bind_global("get_system_info", function);
}
