/*
 * Holds the helpers every part of the reply reader shares: refusals raised as the module's own
 * pickle.UnpicklingError, a count of how many objects hashing a tuple or frozenset reaches, and
 * readers that turn reply values into checked 64-bit integers, texts and item counts. The error
 * class is looked up at each refusal, so whatever the module's pickle holds then is what gets
 * raised. HashReach::count fills its instance's table of known results, holds each object it
 * counts, and charges the budget one unit for every item it visits.
 */
#include "common.hpp"

#include <algorithm>
#include <vector>

#include "plcore/globals.hpp"
#include "plcore/python.hpp"

namespace reply_reader {

using namespace plcore;

// Every function below that reads a name dereferences this, so it must point at a Names before any
// of them runs.
const Names* N = nullptr;

// The module's own `pickle.UnpicklingError`, read at call time.
py::object unpickling_error() { return getattr(global(N->pickle), N->UnpicklingError); }

void refuse(const std::string& what) { raise_value(unpickling_error().ptr(), py::str("reply refused: " + what)); }

void refuse_because(const std::string& what, py::error_already_set& error) {
    py::object cause = error.value();
    py::object text = steal(PyObject_Str(cause.ptr()));
    py::object refusal = call(unpickling_error(), {py::str("reply refused: " + what + ": ") + text});
    // The module's pickle may be replaced by anything: only an exception
    // can carry a cause.
    if (!PyExceptionInstance_Check(refusal.ptr())) raise_object(refusal);
    // PyException_SetCause steals a reference, hence release() hands over the one `cause` owned.
    PyException_SetCause(refusal.ptr(), cause.release().ptr());
    raise_object(refusal);
}

// For root (a, a) with a = (1, 2): a finishes as {3, 1}, and root as {1+3+3, 2} = {7, 2}. The
// second a comes from known_ and costs one budget unit, not three.
HashReach::Known HashReach::count(PyObject* root) {
    // Depth first with a stack of our own: each tuple's count once its
    // items' are known.
    struct Open {
        PyObject* obj;
        py::object items;  // a frozenset's members, listed
        Py_ssize_t next;
        Known sum;
    };
    auto items_of = [](PyObject* obj) {
        return PyTuple_CheckExact(obj) ? py::reinterpret_borrow<py::object>(obj) : steal(PySequence_Tuple(obj));
    };
    auto add = [](Known& sum, const Known& item) {
        // Saturates rather than wraps, so a huge count stays huge.
        if (__builtin_add_overflow(sum.paths, item.paths, &sum.paths)) sum.paths = UINT64_MAX;
        // One level deeper than the deepest item; an item that is not a tuple or frozenset adds
        // depth 0.
        sum.depth = std::max(sum.depth, item.depth + 1);
    };
    std::vector<Open> open;
    // Each open object starts as itself alone: one path, one level.
    open.push_back(Open{root, items_of(root), 0, Known{1, 1}});
    Known result{1, 1};
    while (!open.empty()) {
        Open& top = open.back();
        PyObject* items = top.items.ptr();
        if (top.next < PyTuple_GET_SIZE(items)) {
            PyObject* item = PyTuple_GET_ITEM(items, top.next++);
            budget_.charge(1, "hashing its keys");
            Known reach{1, 0};
            if (PyTuple_CheckExact(item) || PyFrozenSet_CheckExact(item)) {
                const Known* found = known_.find(item);
                if (!found) {
                    // A tuple cannot hold itself, nor a frozenset; the stand-in
                    // for frozenset and the pre-scan bound how deep this goes.
                    open.push_back(Open{item, items_of(item), 0, Known{1, 1}});
                    // push_back may move the vector, leaving `top` dangling, so the loop starts
                    // over before touching it; the child's count reaches this parent once the
                    // child is popped.
                    continue;
                }
                reach = *found;
            }
            add(top.sum, reach);
            continue;
        }
        result = top.sum;
        known_.emplace(top.obj, result);
        // Held so that no new object can take this address while known_ keys on it.
        held_.push_back(py::reinterpret_borrow<py::object>(top.obj));
        open.pop_back();
        if (!open.empty()) add(open.back().sum, result);
    }
    return result;
}

int64_t int64_of(PyObject* obj, const char* what) {
    // PyLong_Check lets bools through, unlike is_int.
    if (!PyLong_Check(obj)) refuse(std::string(what) + " is not an integer");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        refuse(std::string(what) + " is out of range");
    }
    return v;
}

bool is_text(PyObject* obj, const char* text) {
    return PyUnicode_Check(obj) && PyUnicode_CompareWithASCIIString(obj, text) == 0;
}

std::string text_of(PyObject* obj) {
    Py_ssize_t size = 0;
    // Anything but a text, or a text that cannot be encoded as UTF-8, reads as an empty string
    // with its error cleared, just like an empty text.
    const char* utf8 = PyUnicode_Check(obj) ? PyUnicode_AsUTF8AndSize(obj, &size) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(utf8, static_cast<size_t>(size));
}

int64_t product(int64_t a, int64_t b, const char* what) {
    int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) refuse(std::string(what) + " is too large");
    return out;
}

int64_t items_of_shape(PyObject* shape, const char* what) {
    auto shape_text = [what] { return std::string(what) + ": the shape"; };
    if (!PyTuple_Check(shape)) refuse(shape_text() + " is not a tuple");
    if (PyTuple_GET_SIZE(shape) > 64) refuse(shape_text() + " has too many dimensions");
    // The sizes other than 0 must multiply within 64 bits, as numpy's do.
    int64_t items = 1;
    bool empty = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
        PyObject* d = PyTuple_GET_ITEM(shape, i);
        // Unlike int64_of, is_int rejects bools here.
        if (!is_int(d)) refuse(std::string(what) + ": a size in the shape is not an integer");
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(d, &overflow);
        if (overflow) refuse(std::string(what) + ": a size in the shape is out of range");
        if (n < 0) refuse(std::string(what) + ": a size in the shape is negative");
        if (n == 0)
            empty = true;
        else if (__builtin_mul_overflow(items, static_cast<int64_t>(n), &items))
            refuse(shape_text() + " is too large");
    }
    return empty ? 0 : items;
}

int64_t int_attr(py::handle obj, PyObject* attribute, const char* what) {
    return int64_of(getattr(obj, attribute).ptr(), what);
}

std::string text_attr(py::handle obj, PyObject* attribute) { return text_of(getattr(obj, attribute).ptr()); }

Py_ssize_t length_of(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    // PyObject_Length returns -1 with the Python error set, which this rethrows.
    if (n < 0) throw py::error_already_set();
    return n;
}

}  // namespace reply_reader
