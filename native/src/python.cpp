/*
 * Raises Python exceptions the way a `raise` statement does, calls objects and methods through
 * vectorcall, and mirrors interpreter steps such as tuple unpacking, `from m import n`, `with`
 * blocks, format() and str concatenation. A failure is set as the pending Python error and then
 * py::error_already_set is thrown, so callers see Python errors as C++ exceptions. The raise_*
 * functions hand off to one another: a "type" that is not an exception class goes on to
 * raise_value or raise_object. Names made by intern and names_tuple are never released. Handling
 * installs an exception as the one being handled for the life of a scope.
 */
#include "plcore/python.hpp"

namespace plcore {

// An exception class is called with no arguments and must give a BaseException instance. An
// instance is raised under its own type. Anything else becomes a TypeError.
void raise_object(py::handle exception) {
    PyObject* raised = exception.ptr();
    if (PyExceptionClass_Check(raised)) {
        py::object instance = call(raised, {});
        if (!PyExceptionInstance_Check(instance.ptr())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                         raised, Py_TYPE(instance.ptr()));
            throw py::error_already_set();
        }
        PyErr_SetObject(raised, instance.ptr());
        throw py::error_already_set();
    }
    // raise_text throws, so only exception instances reach the next line.
    if (!PyExceptionInstance_Check(raised)) raise_text(PyExc_TypeError, "exceptions must derive from BaseException");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
    throw py::error_already_set();
}

void raise_bare(PyObject* type) {
    // A non-class is handed to raise_object, which never returns, so PyErr_SetNone only ever
    // receives classes.
    if (!PyExceptionClass_Check(type)) raise_object(type);
    PyErr_SetNone(type);
    throw py::error_already_set();
}

void raise_text(PyObject* type, const std::string& message) {
    // A non-class receives the message as a str value.
    if (!PyExceptionClass_Check(type)) raise_value(type, py::str(message));
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_value(PyObject* type, py::handle value) {
    // A non-class is called with the value and the result is raised as an object, as in `raise
    // type(value)`.
    if (!PyExceptionClass_Check(type)) raise_object(call(type, {value}));
    // A one-element tuple, so that a tuple value is not spread into args.
    py::object args = steal(PyTuple_Pack(1, value.ptr()));
    PyErr_SetObject(type, args.ptr());
    throw py::error_already_set();
}

PyObject* intern(const char* text) {
    // Deliberately never released: these names live as long as the process.
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

namespace {
constexpr size_t kMaxCallArgs = 16;
}

// stack[0] is the receiver, followed by the positional values and then the keyword values. kwnames
// names the last nkw entries. For obj with {a, b} and kwnames ("x",): n=3, so obj and a are
// positional and x=b. At most kMaxCallArgs values fit.
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args, PyObject* kwnames) {
    PyObject* stack[kMaxCallArgs + 1];
    size_t n = 0;
    stack[n++] = obj.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return steal(PyObject_VectorcallMethod(name, stack, n - nkw, kwnames));
}

py::object call(py::handle callable, std::initializer_list<py::handle> args, PyObject* kwnames) {
    PyObject* stack[kMaxCallArgs + 1];
    size_t n = 1;  // stack[0] is scratch space the callee may use
    for (py::handle a : args) stack[n++] = a.ptr();
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    // With the offset flag, the callee may overwrite stack[0], for example to prepend self for a
    // bound method without copying the arguments.
    return steal(PyObject_Vectorcall(callable.ptr(), stack + 1, (n - 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

PyObject* names_tuple(std::initializer_list<const char*> names) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!tuple) throw py::error_already_set();
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference returned by intern.
    for (const char* name : names) PyTuple_SET_ITEM(tuple, i++, intern(name));
    return tuple;  // never released
}

py::object lookup_attr(py::handle obj, PyObject* name) {
    PyObject* value = nullptr;
    // A missing attribute returns 0 with value left null, so the result is an empty py::object,
    // not an error. Only other failures throw.
    if (_PyObject_LookupAttr(obj.ptr(), name, &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

namespace {
PyObject* empty_text() {
    static PyObject* const empty = intern("");
    return empty;
}
PyObject* get_name() {
    static PyObject* const get = intern("get");
    return get;
}
}  // namespace

py::object call_get(py::handle mapping, py::handle key) { return call_method(mapping, get_name(), {key}); }
py::object call_get(py::handle mapping, py::handle key, py::handle fallback) {
    return call_method(mapping, get_name(), {key, fallback});
}

// Equivalent to format(value, ""), as an f-string's {value} does.
py::object format_value(py::handle value) { return steal(PyObject_Format(value.ptr(), empty_text())); }

// For ("ab", "cd"), the first step borrows "ab" and the second concatenates to "abcd". A lone
// exact str part is returned as the same object.
py::object concat_texts(std::initializer_list<py::handle> parts) {
    py::object text = py::reinterpret_borrow<py::object>(empty_text());
    for (py::handle part : parts) {
        // "" + part is part itself when it is a plain str: skip the call.
        if (text.ptr() == empty_text() && PyUnicode_CheckExact(part.ptr()))
            text = py::reinterpret_borrow<py::object>(part);
        else
            text = steal(PyUnicode_Concat(text.ptr(), part.ptr()));
    }
    return text;
}

void set_item(py::handle variable, py::handle key, py::handle value) {
    py::object on_stack = py::reinterpret_borrow<py::object>(variable);
    if (PyObject_SetItem(on_stack.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object super(py::handle cls, py::handle obj) {
    // The two-argument form, super(cls, obj).
    return call(reinterpret_cast<PyObject*>(&PySuper_Type), {cls, obj});
}

py::object import_from(const char* module, const char* name) {
    py::str attribute(name);
    py::object fromlist = steal(PyTuple_Pack(1, attribute.ptr()));
    // With a non-empty fromlist, the named module itself is returned, not its top-level package.
    py::object imported = steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject* value = PyObject_GetAttr(imported.ptr(), attribute.ptr());
    if (value) return steal(value);
    // Only an AttributeError becomes ImportError. Other errors propagate unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string location = "unknown location";
    if (PyObject_HasAttrString(imported.ptr(), "__file__"))
        location = py::str(imported.attr("__file__")).cast<std::string>();
    raise_text(PyExc_ImportError,
               "cannot import name '" + std::string(name) + "' from '" + module + "' (" + location + ")");
}

std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject* raw_iter = PyObject_GetIter(value.ptr());
    if (!raw_iter) {
        PyTypeObject* type = Py_TYPE(value.ptr());
        // Only a TypeError from an object that has neither __iter__ nor the sequence protocol gets
        // the "non-iterable" message.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise_text(PyExc_TypeError, std::string("cannot unpack non-iterable ") + type->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = steal(raw_iter);
    std::vector<py::object> values;
    values.reserve(n);
    // For n=2 and value [1], the loop ends at "not enough values to unpack (expected 2, got 1)".
    while (values.size() < n) {
        PyObject* item = PyIter_Next(raw_iter);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_text(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                             std::to_string(values.size()) + ")");
        }
        values.push_back(steal(item));
    }
    // One more item is read to detect surplus: [1, 2, 3] with n=2 raises "too many values".
    PyObject* surplus = PyIter_Next(raw_iter);
    if (surplus) {
        Py_DECREF(surplus);
        raise_text(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    // A null from PyIter_Next may mean the iterator raised rather than ended.
    if (PyErr_Occurred()) throw py::error_already_set();
    return values;
}

// Like entering an except block: saves sys.exc_info() and makes error the exception being handled
// until destruction.
Handling::Handling(py::handle error) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    Py_INCREF(type);
    // PyErr_SetExcInfo steals all three references. Hence the INCREF on the type, inc_ref on the
    // error, and the new reference from PyException_GetTraceback.
    PyErr_SetExcInfo(type, error.inc_ref().ptr(), PyException_GetTraceback(error.ptr()));
}

Handling::~Handling() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_traceback_); }

namespace {
// A special method looked up on the type and bound to `obj`, as `with` does.
py::object special_method(py::handle obj, const char* name) {
    // The lookup is on the type, not the instance, as `with` does. A missing method gives an
    // AttributeError carrying just its name.
    PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), py::str(name).ptr());
    if (!found) raise_text(PyExc_AttributeError, name);
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (!bind) return py::reinterpret_borrow<py::object>(found);
    return steal(bind(found, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
}
}  // namespace

// Both methods are looked up before __enter__ runs. When __exit__ suppresses an error, the result
// is an empty py::object, which callers must test for.
py::object with_context(py::handle manager, const std::function<py::object(py::handle)>& body) {
    py::object enter = special_method(manager, "__enter__");
    py::object exit = special_method(manager, "__exit__");
    py::object entered = call(enter, {});
    py::object result;
    try {
        result = body(entered);
    } catch (py::error_already_set& e) {
        py::handle trace = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
        // The traceback is None when the error carries none. A false result from __exit__ rethrows
        // the original error.
        if (!truth(call(exit, {e.type(), e.value(), trace}))) throw;
        return py::object();
    }
    // The return value of __exit__ is ignored on a normal exit.
    call(exit, {py::none(), py::none(), py::none()});
    return result;
}

}  // namespace plcore
