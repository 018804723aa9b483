// Small helpers over the C API: raising Python's own exceptions, owning
// results, Python truth and equality, interned names and fast calls.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

namespace plcore {
namespace py = pybind11;

// `raise exception`, as the statement runs it: an exception class is called
// with no argument and must give an instance of it; an exception instance is
// raised as itself; anything else is the host's TypeError. Use it for every
// object read from a global or an outside call, which may be replaced by
// anything.
[[noreturn]] void raise_object(py::handle exception);
// `raise type`: an exception of `type` with no arguments at all (`args == ()`).
[[noreturn]] void raise_bare(PyObject* type);
// `raise type(message)`, the message a text (UTF-8).
[[noreturn]] void raise_text(PyObject* type, const std::string& message);
// `raise type(value)`. These three take any object as `type`: one that is no
// exception class is called as the statement would call it, and its result
// raised as by raise_object.
[[noreturn]] void raise_value(PyObject* type, py::handle value);

// Turns a C-API result into an owned object, throwing the pending Python
// error when the call failed.
inline py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
// The same for borrowed results.
inline py::handle borrowed(PyObject* result) {
    if (!result) throw py::error_already_set();
    return result;
}
// Python truth of `value`, throwing the error of a failing `__bool__`.
inline bool truth(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// `a == b` as Python evaluates it in a condition (NaN is never equal to itself).
inline bool equals(py::handle a, py::handle b) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// An interned Python text kept for the life of the process; used as
// attribute and keyword names on hot paths.
PyObject* intern(const char* text);

// obj.name(*args), or with keyword names for the trailing arguments, through
// the vectorcall protocol (no tuple or dict is built).
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args,
                       PyObject* kwnames = nullptr);
// callable(*args), likewise.
py::object call(py::handle callable, std::initializer_list<py::handle> args, PyObject* kwnames = nullptr);
// getattr(obj, name)
inline py::object getattr(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }
// setattr(obj, name, value)
inline void setattr(py::handle obj, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
// A tuple of interned names, kept for the life of the process.
PyObject* names_tuple(std::initializer_list<const char*> names);

// getattr(obj, name) where only AttributeError means "missing": the value,
// or an empty handle when the attribute is missing; any other error of the
// lookup propagates, as with Python's getattr(obj, name, default) and hasattr.
py::object lookup_attr(py::handle obj, PyObject* name);
// getattr(obj, name, fallback)
inline py::object getattr_or(py::handle obj, PyObject* name, py::handle fallback) {
    py::object value = lookup_attr(obj, name);
    return value ? value : py::reinterpret_borrow<py::object>(fallback);
}
// hasattr(obj, name)
inline bool hasattr(py::handle obj, PyObject* name) { return static_cast<bool>(lookup_attr(obj, name)); }

// container[key]
inline py::object get_item(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}
// `d[key] = value` on a plain dict the caller made or checked: straight
// into the dict, with none of set_item's care for pandas (below).
inline void dict_set_item(py::handle d, py::handle key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// mapping.get(key) and mapping.get(key, fallback). A plain dict is read
// directly (most mappings handed to us are); anything else has its own
// `get` called, so a subclass or another mapping answers as it would.
py::object call_get(py::handle mapping, py::handle key);
py::object call_get(py::handle mapping, py::handle key, py::handle fallback);
inline py::object mapping_get(py::handle mapping, py::handle key, py::handle fallback) {
    if (!PyDict_CheckExact(mapping.ptr())) return call_get(mapping, key, fallback);
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found ? found : fallback.ptr());
}
inline py::object mapping_get(py::handle mapping, py::handle key) {
    if (!PyDict_CheckExact(mapping.ptr())) return call_get(mapping, key);
    return mapping_get(mapping, key, Py_None);
}

// format(value): the text "{}".format(value) puts in the value's place.
py::object format_value(py::handle value);
// a + b + ... of texts, left to right, with the host's TypeError for a part
// that is not a str. The result is always a plain str.
py::object concat_texts(std::initializer_list<py::handle> parts);

// A Python int as int64: the host's OverflowError outside that range, its
// TypeError for what is no integer.
inline int64_t as_int64(py::handle value) {
    const long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// `variable[key] = value` as the statement runs it: `variable` is held once
// more during the call, as the interpreter's stack holds it. pandas counts the
// references to a frame to tell a variable from the temporary of a chained
// assignment, and warns on the latter.
void set_item(py::handle variable, py::handle key, py::handle value);

// super(cls, obj), as the zero-argument super() of a method of `cls` gives it.
py::object super(py::handle cls, py::handle obj);

// Python's // and % on integers: the quotient rounds towards minus infinity
// and the remainder takes the sign of the divisor (C++ truncates both).
inline int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline int64_t floor_mod(int64_t a, int64_t b) {
    const int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}
// `from module import name`, as the statement runs it (ImportError when the
// module has no such name).
py::object import_from(const char* module, const char* name);

// The `n` values of `a, b, ... = value`, with the host's errors for a value
// that is not iterable or yields another number of items.
std::vector<py::object> unpack(py::handle value, size_t n);

// While alive, `error` (an exception instance) is the exception being
// handled, as inside an `except` block: sys.exc_info() and
// traceback.format_exc() see it, and an exception raised meanwhile takes it
// as its context. The one handled before comes back afterwards.
class Handling {
public:
    explicit Handling(py::handle error);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject *saved_type_, *saved_value_, *saved_traceback_;
};

// `with manager as entered: body(entered)`: __exit__ runs after the body,
// also when it fails. Returns the body's result, or an empty object when
// __exit__ suppressed the body's error.
py::object with_context(py::handle manager, const std::function<py::object(py::handle)>& body);

}  // namespace plcore
