// Records: what a pickle makes of a numpy or pandas name.
//
// A name allow-list decides which globals a pickle may use, not what they
// are given, so no numpy or pandas object that holds anything, or that the
// pickle could change, is made while the pickle runs. Every such name
// resolves to a record type; calling it (REDUCE, NEWOBJ) records the
// arguments, and BUILD records the one state it may give, as the pickle
// hands them over: by reference, as plain pickle hands them to numpy and
// pandas. The pre-scan (prescan.hpp) has refused every pickle that could
// change them afterwards. Anything else the pickle machine or an admitted
// constructor does to a record (item assignment, appending, reading it as a
// number, a buffer or an iterable) is a refusal: a record is not data until
// the walk (walk.hpp) has made it.
//
// A few kinds are made at once, from plain arguments, by the steps their
// builders take (builders.hpp, made_at_once): a scalar of a plain numpy
// type and a Timestamp are then what their maker (standins.hpp) gives the
// pickle, as plain pickle's are; a plain numpy type is kept in its record.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "common.hpp"

namespace reply_reader {

struct Record {
    PyObject_HEAD
    PyObject* args;    // the call's positional arguments
    PyObject* kwargs;  // its keyword arguments, or null
    PyObject* state;   // the state BUILD gave, or null
    PyObject* made;    // what it made as BUILD gave its state (made_at_once), or null
    // For a numpy type made so that holds no objects: its item size, the
    // bytes of a scalar of it; 0 for any other record.
    Py_ssize_t scalar_size;
    int kind;
    // Made by NEWOBJ (its type's __new__ alone), not called: only a class
    // is made that way, never a function.
    bool newobj;
};

// Frequencies whose arguments are plain numbers, flags or time spans, in
// pandas._libs.tslibs.offsets; each a record type of kind kOffset.
extern const char* const kOffsets[];
extern const size_t kOffsetCount;

PyTypeObject* record_base();
// The kind a record type stands for; kNotRecorded for any other object.
int kind_of_type(PyObject* type);
inline bool is_record(PyObject* obj) {
    // Every record type makes its instances with the base's own __new__: one
    // compare, where most values asked about are not records; a record type
    // derives from the base directly.
    PyTypeObject* base = record_base();
    return Py_TYPE(obj)->tp_new == base->tp_new && (Py_TYPE(obj)->tp_base == base || PyObject_TypeCheck(obj, base));
}
// A new record type for `dotted` (module.name), of `kind`.
py::object make_record_type(const std::string& dotted, int kind);
// How a pickle makes what a name of `kind` stands for, and which of its
// inputs pandas changes as it unpickles (the row of RECORDED_KINDS).
Making making(int kind);
Changing changing(int kind);
// What a record of `kind` costs to make, in the budget's units.
uint64_t record_cost(int kind);
// What a record of `kind` stands for, for messages: "a numpy array".
std::string describe(int kind);
// The same for a record, with a frequency's own name.
std::string describe_record(PyObject* record);

// Forgets the record type last called: a load starts with none.
void forget_last_type();

// Texts, numbers, byte strings, flags and None: values that hold nothing
// and that the walk passes over.
inline bool is_plain_type(PyTypeObject* t) {
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBytes_Type ||
           t == Py_TYPE(Py_None) || t == &PyBool_Type;
}

// Long lists handed to records (an object array's items, most of a reply),
// read as the pickle hands them over, while it has just made them: those
// that hold only plain values the walk need not read again. Nothing changes
// a list once handed over (the pre-scan refuses that). Each list is read
// once, however many records it is handed to, and held for the load.
class PlainLists {
public:
    // The long lists among a tuple's items.
    void note(PyObject* tuple);
    bool holds_only_plain(PyObject* list) const {
        const bool* verdict = verdicts_.find(list);
        return verdict && *verdict;
    }

private:
    PointerMap<bool> verdicts_;
    std::vector<py::object> held_;
};

// The records a load makes, held until it ends. Once the pickle machine's
// memo is gone, a record that nothing else holds is in no part of the
// value: a value with none left needs no walk.
class MadeRecords {
public:
    void add(PyObject* record) { held_.push_back(py::reinterpret_borrow<py::object>(record)); }
    bool empty() const { return held_.empty(); }
    bool any_held_elsewhere() const {
        for (const py::object& record : held_)
            if (Py_REFCNT(record.ptr()) > 1) return true;
        return false;
    }

private:
    std::vector<py::object> held_;
};

// What a load lends the records and stand-ins that the pickle machine
// calls: the budget they charge (for the records a pickle makes, and for
// the hashing the stand-ins ask of CPython), the lists and records they
// note, the library they make with. All null outside a load; per thread,
// as loads in two threads may interleave.
class Library;
struct LoadState {
    Budget* budget = nullptr;
    HashReach* reach = nullptr;
    PlainLists* plain_lists = nullptr;
    MadeRecords* made_records = nullptr;
    Library* library = nullptr;
};
LoadState& current_load();

}  // namespace reply_reader
