// Records: what a pickle makes of a numpy or pandas name.
//
// A name allow-list decides which globals a pickle may use, not what they
// are given, so no real numpy or pandas object is made while the pickle
// runs. Every such name resolves to a record type; calling it (REDUCE,
// NEWOBJ) records a copy of the arguments as they are at that moment, and
// BUILD records a copy of the one state it may give. Anything else the
// pickle machine or an admitted constructor does to a record (item
// assignment, appending, reading it as a number, a buffer or an iterable)
// is a refusal: a record is not data until the walk (walk.hpp) has made it.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common.hpp"

namespace reply_reader {

struct Record {
    PyObject_HEAD
    PyObject* args;    // the call's positional arguments, copied at REDUCE
    PyObject* kwargs;  // its keyword arguments, or null
    PyObject* state;   // the state BUILD gave, copied then, or null
    int kind;
    // Made by NEWOBJ (its type's __new__ alone), not called: only a class
    // is made that way, never a function.
    bool newobj;
};

struct RecordedName {
    const char* module;
    const char* name;
    Kind kind;
};

// The numpy and pandas names a reply may use, each a record type.
extern const RecordedName kRecordedNames[];
extern const size_t kRecordedNameCount;
// Frequencies whose arguments are plain numbers, flags or time spans, in
// pandas._libs.tslibs.offsets; each a record type of kind kOffset.
extern const char* const kOffsets[];
extern const size_t kOffsetCount;
// Plain values whose classes rebuild them from plain arguments (under both
// spellings of the builtins); the reader hands out a checked stand-in of
// each (unpickler.cpp).
extern const std::pair<const char*, const char*> kPlainNames[];
extern const size_t kPlainNameCount;

PyTypeObject* record_base();
// The kind a record type stands for; kNotRecorded for any other object.
int kind_of_type(PyObject* type);
inline bool is_record(PyObject* obj) { return PyObject_TypeCheck(obj, record_base()); }
// A new record type for `dotted` (module.name), of `kind`.
py::object make_record_type(const std::string& dotted, int kind);
// Whether NEWOBJ (a class's __new__ alone, then BUILD) makes what a name
// of `kind` stands for, as pandas pickles it: only its frames, managers and
// types. A function is no class; a frequency or dtype so made is not the
// one its call makes.
bool made_by_newobj(int kind);
// What a record of `kind` stands for, for messages: "a numpy array".
std::string describe(int kind);
// The same for a record, with a frequency's own name.
std::string describe_record(PyObject* record);

// Charged for the copies records take while a pickle is read; null outside
// a load. Per thread: loads in two threads may interleave.
Budget*& current_budget();

// Whether what the pickle hands a record may change after it was handed
// over; when the pre-scan finds no way for that (Prescan::shares_mutable),
// a record keeps its inputs as given, without copies. True outside a load.
bool& inputs_may_change();

// Texts, numbers, byte strings, flags and None: values that hold nothing
// and that the walk passes over.
inline bool is_plain_type(PyTypeObject* t) {
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBytes_Type ||
           t == Py_TYPE(Py_None) || t == &PyBool_Type;
}

// Long lists among a record's inputs found, as they were handed over or
// copied, to hold only plain values: the walk need not read them again (an
// object array's items, most of a reply). Kept, with a reference each, for
// one load; null outside one.
using PlainLists = PointerMap<py::object>;
PlainLists*& current_plain_lists();
inline bool is_plain_list(PyObject* obj) {
    PlainLists* lists = current_plain_lists();
    return lists && lists->contains(obj);
}

}  // namespace reply_reader
