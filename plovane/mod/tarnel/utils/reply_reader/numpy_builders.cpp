#include "builders.hpp"

// numpy's C interface, for the one step of its own unpickling that the
// reader takes itself (scalar_at_once). Built against numpy 2's headers,
// whose interface numpy 1.19 and later also give.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "plcore/python.hpp"
#include "records.hpp"

namespace reply_reader {

using namespace plcore;

namespace {

bool holds_objects(py::handle dt) { return truth(getattr(dt, N->hasobject)); }
bool is_object_dtype(py::handle dt) { return text_attr(dt, N->kind_attr) == "O"; }
int64_t itemsize(py::handle dt) { return int_attr(dt, N->itemsize, "numpy.dtype: the item size"); }

// What checking one field of a structured type costs: a few lookups and
// numpy calls, and the field's entry in numpy's own description.
constexpr uint64_t kFieldRead = 256;

py::object np_dtype(Library& library, py::handle description) {
    return call(library.get("numpy", "dtype"), {description});
}

// `dt` in the byte order a state names: numpy reads the machine's own
// order as native ('='), as its unpickling does.
py::object in_order(py::object dt, const std::string& order) {
    const char native = PY_BIG_ENDIAN ? '>' : '<';
    if ((order == "<" || order == ">") && order[0] != native && text_attr(dt, N->byteorder) != "|")
        return call_method(dt, N->newbyteorder, {py::str(order)});
    return dt;
}

// A time type: (metadata, (unit, count, 1, 1)) in the state's metadata.
// numpy's unpickling keeps the metadata mapping, {} when it is empty;
// `metadata` is set to it.
py::object time_dtype(Library& library, char kind, const std::string& typestr, Py_ssize_t version, py::object& metadata) {
    if (version != 4 || !PyTuple_Check(metadata.ptr()) || PyTuple_GET_SIZE(metadata.ptr()) != 2)
        refuse("numpy.dtype: a time type without its unit");
    PyObject* unit = PyTuple_GET_ITEM(metadata.ptr(), 1);
    if (!PyTuple_Check(unit) || PyTuple_GET_SIZE(unit) != 4 || !PyBytes_Check(PyTuple_GET_ITEM(unit, 0)))
        refuse("numpy.dtype: a time type without its unit");
    const std::string unit_text = PyBytes_AS_STRING(PyTuple_GET_ITEM(unit, 0));
    static const std::unordered_set<std::string> units = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us",
                                                           "ns", "ps", "fs", "as", "generic"};
    const int64_t count = int64_of(PyTuple_GET_ITEM(unit, 1), "numpy.dtype: the unit's count");
    if (!units.count(unit_text) || count < 1 || count > INT32_MAX ||
        int64_of(PyTuple_GET_ITEM(unit, 2), "numpy.dtype: the unit") != 1 ||
        int64_of(PyTuple_GET_ITEM(unit, 3), "numpy.dtype: the unit") != 1)
        refuse("numpy.dtype: '" + unit_text + "' is not a time unit");
    if (typestr != std::string(1, kind) + "8") refuse("numpy.dtype: '" + typestr + "' is not a time type");
    std::string text(1, kind);
    text += "8";
    if (unit_text != "generic") text += "[" + (count == 1 ? std::string() : std::to_string(count)) + unit_text + "]";
    py::object made = np_dtype(library, py::str(text));
    metadata = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(metadata.ptr(), 0));
    if (metadata.is_none()) metadata = py::dict();
    return made;
}

// numpy.dtype(typestr, align, copy), and the state numpy wrote for it:
// (version, byteorder, subarray, names, fields, elsize, alignment, flags
// [, metadata]), read and checked as far as that goes without the fields.
struct DtypeCall {
    std::string typestr;
    char kind = 0;
    PyObject* state = nullptr;  // null: none
    Py_ssize_t version = 0;
    std::string order;
    PyObject *subarray = nullptr, *names = nullptr, *fields = nullptr;
    int64_t elsize = -1, flags = 0;
    py::object metadata;

    // A type of one kind of item, or a time type: no fields, no subarray.
    bool plain() const {
        return kind == 'M' || kind == 'm' || (subarray == Py_None && names == Py_None && fields == Py_None);
    }
};

DtypeCall read_dtype_call(PyObject* const* args, Py_ssize_t count, PyObject* st) {
    if (count < 1 || count > 3) refuse("a numpy dtype is called with other arguments than it takes");
    for (Py_ssize_t i = 1; i < count; ++i)
        if (!PyLong_Check(args[i])) refuse("numpy.dtype: its flags are not flags");
    DtypeCall c;
    c.typestr = text_of(args[0]);
    const std::string kinds = "biufcmMOSUV";
    bool plain = c.typestr.size() >= 2 && c.typestr.size() <= 12 && kinds.find(c.typestr[0]) != std::string::npos;
    for (size_t i = 1; plain && i < c.typestr.size(); ++i) plain = c.typestr[i] >= '0' && c.typestr[i] <= '9';
    if (!plain) refuse("numpy.dtype: '" + c.typestr + "' is not a kind of item");
    c.kind = c.typestr[0];
    c.state = st;
    if (!st) return c;
    if (!PyTuple_Check(st) || (PyTuple_GET_SIZE(st) != 8 && PyTuple_GET_SIZE(st) != 9))
        refuse("numpy.dtype: its state is not one numpy writes");
    c.version = PyTuple_GET_SIZE(st) == 8 ? 3 : 4;
    if (int64_of(PyTuple_GET_ITEM(st, 0), "numpy.dtype: the state's version") != c.version)
        refuse("numpy.dtype: its state is not one numpy writes");
    c.order = text_of(PyTuple_GET_ITEM(st, 1));
    c.subarray = PyTuple_GET_ITEM(st, 2);
    c.names = PyTuple_GET_ITEM(st, 3);
    c.fields = PyTuple_GET_ITEM(st, 4);
    c.elsize = int64_of(PyTuple_GET_ITEM(st, 5), "numpy.dtype: the item size");
    int64_of(PyTuple_GET_ITEM(st, 6), "numpy.dtype: the alignment");
    c.flags = int64_of(PyTuple_GET_ITEM(st, 7), "numpy.dtype: the flags");
    c.metadata = py::reinterpret_borrow<py::object>(c.version == 4 ? PyTuple_GET_ITEM(st, 8) : Py_None);
    if (c.order.size() != 1 || std::string("<>|=").find(c.order[0]) == std::string::npos)
        refuse("numpy.dtype: '" + c.order + "' is not a byte order");
    return c;
}

// A plain call's type: of one kind of item, or of time.
py::object plain_dtype(Library& library, DtypeCall& c) {
    if (c.kind == 'M' || c.kind == 'm')
        return in_order(time_dtype(library, c.kind, c.typestr, c.version, c.metadata), c.order);
    return in_order(np_dtype(library, py::str(c.typestr)), c.order);
}

// `made` with the state's metadata, checked against what the state says of
// its size and flags.
py::object finished_dtype(Library& library, py::object made, const DtypeCall& c) {
    if (!c.metadata.is_none()) {
        if (!PyDict_CheckExact(c.metadata.ptr())) refuse("numpy.dtype: its metadata is not a mapping");
        made = call(library.get("numpy", "dtype"), {made, c.metadata}, N->metadata_keyword);
    }
    if (c.elsize != -1 && c.elsize != itemsize(made)) refuse("numpy.dtype: its item size does not agree with its kind");
    // numpy's unpickling trusts the flags as written (those that say an item
    // holds objects among them): they must be the ones numpy gives the type.
    if (c.flags != int_attr(made, N->flags, "numpy.dtype: the flags"))
        refuse("numpy.dtype: its flags do not agree with its fields");
    return made;
}

// numpy's interface table, looked up on first use: by then numpy has made
// the type a scalar is made of.
void load_numpy_interface() {
    static bool loaded = false;
    if (!loaded) {
        if (_import_array() < 0) throw py::error_already_set();
        loaded = true;
    }
}

// What numpy's scalar(type, bytes) makes once it has read its arguments,
// for a type that holds no objects and bytes at least an item long (the
// callers check the bytes): PyArray_Scalar over them. The reader has its
// arguments already (numpy's reading of them took most of the time a
// scalar took). Empty for a type that holds objects.
py::object scalar_of_bytes(PyObject* dt, PyObject* data) {
    load_numpy_interface();
    auto* descr = reinterpret_cast<PyArray_Descr*>(dt);
    if (!PyArray_DescrCheck(dt) || PyDataType_FLAGCHK(descr, NPY_LIST_PICKLE | NPY_ITEM_IS_POINTER))
        return py::object();
    return steal(PyArray_Scalar(PyBytes_AS_STRING(data), descr, nullptr));
}

// scalar(dtype, bytes) of a type that holds no objects: the bytes fill it.
py::object plain_scalar(py::handle dt, const py::object& data) {
    if (!PyBytes_CheckExact(data.ptr())) refuse("numpy scalar: its data are not bytes");
    if (PyBytes_GET_SIZE(data.ptr()) != itemsize(dt)) refuse("numpy scalar: its data do not fill its type");
    py::object made = scalar_of_bytes(dt.ptr(), data.ptr());
    if (!made) refuse("numpy scalar: only a plain object type may hold an object");
    return made;
}

}  // namespace

py::object Builders::np_dtype(py::handle description) { return reply_reader::np_dtype(library_, description); }

// A type of one kind of item, or of time, as BUILD hands it its state.
py::object dtype_at_once(Library& library, PyObject* args, PyObject* state) {
    DtypeCall c = read_dtype_call(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), state);
    if (!c.state || !c.plain()) return py::object();
    return finished_dtype(library, plain_dtype(library, c), c);
}

Py_ssize_t scalar_size_of(py::handle dt) {
    try {
        if (holds_objects(dt) || text_attr(dt, N->kind_attr) == "V") return 0;
        return static_cast<Py_ssize_t>(itemsize(dt));
    } catch (py::error_already_set&) {
        return 0;
    }
}

// A scalar of such a type, made at once from bytes of one item.
py::object scalar_at_once(PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 2 || !is_record(PyTuple_GET_ITEM(args, 0))) return py::object();
    auto* type = reinterpret_cast<Record*>(PyTuple_GET_ITEM(args, 0));
    PyObject* data = PyTuple_GET_ITEM(args, 1);
    if (type->kind != kDtype || !type->scalar_size || !PyBytes_CheckExact(data) ||
        PyBytes_GET_SIZE(data) != type->scalar_size)
        return py::object();
    py::object made = scalar_of_bytes(type->made, data);
    if (!made) return made;
    // The collector leaves a tuple of plain values alone once it has seen
    // it; this one holds a record, which it would keep reading for as long
    // as the machine's memo holds the tuple. A record the collector leaves
    // alone (a numpy type of plain values) takes part in no cycle, nor then
    // does the tuple.
    if (!PyObject_GC_IsTracked(PyTuple_GET_ITEM(args, 0)) && PyObject_GC_IsTracked(args)) PyObject_GC_UnTrack(args);
    return made;
}

// The dtype is made anew through numpy's constructor from what the state
// describes, after checking that every field lies inside the item and that
// no field holds objects; the state's sizes and object flags must then
// agree with what numpy made. The byte order and metadata come out as
// numpy's own unpickling gives them.
py::object Builders::dtype(Inputs& in) {
    std::vector<PyObject*> args;
    for (const py::object& a : in.args) args.push_back(a.ptr());
    DtypeCall c = read_dtype_call(args.data(), in.count(), in.state.ptr());
    if (!c.state) return np_dtype(py::str(c.typestr));
    if (c.plain()) return finished_dtype(library_, plain_dtype(library_, c), c);
    py::object made;
    if (c.names != Py_None || c.fields != Py_None) {
        if (c.subarray != Py_None) refuse("numpy.dtype: a structured type is also a subarray");
        py::dict description = field_description(c.names, c.fields);
        if (c.kind == 'V') {
            if (c.elsize < 0) refuse("numpy.dtype: a structured type without its size");
            check_fields_fit(description, c.elsize);
            description["itemsize"] = py::int_(c.elsize);
            if (c.flags & 0x80) description["aligned"] = py::bool_(true);  // an aligned structure
            made = np_dtype(description);
        } else {
            // A union: fields over an item of a plain kind.
            py::object base = in_order(np_dtype(py::str(c.typestr)), c.order);
            if (holds_objects(base)) refuse("numpy.dtype: a union over objects");
            check_fields_fit(description, itemsize(base));
            description["itemsize"] = py::int_(itemsize(base));
            made = np_dtype(py::make_tuple(base, description));
        }
    } else {
        if (c.kind != 'V' || !PyTuple_Check(c.subarray) || PyTuple_GET_SIZE(c.subarray) != 2)
            refuse("numpy.dtype: its subarray is not one numpy writes");
        py::object base = dtype_of(PyTuple_GET_ITEM(c.subarray, 0), "numpy.dtype: the subarray's item");
        PyObject* shape = PyTuple_GET_ITEM(c.subarray, 1);
        const int64_t items = items_of_shape(shape, "numpy.dtype: the subarray");
        if (holds_objects(base)) refuse("numpy.dtype: a subarray holds objects");
        if (product(items, itemsize(base), "numpy.dtype: the subarray") > INT32_MAX)
            refuse("numpy.dtype: the subarray is too large");
        made = np_dtype(py::make_tuple(base, py::reinterpret_borrow<py::object>(shape)));
    }
    return finished_dtype(library_, made, c);
}

// The fields of a state as numpy's dict form: names, formats, offsets
// and titles. No field may hold objects; each must lie inside the item
// (checked by the caller against the item's size).
py::dict Builders::field_description(PyObject* names, PyObject* fields) {
    if (!PyTuple_Check(names) || !PyDict_CheckExact(fields))
        refuse("numpy.dtype: its fields are not ones numpy writes");
    // Read for each record, however many share this state.
    budget_.charge(static_cast<uint64_t>(PyTuple_GET_SIZE(names)), kFieldRead, "numpy.dtype: its fields");
    py::list name_list, formats, offsets, titles;
    Py_ssize_t with_titles = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        py::object field_name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(names, i));
        if (!PyUnicode_Check(field_name.ptr())) refuse("numpy.dtype: a field's name is not a text");
        const std::string label = "numpy.dtype: the field '" + text_of(field_name.ptr()) + "'";
        PyObject* found = PyDict_GetItemWithError(fields, field_name.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            refuse(label + " is missing");
        }
        py::object held = py::reinterpret_borrow<py::object>(found);
        PyObject* entry = held.ptr();
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2 || PyTuple_GET_SIZE(entry) > 3)
            refuse(label + " is not one numpy writes");
        py::object format = dtype_of(PyTuple_GET_ITEM(entry, 0), "numpy.dtype: a field's type");
        const int64_t offset = int64_of(PyTuple_GET_ITEM(entry, 1), "numpy.dtype: a field's offset");
        if (offset < 0) refuse(label + " lies outside the item");
        if (holds_objects(format)) refuse(label + " holds objects");
        py::object title = py::reinterpret_borrow<py::object>(PyTuple_GET_SIZE(entry) == 3 ? PyTuple_GET_ITEM(entry, 2)
                                                                                          : Py_None);
        if (!title.is_none()) {
            if (!PyUnicode_Check(title.ptr()) || PyDict_GetItemWithError(fields, title.ptr()) != entry)
                refuse(label + " has a title numpy does not write");
            ++with_titles;
        }
        name_list.append(field_name);
        formats.append(format);
        offsets.append(py::int_(offset));
        titles.append(title);
    }
    if (PyDict_GET_SIZE(fields) != PyTuple_GET_SIZE(names) + with_titles)
        refuse("numpy.dtype: its fields and their names do not agree");
    py::dict description;
    description["names"] = name_list;
    description["formats"] = formats;
    description["offsets"] = offsets;
    if (with_titles) description["titles"] = titles;
    return description;
}

void Builders::check_fields_fit(py::dict& description, int64_t size) {
    py::object formats = description["formats"], offsets = description["offsets"];
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(formats.ptr()); ++i) {
        const int64_t field = itemsize(PyList_GET_ITEM(formats.ptr(), i));
        const int64_t offset = int64_of(PyList_GET_ITEM(offsets.ptr(), i), "numpy.dtype: a field's offset");
        if (field > size || offset > size - field) refuse("numpy.dtype: a field lies outside the item");
    }
}

// _reconstruct(ndarray, (0,), b"b") with the state (version, shape,
// dtype, fortran, data): data are the item bytes, exactly as many as
// the shape holds, or for objects a list of exactly as many items.
py::object Builders::reconstructed_array(Inputs& in) {
    arguments(in, 3, 3);
    if (kind_of_type(in.arg(0)) != kNdarrayClass) refuse("numpy _reconstruct: it rebuilds only numpy.ndarray");
    // The empty array numpy's pickles start from, which the state then fills.
    PyObject* shape0 = in.arg(1);
    if (!PyTuple_CheckExact(shape0) || PyTuple_GET_SIZE(shape0) != 1 || !is_int(PyTuple_GET_ITEM(shape0, 0)) ||
        int64_of(PyTuple_GET_ITEM(shape0, 0), "numpy _reconstruct: its shape") != 0 || !PyBytes_CheckExact(in.arg(2)) ||
        PyBytes_GET_SIZE(in.arg(2)) != 1 || PyBytes_AS_STRING(in.arg(2))[0] != 'b')
        refuse("numpy _reconstruct: it is not called as numpy calls it");
    py::object fresh = call(numpy_core("multiarray", "_reconstruct"),
                            {lib("numpy", "ndarray"), py::make_tuple(0), py::bytes("b")});
    PyObject* st = in.state.ptr();
    if (!st) return fresh;
    if (!PyTuple_Check(st) || PyTuple_GET_SIZE(st) != 5 ||
        int64_of(PyTuple_GET_ITEM(st, 0), "numpy.ndarray: the state's version") != 1)
        refuse("numpy.ndarray: its state is not one numpy writes");
    py::object shape = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(st, 1));
    py::object fortran = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(st, 3));
    py::object data = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(st, 4));
    const int64_t items = items_of_shape(shape.ptr(), "numpy.ndarray");
    py::object dt = dtype_of(PyTuple_GET_ITEM(st, 2), "numpy.ndarray: its type");
    // numpy reads the order flag as a C int.
    const int64_t order = int64_of(fortran.ptr(), "numpy.ndarray: its order");
    if (order < INT32_MIN || order > INT32_MAX) refuse("numpy.ndarray: its order is not a flag");
    if (holds_objects(dt)) {
        if (!is_object_dtype(dt)) refuse("numpy.ndarray: only plain object arrays may hold objects");
        if (!PyList_CheckExact(data.ptr()) || PyList_GET_SIZE(data.ptr()) != items)
            refuse("numpy.ndarray: its objects do not fill its shape");
        budget_.charge(static_cast<uint64_t>(items), sizeof(PyObject*), "numpy.ndarray: its objects");
    } else {
        if (!PyBytes_CheckExact(data.ptr())) refuse("numpy.ndarray: its data are not bytes");
        check_size(PyBytes_GET_SIZE(data.ptr()), items, dt, "numpy.ndarray");
        budget_.charge(static_cast<uint64_t>(PyBytes_GET_SIZE(data.ptr())), "numpy.ndarray: its data");
    }
    py::object checked_state = py::make_tuple(1, shape, dt, py::bool_(order != 0), data);
    call_method(fresh, N->setstate, {checked_state});
    return fresh;
}

// The data of `items` items of `dt` are exactly `bytes` long; items of no
// size cannot be counted against their data, and hold nothing.
void Builders::check_size(Py_ssize_t bytes, int64_t items, py::handle dt, const char* what) {
    const int64_t size = itemsize(dt);
    if (size == 0 && items > 0) refuse(std::string(what) + ": its items have no size");
    if (bytes != product(items, size, what)) refuse(std::string(what) + ": its data do not fill its shape");
}

// _frombuffer(buffer, dtype, shape, order): protocol 5's in-band array.
py::object Builders::buffer_array(Inputs& in) {
    arguments(in, 4, 4);
    no_state(in);
    PyObject* buffer = in.arg(0);
    PyObject* shape = in.arg(2);
    PyObject* order = in.arg(3);
    if (!PyBytes_CheckExact(buffer) && !PyByteArray_CheckExact(buffer))
        refuse("numpy _frombuffer: its buffer is not bytes");
    py::object dt = dtype_of(in.arg(1), "numpy _frombuffer: its type");
    if (holds_objects(dt)) refuse("numpy _frombuffer: objects cannot come from bytes");
    const int64_t items = items_of_shape(shape, "numpy _frombuffer");
    if (!is_text(order, "C") && !is_text(order, "F")) refuse("numpy _frombuffer: its order is not C or F");
    check_size(length_of(buffer), items, dt, "numpy _frombuffer");
    budget_.charge(static_cast<uint64_t>(length_of(buffer)), "numpy _frombuffer: its data");
    return call(numpy_core("numeric", "_frombuffer"), {buffer, dt, shape, order});
}

// scalar(dtype, bytes), or for an object type scalar(dtype, object).
py::object Builders::scalar(Inputs& in) {
    arguments(in, 2, 2);
    no_state(in);
    py::object dt = dtype_of(in.arg(0), "numpy scalar: its type");
    if (holds_objects(dt)) {
        if (!is_object_dtype(dt)) refuse("numpy scalar: only a plain object type may hold an object");
        in.depth = depths_.of(in.arg(1));
        return in.args[1];
    }
    return plain_scalar(dt, in.args[1]);
}

}  // namespace reply_reader
