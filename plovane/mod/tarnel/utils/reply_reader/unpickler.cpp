// The unpickler: `_DataUnpickler`, its allow-list of names, the stand-ins
// it hands out for plain constructors, and one load from end to end:
// the pre-scan of the pickle's bytes, the pickle machine over records, the
// walk that makes them.
#include <cxxabi.h>

#include <new>
#include <string>
#include <vector>

#include "../reply_reader.hpp"
#include "plcore/classbuilder.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/python.hpp"
#include "prescan.hpp"
#include "records.hpp"
#include "builders.hpp"
#include "walk.hpp"

namespace reply_reader {

using namespace plcore;

namespace {

struct ReaderState {
    py::dict names;        // module -> {name -> what find_class hands out}
    py::object reader;     // _DataUnpickler
    py::object base_load;  // the load of the unpickler it derives from
    py::object base_init;
    // Our stand-ins, and what plain pickle gives for their names.
    Replacements replacements;
    Library library;
    std::vector<py::object> kept;  // owns both sides of `replacements`
    PyObject* object_standin = nullptr;
    // Record types and stand-ins handed out so far; a load that hands out
    // none returns plain values and needs no walk.
    uint64_t handed_out = 0;
};

ReaderState& state() { return module_state<ReaderState>(); }

[[noreturn]] void refuse_global(py::handle module, py::handle global_name) {
    raise_value(unpickling_error().ptr(),
                steal(PyUnicode_FromFormat("global '%S.%S' is forbidden", module.ptr(), global_name.ptr())));
}

// _DataUnpickler.find_class(self, module, name): what the allow-list holds
// for the name; nothing is imported.
py::object find_class(Args& a) {
    py::handle module = a[1], global_name = a[2];
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(global_name.ptr())) refuse_global(module, global_name);
    ReaderState& st = state();
    PyObject* names = PyDict_GetItemWithError(st.names.ptr(), module.ptr());
    PyObject* found = names ? PyDict_GetItemWithError(names, global_name.ptr()) : nullptr;
    if (!found) {
        if (PyErr_Occurred()) PyErr_Clear();  // an unhashable or odd text is on no list
        refuse_global(module, global_name);
    }
    ++st.handed_out;
    return py::reinterpret_borrow<py::object>(found);
}

// _DataUnpickler.__init__(self, file, **options): the unpickler's own, and
// the file kept, for the pre-scan of what its load reads. A stream other
// than io.BytesIO, which cannot show its bytes without reading them, is
// read whole now.
py::object init(Args& a) {
    static PyObject* const bytes_io = getattr(py::module_::import("io"), intern("BytesIO")).release().ptr();
    py::handle self = a[0];
    py::object file = py::reinterpret_borrow<py::object>(a[1]);
    if (Py_TYPE(file.ptr()) != reinterpret_cast<PyTypeObject*>(bytes_io))
        file = call(bytes_io, {call_method(file, N->read, {})});
    py::object args = steal(PyTuple_Pack(2, self.ptr(), file.ptr()));
    steal(PyObject_Call(state().base_init.ptr(), args.ptr(), a.var_kwargs().ptr()));
    setattr(self, N->file, file);
    return py::none();
}

// The bytes a load reads, pre-scanned: how many there are up to the
// pickle's end, and whether it fetches a mutable object again. A reader reads one pickle: the pickle machine keeps its memo
// and its count of memo entries from one load to the next, and neither can
// be set back, so a second pickle could fetch what the first left there
// without the pre-scan seeing it.
Prescan scanned(py::handle self) {
    py::object file = lookup_attr(self, N->file);
    if (!file) refuse("this reader has read its pickle: a reader reads one");
    if (PyObject_DelAttr(self.ptr(), N->file) < 0) throw py::error_already_set();
    // The stream's own bytes: getvalue() hands them over as they are while
    // nothing has written to the stream (getbuffer() would copy them).
    py::object whole = call_method(file, N->getvalue, {});
    const int64_t at = as_int64(call_method(file, N->tell, {}));
    Py_buffer view;
    if (PyObject_GetBuffer(whole.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    Prescan scan;
    try {
        const Py_ssize_t from = std::min<Py_ssize_t>(std::max<int64_t>(at, 0), view.len);
        scan = prescan(static_cast<const unsigned char*>(view.buf) + from, static_cast<size_t>(view.len - from), kDepthBound);
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return scan;
}

// The load's budget, where the records it makes can charge their copies;
// its list of plain lists; whether its records' inputs may change.
class LoadScope {
public:
    LoadScope(Budget* budget, PlainLists* lists, bool inputs_change)
        : saved_budget_(current_budget()), saved_lists_(current_plain_lists()), saved_change_(inputs_may_change()) {
        current_budget() = budget;
        current_plain_lists() = lists;
        inputs_may_change() = inputs_change;
    }
    ~LoadScope() {
        current_budget() = saved_budget_;
        current_plain_lists() = saved_lists_;
        inputs_may_change() = saved_change_;
    }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

private:
    Budget* saved_budget_;
    PlainLists* saved_lists_;
    bool saved_change_;
};

// The records a load handed out stay in the pickle's memo: they go with it.
void forget_memo(py::handle unpickler) { call_method(getattr(unpickler, N->memo), N->clear, {}); }

// _DataUnpickler.load(self): the pickle's value as checked data. Whatever
// numpy or pandas raise while it is checked is refused as the reader's own
// error, with theirs as its cause; the pickle machine's own errors stay as
// they are.
py::object load(Args& a) {
    ReaderState& st = state();
    py::handle self = a[0];
    const Prescan scan = scanned(self);
    Budget budget(scan.length);
    PlainLists plain_lists;
    LoadScope scope(&budget, &plain_lists, scan.shares_mutable);
    const uint64_t before = st.handed_out;
    py::object result;
    try {
        // super().load(): for the class itself, its base's load directly.
        result = Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(st.reader.ptr())
                     ? call(st.base_load, {self})
                     : call_method(super(defining_class(), self), N->load, {});
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set&) {
        forget_memo(self);
        throw;
    }
    // The memo goes first: the walk then sees which objects the reply's
    // graph alone holds.
    forget_memo(self);
    if (st.handed_out == before) return result;
    py::object made;
    try {
        made = checked(result, budget, st.library, st.replacements);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set& e) {
        if (e.matches(unpickling_error().ptr()) || !e.matches(PyExc_Exception)) throw;
        refuse_because("it could not be checked", e);
    } catch (std::bad_alloc&) {
        refuse("it needs more memory than there is");
    }
    return made;
}

// ---------------------------------------------------------------------------
// Stand-ins for plain constructors. Each checks what the pickle gives it;
// none is ever part of a reply (the walk puts back what plain pickle gives).

// A record given to a constructor would be read as what it is not yet.
void no_record_in(const Args& a, const char* name) {
    auto check = [&](PyObject* value) {
        if (is_record(value)) refuse(std::string(name) + " is given " + describe_record(value) + " before the pickle has ended");
    };
    for (py::handle v : a.var_args()) check(v.ptr());
    for (auto item : a.var_kwargs()) check(item.second.ptr());
}

// A plain data class, called as pickle calls it. A slice takes integers and
// None only: that is all a placement needs, and CPython frees nested slices
// without a guard on its C stack.
py::object plain_constructor(Args& a, PyObject* real, bool makes_mutable, const std::string& name) {
    no_record_in(a, name.c_str());
    // A set or ordered mapping can change once made: from now on, the
    // records of this load copy what they are given.
    if (makes_mutable) inputs_may_change() = true;
    if (real == reinterpret_cast<PyObject*>(&PySlice_Type)) {
        bool plain = a.var_kwargs().empty() && a.var_args().size() <= 3;
        for (py::handle v : a.var_args()) plain = plain && (is_int(v.ptr()) || v.is_none());
        if (!plain) refuse("builtins.slice: only integers and None are read");
    }
    return steal(PyObject_Call(real, a.var_args().ptr(), a.var_kwargs().ptr()));
}

// _codecs.encode(text, "latin1"): how protocols 0 to 2 write byte strings.
// Other codecs are looked up by name, which may import a module.
py::object encode_latin1(Args& a) {
    const py::tuple& args = a.var_args();
    if (args.size() != 2 || !PyUnicode_Check(args[0].ptr()) || !is_text(args[1].ptr(), "latin1"))
        refuse("_codecs.encode: only a text in 'latin1' is read");
    return steal(PyUnicode_AsLatin1String(args[0].ptr()));
}

// copyreg._reconstructor(cls, object, None): how protocols 0 and 1 write a
// pandas object made with no arguments.
py::object reconstructor(Args& a) {
    const py::tuple& args = a.var_args();
    PyObject* base = args.size() == 3 ? args[1].ptr() : nullptr;
    if (args.size() != 3 || kind_of_type(args[0].ptr()) == kNotRecorded ||
        (base != reinterpret_cast<PyObject*>(&PyBaseObject_Type) && base != state().object_standin) ||
        args[2].ptr() != Py_None)
        refuse("copyreg._reconstructor: it rebuilds only pandas objects");
    return steal(PyObject_CallNoArgs(args[0].ptr()));
}

// bytes() and bytearray() as pickle writes them: empty, from a byte string,
// or (bytearray, below protocol 3) from a text in "latin-1". A count would
// have them allocate as much as the reply asks before anything is checked.
py::object byte_string(Args& a, bool mutable_bytes) {
    const py::tuple& args = a.var_args();
    const char* name = mutable_bytes ? "builtins.bytearray" : "builtins.bytes";
    py::object data;
    if (args.size() == 0) {
        data = py::bytes();
    } else if (args.size() == 1 && PyBytes_CheckExact(args[0].ptr())) {
        data = args[0];
    } else if (mutable_bytes && args.size() == 2 && PyUnicode_Check(args[0].ptr()) && is_text(args[1].ptr(), "latin-1")) {
        data = steal(PyUnicode_AsLatin1String(args[0].ptr()));
    } else {
        refuse(std::string(name) + ": only the forms pickle writes are read");
    }
    if (!mutable_bytes) return data;
    inputs_may_change() = true;  // a byte array can change once made
    return steal(PyByteArray_FromObject(data.ptr()));
}

void add_name(py::dict& names, const char* module, const char* global_name, py::handle value) {
    py::str module_key(module);
    if (!names.contains(module_key)) names[module_key] = py::dict();
    names[module_key][py::str(global_name)] = value;
}

// `standin` is handed out for module.name; plain pickle gives `real`.
void add_standin(ReaderState& st, const char* module, const char* global_name, py::object standin, py::object real) {
    add_name(st.names, module, global_name, standin);
    if (std::string(module) == "builtins") add_name(st.names, "__builtin__", global_name, standin);
    if (std::string(module) == "copyreg") add_name(st.names, "copy_reg", global_name, standin);
    st.replacements[standin.ptr()] = real.ptr();
    st.kept.push_back(standin);
    st.kept.push_back(real);
}

}  // namespace

py::object pickled_bytes(py::handle content) {
    if (!PyBytes_CheckExact(content.ptr())) return py::object();
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(content.ptr()));
    const uint64_t size = static_cast<uint64_t>(PyBytes_GET_SIZE(content.ptr()));
    uint64_t at = 0;
    // A little-endian number of `n` bytes at `at`, if the content has them.
    auto number = [&](int n, uint64_t& out) {
        if (size - at < static_cast<uint64_t>(n)) return false;
        out = 0;
        for (int i = n - 1; i >= 0; --i) out = (out << 8) | p[at + static_cast<uint64_t>(i)];
        at += static_cast<uint64_t>(n);
        return true;
    };
    uint64_t frame = 0, length = 0, memo = 0;
    if (size < 2 || p[0] != 0x80 || p[1] < 3 || p[1] > 5) return py::object();  // PROTO 3..5
    at = 2;
    bool framed = false;
    if (at < size && p[at] == 0x95) {  // FRAME, u64 length of what follows
        ++at;
        if (!number(8, frame)) return py::object();
        framed = true;
    }
    const uint64_t frame_start = at;
    if (at >= size) return py::object();
    const unsigned char op = p[at++];
    const int width = op == 'C' ? 1 : op == 'B' ? 4 : op == 0x8e ? 8 : 0;  // SHORT_BINBYTES, BINBYTES, BINBYTES8
    if (!width || !number(width, length) || size - at < length) return py::object();
    const uint64_t data = at;
    at += length;
    if (at < size && p[at] == 0x94) {  // MEMOIZE
        ++at;
    } else if (at < size && (p[at] == 'q' || p[at] == 'r')) {  // BINPUT, LONG_BINPUT
        const int memo_width = p[at] == 'q' ? 1 : 4;
        ++at;
        if (!number(memo_width, memo)) return py::object();
    }
    if (at >= size || p[at] != '.') return py::object();  // STOP
    ++at;
    // A frame must hold exactly these opcodes, as the unpickler reads it.
    if (framed && frame != at - frame_start) return py::object();
    // A view that holds `content`, so it stays valid wherever it goes.
    py::object whole = steal(PyMemoryView_FromObject(content.ptr()));
    return steal(PySequence_GetSlice(whole.ptr(), static_cast<Py_ssize_t>(data), static_cast<Py_ssize_t>(data + length)));
}

py::object build_data_unpickler(py::module_ module, py::handle unpickler) {
    if (!N) N = new Names();
    ReaderState& st = make_module_state<ReaderState>();
    for (size_t i = 0; i < kPlainNameCount; ++i) {
        const auto& plain = kPlainNames[i];
        py::object real = import_from(plain.first, plain.second);
        const std::string dotted = std::string(plain.first) + "." + plain.second;
        PyObject* real_ptr = real.ptr();
        const bool makes_mutable = real_ptr == reinterpret_cast<PyObject*>(&PySet_Type) ||
                                   std::string(plain.second) == "OrderedDict";
        py::object standin = make_function(plain.second, {var_args("args"), var_kwargs("kwargs")},
                                           [real_ptr, makes_mutable, dotted](Args& a) {
                                               return plain_constructor(a, real_ptr, makes_mutable, dotted);
                                           });
        if (real_ptr == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) st.object_standin = standin.ptr();
        add_standin(st, plain.first, plain.second, standin, real);
    }
    for (const bool mutable_bytes : {false, true}) {
        const char* name = mutable_bytes ? "bytearray" : "bytes";
        py::object made = make_function(name, {var_args("args")},
                                        [mutable_bytes](Args& a) { return byte_string(a, mutable_bytes); });
        add_standin(st, "builtins", name, made, import_from("builtins", name));
    }
    add_standin(st, "_codecs", "encode", make_function("encode", {var_args("args")}, encode_latin1),
                import_from("_codecs", "encode"));
    add_standin(st, "copyreg", "_reconstructor", make_function("_reconstructor", {var_args("args")}, reconstructor),
                import_from("copyreg", "_reconstructor"));
    for (size_t i = 0; i < kRecordedNameCount; ++i) {
        const RecordedName& n = kRecordedNames[i];
        add_name(st.names, n.module, n.name, make_record_type(std::string(n.module) + "." + n.name, n.kind));
    }
    for (size_t i = 0; i < kOffsetCount; ++i) {
        const char* offsets = "pandas._libs.tslibs.offsets";
        add_name(st.names, offsets, kOffsets[i], make_record_type(std::string(offsets) + "." + kOffsets[i], kOffset));
    }

    ClassBuilder cls(module, "_DataUnpickler", unpickler,
                     "Reads a pickle of data values: globals off the allow-list are refused, and numpy and "
                     "pandas objects are made only from checked states.");
    cls.method("__init__", {arg("file"), var_kwargs("options")}, init);
    cls.method("find_class", {arg("module"), arg("name")}, find_class);
    cls.method("load", {}, load);
    st.reader = cls.build();
    st.base_load = getattr(unpickler, N->load);
    st.base_init = getattr(unpickler, N->init);
    return st.reader;
}

}  // namespace reply_reader
