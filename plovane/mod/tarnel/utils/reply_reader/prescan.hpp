// One linear pass over a pickle's opcodes before the pickle machine runs.
//
// CPython's unpickler hashes dict keys and set items as it makes them, and
// a tuple hashes its items in C, one call deeper for each level: a pickle of
// a million nested tuples given as a key takes the process down before the
// reader sees a thing. The pass follows the stack and memo as _pickle.c
// does, knowing of each object only how deep it nests through tuples and
// frozensets, and refuses the pickle when one nests too deep.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common.hpp"  // refuse()

namespace reply_reader {

// What the pre-scan learnt of one pickle.
struct Prescan {
    size_t length = 0;  // bytes read: up to and including STOP; the whole input when the pickle is cut short or malformed
    // Whether the pickle fetches a mutable object again (a memo GET or a DUP
    // of a list, dict, set or byte array the opcodes make). Without that,
    // and without a call that makes a mutable value (which the reader's
    // stand-ins report themselves), nothing the pickle machine has handed
    // to a call or to BUILD can change afterwards: a tuple's items cannot be
    // taken out of it, and a record takes no change.
    bool shares_mutable = false;
};

// Reads the opcodes of the pickle at data[0, size) once, in time linear in
// `size`, as CPython's _pickle.c reads them, and refuses (by calling
// refuse()) a tuple or frozenset nested more than `depth_bound` levels deep.
// It also refuses a frame that an opcode's argument runs out of, or that
// begins inside another frame: _pickle.c reads those differently from a
// file than from bytes (pickle.py rejects them; no pickler writes them), so
// no single reading could follow the machine.
// A pickle it cannot read (an unknown opcode, an argument cut short, a stack
// or memo underflow or miss) ends the scan without refusing: the pickle
// machine then fails at the same opcode with its own error, before anything
// after it runs.
Prescan prescan(const unsigned char* data, size_t size, int depth_bound);

}  // namespace reply_reader
