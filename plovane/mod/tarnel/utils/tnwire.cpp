// plovane.mod.tarnel.utils.tnwire: the SDK's client of the platform's web API.
//
// `APIClient` signs in with a username and a password and keeps the token the
// server hands out in the file "auth" under the SDK's root directory, where it
// outlives the process. A refresh turns that token into the bearer token of
// requests; `ttl_cache` keeps the bearer token for 7200 seconds, one entry for
// the whole process. Each remote operation is an attribute of the client:
// `__getattr__` looks the name up in `request_methods` and binds `_request` to
// the entry. A request carries the call's keyword arguments as one pickle; a
// reply is a pickled byte string around zlib-compressed MessagePack, or
// around a pickle. Both pickle layers of a reply are read by `_DataUnpickler`
// (reply_reader.hpp), which resolves only the data classes on its allow-list
// and makes numpy and pandas objects only from checked states, so no reply
// can make the client call a function or build an object of its choosing.
//
// `tn_api` is the process-wide client, built while the module loads.
//
// No request follows a redirect, so credentials and arguments reach only the
// address the client composed; a redirect reply fails as any other would. The
// token and notice files are written beside their paths and renamed over them.
#include <pybind11/pybind11.h>

#include <string>

#include "plcore/classbuilder.hpp"
#include "plcore/exit.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/python.hpp"
#include "reply_reader.hpp"

namespace py = pybind11;
using namespace plcore;

namespace {

struct Names {
    // module globals
    PyObject* os = intern("os");
    PyObject* zlib = intern("zlib");
    PyObject* base64 = intern("base64");
    PyObject* pickle = intern("pickle");
    PyObject* msgpack = intern("msgpack");
    PyObject* requests = intern("requests");
    PyObject* partial = intern("partial");
    PyObject* ttl_cache = intern("ttl_cache");
    PyObject* version = intern("__version__");
    PyObject* setting = intern("setting");
    PyObject* APIException = intern("APIException");
    PyObject* DataUnpickler = intern("_DataUnpickler");
    // members of the client
    PyObject* encoding = intern("encoding");
    PyObject* base_url = intern("base_url");
    PyObject* token_file = intern("_token_file");
    PyObject* refresh_token = intern("_refresh_token");
    PyObject* notice_file = intern("_notice_file");
    PyObject* request_methods = intern("request_methods");
    PyObject* get_token = intern("_get_token");
    PyObject* compose_url = intern("_compose_url");
    PyObject* request = intern("_request");
    PyObject* handle_response = intern("_handle_response");
    // members of outside objects
    PyObject* path = intern("path");
    PyObject* join = intern("join");
    PyObject* exists = intern("exists");
    PyObject* remove = intern("remove");
    PyObject* environ = intern("environ");
    PyObject* get = intern("get");
    PyObject* ROOT_PATH = intern("ROOT_PATH");
    PyObject* open = intern("open");
    PyObject* fdopen = intern("fdopen");
    PyObject* fchmod = intern("fchmod");
    PyObject* close = intern("close");
    PyObject* replace = intern("replace");
    PyObject* dirname = intern("dirname");
    PyObject* urandom = intern("urandom");
    PyObject* hex = intern("hex");
    PyObject* filename = intern("filename");
    PyObject* fsencode = intern("fsencode");
    PyObject* O_WRONLY = intern("O_WRONLY");
    PyObject* O_CREAT = intern("O_CREAT");
    PyObject* O_EXCL = intern("O_EXCL");
    PyObject* read = intern("read");
    PyObject* write = intern("write");
    PyObject* dumps = intern("dumps");
    PyObject* b64encode = intern("b64encode");
    PyObject* decode = intern("decode");
    PyObject* post = intern("post");
    PyObject* json = intern("json");
    PyObject* send = intern("request");
    PyObject* upper = intern("upper");
    PyObject* exceptions = intern("exceptions");
    PyObject* ReadTimeout = intern("ReadTimeout");
    PyObject* InvalidHeader = intern("InvalidHeader");
    PyObject* status_code = intern("status_code");
    PyObject* content = intern("content");
    PyObject* decompress = intern("decompress");
    PyObject* unpackb = intern("unpackb");
    PyObject* load = intern("load");
    PyObject* update = intern("update");
    PyObject* format = intern("format");
    PyObject* BytesIO = intern("BytesIO");
    // keyword names of calls
    PyObject* timeout = intern("timeout");
    PyObject* headers = intern("headers");
    PyObject* allow_redirects = intern("allow_redirects");
    PyObject* raw_keyword = names_tuple({"raw"});
    PyObject* cache_keywords = names_tuple({"maxsize", "ttl"});
    // texts of the exchange
    PyObject* PLOVANE_URL = intern("PLOVANE_URL");
    PyObject* auth = intern("auth");
    PyObject* notice_name = intern("notice");
    PyObject* login_path = intern("login");
    PyObject* login_action = intern("login");
    PyObject* refresh_action = intern("refresh");
    PyObject* passport = intern("passport");
    PyObject* action = intern("action");
    PyObject* meta = intern("meta");
    PyObject* code = intern("code");
    PyObject* data = intern("data");
    PyObject* token = intern("token");
    PyObject* notice = intern("notice");
    PyObject* message = intern("message");
    PyObject* serialize_type = intern("serialize-type");
    PyObject* serialize_type_value = intern("0");
    PyObject* sdk_version = intern("x-consumer-sdk-version");
    PyObject* authorization = intern("Authorization");
    PyObject* bearer = intern("Bearer {}");
    PyObject* write_mode = intern("w");
    // messages
    PyObject* not_signed_in = intern("账号未登录, 请先登录!");
    PyObject* refresh_refused = intern("账号认证失败, 请重新登录!");
    PyObject* unsupported = intern("该方法(%s)暂不支持.");
    // numbers, kept for the life of the process
    PyObject* accepted_code = PyLong_FromLong(200);
    PyObject* zero = PyLong_FromLong(0);
    PyObject* one = PyLong_FromLong(1);
    PyObject* owner_only = PyLong_FromLong(0600);
    PyObject* sign_in_timeout = PyLong_FromLong(30);
};
const Names* N = nullptr;

// Where the platform's web API lives unless PLOVANE_URL says otherwise.
const char* const kDefaultBaseUrl = "https://api.plovane.com/sdk/";

// How long the bearer token of a refresh is used, in seconds.
constexpr long kTokenLifetime = 7200;

// A built-in read at call time, as code that names it reads it.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// raise APIException(message)
[[noreturn]] void raise_api_error(py::handle message) { raise_object(call(global(N->APIException), {message})); }

// ---------------------------------------------------------------------------
// Reading replies: pickles of data only

// The value of one pickle, read with the data-only reader.
py::object read_data(py::handle data) {
    // The host's in-memory stream type, found once: a builtin type that
    // lives as long as the process.
    static PyObject* const bytes_io = getattr(py::module_::import("io"), N->BytesIO).release().ptr();
    py::object stream = call(bytes_io, {data});
    return call_method(call(global(N->DataUnpickler), {stream}), N->load, {});
}

// ---------------------------------------------------------------------------
// Construction, sign-in and token

// The whole content of a text file.
py::object read_text(py::handle path) {
    return with_context(call(builtin("open"), {path}), [](py::handle f) { return call_method(f, N->read, {}); });
}

void write_text(py::handle file, py::handle text) {
    with_context(file, [&](py::handle f) { return call_method(f, N->write, {text}); });
}

py::object init(Args& a) {
    py::handle self = a[0], encoding = a[1], base_url = a[2];
    setattr(self, N->encoding, encoding);
    setattr(self, N->base_url,
            truth(base_url) ? py::reinterpret_borrow<py::object>(base_url)
                            : getattr(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), N->base_url));
    py::object os_path = getattr(global(N->os), N->path);
    py::object root = getattr(global(N->setting), N->ROOT_PATH);
    py::object token_file = call_method(os_path, N->join, {root, N->auth});
    setattr(self, N->token_file, token_file);
    py::object token = py::none();
    if (truth(call_method(os_path, N->exists, {token_file}))) token = read_text(token_file);
    setattr(self, N->refresh_token, token);
    setattr(self, N->notice_file, call_method(os_path, N->join, {root, N->notice_name}));
    return py::none();
}

// POSTs {"passport": passport, "action": action} to the login URL and
// returns the decoded JSON reply.
py::object token_exchange(py::handle self, py::handle passport, PyObject* action) {
    py::object post = getattr(global(N->requests), N->post);
    py::object url = call_method(self, N->compose_url, {N->login_path});
    py::dict body;
    dict_set_item(body, N->passport, passport);
    dict_set_item(body, N->action, action);
    // A dead server must not hang the SDK: its time-out error reaches the caller.
    py::dict options;
    dict_set_item(options, N->json, body);
    dict_set_item(options, N->timeout, N->sign_in_timeout);
    // The passport goes to the address asked for and nowhere else.
    dict_set_item(options, N->allow_redirects, Py_False);
    py::object response = blocking_call(post, py::make_tuple(url), options);
    return call_method(response, N->json, {});
}

bool accepted(py::handle reply) { return equals(get_item(get_item(reply, N->meta), N->code), N->accepted_code); }

// Runs `undo`, keeping the error being reported over any of its own.
template <class F>
void undo_quietly(F undo) {
    try {
        undo();
    } catch (py::error_already_set&) {
    }
}

// A new file beside `path`, named after `kind` (".auth-<random>"), created
// for writing and readable and writable by its owner only; returns its
// descriptor and sets `temporary` to its path. Creating it exclusively means
// nothing planted at that name is opened. An error names `path`, as opening
// it would have: the user knows that file, and its folder, not ours.
py::object create_beside(py::handle os, py::handle path, PyObject* kind, py::object& temporary) {
    py::object os_path = getattr(os, N->path);
    py::object folder = call_method(os_path, N->dirname, {path});
    py::object flags = steal(PyNumber_Or(getattr(os, N->O_WRONLY).ptr(), getattr(os, N->O_CREAT).ptr()));
    flags = steal(PyNumber_Or(flags.ptr(), getattr(os, N->O_EXCL).ptr()));
    py::object prefix = steal(PyUnicode_FromFormat(".%U-", kind));
    for (int tries = 1;; ++tries) {
        py::object suffix = call_method(call_method(os, N->urandom, {py::int_(6)}), N->hex, {});
        py::object name = concat_texts({prefix, suffix});
        if (PyBytes_Check(folder.ptr())) name = call_method(os, N->fsencode, {name});
        temporary = call_method(os_path, N->join, {folder, name});
        try {
            return call_method(os, N->open, {temporary, flags, N->owner_only});
        } catch (py::error_already_set& e) {
            if (tries < 100 && e.matches(PyExc_FileExistsError)) continue;
            if (e.matches(PyExc_OSError)) setattr(e.value(), N->filename, path);
            throw;
        }
    }
}

// Writes `text` as the whole content of the file at `path`, in text mode and
// the host's default encoding. The text goes into a new owner-only file in
// the same folder, which then takes the path's place: a link or any other
// object planted at the path is replaced, never written through (a directory
// refuses with the host's error), and a write that fails half-way, a full
// disk or a crash leave the previous file whole.
void replace_file(py::handle path, py::handle text, PyObject* kind) {
    py::object os = global(N->os);
    py::object temporary;
    py::object fd = create_beside(os, path, kind, temporary);
    try {
        py::object file;
        try {
            // Exactly owner-only, whatever the umask left of the mode.
            call_method(os, N->fchmod, {fd, N->owner_only});
            file = call_method(os, N->fdopen, {fd, N->write_mode});
        } catch (py::error_already_set&) {
            undo_quietly([&] { call_method(os, N->close, {fd}); });
            throw;
        }
        write_text(file, text);
        call_method(os, N->replace, {temporary, path});
    } catch (py::error_already_set&) {
        undo_quietly([&] { call_method(os, N->remove, {temporary}); });
        throw;
    }
}

// Rewrites the notice file when the accepted reply's data carries a notice.
void keep_notice(py::handle self, py::handle data) {
    py::object notice = call_method(data, N->get, {N->notice});
    if (notice.is_none()) return;
    replace_file(getattr(self, N->notice_file), notice, N->notice_name);
}

py::object login(Args& a) {
    py::handle self = a[0], username = a[1], password = a[2];
    py::object credentials = steal(PyTuple_Pack(2, username.ptr(), password.ptr()));
    py::object pickled = call_method(global(N->pickle), N->dumps, {credentials});
    py::object passport = call_method(call_method(global(N->base64), N->b64encode, {pickled}), N->decode, {});
    py::object reply = token_exchange(self, passport, N->login_action);
    if (!accepted(reply)) {
        py::object data = get_item(reply, N->data);
        raise_api_error(truth(data) ? data : get_item(get_item(reply, N->meta), N->message));
    }
    py::object data = get_item(reply, N->data);
    setattr(self, N->refresh_token, get_item(data, N->token));
    replace_file(getattr(self, N->token_file), getattr(self, N->refresh_token), N->auth);
    keep_notice(self, data);
    return py::bool_(true);
}

py::object get_token(Args& a) {
    py::handle self = a[0];
    py::object token = getattr(self, N->refresh_token);
    if (token.is_none()) raise_api_error(N->not_signed_in);
    py::object reply = token_exchange(self, token, N->refresh_action);
    if (!accepted(reply)) raise_api_error(N->refresh_refused);
    py::object data = get_item(reply, N->data);
    setattr(self, N->refresh_token, get_item(data, N->token));
    keep_notice(self, data);
    return getattr(self, N->refresh_token);
}

py::object logout(Args& a) {
    py::object token_file = getattr(a[0], N->token_file);
    py::object os = global(N->os);
    if (!truth(call_method(getattr(os, N->path), N->exists, {token_file}))) return py::bool_(false);
    call_method(os, N->remove, {token_file});
    return py::none();
}

py::object compose_url(Args& a) { return steal(PyNumber_Add(getattr(a[0], N->base_url).ptr(), a[1].ptr())); }

// ---------------------------------------------------------------------------
// Operations, requests and replies

py::object handle_response(Args& a) {
    py::handle self = a[0], response = a[1];
    if (equals(getattr(response, N->status_code), N->accepted_code)) {
        py::object content = getattr(response, N->content);
        py::object compressed = reply_reader::pickled_bytes(content);
        if (!compressed) compressed = read_data(content);
        py::object payload = call_method(global(N->zlib), N->decompress, {compressed});
        // A pickle of protocol 2 on starts with PROTO (0x80), which
        // MessagePack reads as an empty map with bytes left over: never one
        // MessagePack value, so it is not tried as one.
        if (PyBytes_Check(payload.ptr()) && PyBytes_GET_SIZE(payload.ptr()) > 1 &&
            static_cast<unsigned char>(PyBytes_AS_STRING(payload.ptr())[0]) == 0x80)
            return read_data(payload);
        // Any other pickle payload is not one MessagePack value either: that
        // failure is the common case, so it is tested as a Python error, not thrown.
        py::object unpackb = getattr(global(N->msgpack), N->unpackb);
        PyObject* stack[] = {nullptr, payload.ptr(), Py_False};
        PyObject* unpacked = PyObject_Vectorcall(unpackb.ptr(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 N->raw_keyword);
        if (unpacked) return steal(unpacked);
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return read_data(payload);
    }
    raise_api_error(call_method(getattr(response, N->content), N->decode, {getattr(self, N->encoding)}));
}

py::object requests_error(py::handle requests, PyObject* name) {
    return getattr(getattr(requests, N->exceptions), name);
}

// One attempt: the request as the HTTP library sends it, and its decoded reply.
py::object attempt(py::handle self, py::handle method, py::handle url, py::handle headers, py::handle timeout,
                   py::handle body) {
    py::object requests = global(N->requests);
    py::object send = getattr(requests, N->send);
    py::object verb = call_method(method, N->upper, {});
    py::object response;
    try {
        py::dict options;
        dict_set_item(options, N->headers, headers);
        dict_set_item(options, N->timeout, timeout);
        dict_set_item(options, N->data, body);
        // A redirect is read as any other reply: the body is never sent again.
        dict_set_item(options, N->allow_redirects, Py_False);
        response = blocking_call(send, py::make_tuple(verb, url), options);
    } catch (py::error_already_set& e) {
        // The library quotes a header value it refuses, and the bearer token
        // is one of them: say which rule it broke, not the value.
        if (!e.matches(requests_error(requests, N->InvalidHeader).ptr())) throw;
        py::object kind = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())));
        raise_value(kind.ptr(), py::str("a request header value holds leading white space or a line break; "
                                        "the value is not shown, as it may hold the bearer token"));
    }
    return call_method(self, N->handle_response, {response});
}

py::object request(Args& a) {
    py::handle self = a[0], method = a[1], path = a[2], extra_headers = a[3], timeout = a[4];
    py::object url = call_method(self, N->compose_url, {path});
    py::dict headers;
    dict_set_item(headers, N->serialize_type, N->serialize_type_value);
    dict_set_item(headers, N->sdk_version, global(N->version));
    dict_set_item(headers, N->authorization, call_method(N->bearer, N->format, {call_method(self, N->get_token, {})}));
    call_method(headers, N->update, {extra_headers});
    py::object body = call_method(global(N->pickle), N->dumps, {a.var_kwargs()});

    // Read time-outs are tried again at once while retries remain; every
    // other error, and whatever the last attempt raises, reaches the caller.
    py::object retries = py::reinterpret_borrow<py::object>(a[5]);
    while (truth(steal(PyObject_RichCompare(retries.ptr(), N->zero, Py_GT)))) {
        try {
            return attempt(self, method, url, headers, timeout, body);
        } catch (py::error_already_set& e) {
            if (!e.matches(requests_error(global(N->requests), N->ReadTimeout).ptr())) throw;
        }
        retries = steal(PyNumber_Subtract(retries.ptr(), N->one));
    }
    return attempt(self, method, url, headers, timeout, body);
}

// Looks an operation up in the table: the client's `_request` with the
// entry's settings, which the caller's keywords may override.
py::object operation(Args& a) {
    py::handle self = a[0], func = a[1];
    py::object table = getattr(self, N->request_methods);
    PyObject* entry = PyObject_GetItem(table.ptr(), func.ptr());
    if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        raise_api_error(steal(PyNumber_Remainder(N->unsupported, func.ptr())));
    }
    py::object settings = steal(PyDict_New());
    if (PyDict_Update(settings.ptr(), steal(entry).ptr()) < 0) throw py::error_already_set();
    py::object bound = steal(PyTuple_Pack(1, getattr(self, N->request).ptr()));
    return steal(PyObject_Call(global(N->partial).ptr(), bound.ptr(), settings.ptr()));
}

// name -> {"_method", "_path"[, "_timeout"]}: every path is "api/sdk_" and the
// name; the operations that run long on the server wait longer for it.
py::object operation_table() {
    struct Operation {
        const char* name;
        long timeout;  // 0: the default of `_request`
    };
    static const Operation operations[] = {
        {"api_usage", 0},       {"instruments", 0}, {"trading_dates", 0}, {"extra_hdf_store", 0},
        {"arsenal_request", 0}, {"data_array", 0},  {"all_api", 30},      {"run_api", 30},
        {"trade_api", 30},      {"upload_file", 30}, {"download_file", 30}, {"get_fundamentals", 60},
    };
    py::dict table;
    for (const Operation& op : operations) {
        py::dict entry;
        entry["_method"] = "POST";
        entry["_path"] = std::string("api/sdk_") + op.name;
        if (op.timeout) entry["_timeout"] = op.timeout;
        table[op.name] = entry;
    }
    return table;
}

py::object build_client(py::module_ m) {
    ClassBuilder cls(m, "APIClient", reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object environ = getattr(global(N->os), N->environ);
    cls.add("base_url", call_method(environ, N->get, {N->PLOVANE_URL, py::str(kDefaultBaseUrl)}));
    cls.add("request_methods", operation_table());
    cls.method("__init__", {arg("encoding", py::str("utf-8")), arg("base_url", py::none())}, init);
    // One cache for the class, so one bearer token for the whole process.
    py::object token_cache = call(global(N->ttl_cache), {py::int_(1), py::int_(kTokenLifetime)}, N->cache_keywords);
    cls.add("_get_token", call(token_cache, {cls.method_object("_get_token", {}, get_token)}));
    cls.method("login", {arg("username"), arg("password")}, login);
    cls.method("logout", {}, logout);
    cls.method("_compose_url", {arg("path")}, compose_url);
    cls.method("_handle_response", {arg("response")}, handle_response);
    cls.method("_request",
               {arg("_method", py::str("POST")), arg("_path", py::str("")), arg("_headers", py::dict()),
                arg("_timeout", py::int_(10)), arg("_timeout_retry", py::int_(1)), var_kwargs("kwargs")},
               request);
    cls.method("__getattr__", {arg("func")}, operation);
    return cls.build();
}

}  // namespace

PLCORE_MODULE(tnwire, m) {
    if (!N) N = new Names();

    for (const char* name : {"os", "zlib", "base64", "pickle", "msgpack", "requests"})
        bind_global(name, py::module_::import(name));
    bind_global("partial", import_from("functools", "partial"));
    bind_global("ttl_cache", import_from("cachetools.func", "ttl_cache"));
    bind_global("__version__", import_from("plovane", "__version__"));
    bind_global("setting", import_from("plovane.mod.tarnel", "setting"));
    bind_global("APIException", import_from("plovane.utils.exception", "APIException"));
    bind_global("_DataUnpickler", reply_reader::build_data_unpickler(m, getattr(global(N->pickle), intern("Unpickler"))));

    py::object client = build_client(m);
    bind_global("APIClient", client);
    bind_global("tn_api", call(client, {}));
}
