// The unpickler: `_DataUnpickler`, its allow-list of names (the record
// types and the stand-ins it hands out), and one load from end to end: the
// pre-scan of the pickle's bytes, the pickle machine over records, the walk
// that makes them.
#include <cxxabi.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../reply_reader.hpp"
#include "plcore/classbuilder.hpp"
#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/python.hpp"
#include "prescan.hpp"
#include "builders.hpp"
#include "records.hpp"
#include "standins.hpp"
#include "walk.hpp"

namespace reply_reader {

using namespace plcore;

namespace {

struct ReaderState {
    py::dict names;        // module -> {name -> what find_class hands out}
    py::object reader;     // _DataUnpickler
    py::object base_load;  // the load of the unpickler it derives from
    py::object base_init;
    Library library;
};

ReaderState& state() { return module_state<ReaderState>(); }

[[noreturn]] void refuse_global(py::handle module, py::handle global_name) {
    py::object text = steal(PyUnicode_FromFormat("global '%S.%S' is forbidden", module.ptr(), global_name.ptr()));
    refuse(text_of(text.ptr()));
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

// The bytes a load reads: what its stream holds from where it stands. A
// reader reads one pickle: the pickle machine keeps its memo and its count
// of memo entries from one load to the next, and neither can be set back,
// so a second pickle could fetch what the first left there without the
// pre-scan seeing it.
py::object input_of(py::handle self, int64_t& from) {
    py::object file = lookup_attr(self, N->file);
    if (!file) refuse("this reader has read its pickle: a reader reads one");
    if (PyObject_DelAttr(self.ptr(), N->file) < 0) throw py::error_already_set();
    // The stream's own bytes: getvalue() hands them over as they are while
    // nothing has written to the stream (getbuffer() would copy them).
    py::object whole = call_method(file, N->getvalue, {});
    from = std::max<int64_t>(as_int64(call_method(file, N->tell, {})), 0);
    return whole;
}

// A load's state lent to the records and stand-ins the pickle machine
// calls, for as long as the scope lasts.
class LoadScope {
public:
    explicit LoadScope(const LoadState& load) : saved_(current_load()) {
        current_load() = load;
        forget_last_type();
    }
    ~LoadScope() {
        current_load() = saved_;
        forget_last_type();
    }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

private:
    LoadState saved_;
};

// An object the cyclic collector leaves alone for a while.
class Untracked {
public:
    explicit Untracked(py::handle obj) : obj_(obj.ptr()), was_tracked_(PyObject_GC_IsTracked(obj_)) {
        if (was_tracked_) PyObject_GC_UnTrack(obj_);
    }
    ~Untracked() {
        if (was_tracked_) PyObject_GC_Track(obj_);
    }
    Untracked(const Untracked&) = delete;
    Untracked& operator=(const Untracked&) = delete;

private:
    PyObject* obj_;
    bool was_tracked_;
};

// The records a load handed out stay in the pickle's memo: they go with it.
// (An empty memo set in its place: clear() would allocate a new one as
// large as the old.)
void forget_memo(py::handle unpickler) { setattr(unpickler, N->memo, steal(PyDict_New())); }

// _DataUnpickler.load(self): the pickle's value as checked data. The
// pre-scan reads the pickle to its STOP first (an empty input is left to
// the pickle machine's own end-of-data error). Whatever numpy or pandas
// raise while it is checked is refused as the reader's own error, with
// theirs as its cause; the pickle machine's own errors stay as they are.
py::object load(Args& a) {
    ReaderState& st = state();
    py::handle self = a[0];
    int64_t from = 0;
    py::object input = input_of(self, from);
    Prescan scan;
    std::unique_ptr<Budget> budget;
    {
        HeldBuffer held(input.ptr(), PyBUF_SIMPLE);
        const Py_ssize_t start = std::min<Py_ssize_t>(from, held.view().len);
        const size_t size = static_cast<size_t>(held.view().len - start);
        budget.reset(new Budget(size));
        if (size) scan = prescan(static_cast<const unsigned char*>(held.view().buf) + start, size, *budget);
    }
    HashReach reach(*budget);
    PlainLists plain_lists;
    MadeRecords made_records;
    LoadScope scope(LoadState{budget.get(), &reach, &plain_lists, &made_records, &st.library});
    // The collector would read the machine's whole memo through the reader
    // at every young collection while it runs (a plain pickle.loads makes
    // its machine untracked).
    Untracked untracked(self);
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
    // No record made, and nothing of the reader's in the value: it is plain
    // pickle's value already, and the memo is left to go with the reader,
    // as plain pickle's does.
    if (made_records.empty() && !scan.globals_escape) return result;
    // The memo goes first: the walk then sees which objects the reply's
    // graph alone holds. With it go the records that the value does not
    // hold (a numpy type its scalars were made of, made at once).
    forget_memo(self);
    if (!scan.globals_escape && !made_records.any_held_elsewhere()) return result;
    py::object made;
    try {
        made = checked(result, *budget, reach, st.library);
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
    add_standins(st.names);
    // The numpy and pandas names, each a record type: under numpy 2's
    // spelling of the module too, and a frequency's under each of its names.
    auto add_record = [&](const char* module, const char* module_2, const char* name, Kind kind) {
        py::object type = make_record_type(std::string(module) + "." + name, kind);
        for (const char* spelling : {module, module_2}) {
            if (!spelling) continue;
            if (called_at_once(kind)) add_maker(st.names, spelling, name, type, kind, st.library);
            else add_name(st.names, spelling, name, type);
        }
    };
#define ADD_RECORD(kind, module, module_2, name, what, making, changing, cost, builder) \
    if (name) add_record(module, module_2, name, k##kind);
    RECORDED_KINDS(ADD_RECORD)
#undef ADD_RECORD
    for (size_t i = 0; i < kOffsetCount; ++i) add_record("pandas._libs.tslibs.offsets", nullptr, kOffsets[i], kOffset);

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
