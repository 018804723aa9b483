#include "plcore/function.hpp"

#include <cxxabi.h>
#include <structmember.h>

#include <memory>

#include "internal.hpp"
#include "plcore/python.hpp"

namespace plcore {

Param arg(const char* name) { return Param{name, py::object(), Param::Regular}; }
Param arg(const char* name, py::object default_value) {
    return Param{name, std::move(default_value), Param::Regular};
}
Param var_args(const char* name) { return Param{name, py::object(), Param::VarArgs}; }
Param var_kwargs(const char* name) { return Param{name, py::object(), Param::VarKwargs}; }

// What a function is made of: its signature and its body.
struct FunctionRecord {
    std::string name;
    std::vector<Param> params;             // regular parameters only, in order
    std::vector<py::object> param_names;   // interned, for fast keyword matching
    int required = 0;                      // regular parameters without a default
    std::string var_args_name, var_kwargs_name;  // empty: none
    Body body;

    void bind(Args& out, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;
    [[noreturn]] void missing(const Args& out) const;
};

namespace detail {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionRecord* record;    // owned
    PyObject* context;         // the module it belongs to
    PyObject* name;            // __name__
    PyObject* qualname;        // __qualname__
    PyObject* module;          // __module__
    PyObject* doc;             // __doc__
    PyObject* defining_class;  // the class of a method, once built; or null
    PyObject* dict;            // __dict__, made on first use
    PyObject* annotations;     // __annotations__, made on first use
    PyObject* weakrefs;
    bool abstract;
    bool plain;                // a plain function: reads as a built-in one (get_class)
};

}  // namespace detail

using detail::FunctionObject;

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
    // Python's wording: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += "'" + names[i] + "'";
    }
    return text;
}

}  // namespace

void FunctionRecord::missing(const Args& out) const {
    std::vector<std::string> names;
    for (size_t i = 0; i < params.size(); ++i)
        if (!out.slots_[i]) names.push_back(params[i].name);
    raise_text(PyExc_TypeError, name + "() missing " + std::to_string(names.size()) + " required positional argument" +
                                    (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
}

void FunctionRecord::bind(Args& out, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    const Py_ssize_t regular = static_cast<Py_ssize_t>(params.size());
    const Py_ssize_t positional = nargs < regular ? nargs : regular;
    for (Py_ssize_t i = 0; i < positional; ++i) out.slots_[i] = args[i];
    for (Py_ssize_t i = positional; i < regular; ++i) out.slots_[i] = nullptr;
    if (nargs > regular) {
        if (var_args_name.empty()) {
            const int optional = static_cast<int>(regular) - required;
            std::string takes = optional ? "from " + std::to_string(required) + " to " + std::to_string(regular)
                                         : std::to_string(regular);
            raise_text(PyExc_TypeError, name + "() takes " + takes + " positional argument" +
                                            (regular == 1 && !optional ? "" : "s") + " but " +
                                            std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
        }
        out.var_args_ = py::reinterpret_steal<py::tuple>(steal(PyTuple_New(nargs - regular)).release());
        for (Py_ssize_t i = regular; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(out.var_args_.ptr(), i - regular, args[i]);
        }
    } else if (!var_args_name.empty()) {
        out.var_args_ = py::tuple();
    }
    if (!var_kwargs_name.empty()) out.var_kwargs_ = py::dict();

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < regular && found < 0; ++i)
            if (param_names[i].ptr() == key) found = i;  // interned names: the usual case
        for (Py_ssize_t i = 0; i < regular && found < 0; ++i) {
            const int equal = PyObject_RichCompareBool(param_names[i].ptr(), key, Py_EQ);
            if (equal < 0) throw py::error_already_set();
            if (equal) found = i;
        }
        if (found < 0) {
            if (var_kwargs_name.empty()) {
                // %U takes any text, lone surrogates included.
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name.c_str(), key);
                throw py::error_already_set();
            }
            dict_set_item(out.var_kwargs_, key, value);
            continue;
        }
        if (out.slots_[found])
            raise_text(PyExc_TypeError, name + "() got multiple values for argument '" + params[found].name + "'");
        out.slots_[found] = value;
    }

    bool complete = true;
    for (Py_ssize_t i = positional; i < regular; ++i) {
        if (out.slots_[i]) continue;
        if (params[i].default_value) out.slots_[i] = params[i].default_value.ptr();
        else complete = false;
    }
    if (!complete) missing(out);
}

namespace {

// ---------------------------------------------------------------------------
// Calling

// Sets what runs on this thread for the length of one call, and takes the
// call through the exit guard.
class CallScope {
public:
    explicit CallScope(FunctionObject* f) : depth_(detail::enter_call()), now_(detail::running()) {
        saved_ = now_;
        now_ = detail::Running{reinterpret_cast<detail::Context*>(f->context), f};
    }
    ~CallScope() {
        now_ = saved_;
        detail::leave_call(depth_);
    }

private:
    intptr_t& depth_;  // this thread's
    detail::Running& now_;  // this thread's
    detail::Running saved_;
};

PyObject* call_function(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    // Counted against the recursion limit, as CPython counts its own C
    // functions: a runaway recursion through native calls is a
    // RecursionError, not a stack overflow.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    struct LeaveRecursiveCall {
        ~LeaveRecursiveCall() { Py_LeaveRecursiveCall(); }
    } leave;
    CallScope scope(f);
    try {
        Args bound;
        f->record->bind(bound, args, PyVectorcall_NARGS(nargsf), kwnames);
        py::object result = f->record->body(bound);
        if (!result) return py::none().release().ptr();  // a body that returns nothing returns None
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

// A forced unwind (the interpreter ending this thread at exit) must not
// reach the C frames of the caller: the thread is parked here. It has no
// exception object, so UndefinedBehaviorSanitizer, which checks the
// reference a handler binds, is kept out of this one frame.
__attribute__((no_sanitize("undefined")))
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        return call_function(callable, args, nargsf, kwnames);
    } catch (abi::__forced_unwind&) {
        detail::park_after_forced_unwind();
    }
}

// ---------------------------------------------------------------------------
// The object

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->context);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defining_class);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    delete f->record;  // its defaults and the body's captures go with it
    f->record = nullptr;
    PyObject_GC_Del(self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->context);
    Py_VISIT(f->defining_class);
    Py_VISIT(f->dict);
    Py_VISIT(f->annotations);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->defining_class);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    return 0;
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

// A method binds the instance, as a Python function read from an instance does.
PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// A plain function stays itself, as a builtin does.
PyObject* function_get(PyObject* self, PyObject*, PyObject*) {
    Py_INCREF(self);
    return self;
}

// Text attributes that can be replaced, as a Python function's can.
template <size_t Offset>
PyObject* get_slot(PyObject* self, void*) {
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    if (!value) value = Py_None;
    Py_INCREF(value);
    return value;
}

template <size_t Offset>
int set_text_slot(PyObject* self, PyObject* value, void* name) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(name));
        return -1;
    }
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    Py_INCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

template <size_t Offset>
int set_any_slot(PyObject* self, PyObject* value, void*) {
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    Py_XINCREF(value);
    Py_XSETREF(*slot, value ? value : nullptr);
    return 0;
}

#define PLCORE_SLOT(member) offsetof(FunctionObject, member)

// __annotations__ as a Python function has it: a dict, empty until given,
// that inspect.signature reads.
PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    Py_INCREF(f->annotations);
    return f->annotations;
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    return set_any_slot<PLCORE_SLOT(annotations)>(self, value, nullptr);
}

// pydoc names a function in its help header ("Help on built-in function f
// in module m:") only when inspect takes it for a Python or a built-in
// function, and inspect asks isinstance, which reads __class__. A plain
// function of ours is a built-in function in all but its type: a C body,
// called as a built-in is, and not bound when read from a class. So it
// answers as one. A method, or the function inside a static method, keeps
// its own type: pydoc would file a method of a class among its static
// methods, and inspect.signature(cls) skips a built-in __init__ or __new__ as
// object's own.
PyObject* get_class(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* cls = f->plain ? reinterpret_cast<PyObject*>(&PyCFunction_Type) : reinterpret_cast<PyObject*>(Py_TYPE(self));
    Py_INCREF(cls);
    return cls;
}

PyObject* get_abstract(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<FunctionObject*>(self)->abstract);
}

// "(self, x, y=None, *args, **kwargs)"
py::str text_signature(const FunctionRecord& r) {
    std::string text = "(";
    auto add = [&](const std::string& part) {
        if (text.size() > 1) text += ", ";
        text += part;
    };
    for (const Param& p : r.params) {
        if (!p.default_value) add(p.name);
        else add(p.name + "=" + py::repr(p.default_value).cast<std::string>());
    }
    if (!r.var_args_name.empty()) add("*" + r.var_args_name);
    if (!r.var_kwargs_name.empty()) add("**" + r.var_kwargs_name);
    return py::str(text + ")");
}

PyObject* get_text_signature(PyObject* self, void*) {
    try {
        return text_signature(*reinterpret_cast<FunctionObject*>(self)->record).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// inspect.Signature of the parameters, defaults being the very objects, with
// the annotations the function was given.
PyObject* get_signature(PyObject* self, void*) {
    try {
        auto* f = reinterpret_cast<FunctionObject*>(self);
        const FunctionRecord& r = *f->record;
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::object signature = inspect.attr("Signature");
        py::object empty = parameter.attr("empty");  // also Signature.empty
        // The annotation given for `name`, or empty.
        auto annotation = [&](const std::string& name) {
            PyObject* found = f->annotations ? PyDict_GetItemString(f->annotations, name.c_str()) : nullptr;
            return py::reinterpret_borrow<py::object>(found ? found : empty.ptr());
        };
        py::list params;
        auto add = [&](const std::string& name, const char* kind, py::object default_value) {
            params.append(parameter(name, parameter.attr(kind), py::arg("default") = default_value,
                                    py::arg("annotation") = annotation(name)));
        };
        for (const Param& p : r.params) add(p.name, "POSITIONAL_OR_KEYWORD", p.default_value ? p.default_value : empty);
        if (!r.var_args_name.empty()) add(r.var_args_name, "VAR_POSITIONAL", empty);
        if (!r.var_kwargs_name.empty()) add(r.var_kwargs_name, "VAR_KEYWORD", empty);
        return signature(params, py::arg("return_annotation") = annotation("return")).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// Pickled by reference, as a Python function is.
PyObject* function_reduce(PyObject* self, PyObject*) {
    PyObject* qualname = reinterpret_cast<FunctionObject*>(self)->qualname;
    Py_INCREF(qualname);
    return qualname;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_slot<PLCORE_SLOT(name)>, set_text_slot<PLCORE_SLOT(name)>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_slot<PLCORE_SLOT(qualname)>, set_text_slot<PLCORE_SLOT(qualname)>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__module__", get_slot<PLCORE_SLOT(module)>, set_any_slot<PLCORE_SLOT(module)>, nullptr, nullptr},
    {"__doc__", get_slot<PLCORE_SLOT(doc)>, set_any_slot<PLCORE_SLOT(doc)>, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {"__isabstractmethod__", get_abstract, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The two types, made once for the life of the process and shared by every
// module object of this library. Neither can be instantiated from Python:
// a function exists only as make_function makes it.
PyTypeObject* make_type(const char* name, bool binds) {
    auto* t = new PyTypeObject{PyVarObject_HEAD_INIT(nullptr, 0)};
    t->tp_name = name;
    t->tp_basicsize = sizeof(FunctionObject);
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                  (binds ? Py_TPFLAGS_METHOD_DESCRIPTOR : 0);
    t->tp_dealloc = function_dealloc;
    t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t->tp_call = PyVectorcall_Call;
    t->tp_repr = function_repr;
    t->tp_traverse = function_traverse;
    t->tp_clear = function_clear;
    t->tp_descr_get = binds ? method_get : function_get;
    t->tp_getset = function_getset;
    t->tp_methods = function_methods;
    t->tp_dictoffset = offsetof(FunctionObject, dict);
    t->tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    if (PyType_Ready(t) < 0) throw py::error_already_set();
    return t;
}

PyTypeObject* function_type() {
    static PyTypeObject* type = make_type("plcore.function", false);
    return type;
}
PyTypeObject* method_type() {
    static PyTypeObject* type = make_type("plcore.method", true);
    return type;
}

FunctionObject* as_function(py::handle obj) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (t == function_type() || t == method_type()) return reinterpret_cast<FunctionObject*>(obj.ptr());
    return nullptr;
}

}  // namespace

py::object make_function(const char* name, std::vector<Param> params, Body body, Binding binding, const char* doc) {
    detail::Running& now = detail::running();
    if (!now.context) raise_text(PyExc_SystemError, "plcore: make_function outside a module");

    std::unique_ptr<FunctionRecord> record(new FunctionRecord());
    record->name = name;
    record->body = std::move(body);
    for (auto& p : params) {
        if (p.kind == Param::VarArgs) {
            record->var_args_name = p.name;
        } else if (p.kind == Param::VarKwargs) {
            record->var_kwargs_name = p.name;
        } else {
            if (!p.default_value) ++record->required;
            record->param_names.push_back(steal(PyUnicode_InternFromString(p.name.c_str())));
            record->params.push_back(std::move(p));
        }
    }
    if (record->params.size() > static_cast<size_t>(Args::kMaxParams))
        raise_text(PyExc_SystemError, "plcore: too many parameters for " + record->name);

    py::str name_text(name);
    // Made while another function runs: a closure of it, named as Python names one.
    py::object qualname = name_text;
    if (now.function)
        qualname = steal(PyUnicode_FromFormat("%U.<locals>.%U", now.function->qualname, name_text.ptr()));
    PyObject* globals = now.context->globals;
    PyObject* module = globals ? PyDict_GetItemString(globals, "__name__") : nullptr;

    PyTypeObject* type = binding == Binding::Method ? method_type() : function_type();
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->record = record.release();
    f->context = reinterpret_cast<PyObject*>(now.context);
    Py_INCREF(f->context);
    f->name = name_text.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module ? module : Py_None;
    Py_INCREF(f->module);
    f->doc = doc ? PyUnicode_FromString(doc) : (Py_INCREF(Py_None), Py_None);
    f->defining_class = nullptr;
    f->dict = nullptr;
    f->annotations = nullptr;
    f->weakrefs = nullptr;
    f->abstract = false;
    f->plain = binding == Binding::Function;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    py::object function = steal(reinterpret_cast<PyObject*>(f));
    if (!f->doc) throw py::error_already_set();

    if (binding == Binding::Static) return steal(PyStaticMethod_New(function.ptr()));
    return function;
}

py::object defining_class() {
    detail::FunctionObject* f = detail::running().function;
    if (!f || !f->defining_class) raise_text(PyExc_RuntimeError, "super(): __class__ cell not found");
    return py::reinterpret_borrow<py::object>(f->defining_class);
}

bool finds_own_member(py::handle self, PyObject* name, py::handle own) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    // A type with its own attribute lookup may answer anything.
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (_PyType_Lookup(type, name) != own.ptr()) return false;
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        const int found = PyDict_Contains(*dict, name);
        if (found < 0) throw py::error_already_set();
        if (found) return false;
    }
    return true;
}

namespace detail {

py::handle unwrap_function(py::handle member) {
    if (as_function(member)) return member;
    if (Py_TYPE(member.ptr()) == &PyStaticMethod_Type || Py_TYPE(member.ptr()) == &PyClassMethod_Type) {
        py::object inner = steal(PyObject_GetAttrString(member.ptr(), "__func__"));
        if (as_function(inner)) return inner.ptr();  // held by the wrapper
    }
    return py::handle();
}

void set_member_of(py::handle function, const std::string& class_qualname) {
    FunctionObject* f = as_function(function);
    if (!f) return;
    Py_XSETREF(f->qualname, steal(PyUnicode_FromFormat("%s.%U", class_qualname.c_str(), f->name)).release().ptr());
}

void set_defining_class(py::handle function, py::handle cls) {
    FunctionObject* f = as_function(function);
    if (!f) return;
    Py_INCREF(cls.ptr());
    Py_XSETREF(f->defining_class, cls.ptr());
}

void set_abstract(py::handle function) {
    if (FunctionObject* f = as_function(function)) f->abstract = true;
}

}  // namespace detail

}  // namespace plcore
