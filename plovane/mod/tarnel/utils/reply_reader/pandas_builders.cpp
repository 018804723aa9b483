#include <cstring>
#include <string_view>
#include <tuple>

#include "builders.hpp"
#include "plcore/python.hpp"
#include "records.hpp"

namespace reply_reader {

using namespace plcore;

namespace {

// Positions a placement may name: far beyond any frame, far below wrapping.
constexpr int64_t kPlacementLimit = int64_t(1) << 48;
// What pandas spends to hash one label (a table entry and the label's hash).
constexpr uint64_t kHashedLabel = 16;
// What checking and making one level of a MultiIndex costs: a few calls of
// pandas' and numpy's, and pandas' own level objects.
constexpr uint64_t kLevel = 512;
// What a manager spends on each block it lists, whatever the block places.
constexpr uint64_t kBlockListed = 64;

// pandas' time resolutions: seconds, milli-, micro- and nanoseconds.
bool is_resolution(int64_t reso) { return reso >= 7 && reso <= 10; }

bool is_time_unit(PyObject* unit) {
    return is_text(unit, "s") || is_text(unit, "ms") || is_text(unit, "us") || is_text(unit, "ns");
}

// A name pandas takes as it is: None, a text or an integer, each hashable
// without reaching into anything.
bool is_plain_label(PyObject* name) {
    return name == Py_None || PyUnicode_CheckExact(name) || PyLong_CheckExact(name);
}

py::object item(PyObject* dict, const char* key) {
    return py::reinterpret_borrow<py::object>(PyDict_GetItemString(dict, key));
}

// The attributes mapping of an index: only `keys`.
void only_keys(PyObject* attributes, std::initializer_list<const char*> keys, const std::string& what) {
    if (!PyDict_CheckExact(attributes)) refuse(what + ": its attributes are not a mapping");
    PyObject *key, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(attributes, &pos, &key, &val)) {
        bool known = false;
        for (const char* k : keys) known |= is_text(key, k);
        if (!known) refuse(what + ": its attribute '" + text_of(key) + "' is unknown");
    }
}

py::object attribute(PyObject* attributes, const char* key) {
    PyObject* v = PyDict_GetItemString(attributes, key);
    return py::reinterpret_borrow<py::object>(v ? v : Py_None);
}

py::object required(PyObject* attributes, const char* key, const std::string& what) {
    PyObject* v = PyDict_GetItemString(attributes, key);
    if (!v) refuse(what + ": its '" + key + "' is missing");
    return py::reinterpret_borrow<py::object>(v);
}

// The class of pandas._libs.tslibs.offsets a frequency record stands for,
// as the allow-list spells it.
const char* offset_name(PyObject* record) {
    PyObject* name = _PyType_Lookup(Py_TYPE(record), N->real_name);
    for (size_t i = 0; name && i < kOffsetCount; ++i)
        if (is_text(name, kOffsets[i])) return kOffsets[i];
    refuse("a frequency pandas does not have");
}

// The integers of a one-dimensional numpy array, read in place through its
// buffer: no copy, whatever their width or byte order. The buffer is held
// from the first line and released however the view ends, a refusal too.
class IntView {
public:
    IntView(py::handle array, const std::string& what)
        : buffer_(array.ptr(), PyBUF_STRIDES | PyBUF_FORMAT), view_(buffer_.view()) {
        const char* format = view_.format ? view_.format : "B";
        if (*format == '<' || *format == '>' || *format == '!' || *format == '=' || *format == '@') {
            const bool big = *format == '>' || *format == '!';
            swapped_ = (*format != '=' && *format != '@') && big != bool(PY_BIG_ENDIAN);
            ++format;
        }
        const bool is_signed = *format && std::strchr("bhilq", *format) && format[1] == '\0';
        if (view_.ndim != 1 || !is_signed || (view_.itemsize != 1 && view_.itemsize != 2 && view_.itemsize != 4 &&
                                              view_.itemsize != 8))
            refuse(what + " are not a row of integers");
    }

    Py_ssize_t size() const { return view_.shape[0]; }
    int64_t operator[](Py_ssize_t i) const {
        const char* p = static_cast<const char*>(view_.buf) + i * view_.strides[0];
        switch (view_.itemsize) {
            case 1: return static_cast<int8_t>(*p);
            case 2: { uint16_t v; std::memcpy(&v, p, 2); return static_cast<int16_t>(swapped_ ? __builtin_bswap16(v) : v); }
            case 4: { uint32_t v; std::memcpy(&v, p, 4); return static_cast<int32_t>(swapped_ ? __builtin_bswap32(v) : v); }
            default: { uint64_t v; std::memcpy(&v, p, 8); return static_cast<int64_t>(swapped_ ? __builtin_bswap64(v) : v); }
        }
    }

private:
    HeldBuffer buffer_;
    const Py_buffer& view_;
    bool swapped_ = false;
};

}  // namespace

// --- pandas scalars and frequencies -------------------------------------

namespace {

bool is_timezone(Library& library, PyObject* obj) {
    return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(library.get("datetime", "timezone").ptr());
}

// _unpickle_timestamp(value, freq, tz[, reso]) once its frequency is
// checked: a value of 64 bits, a fixed offset or none, a resolution pandas
// knows.
py::object checked_timestamp(Library& library, PyObject* const* args, Py_ssize_t count) {
    if (!is_int(args[0])) refuse("pandas Timestamp: its value is not an integer");
    int64_of(args[0], "pandas Timestamp: its value");
    if (args[2] != Py_None && !is_timezone(library, args[2])) refuse("pandas Timestamp: its time zone is not a fixed offset");
    if (count == 4 && !is_resolution(int64_of(args[3], "pandas Timestamp: its resolution")))
        refuse("pandas Timestamp: its resolution is not one pandas knows");
    py::object unpickle = library.get("pandas._libs.tslibs.timestamps", "_unpickle_timestamp");
    return steal(PyObject_Vectorcall(unpickle.ptr(), args, static_cast<size_t>(count), nullptr));
}

}  // namespace

bool Builders::is_timezone(PyObject* obj) { return reply_reader::is_timezone(library_, obj); }

py::object Builders::timestamp(Inputs& in) {
    arguments(in, 3, 4);
    no_state(in);
    if (in.arg(1) != Py_None) built_of(in.arg(1), kOffset, "pandas Timestamp: its frequency");
    PyObject* args[] = {in.arg(0), in.arg(1), in.arg(2), in.count() == 4 ? in.arg(3) : nullptr};
    return checked_timestamp(library_, args, in.count());
}

// A Timestamp of plain arguments, without a frequency, as the pickle hands
// them over.
py::object timestamp_at_once(Library& library, PyObject* args) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if ((count != 3 && count != 4) || PyTuple_GET_ITEM(args, 1) != Py_None) return py::object();
    return checked_timestamp(library, &PyTuple_GET_ITEM(args, 0), count);
}

py::object Builders::timedelta(Inputs& in) {
    arguments(in, 2, 2);
    no_state(in);
    if (!is_int(in.arg(0))) refuse("pandas Timedelta: its value is not an integer");
    int64_of(in.arg(0), "pandas Timedelta: its value");
    if (!is_resolution(int64_of(in.arg(1), "pandas Timedelta: its resolution")))
        refuse("pandas Timedelta: its resolution is not one pandas knows");
    return call(lib("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"), {in.args[0], in.args[1]});
}

py::object Builders::nat(Inputs& in) {
    arguments(in, 0, 1);
    if (in.state || (in.count() == 1 && in.arg(0) != Py_None)) refuse("pandas NaT is written with None");
    return lib("pandas._libs.tslibs.nattype", "NaT");
}

// A frequency, made by its class from plain arguments: counts, flags,
// a weekday or month, a time span.
py::object Builders::offset(Inputs& in) {
    arguments(in, 0, 6);
    no_state(in);
    py::object span = lib("datetime", "timedelta");
    py::object args = steal(PyTuple_New(in.count()));
    for (Py_ssize_t i = 0; i < in.count(); ++i) {
        PyObject* a = in.arg(i);
        if (!PyLong_CheckExact(a) && !PyBool_Check(a) && a != Py_None &&
            Py_TYPE(a) != reinterpret_cast<PyTypeObject*>(span.ptr()))
            refuse(what(in) + ": its arguments are not plain numbers");
        Py_INCREF(a);
        PyTuple_SET_ITEM(args.ptr(), i, a);
    }
    py::object real = lib("pandas._libs.tslibs.offsets", offset_name(in.record));
    return steal(PyObject_Call(real.ptr(), args.ptr(), nullptr));
}

// --- pandas arrays and types --------------------------------------------

// DatetimeTZDtype and CategoricalDtype: made with no arguments, then
// given their attributes as state.
PyObject* Builders::attributes_state(const Inputs& in, std::initializer_list<const char*> keys) {
    arguments(in, 0, 0);
    PyObject* st = in.state.ptr();
    if (!st || !PyDict_CheckExact(st) || PyDict_GET_SIZE(st) != static_cast<Py_ssize_t>(keys.size()))
        refuse(what(in) + ": its state is not one pandas writes");
    for (const char* key : keys)
        if (!PyDict_GetItemString(st, key)) refuse(what(in) + ": its state is not one pandas writes");
    return st;
}

py::object Builders::datetime_tz_dtype(Inputs& in) {
    PyObject* st = attributes_state(in, {"unit", "tz"});
    py::object unit = item(st, "unit"), tz = item(st, "tz");
    if (!is_time_unit(unit.ptr())) refuse("pandas DatetimeTZDtype: its unit is not s, ms, us or ns");
    // A time zone that names itself would be looked up, and perhaps
    // read from a file: only fixed offsets come in a reply.
    if (!is_timezone(tz.ptr())) refuse("pandas DatetimeTZDtype: its time zone is not a fixed offset");
    return call(lib("pandas", "DatetimeTZDtype"), {unit, tz}, N->tz_keywords);
}

py::object Builders::categorical_dtype(Inputs& in) {
    PyObject* st = attributes_state(in, {"categories", "ordered"});
    py::object categories = item(st, "categories"), ordered = item(st, "ordered");
    uint64_t labels = 0;
    if (!categories.is_none()) {
        index_of(categories.ptr(), "pandas CategoricalDtype: its categories");
        // pandas hashes every category to check them, and again whenever
        // the type is hashed; a RangeIndex of categories is expanded for it.
        labels = labels_reach(categories);
        if (charged_categories_.emplace(categories.ptr(), true).second)
            budget_.charge(labels, kHashedLabel, "pandas CategoricalDtype: its categories");
    }
    if (!ordered.is_none() && !PyBool_Check(ordered.ptr())) refuse("pandas CategoricalDtype: 'ordered' is not a flag");
    py::object made = call(lib("pandas", "CategoricalDtype"), {categories, ordered}, N->categorical_keywords);
    if (labels) hash_cost_[made.ptr()] = labels * kHashedLabel;
    return made;
}

// __pyx_unpickle_NDArrayBacked(cls, checksum, state): a DatetimeArray,
// TimedeltaArray or Categorical, whose state is (dtype, values,
// attributes). The values must be of the dtype's kind and unit; a
// category code must name a category.
py::object Builders::backed_array(Inputs& in) {
    arguments(in, 3, 3);
    const int cls = kind_of_type(in.arg(0));
    if (in.arg(2) != Py_None && in.state) refuse("pandas array: it is given a state twice");
    py::object st = in.arg(2) != Py_None ? in.args[2] : in.state;
    if (!st || !PyTuple_Check(st.ptr()) || PyTuple_GET_SIZE(st.ptr()) < 2 || PyTuple_GET_SIZE(st.ptr()) > 3)
        refuse("pandas array: its state is not one pandas writes");
    PyObject* type = PyTuple_GET_ITEM(st.ptr(), 0);
    PyObject* attributes = PyTuple_GET_SIZE(st.ptr()) == 3 ? PyTuple_GET_ITEM(st.ptr(), 2) : nullptr;
    if (attributes && !PyDict_CheckExact(attributes)) refuse("pandas array: its attributes are not a mapping");
    py::dict kept;
    py::object dt, values = array_of(PyTuple_GET_ITEM(st.ptr(), 1), "pandas array: its values");
    const int64_t ndim = int_attr(values, N->ndim, "pandas array: its dimensions");
    const char* real_class;
    if (cls == kDatetimeArrayClass || cls == kTimedeltaArrayClass) {
        const bool datetimes = cls == kDatetimeArrayClass;
        real_class = datetimes ? "DatetimeArray" : "TimedeltaArray";
        // The values' type as numpy spells it ("<M8[ns]"), which must be
        // the array's own in the machine's order, of a unit pandas holds.
        py::object spelled;
        if (datetimes && origin(type) == kDatetimeTZDtype) {
            dt = py::reinterpret_borrow<py::object>(type);
            spelled = py::str(std::string(1, PY_BIG_ENDIAN ? '>' : '<') + "M8[" + text_attr(dt, N->unit) + "]");
        } else {
            dt = dtype_of(type, "pandas array: its type");
            spelled = held_time_type(dt, datetimes ? 'M' : 'm');
        }
        py::object values_spelled = getattr(getattr(values, N->dtype), N->str);
        if (!PyUnicode_Check(values_spelled.ptr()) || PyUnicode_Compare(values_spelled.ptr(), spelled.ptr()) != 0) {
            if (PyErr_Occurred()) throw py::error_already_set();
            refuse(std::string("pandas ") + real_class + ": its values are not of its type");
        }
        if (ndim != 1 && ndim != 2) refuse(std::string("pandas ") + real_class + ": its values are not 1- or 2-dimensional");
        if (attributes) {
            PyObject *key, *val;
            Py_ssize_t pos = 0;
            while (PyDict_Next(attributes, &pos, &key, &val)) {
                if (is_text(key, "_freq")) {
                    if (val != Py_None) built_of(val, kOffset, "pandas array: its frequency");
                    dict_set_item(kept, key, val);
                } else if (!is_text(key, "_cache")) {  // a cache: made again on use
                    refuse(std::string("pandas ") + real_class + ": its attribute '" + text_of(key) + "' is unknown");
                }
            }
        }
    } else if (cls == kCategoricalClass) {
        real_class = "Categorical";
        dt = built_of(type, kCategoricalDtype, "pandas Categorical: its type");
        if (ndim != 1 || text_attr(getattr(values, N->dtype), N->kind_attr) != "i")
            refuse("pandas Categorical: its codes are not a row of integers");
        check_codes(values, length_of(getattr(dt, N->categories)), "pandas Categorical");
        if (attributes) {
            PyObject *key, *val;
            Py_ssize_t pos = 0;
            while (PyDict_Next(attributes, &pos, &key, &val))
                if (!is_text(key, "_cache")) refuse("pandas Categorical: its attribute '" + text_of(key) + "' is unknown");
        }
    } else {
        refuse("pandas array: it rebuilds only DatetimeArray, TimedeltaArray and Categorical");
    }
    if (!is_int(in.arg(1))) refuse("pandas array: its checksum is not an integer");
    // pandas' own function, given no state: it checks the checksum as plain
    // pickle would and makes the empty array the checked state then fills.
    py::object made = call(lib("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"),
                           {lib("pandas.core.arrays", real_class), in.args[1], py::none()});
    call_method(made, N->setstate, {py::make_tuple(dt, values, kept)});
    return made;
}

// The spelling of a numpy time type of `kind` ('M' or 'm') that pandas
// holds: in the machine's order, of seconds, milli-, micro- or nanoseconds.
py::object Builders::held_time_type(py::handle dt, char kind) {
    py::object spelled = getattr(dt, N->str);
    for (const char* unit : {"s]", "ms]", "us]", "ns]"}) {
        const char prefix[] = {PY_BIG_ENDIAN ? '>' : '<', kind, '8', '[', '\0'};
        if (is_text(spelled.ptr(), (std::string(prefix) + unit).c_str())) return spelled;
    }
    refuse("pandas array: '" + text_of(spelled.ptr()) + "' is not a time type pandas holds");
}

// Codes of `categories` categories: -1 (missing) or a category's number.
// Read once per array, however many records share it.
void Builders::check_codes(py::handle codes, Py_ssize_t categories, const std::string& what) {
    const std::pair<int64_t, int64_t>* found = code_ranges_.find(codes.ptr());
    if (!found) {
        IntView view(codes, what + ": its codes");
        budget_.charge(static_cast<uint64_t>(view.size()), "reading codes");
        int64_t low = 0, high = -1;
        for (Py_ssize_t i = 0; i < view.size(); ++i) {
            const int64_t code = view[i];
            if (i == 0 || code < low) low = code;
            if (i == 0 || code > high) high = code;
        }
        found = code_ranges_.emplace(codes.ptr(), std::make_pair(low, high)).first;
    }
    if (found->first < -1 || found->second >= categories) refuse(what + ": a code names no category");
}

// --- pandas indexes -----------------------------------------------------

py::object Builders::one_dimensional(py::object values, const char* what) {
    if (int_attr(values, N->ndim, what) != 1) refuse(std::string(what) + ": its data are not 1-dimensional");
    return values;
}

// _new_Index(cls, attributes) and _new_DatetimeIndex(cls, attributes).
py::object Builders::index(Inputs& in) {
    arguments(in, 2, 2);
    no_state(in);
    const int cls = kind_of_type(in.arg(0));
    PyObject* attributes = in.arg(1);
    if (PyDict_CheckExact(attributes) && cls != kMultiIndexClass) charge_hashing_names(attribute(attributes, "name"));
    py::dict checked;
    const char* real_class = nullptr;
    switch (cls) {
        case kIndexClass: {
            only_keys(attributes, {"data", "name"}, "pandas Index");
            py::object data = one_dimensional(
                array_of(required(attributes, "data", "pandas Index").ptr(), "pandas Index: its data"), "pandas Index");
            py::object name = attribute(attributes, "name");
            // pandas 2.2's Index.__new__ on an array of objects and a plain
            // name, its steps after the checks made here: the data viewed as
            // objects, cast to their own dtype, handed to `_simple_new`.
            if (library_.pandas_2_2() && is_plain_label(name.ptr()) &&
                Py_TYPE(data.ptr()) == reinterpret_cast<PyTypeObject*>(lib("numpy", "ndarray").ptr())) {
                py::object dt = getattr(data, N->dtype);
                if (text_attr(dt, N->kind_attr) == "O") {
                    py::object objects = call(lib("numpy", "asarray"), {data, lib("numpy", "object_")}, N->dtype_keyword);
                    py::object cast = call_method(objects, N->astype, {dt, py::bool_(false)}, N->copy_keyword);
                    return call_method(lib("pandas", "Index"), N->simple_new, {cast, name});
                }
            }
            checked["data"] = data;
            real_class = "Index";
            break;
        }
        case kRangeIndexClass: {
            only_keys(attributes, {"name", "start", "stop", "step"}, "pandas RangeIndex");
            bool exact = true, stepped = false;
            for (const char* key : {"start", "stop", "step"}) {
                py::object v = required(attributes, key, "pandas RangeIndex");
                if (!is_int(v.ptr())) refuse(std::string("pandas RangeIndex: its ") + key + " is not an integer");
                const int64_t value = int64_of(v.ptr(), (std::string("pandas RangeIndex: its ") + key).c_str());
                exact = exact && PyLong_CheckExact(v.ptr());
                if (std::strcmp(key, "step") == 0) stepped = value != 0;
                checked[key] = v;
            }
            py::object name = attribute(attributes, "name");
            // pandas 2.2 makes a RangeIndex of three integers and a plain
            // name as `_simple_new(range(start, stop, step), name)`.
            if (library_.pandas_2_2() && exact && stepped && is_plain_label(name.ptr())) {
                py::object range = call(reinterpret_cast<PyObject*>(&PyRange_Type),
                                        {checked["start"], checked["stop"], checked["step"]});
                return call_method(lib("pandas", "RangeIndex"), N->simple_new, {range, name});
            }
            real_class = "RangeIndex";
            break;
        }
        case kDatetimeIndexClass:
        case kTimedeltaIndexClass:
        case kCategoricalIndexClass: {
            const bool datetimes = cls == kDatetimeIndexClass;
            real_class = datetimes ? "DatetimeIndex" : cls == kTimedeltaIndexClass ? "TimedeltaIndex" : "CategoricalIndex";
            const std::string what_index = std::string("pandas ") + real_class;
            only_keys(attributes, {"data", "name"}, what_index);
            py::object data = built_of(required(attributes, "data", what_index).ptr(), kBackedArray, (what_index + ": its data").c_str());
            const char* array_class = datetimes ? "DatetimeArray" : cls == kTimedeltaIndexClass ? "TimedeltaArray" : "Categorical";
            if (Py_TYPE(data.ptr()) != reinterpret_cast<PyTypeObject*>(lib("pandas.core.arrays", array_class).ptr()))
                refuse(what_index + ": its data are not a " + array_class);
            checked["data"] = one_dimensional(data, what_index.c_str());
            break;
        }
        case kMultiIndexClass:
            return multi_index(attributes);
        default:
            refuse(what(in) + ": it rebuilds only pandas indexes");
    }
    checked["name"] = attribute(attributes, "name");
    // Made by the function the reply names, as plain pickle makes it.
    if (in.kind == kNewDatetimeIndex) {
        if (cls != kDatetimeIndexClass) refuse(what(in) + ": it rebuilds only a DatetimeIndex");
        return call(lib("pandas.core.indexes.datetimes", "_new_DatetimeIndex"), {lib("pandas", real_class), checked});
    }
    return call(lib("pandas.core.indexes.base", "_new_Index"), {lib("pandas", real_class), checked});
}

// A MultiIndex, its integrity checked here in time proportional to its
// codes and labels (pandas' own check allocates for every level's
// length, which a RangeIndex level makes as large as it likes): every
// code names a label of its level, the levels are unique and hold no
// missing value, the codes are equally long and the sort order is true.
py::object Builders::multi_index(PyObject* attributes) {
    const std::string what_index = "pandas MultiIndex";
    only_keys(attributes, {"levels", "codes", "sortorder", "names"}, what_index);
    py::object levels = required(attributes, "levels", what_index);
    py::object codes = required(attributes, "codes", what_index);
    if (!PyList_CheckExact(levels.ptr()) || !PyList_CheckExact(codes.ptr()) ||
        PyList_GET_SIZE(levels.ptr()) != PyList_GET_SIZE(codes.ptr()) || PyList_GET_SIZE(levels.ptr()) == 0)
        refuse(what_index + ": its levels and codes do not agree");
    // Made for each record, however many share these lists.
    budget_.charge(static_cast<uint64_t>(PyList_GET_SIZE(levels.ptr())), kLevel, "making a MultiIndex's levels");
    py::object names = attribute(attributes, "names");
    charge_hashing_names(names);
    py::list checked_levels, checked_codes;
    std::vector<py::object> codes_list;
    Py_ssize_t length = -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(levels.ptr()); ++i) {
        py::object level = index_of(PyList_GET_ITEM(levels.ptr(), i), "pandas MultiIndex: a level");
        py::object level_codes = one_dimensional(array_of(PyList_GET_ITEM(codes.ptr(), i), "pandas MultiIndex: its codes"),
                                                 "pandas MultiIndex: its codes");
        if (text_attr(getattr(level_codes, N->dtype), N->kind_attr) != "i")
            refuse(what_index + ": its codes are not integers");
        if (length >= 0 && length_of(level_codes) != length) refuse(what_index + ": its codes differ in length");
        length = length_of(level_codes);
        check_level(level, what_index);
        check_codes(level_codes, length_of(level), what_index);
        checked_levels.append(level);
        checked_codes.append(level_codes);
        codes_list.push_back(level_codes);
    }
    py::object sortorder = attribute(attributes, "sortorder");
    if (!sortorder.is_none()) {
        if (!is_int(sortorder.ptr())) refuse(what_index + ": its sort order is not an integer");
        check_sort_order(codes_list, int64_of(sortorder.ptr(), "pandas MultiIndex: its sort order"), what_index);
    }
    return call(lib("pandas", "MultiIndex"), {checked_levels, checked_codes, sortorder, names, py::bool_(false)},
                N->multi_index_keywords);
}

// pandas hashes an index's name, or each of its names, to check it.
void Builders::charge_hashing_names(py::handle names) {
    if (PyList_CheckExact(names.ptr()) || PyTuple_CheckExact(names.ptr())) {
        py::object listed = steal(PySequence_Tuple(names.ptr()));
        budget_.charge(static_cast<uint64_t>(PyTuple_GET_SIZE(listed.ptr())), "hashing its names");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(listed.ptr()); ++i)
            budget_.charge(reach_.of(PyTuple_GET_ITEM(listed.ptr(), i)), "hashing its names");
        return;
    }
    budget_.charge(reach_.of(names.ptr()), "hashing its name");
}

// What hashing each label of `index` once reaches: a label apiece, and for
// labels that are objects, what each reaches (a tuple of tuples).
uint64_t Builders::labels_reach(py::handle index) {
    const uint64_t count = static_cast<uint64_t>(length_of(index));
    // The type first: a RangeIndex would make its values to show them.
    if (text_attr(getattr(index, N->dtype), N->kind_attr) != "O") return count;
    budget_.charge(count, "reading its labels");
    py::object values = getattr(index, N->values);
    if (Py_TYPE(values.ptr()) != reinterpret_cast<PyTypeObject*>(lib("numpy", "ndarray").ptr())) return count;
    py::object labels = steal(PySequence_Tuple(values.ptr()));
    uint64_t reach = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(labels.ptr()); ++i) {
        const uint64_t one = reach_.of(PyTuple_GET_ITEM(labels.ptr(), i));
        if (__builtin_add_overflow(reach, one, &reach)) reach = UINT64_MAX;
    }
    return reach;
}

// A level's labels are unique and none is missing; checked once per level,
// however many indexes share it. pandas hashes every label for it, except a
// RangeIndex's, which it answers from its bounds.
void Builders::check_level(py::handle level, const std::string& what) {
    if (!checked_levels_.emplace(level.ptr(), true).second) return;
    if (Py_TYPE(level.ptr()) != reinterpret_cast<PyTypeObject*>(lib("pandas", "RangeIndex").ptr()))
        budget_.charge(labels_reach(level), kHashedLabel, "checking an index's labels");
    if (!truth(getattr(level, N->is_unique))) refuse(what + ": a level repeats a label");
    if (truth(getattr(level, N->hasnans))) refuse(what + ": a level holds a missing value");
}

// The first `sortorder` levels' codes are sorted as rows, as pandas'
// lexsort depth tells it: read in place, each pair of neighbouring rows
// compared level by level until they differ.
void Builders::check_sort_order(const std::vector<py::object>& codes, int64_t sortorder, const std::string& what) {
    if (sortorder <= 0) return;
    if (sortorder > static_cast<int64_t>(codes.size())) refuse(what + ": its sort order is deeper than its codes are sorted");
    std::vector<std::unique_ptr<IntView>> views;
    for (int64_t k = 0; k < sortorder; ++k)
        views.push_back(std::make_unique<IntView>(codes[static_cast<size_t>(k)], what + ": its codes"));
    const Py_ssize_t rows = views[0]->size();
    budget_.charge(static_cast<uint64_t>(rows), static_cast<uint64_t>(sortorder), "checking an index's sort order");
    for (Py_ssize_t i = 1; i < rows; ++i) {
        for (const auto& level : views) {
            const int64_t before = (*level)[i - 1], here = (*level)[i];
            if (here == before) continue;
            if (here < before) refuse(what + ": its sort order is deeper than its codes are sorted");
            break;
        }
    }
}

// --- pandas frames ------------------------------------------------------

// Values a block may hold: a numpy array of numbers, flags, times or
// objects (its dtype kind set in `kind`), or a pandas DatetimeArray,
// TimedeltaArray or Categorical (`kind` 0).
py::object Builders::block_values(PyObject* obj, char& kind) {
    kind = 0;
    if (origin(obj) == kBackedArray) return py::reinterpret_borrow<py::object>(obj);
    py::object values = array_of(obj, "pandas block: its values");
    const std::string dtype_kind = text_attr(getattr(values, N->dtype), N->kind_attr);
    if (dtype_kind.size() != 1 || !std::strchr("biufcOMm", dtype_kind[0]))
        refuse("pandas block: its values are of a type pandas does not hold");
    kind = dtype_kind[0];
    return values;
}

// A block's values and placement, checked against each other: the
// placement names as many positions as the values hold rows (one for a
// one-dimensional array in a two-dimensional block). Checked once for each
// values, placement and dimensions, however many blocks share them; a
// rising slice is kept as its bounds, and only an array or a falling slice
// is listed, after its count is known.
Builders::SharedBlock Builders::block_info(PyObject* values_obj, PyObject* placement, int64_t ndim) {
    const auto key = std::make_tuple(values_obj, placement, ndim);
    auto found = block_checks_.find(key);
    if (found != block_checks_.end()) return found->second;
    auto info = std::make_shared<BlockInfo>();
    info->ndim = ndim;
    info->values = block_values(values_obj, info->kind);
    py::object shape = getattr(info->values, N->shape);
    if (!PyTuple_Check(shape.ptr())) refuse("pandas block: its values' shape is not a tuple");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i)
        info->shape.push_back(int64_of(PyTuple_GET_ITEM(shape.ptr(), i), "pandas block: its values' shape"));
    const size_t dims = info->shape.size();
    // Of the arrays a block may hold, only a Categorical is
    // one-dimensional in a two-dimensional block.
    const bool one_dimensional_only =
        Py_TYPE(info->values.ptr()) == reinterpret_cast<PyTypeObject*>(lib("pandas.core.arrays", "Categorical").ptr());
    int64_t expected;
    if (ndim == 2 && dims == 2) {
        expected = info->shape[0];
    } else if (ndim == 2 && dims == 1 && one_dimensional_only) {
        expected = 1;
    } else if (ndim == 1 && dims == 1) {
        expected = info->shape[0];
    } else {
        refuse("pandas block: its values do not fit its dimensions");
    }
    if (PySlice_Check(placement)) {
        slice_placement(placement, expected, *info);
    } else {
        py::object array = one_dimensional(array_of(placement, "pandas block: its placement"), "pandas block: its placement");
        IntView view(array, "pandas block: its placement");
        if (view.size() != expected) refuse("pandas block: its placement does not fit its values");
        budget_.charge(static_cast<uint64_t>(view.size()), sizeof(int64_t), "listing a block's placement");
        info->listed = true;
        info->positions.reserve(static_cast<size_t>(view.size()));
        for (Py_ssize_t i = 0; i < view.size(); ++i) {
            const int64_t at = view[i];
            if (at < 0 || at >= kPlacementLimit) refuse("pandas block: its placement lies outside the frame");
            info->positions.push_back(at);
        }
        info->count = view.size();
        info->placement = call(lib("numpy", "asarray"), {array, lib("numpy", "intp")});
    }
    block_checks_.emplace(key, info);
    return info;
}

// A slice placement, which must name `expected` positions; the placement
// pandas is given is the slice in plain numbers, or for a falling one its
// positions. A missing bound means what it means to Python over a list of
// unknown length: a rising slice starts at 0 and must name its stop; a
// falling one must name its start, and runs down to 0 without its stop.
// Counted in 128 bits: a reply's start, stop and step reach 2**63 - 1.
void Builders::slice_placement(PyObject* placement, int64_t expected, BlockInfo& info) {
    auto* s = reinterpret_cast<PySliceObject*>(placement);
    for (PyObject* part : {s->start, s->stop, s->step})
        if (part != Py_None && !is_int(part)) refuse("pandas block: its placement is not integers");
    const int64_t step = s->step == Py_None ? 1 : int64_of(s->step, "pandas block: its step");
    if (step == 0) refuse("pandas block: its placement steps by 0");
    const bool rising = step > 0;
    if ((rising && s->stop == Py_None) || (!rising && s->start == Py_None))
        refuse("pandas block: its placement is not bounded");
    const int64_t start = s->start == Py_None ? 0 : int64_of(s->start, "pandas block: its start");
    const int64_t stop = s->stop == Py_None ? -1 : int64_of(s->stop, "pandas block: its stop");
    if (start < 0 || stop < (rising ? 0 : -1)) refuse("pandas block: its placement is not bounded");
    using wide = __int128;
    const wide span = rising ? wide(stop) - start : wide(start) - stop;
    const wide stride = rising ? wide(step) : -wide(step);
    const wide count = span <= 0 ? 0 : (span - 1) / stride + 1;
    if (count != expected) refuse("pandas block: its placement does not fit its values");
    info.count = static_cast<int64_t>(count);
    if (count == 0) {
        info.placement = py::reinterpret_borrow<py::object>(placement);
        return;
    }
    const wide last = wide(start) + (count - 1) * wide(step);
    if (wide(start) >= kPlacementLimit || last >= kPlacementLimit) refuse("pandas block: its placement lies outside the frame");
    info.start = start;
    info.step = step;
    if (rising) {
        // Given as pandas writes it (every bound an int, the stop just past
        // the last position) the slice itself serves.
        if (s->start != Py_None && s->step != Py_None && stop == static_cast<int64_t>(last + 1))
            info.placement = py::reinterpret_borrow<py::object>(placement);
        else
            info.placement = steal(PySlice_New(py::int_(start).ptr(), py::int_(static_cast<int64_t>(last + 1)).ptr(),
                                               py::int_(step).ptr()));
        return;
    }
    budget_.charge(static_cast<uint64_t>(count), 2 * sizeof(int64_t), "listing a block's placement");
    info.listed = true;
    info.positions.reserve(static_cast<size_t>(count));
    py::list listed;
    for (wide k = 0; k < count; ++k) {
        info.positions.push_back(static_cast<int64_t>(wide(start) + k * wide(step)));
        listed.append(py::int_(info.positions.back()));
    }
    info.placement = call(lib("numpy", "asarray"), {listed, lib("numpy", "intp")});
}

// Whether pandas 2.2's coercion of a block's values hands them back as
// they are: a numpy array of booleans, numbers or objects.
bool Builders::coerced_unchanged(const BlockInfo& info) {
    return library_.pandas_2_2() && info.kind && std::strchr("biufcO", info.kind) &&
           Py_TYPE(info.values.ptr()) == reinterpret_cast<PyTypeObject*>(lib("numpy", "ndarray").ptr());
}

// _unpickle_block(values, placement, ndim): a block on its own; a manager
// checks where it lies.
py::object Builders::block(Inputs& in) {
    arguments(in, 3, 3);
    no_state(in);
    const int64_t ndim = int64_of(in.arg(2), "pandas block: its dimensions");
    if (ndim != 1 && ndim != 2) refuse("pandas block: it is not 1- or 2-dimensional");
    SharedBlock info = block_info(in.arg(0), in.arg(1), ndim);
    py::object made;
    if (coerced_unchanged(*info)) {
        // pandas 2.2's _unpickle_block, its steps after the checks made
        // here: these values pass its coercion as they are.
        py::object placement = info->placement;
        py::object placement_type = lib("pandas._libs.internals", "BlockPlacement");
        if (Py_TYPE(placement.ptr()) != reinterpret_cast<PyTypeObject*>(placement_type.ptr()))
            placement = call(placement_type, {placement});
        made = call(lib("pandas.core.internals.blocks", "new_block"), {info->values, placement, py::int_(ndim)},
                    N->ndim_keyword);
    } else {
        made = call(lib("pandas._libs.internals", "_unpickle_block"), {info->values, info->placement, py::int_(ndim)});
    }
    blocks_.emplace(made.ptr(), std::move(info));
    return made;
}

// BlockManager(blocks, axes) as pandas writes it, or either manager with
// its state (axes, values, axes, {"0.14.1": {"axes", "blocks"}}). Every
// block must fit the axes and the blocks together must place each column
// exactly once; each reference to a block is charged for the columns it
// places before they are counted, and the counts are compared before a
// table of the columns is made.
py::object Builders::manager(Inputs& in) {
    const bool single = in.kind == kSingleBlockManager;
    const int64_t ndim = single ? 1 : 2;
    const std::string_view what_manager = single ? "pandas SingleBlockManager" : "pandas BlockManager";
    py::object axes, made_blocks;
    std::vector<SharedBlock> blocks;
    if (in.count() != 0) {
        arguments(in, 2, 2);
        if (single || in.state) refuse(std::string(what_manager) + ": it is not written this way");
        py::object written = in.args[0];
        made_blocks = written;
        axes = in.args[1];
        if (!PyTuple_CheckExact(written.ptr()) && !PyList_CheckExact(written.ptr()))
            refuse(std::string(what_manager) + ": its blocks are not a sequence");
        budget_.charge(static_cast<uint64_t>(PySequence_Fast_GET_SIZE(written.ptr())), kBlockListed, "listing its blocks");
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(written.ptr()); ++i) {
            const SharedBlock* found = blocks_.find(PySequence_Fast_GET_ITEM(written.ptr(), i));
            if (!found) refuse(std::string(what_manager) + ": a block is not a pandas block");
            if ((*found)->ndim != ndim) refuse(std::string(what_manager) + ": a block is not " + std::to_string(ndim) + "-dimensional");
            blocks.push_back(*found);
        }
    } else {
        PyObject* st = in.state.ptr();
        PyObject* current = nullptr;
        if (st && PyTuple_Check(st) && PyTuple_GET_SIZE(st) >= 4 && PyDict_CheckExact(PyTuple_GET_ITEM(st, 3)))
            current = PyDict_GetItemString(PyTuple_GET_ITEM(st, 3), "0.14.1");
        if (!current || !PyDict_CheckExact(current)) refuse(std::string(what_manager) + ": its state is not one pandas writes");
        py::object held = py::reinterpret_borrow<py::object>(current);
        axes = item(current, "axes");
        py::object written = item(current, "blocks");
        if (!axes || !written || !PyList_CheckExact(written.ptr())) refuse(std::string(what_manager) + ": its state is not one pandas writes");
        budget_.charge(static_cast<uint64_t>(PyList_GET_SIZE(written.ptr())), kBlockListed, "listing its blocks");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(written.ptr()); ++i) {
            py::object b = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(written.ptr(), i));
            py::object values = PyDict_CheckExact(b.ptr()) ? item(b.ptr(), "values") : py::object();
            py::object placement = PyDict_CheckExact(b.ptr()) ? item(b.ptr(), "mgr_locs") : py::object();
            if (!values || !placement) refuse(std::string(what_manager) + ": a block is not one pandas writes");
            blocks.push_back(block_info(values.ptr(), placement.ptr(), ndim));
        }
    }
    if (!PyList_CheckExact(axes.ptr()) || PyList_GET_SIZE(axes.ptr()) != ndim)
        refuse(std::string(what_manager) + ": its axes are not " + std::to_string(ndim));
    if (single && blocks.size() != 1) refuse(std::string(what_manager) + ": it holds one block");
    py::list checked_axes;
    for (Py_ssize_t i = 0; i < ndim; ++i) checked_axes.append(index_of(PyList_GET_ITEM(axes.ptr(), i),
                                     single ? "pandas SingleBlockManager: an axis" : "pandas BlockManager: an axis"));
    const int64_t items = length_of(py::object(checked_axes[0]));
    const int64_t rows = single ? items : length_of(py::object(checked_axes[1]));

    int64_t placed = 0;
    for (const SharedBlock& b : blocks) {
        budget_.charge(static_cast<uint64_t>(b->count), sizeof(int64_t), "placing a manager's columns");
        bool fits;
        if (single) {  // the one block places its rows in order
            fits = b->shape[0] == rows;
            if (b->listed)
                for (int64_t i = 0; fits && i < b->count; ++i) fits = b->positions[static_cast<size_t>(i)] == i;
            else
                fits = fits && (b->count == 0 || (b->start == 0 && (b->count == 1 || b->step == 1)));
        } else {
            fits = b->shape.size() == 2 ? b->shape[1] == rows : b->shape[0] == rows;
        }
        if (!fits) refuse(std::string(what_manager) + ": a block does not fit its axes");
        placed += b->count;  // charged above: the sum cannot wrap
    }
    if (!single) {
        if (placed != items) refuse(std::string(what_manager) + ": its blocks do not place each column once");
        budget_.charge(static_cast<uint64_t>(items), "a table of a manager's columns");
        std::vector<char> taken(static_cast<size_t>(items), 0);
        for (const SharedBlock& b : blocks) {
            for (int64_t i = 0; i < b->count; ++i) {
                const int64_t at = b->position(i);
                if (at >= items) refuse(std::string(what_manager) + ": a block lies outside the frame");
                if (taken[static_cast<size_t>(at)]) refuse(std::string(what_manager) + ": a column is placed twice");
                taken[static_cast<size_t>(at)] = 1;
            }
        }
    }
    py::object real = lib("pandas.core.internals.managers", single ? "SingleBlockManager" : "BlockManager");
    // Written as BlockManager(blocks, axes): made so, from the blocks made.
    // Where every block's values are 2-dimensional, pandas 2.2's own check
    // of the blocks against the axes is the one made above: not made twice.
    if (made_blocks) {
        bool verified = library_.pandas_2_2() && !single;
        for (const SharedBlock& b : blocks) verified = verified && b->shape.size() == 2;
        if (verified) return call(real, {made_blocks, checked_axes, py::bool_(false)}, N->verify_keyword);
        return call(real, {made_blocks, checked_axes});
    }
    py::list values_list, block_list;
    for (const SharedBlock& b : blocks) {
        py::dict d;
        d["values"] = b->values;
        d["mgr_locs"] = b->placement;
        values_list.append(b->values);
        block_list.append(d);
    }
    py::dict current;
    current["axes"] = checked_axes;
    current["blocks"] = block_list;
    py::dict versions;
    versions["0.14.1"] = current;
    py::object made = call_method(real, N->new_, {real});
    call_method(made, N->setstate, {py::make_tuple(checked_axes, values_list, checked_axes, versions)});
    return made;
}

// DataFrame and Series: made with no arguments, then given their
// manager, flags and attributes as state.
py::object Builders::frame(Inputs& in) {
    const bool series = in.kind == kSeries;
    const std::string_view what_frame = series ? "pandas Series" : "pandas DataFrame";
    arguments(in, 0, 0);
    PyObject* st = in.state.ptr();
    if (!st || !PyDict_CheckExact(st)) refuse(std::string(what_frame) + ": its state is not one pandas writes");
    py::dict checked;
    PyObject *key, *val;
    Py_ssize_t pos = 0;
    bool has_manager = false;
    while (PyDict_Next(st, &pos, &key, &val)) {
        if (is_text(key, "_mgr")) {
            built_of(val, series ? kSingleBlockManager : kBlockManager,
                     series ? "pandas Series: its data" : "pandas DataFrame: its data");
            has_manager = true;
        } else if (is_text(key, "_typ")) {
            if (!is_text(val, series ? "series" : "dataframe")) refuse(std::string(what_frame) + ": its '_typ' is not its own");
        } else if (is_text(key, "_metadata")) {
            if (!PyList_CheckExact(val) || PyList_GET_SIZE(val) != (series ? 1 : 0) ||
                (series && !is_text(PyList_GET_ITEM(val, 0), "_name")))
                refuse(std::string(what_frame) + ": its '_metadata' is not its own");
        } else if (is_text(key, "attrs") || is_text(key, "_attrs")) {
            if (!PyDict_CheckExact(val)) refuse(std::string(what_frame) + ": its attributes are not a mapping");
        } else if (is_text(key, "_flags")) {
            PyObject* allows = PyDict_CheckExact(val) ? PyDict_GetItemString(val, "allows_duplicate_labels") : nullptr;
            if (!allows || !PyBool_Check(allows) || PyDict_GET_SIZE(val) != 1) refuse(std::string(what_frame) + ": its flags are not pandas'");
        } else if (!(series && is_text(key, "_name"))) {
            refuse(std::string(what_frame) + ": its attribute '" + text_of(key) + "' is unknown");
        }
        dict_set_item(checked, key, val);
    }
    if (!has_manager) refuse(std::string(what_frame) + ": it has no data");
    py::object real = lib("pandas", series ? "Series" : "DataFrame");
    py::object made = call_method(real, N->new_, {real});
    call_method(made, N->setstate, {checked});
    return made;
}

}  // namespace reply_reader
