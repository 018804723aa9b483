// Stand-ins: what find_class hands out for the plain data classes, for the
// functions older protocols write plain values with, and for the numpy and
// pandas functions whose values are sometimes made at once.
//
// Each checks what the pickle gives it, then calls what plain pickle calls
// for the name (datetime's date, time and datetime, which read their
// arguments as integers, are handed out as they are): a plain class with
// what holds no record (a record would be read as what it is not yet), a
// set or ordered mapping with its hashing charged first, a slice of
// integers and None only, byte strings and byte arrays only in the forms
// pickle writes (a count would have them allocate as much as the reply
// asks), bytes from a text in latin-1 only (another codec is looked up by
// name, which may import a module), and copyreg._reconstructor for pandas'
// own types only. A numpy scalar or a Timestamp is made at once where its
// arguments are plain (made_at_once), else recorded as any other record.
//
// No stand-in is ever part of a reply: the walk puts back what plain pickle
// gives for the name (`real`), or refuses a maker of records there as it
// refuses a record type.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "common.hpp"

namespace reply_reader {

PyTypeObject* standin_type();
inline bool is_standin(PyObject* obj) { return Py_TYPE(obj) == standin_type(); }
// What plain pickle gives for a stand-in's name, or null for a maker of
// records (whose kind `recorded_kind` gives).
PyObject* real_of(PyObject* standin);
int recorded_kind(PyObject* standin);

// Adds `value` to `names` (module -> {name -> what find_class hands out})
// as module.name.
void add_name(py::dict& names, const std::string& module, const char* name, py::handle value);
// Adds the stand-ins of one module object to `names`, under both spellings
// of the builtins and of copyreg.
void add_standins(py::dict& names);
// Adds the maker of records of `kind` for module.name, which makes what it
// can through `library` (its module object's) and calls `record_type` for
// the rest.
class Library;
void add_maker(py::dict& names, const char* module, const char* name, py::handle record_type, int kind,
               Library& library);

}  // namespace reply_reader
