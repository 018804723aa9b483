/*
 * Keeps, per thread, which module context and which function are running, and gives each module
 * object a context: a garbage-collected object over the module's dict with an optional C++ state
 * and its release function. ModuleScope creates the context, makes it the running one with no
 * function, attaches the exit guard, and on destruction restores whatever ran before. The state
 * accessors and the global readers and writers all go through the running context, so they work
 * only while a module body or one of its functions runs on the thread.
 */
#include "plcore/globals.hpp"

#include "internal.hpp"
#include "plcore/python.hpp"

namespace plcore {
namespace detail {

Running& running() {
    // Each thread has its own Running, starting with no context and no function.
    thread_local Running current;
    return current;
}

namespace {

void context_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<Context*>(self);
    PyObject_GC_UnTrack(self);
    if (c->state) {
        // The state may release Python objects of its own.
        void* state = c->state;
        // Cleared before release_state runs, so the context no longer points at the state while it
        // is being torn down.
        c->state = nullptr;
        c->release_state(state);
    }
    Py_CLEAR(c->globals);
    PyObject_GC_Del(self);
}

int context_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<Context*>(self)->globals);
    return 0;
}

int context_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Context*>(self)->globals);
    return 0;
}

PyTypeObject* context_type() {
    // One type for the life of the process; not instantiable from Python.
    static PyTypeObject* type = [] {
        // A static type object rather than a heap type, so it is never freed.
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "plcore.context";
        t.tp_basicsize = sizeof(Context);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_dealloc = context_dealloc;
        t.tp_traverse = context_traverse;
        t.tp_clear = context_clear;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

Context& current_context() {
    Context* c = running().context;
    if (!c) raise_text(PyExc_SystemError, "plcore: no module is running on this thread");
    return *c;
}

}  // namespace

Context* new_context(PyObject* globals) {
    Context* c = PyObject_GC_New(Context, context_type());
    if (!c) throw py::error_already_set();
    Py_INCREF(globals);
    c->globals = globals;
    c->state = nullptr;
    c->release_state = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
    return c;
}

void* state_slot() {
    void* state = current_context().state;
    if (!state) raise_text(PyExc_SystemError, "plcore: this module has no state");
    return state;
}

void set_state(void* state, void (*release)(void*)) {
    Context& c = current_context();
    // A previous state is released with its own release function before the new one takes its
    // place.
    if (c.state) c.release_state(c.state);
    c.state = state;
    c.release_state = release;
}

}  // namespace detail

ModuleScope::ModuleScope(PyObject* module)
    : saved_context_(detail::running().context), saved_function_(detail::running().function) {
    // The body runs with no function of ours running: what it makes belongs
    // to the module itself. The scope holds the context while the body runs;
    // afterwards the module's functions, which each hold it, keep it alive.
    context_ = reinterpret_cast<PyObject*>(detail::new_context(PyModule_GetDict(module)));
    // The function is null, so make_function called from the body gives plain qualnames, not
    // "<locals>" ones.
    detail::running() = detail::Running{reinterpret_cast<detail::Context*>(context_), nullptr};
    detail::attach_exit_guard();
}

ModuleScope::~ModuleScope() {
    detail::running() = detail::Running{static_cast<detail::Context*>(saved_context_),
                                        static_cast<detail::FunctionObject*>(saved_function_)};
    // Drops the reference new_context gave the scope; the module's functions keep their own.
    Py_DECREF(context_);
}

void bind_global(const char* name, py::handle value) {
    PyObject* globals = detail::running().context ? detail::running().context->globals : nullptr;
    if (!globals) raise_text(PyExc_SystemError, "plcore: no module is running on this thread");
    if (PyDict_SetItemString(globals, name, value.ptr()) < 0) throw py::error_already_set();
}

py::object global(PyObject* name) {
    detail::Context* c = detail::running().context;
    PyObject* value = c && c->globals ? PyDict_GetItemWithError(c->globals, name) : nullptr;
    if (value) return py::reinterpret_borrow<py::object>(value);
    // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup; only
    // the second sets an error.
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
}

}  // namespace plcore
