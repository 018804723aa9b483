// The reader of a reply's pickles: data only, whatever the bytes say.
//
// A name allow-list decides which globals a pickle may use, not what they
// are given: REDUCE hands an admitted callable arguments from the bytes,
// BUILD hands an object a state from the bytes, and a pickle can fetch an
// object back from its memo and set its state again after another object
// took it in. numpy trusts a dtype's state as written (field offsets, item
// size, the flags that say it holds objects), and pandas trusts the codes
// and block placements it is given. So no real numpy or pandas object is
// made while the pickle runs: every numpy and pandas name resolves to a
// record type whose instances only keep the arguments and the one state the
// pickle gives them. When the pickle has ended, and nothing of it can act
// any more, the records are checked against numpy's and pandas' own rules
// and turned into real objects through those libraries' own constructors.
// No reply can make the reader open a file, import a module, start a
// process, connect or compile code.
//
// Its parts, in reply_reader/: the allow-list and the records
// (records.hpp), the pre-scan of a pickle's opcodes (prescan.hpp), the walk
// that makes the records once the pickle has ended (walk.hpp), the numpy
// and pandas builders it calls (builders.hpp), the budget and refusals they
// share (common.hpp), and the unpickler that runs a load from end to end
// (unpickler.cpp).
#pragma once
#include <pybind11/pybind11.h>

namespace reply_reader {
namespace py = pybind11;

// The class `_DataUnpickler`: `unpickler` (the host's pickle.Unpickler)
// whose `find_class` resolves only the allow-list and whose `load` returns
// checked data. Made in the module body; keeps its tables in the module's
// state.
py::object build_data_unpickler(py::module_ module, py::handle unpickler);

// When `content` (bytes) is exactly a pickle of one byte string, as the
// pickler writes it at protocols 3 to 5, a read-only view of those bytes
// inside `content`; otherwise an empty object, and
// the pickle is for the reader. A reply's outer layer is such a pickle, and
// this spares it an unpickler.
py::object pickled_bytes(py::handle content);

}  // namespace reply_reader
