// plovane.mod.tradeapi.sdk.gate_link: the client of the trading gateway.
//
// `OrvistoClient` opens and authenticates a session with the gateway (by
// default the one on this machine) and does two things with it: it forwards
// JSON requests and returns the session's reply unchanged, and it runs push
// callbacks. Each registered callback gets a queue of its own, registered with
// the session under `PacketType.Push`, and a worker thread that takes packets
// through the session and calls the callback with each packet's items.
//
// The connection, the login exchange, framing, JSON and the routing of
// packets to queues are the session's. The client writes no log records.
#include <pybind11/pybind11.h>

#include "plcore/classbuilder.hpp"
#include "plcore/exit.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/python.hpp"

namespace py = pybind11;
using namespace plcore;

namespace {

struct Names {
    PyObject* queue = intern("queue");
    PyObject* threading = intern("threading");
    PyObject* OrvistoSession = intern("OrvistoSession");
    PyObject* PacketType = intern("PacketType");
    PyObject* system_log = intern("system_log");
    PyObject* Queue = intern("Queue");
    PyObject* Thread = intern("Thread");
    PyObject* Push = intern("Push");
    PyObject* start = intern("start");
    PyObject* ip = intern("ip");
    PyObject* port = intern("port");
    PyObject* logger = intern("logger");
    PyObject* closed = intern("_closed");
    PyObject* session = intern("session");
    PyObject* client_auth = intern("client_auth");
    PyObject* update_packet_queue = intern("update_packet_queue");
    PyObject* recv_packet = intern("recv_packet");
    PyObject* request_json = intern("request_json");
    PyObject* close = intern("close");
    PyObject* make_session = intern("_make_session");
    PyObject* get_callback = intern("_get_callback");
    PyObject* by_target = names_tuple({"target"});
    PyObject* by_queue = names_tuple({"queue"});
    PyObject* by_args = names_tuple({"args"});
};
const Names* N = nullptr;

// A worker whose receive keeps failing asks again after this pause, with the
// interpreter lock released: a dropped connection would otherwise make every
// worker spin a core and fight the caller's thread for the lock until close().
constexpr double kRetryPause = 0.05;

const char kGetCallbackDoc[] = "\n        返回meta和data信息到回调函数\n        ";

// `from .<module> import <name>`: the module is found relative to this
// module's package, as a relative import finds it.
py::object from_relative(py::module_ m, const char* module, const char* name) {
    py::object fromlist = py::make_tuple(name);
    py::object imported =
        steal(PyImport_ImportModuleLevel(module, m.attr("__dict__").ptr(), nullptr, fromlist.ptr(), 1));
    return import_from(py::str(imported.attr("__name__")).cast<std::string>().c_str(), name);
}

// The closed mark, `_closed`: written by close(), read by every worker at the
// start of each cycle. Written and read under the interpreter lock, a worker
// sees it at its next cycle without a lock of its own.
bool is_closed(py::handle client) { return truth(getattr(client, N->closed)); }

// --- Construction and the session ---------------------------------------

py::object init(Args& a) {
    py::handle self = a[0];
    setattr(self, N->ip, a[1]);
    setattr(self, N->port, a[2]);
    setattr(self, N->logger, global(N->system_log));
    setattr(self, N->closed, Py_False);
    setattr(self, N->session, call_method(self, N->make_session, {}));
    return py::none();
}

py::object make_session(Args& a) {
    py::handle self = a[0];
    py::object address = py::make_tuple(getattr(self, N->ip), getattr(self, N->port));
    // Opening and authenticating can wait on the network for long.
    py::object session = blocking_call(global(N->OrvistoSession), address, a.var_kwargs());
    // A refused login raises; the session is then dropped without close().
    blocking_call(getattr(session, N->client_auth), py::tuple());
    return session;
}

// --- Push workers ----------------------------------------------------------

// The items of `packet` as the arguments of `func(*packet)`, with the error
// that call gives for a packet that is not iterable.
py::object spread(py::handle func, py::handle packet) {
    if (PyTuple_CheckExact(packet.ptr())) return py::reinterpret_borrow<py::object>(packet);
    if (!Py_TYPE(packet.ptr())->tp_iter && !PySequence_Check(packet.ptr()))
        raise_text(PyExc_TypeError, std::string(PyEval_GetFuncName(func.ptr())) + PyEval_GetFuncDesc(func.ptr()) +
                                        " argument after * must be an iterable, not " +
                                        Py_TYPE(packet.ptr())->tp_name);
    return steal(PySequence_Tuple(packet.ptr()));
}

// The worker cycle, on the worker's own thread. It ends once the client is
// closed, when a receive fails outside the Exception family, when a packet is
// not iterable and when the callback raises (threading reports that).
py::object run_worker(py::handle client, py::handle func, py::handle push_queue) {
    for (;;) {
        if (is_closed(client)) return py::none();
        py::object packet;
        try {
            // Read afresh each time: a replaced session is followed.
            packet = blocking_call_method(getattr(client, N->session), N->recv_packet, {push_queue}, N->by_queue);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Dropped without a record.
        }
        if (!packet) {
            // Once the client is closed the next cycle ends the worker.
            if (!is_closed(client)) blocking_sleep(kRetryPause);
            continue;
        }
        blocking_call(func, spread(func, packet));
    }
}

py::object get_callback(Args& a) {
    py::object client = py::reinterpret_borrow<py::object>(a[0]);
    py::object func = py::reinterpret_borrow<py::object>(a[1]);
    py::object push_queue = py::reinterpret_borrow<py::object>(a[2]);
    // The worker holds its client: a client with running workers is closed
    // only by an explicit close().
    return make_function("_callback", {},
                         [client, func, push_queue](Args&) { return run_worker(client, func, push_queue); });
}

py::object register_callback(Args& a) {
    py::handle self = a[0], fncpush = a[1];
    py::object push_queue = call_method(global(N->queue), N->Queue, {});
    py::object mapping = py::dict();
    mapping[getattr(global(N->PacketType), N->Push)] = push_queue;
    call_method(getattr(self, N->session), N->update_packet_queue, {mapping});
    py::object worker = call_method(self, N->get_callback, {fncpush, push_queue});
    // The thread takes the daemon status of the registering thread.
    py::object thread = call_method(global(N->threading), N->Thread, {worker}, N->by_target);
    call_method(thread, N->start, {});
    return py::none();
}

// --- Requests and closing --------------------------------------------------

py::object call_rpc_json(Args& a) {
    return blocking_call_method(getattr(a[0], N->session), N->request_json, {a[1]}, N->by_args);
}

// Marks the client closed before closing the session, so that a worker the
// session releases from its receive ends at its next cycle. A client without
// a session (its constructor failed) closes quietly.
py::object close_client(Args& a) {
    py::handle self = a[0];
    setattr(self, N->closed, Py_True);
    try {
        call_method(getattr(self, N->session), N->close, {});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    return py::none();
}

py::object del_client(Args& a) {
    call_method(a[0], N->close, {});
    return py::none();
}

}  // namespace

PLCORE_MODULE(gate_link, m) {
    if (!N) N = new Names();

    bind_global("queue", from_relative(m, "session_ov", "queue"));
    bind_global("threading", from_relative(m, "session_ov", "threading"));
    bind_global("OrvistoSession", from_relative(m, "session_ov", "OrvistoSession"));
    bind_global("PacketType", from_relative(m, "common.packet_kinds", "PacketType"));
    bind_global("system_log", import_from("plovane.utils.logger", "system_log"));

    ClassBuilder client(m, "OrvistoClient", reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    client.method("__init__", {arg("ip", py::str("127.0.0.1")), arg("port", py::int_(9999))}, init);
    client.method("_make_session", {var_kwargs("kwargs")}, make_session);
    client.method("_get_callback", {arg("func"), arg("queue")}, get_callback, kGetCallbackDoc);
    client.method("close", {}, close_client);
    client.method("__del__", {}, del_client);
    client.method("register_callback", {arg("fncpush")}, register_callback);
    client.method("call_rpc_json", {arg("args")}, call_rpc_json);
    bind_global("OrvistoClient", client.build());
}
