// Turning what the pickle made into checked data.
//
// One walk over the graph the pickle built, with a work stack of its own
// (no C++ recursion over the reply's structure), after the pickle has
// ended. Each container and record is visited once, remembered by identity,
// so shared and cyclic graphs cost what their size does; each record is
// made once by the builders (builders.hpp), from its inputs once they are
// made. Strongly connected parts are found as Tarjan does, in linear time:
// - a cycle among plain containers is read as plain pickle reads it: the
//   tuples in it are made once what they hold is known (a list or mapping
//   is known as itself before it is finished), then the lists and mappings
//   are finished;
// - a record reached again from its own inputs is refused: it would be
//   made from something not yet made.
// Every value is given a depth where C code recurses over it unguarded
// (tuples; numpy and pandas objects, each a level above its inputs), and
// nesting past kDepthBound or kObjectDepthBound is refused. An input that
// pandas changes as it unpickles must be its record's alone. The reader's
// own stand-ins for plain constructors are replaced by the real ones;
// mappings and sets whose keys change are filled anew (their hashing
// charged), and keys that become equal once made are refused.
#pragma once
#include <pybind11/pybind11.h>

#include "common.hpp"

namespace reply_reader {

// `root`, with every record made and every stand-in replaced; or the
// refusal.
class Library;
py::object checked(py::handle root, Budget& budget, HashReach& reach, Library& library);

}  // namespace reply_reader
