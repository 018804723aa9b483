#include "plcore/function.hpp"

#include "plcore/python.hpp"

#include <memory>

namespace plcore {

Param arg(const char* name) { return Param{name, py::object(), Param::Regular}; }
Param arg(const char* name, py::object default_value) {
    return Param{name, std::move(default_value), Param::Regular};
}
Param var_args(const char* name) { return Param{name, py::object(), Param::VarArgs}; }
Param var_kwargs(const char* name) { return Param{name, py::object(), Param::VarKwargs}; }

struct FunctionRecord {
    PyMethodDef def{};
    std::string name;
    std::string doc;
    std::vector<Param> params;  // regular parameters only, in order
    std::vector<PyObject*> param_names;  // interned, for fast keyword matching
    int required = 0;  // regular parameters without a default
    bool has_var_args = false;
    bool has_var_kwargs = false;
    Body body;

    static PyObject* call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    void bind(Args& out, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;
    [[noreturn]] void missing(const Args& out) const;
};

namespace {

const char* const kCapsuleName = "plcore.function";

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
    if (nargs > regular) {
        if (!has_var_args) {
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
    } else if (has_var_args) {
        out.var_args_ = py::tuple();
    }
    if (has_var_kwargs) out.var_kwargs_ = py::dict();

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < regular && found < 0; ++i)
            if (param_names[i] == key) found = i;  // interned names: the usual case
        for (Py_ssize_t i = 0; i < regular && found < 0; ++i)
            if (PyUnicode_Compare(param_names[i], key) == 0) found = i;
        if (found < 0) {
            if (!has_var_kwargs)
                raise_text(PyExc_TypeError,
                           name + "() got an unexpected keyword argument '" + py::str(key).cast<std::string>() + "'");
            if (PyDict_SetItem(out.var_kwargs_.ptr(), key, value) < 0) throw py::error_already_set();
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

PyObject* FunctionRecord::call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* record = static_cast<FunctionRecord*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    try {
        Args bound;
        record->bind(bound, args, nargs, kwnames);
        py::object result = record->body(bound);
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

namespace {
// The capsule owns the record: a function made per call (a closure) frees
// its record, and what the body captured, with the function object. The
// function object drops the capsule last, after its last use of the record.
void free_record(PyObject* capsule) {
    delete static_cast<FunctionRecord*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}
}  // namespace

py::object make_function(const char* name, std::vector<Param> params, Body body, Binding binding, const char* doc) {
    std::unique_ptr<FunctionRecord> owned(new FunctionRecord());
    FunctionRecord* record = owned.get();
    record->name = name;
    record->body = std::move(body);
    for (auto& p : params) {
        if (p.kind == Param::VarArgs) {
            record->has_var_args = true;
        } else if (p.kind == Param::VarKwargs) {
            record->has_var_kwargs = true;
        } else {
            if (!p.default_value) ++record->required;
            record->param_names.push_back(intern(p.name.c_str()));
            record->params.push_back(std::move(p));
        }
    }
    if (record->params.size() > static_cast<size_t>(Args::kMaxParams))
        throw std::logic_error("too many parameters for " + record->name);
    record->def.ml_name = record->name.c_str();
    record->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&FunctionRecord::call));
    record->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    if (doc) {
        record->doc = doc;
        record->def.ml_doc = record->doc.c_str();
    }
    py::object capsule = steal(PyCapsule_New(record, kCapsuleName, free_record));
    owned.release();
    py::object function = steal(PyCFunction_NewEx(&record->def, capsule.ptr(), nullptr));
    switch (binding) {
        case Binding::Function: return function;
        case Binding::Method: return steal(PyInstanceMethod_New(function.ptr()));
        case Binding::Static: return steal(PyStaticMethod_New(function.ptr()));
    }
    return function;
}

}  // namespace plcore
