// One linear pass over a pickle's opcodes before the pickle machine runs.
//
// The pickle machine does work of its own that no allow-list sees: it grows
// its memo to twice the largest index a PUT names, and it hashes every dict
// key and set member it makes, a tuple one C call deeper for each level and
// along every path of a graph that shares its halves. And plain pickle hands
// a call its arguments, and BUILD its state, by reference: what numpy and
// pandas copy is read then, what they keep stays live, so an input the pickle
// changes afterwards shows in one and not in the other.
//
// So the pass reads the pickle exactly as CPython's _pickle.c reads it, every
// argument and every stack and memo effect, and the pickle machine runs only
// on a pickle it has read to STOP. It refuses (by calling refuse()):
// - a pickle it cannot follow: an unknown opcode, an argument cut short, a
//   stack, mark or memo it would underflow or miss, a persistent id or an
//   out-of-band buffer, a frame that an argument runs out of or that begins
//   inside another;
// - a memo index past the entries set so far (pickle's own writers number
//   them 0, 1, 2...);
// - a tuple or frozenset nested deeper than kDepthBound, or one whose
//   expansion (1 + its items', each shared item counted every time it is
//   reached) is past the reply's budget; the hashing of dict keys and set
//   members is charged to that budget as the machine does it;
// - BUILD on a global (the reader's own stand-ins are process-wide);
// - a change (APPEND(S), SETITEM(S), ADDITEMS, BUILD) to an object fetched
//   from the memo or duplicated: pickle's own writers change only the object
//   they have just made;
// - a change to an object after a fetch of it, made while it was still
//   being built, may have reached a call (REDUCE, NEWOBJ, OBJ, INST or BUILD
//   handed something that holds such a fetch). Pickle's writers fetch an
//   object while it is being built only for a graph that holds itself.
// With those refused, every call's arguments and every state are final when
// the machine hands them over: a record may keep them as they are.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common.hpp"  // Budget, refuse()

namespace reply_reader {

// What the pre-scan learnt of one pickle.
struct Prescan {
    // Whether a global the pickle names is used as data (held by a container,
    // handed as an argument, returned), not only called. Without that, and
    // without records, the machine's value holds nothing of the reader's.
    bool globals_escape = false;
};

// Reads the pickle at data[0, size) once, in time linear in `size`, charging
// `budget` for the machine's hashing and memo; refuses as above. `size` must
// not be 0 (an empty input is the machine's own end-of-data error).
Prescan prescan(const unsigned char* data, size_t size, Budget& budget);

}  // namespace reply_reader
