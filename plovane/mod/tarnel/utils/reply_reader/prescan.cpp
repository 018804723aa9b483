#include "prescan.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace reply_reader {
namespace {

// The scan's helpers are inlined whole, so its position and stack stay in registers.
#define INLINE __attribute__((always_inline))

// How deep an object nests through tuples and frozensets. An object deeper
// than the bound is refused as it is made, so every kept depth is at most
// the bound, an int, and one level more fits; it saturates all the same.
using Depth = uint32_t;
// The top bit of a slot says that its object may change once made: a list,
// dict, set or byte array. Depths never reach it.
constexpr Depth kMutable = Depth(1) << 31;

// A stack pushed once for most opcodes: its own small vector, so the common
// push stays a store and a compare (std::vector's is left a call). Nothing
// takes its address, not even to grow, so it lives in registers.
template <typename T>
class Stack {
public:
    Stack() = default;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack() { delete[] items_; }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return items_[i]; }
    T operator[](size_t i) const { return items_[i]; }
    T& back() { return items_[size_ - 1]; }
    INLINE void push(T item) {
        if (__builtin_expect(size_ == capacity_, 0)) {
            const size_t capacity = capacity_ ? capacity_ * 2 : 64;
            items_ = grown(items_, size_, capacity);
            capacity_ = capacity;
        }
        items_[size_++] = item;
    }
    void pop() { --size_; }
    // Only ever shrinks.
    void resize(size_t size) { size_ = size; }

private:
    // The `size` items moved to a new array of `capacity`; the old one freed.
    __attribute__((noinline)) static T* grown(T* items, size_t size, size_t capacity) {
        T* out = new T[capacity];
        std::copy(items, items + size, out);
        delete[] items;
        return out;
    }

    T* items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
using Depths = Stack<Depth>;

// The memo as the scan sees it: index to depth. The pickler numbers entries
// 0, 1, 2...; those sit in a vector, four bytes each. Any other index (a
// LONG_BINPUT of 2**32-1, a text PUT of 10**18) goes to a map, made when
// first needed, so nothing is allocated by a number from the bytes.
class Memo {
public:
    // _pickle.c's memo_len: how many indices are set, and where MEMOIZE
    // stores next, even over an entry put ahead of the sequence.
    uint64_t count() const { return dense_.size() + (sparse_ ? sparse_->size() : 0); }

    // MEMOIZE: most often the next in the sequence.
    INLINE void memoize(Depth depth) {
        if (__builtin_expect(no_sparse(), 1)) dense_.push(depth);
        else put(count(), depth);
    }

    INLINE void put(uint64_t index, Depth depth) {
        if (index < dense_.size()) dense_[index] = depth;
        else if (index == dense_.size() && no_sparse()) dense_.push(depth);
        else put_aside(index, depth);
    }

    INLINE bool get(uint64_t index, Depth& depth) const {
        if (index < dense_.size()) {
            depth = dense_[index];
            return true;
        }
        if (no_sparse()) return false;
        auto it = sparse_->find(index);
        if (it == sparse_->end()) return false;
        depth = it->second;
        return true;
    }

private:
    using Sparse = std::unordered_map<uint64_t, Depth>;

    bool no_sparse() const { return !sparse_ || sparse_->empty(); }

    INLINE void put_aside(uint64_t index, Depth depth) {
        if (!sparse_) sparse_.reset(new Sparse);
        if (index > dense_.size()) {
            (*sparse_)[index] = depth;
            return;
        }
        dense_.push(depth);
        // Entries put ahead join the sequence when it reaches them, so an
        // index is never in both.
        for (auto it = sparse_->find(dense_.size()); it != sparse_->end(); it = sparse_->find(dense_.size())) {
            dense_.push(it->second);
            sparse_->erase(it);
        }
    }

    Depths dense_;
    std::unique_ptr<Sparse> sparse_;
};

template <int width>
uint64_t little_endian(const unsigned char* p) {
    uint64_t out = 0;
    for (int i = width - 1; i >= 0; --i) out = (out << 8) | p[i];
    return out;
}

// BININT's, BINSTRING's, LONG4's and EXT4's four bytes are signed.
int64_t signed32(const unsigned char* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(little_endian<4>(p)));
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The index on a PUT or GET line, as PyLong_FromString(line, NULL, 10) and
// PyLong_AsSsize_t read it: to them the line is a C string, so it ends at a
// NUL; spaces around, a sign, single underscores between digits. False when
// _pickle.c fails on it, or finds a negative index (never in its memo).
bool text_index(const unsigned char* p, const unsigned char* end, uint64_t& index) {
    if (const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p))) end = static_cast<const unsigned char*>(nul);
    while (p < end && is_space(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end || !is_digit(*p)) return false;
    uint64_t value = 0;
    bool too_big = false;  // past Py_ssize_t
    for (; p < end; ++p) {
        if (is_digit(*p)) {
            const uint64_t digit = static_cast<uint64_t>(*p - '0');
            if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) too_big = true;
            else value = value * 10 + digit;
        } else if (!(*p == '_' && p + 1 < end && is_digit(p[1]))) {
            break;
        }
    }
    while (p < end && is_space(*p)) ++p;
    if (p != end || too_big || (negative && value != 0)) return false;
    index = value;
    return true;
}

[[noreturn]] void refuse_nesting(const char* what, int depth_bound) {
    refuse(std::string("a ") + what + " nests deeper than " + std::to_string(depth_bound) + " levels");
}

}  // namespace

Prescan prescan(const unsigned char* data, size_t size, int depth_bound) {
    const Depth bound = depth_bound < 0 ? 0 : static_cast<Depth>(depth_bound);
    Prescan scanned;
    scanned.length = size;  // unless STOP is reached
    // Every object on _pickle.c's stack, by depth; its marks, each the stack
    // size when set. Nothing below the top mark (the fence) can be popped.
    Depths stack;
    Stack<size_t> marks;
    size_t fence = 0;  // the top mark; 0 when there is none
    Memo memo;
    size_t at = 0;
    // The end of the frame being read; at or before `at` when none is.
    size_t frame_end = 0;
    // How far an argument may run with no more checks: the frame's end while
    // one is read, else the input's (or, less, the frame's end just passed).
    // Never before `at` once an opcode is read.
    size_t limit = size;
    auto relimit = [&]() INLINE { limit = at < frame_end ? frame_end : size; };

    // The stack holds `n` objects above the fence.
    auto above = [&](size_t n) INLINE { return stack.size() - fence >= n; };
    auto push_mark = [&]() INLINE {
        fence = stack.size();
        marks.push(fence);
    };
    auto pop_mark = [&](size_t& mark) INLINE {
        if (marks.empty()) return false;
        mark = fence;
        marks.pop();
        fence = marks.empty() ? 0 : marks.back();
        return true;
    };
    // 1 + the deepest object from stack[from] up: a tuple or frozenset of them.
    auto nesting = [&](size_t from) INLINE {
        Depth deepest = 0;
        for (size_t i = from; i < stack.size(); ++i) deepest = std::max(deepest, stack[i] & ~kMutable);
        return deepest < UINT32_MAX ? deepest + 1 : deepest;
    };
    auto made = [&](Depth depth, const char* what) INLINE {
        if (depth > bound) refuse_nesting(what, depth_bound);
    };
    // Reading a file, _pickle.c drops what is left of a frame when an
    // argument runs past it and reads the argument after the frame; reading
    // bytes, it reads on. Those two readings part there, so it is refused.
    auto past_frame = [&](size_t end) INLINE {
        if (at < frame_end && end > frame_end) refuse("a frame ends inside an opcode's argument");
    };
    // `n` bytes of argument, as _Unpickler_Read gives them; null when the
    // input has fewer.
    auto take = [&](uint64_t n) INLINE -> const unsigned char* {
        const unsigned char* p = data + at;
        if (__builtin_expect(n <= limit - at, 1)) {
            at += n;
            return p;
        }
        if (size - at < n) return nullptr;
        past_frame(at + n);
        at += n;
        relimit();
        return p;
    };
    // A payload _Unpickler_ReadInto copies out: from the frame's rest, then
    // on from the file, the same in every reading. Skipped unread.
    auto skip = [&](uint64_t n) INLINE {
        if (size - at < n) return false;
        at += n;
        relimit();
        return true;
    };
    // A length of `width` bytes, then as many bytes of text (or of a payload
    // copied out): one object. A length past Py_ssize_t reads negative, as
    // to _pickle.c.
    auto counted = [&](int width, bool is_signed, bool payload) INLINE {
        const unsigned char* p = take(static_cast<uint64_t>(width));
        if (!p) return false;
        const int64_t n = width == 1 ? p[0]
                        : width == 4 ? (is_signed ? signed32(p) : static_cast<int64_t>(little_endian<4>(p)))
                                     : static_cast<int64_t>(little_endian<8>(p));
        if (n < 0 || !(payload ? skip(static_cast<uint64_t>(n)) : take(static_cast<uint64_t>(n)) != nullptr)) return false;
        stack.push(0);
        return true;
    };
    // A text argument up to and including its '\n', as _Unpickler_Readline
    // gives it; `min` is the shortest line _pickle.c takes.
    const unsigned char* text = nullptr;
    size_t text_size = 0;
    auto line = [&](size_t min) INLINE {
        const void* newline = at < size ? std::memchr(data + at, '\n', size - at) : nullptr;
        if (!newline) return false;
        const size_t end = static_cast<size_t>(static_cast<const unsigned char*>(newline) - data) + 1;
        past_frame(end);
        text = data + at;
        text_size = end - at;
        at = end;
        relimit();
        return text_size >= min;
    };
    auto get = [&](uint64_t index) INLINE {
        Depth depth = 0;
        if (!memo.get(index, depth)) return false;
        if (depth & kMutable) scanned.shares_mutable = true;
        stack.push(depth);
        return true;
    };

    while (at < size) {
        relimit();
        // Within a frame, or on past the last: `at` < `limit` here.
        while (at < limit) {
            const size_t op_at = at;
            const unsigned char op = data[at++];
            size_t mark = 0;
            bool ok = true;
            switch (op) {
                case '(':  // MARK
                    push_mark();
                    break;
                case '.':  // STOP
                    scanned.length = at;
                    return scanned;
                case '0':  // POP: takes the top mark instead when nothing is above it
                    if (!marks.empty() && fence == stack.size()) pop_mark(mark);
                    else if ((ok = above(1))) stack.pop();
                    break;
                case '1':  // POP_MARK
                    if ((ok = pop_mark(mark))) stack.resize(mark);
                    break;
                case '2':  // DUP
                    if ((ok = above(1))) {
                        if (stack.back() & kMutable) scanned.shares_mutable = true;
                        stack.push(stack.back());
                    }
                    break;

                // Scalars, texts and globals: depth 0.
                case 'N': case 0x88: case 0x89:  // NONE, NEWTRUE, NEWFALSE
                    stack.push(0);
                    break;
                case ']': case '}': case 0x8f:   // EMPTY_LIST, EMPTY_DICT, EMPTY_SET
                case 0x97:                       // NEXT_BUFFER
                    stack.push(kMutable);
                    break;
                case 'I': case 'L': case 'F':  // INT, LONG, FLOAT
                    if ((ok = line(2))) stack.push(0);
                    break;
                case 'S':  // STRING: quoted alike at both ends
                    ok = line(3) && text[0] == text[text_size - 2] && (text[0] == '\'' || text[0] == '"');
                    if (ok) stack.push(0);
                    break;
                case 'V':  // UNICODE
                    if ((ok = line(1))) stack.push(0);
                    break;
                case 'P':  // PERSID
                    if ((ok = line(1))) stack.push(kMutable);
                    break;
                case 'c':  // GLOBAL: module and name lines
                    if ((ok = line(2) && line(2))) stack.push(0);
                    break;
                case 'K':  // BININT1
                    if ((ok = take(1) != nullptr)) stack.push(0);
                    break;
                case 'M':  // BININT2
                    if ((ok = take(2) != nullptr)) stack.push(0);
                    break;
                case 'J':  // BININT
                    if ((ok = take(4) != nullptr)) stack.push(0);
                    break;
                case 'G':  // BINFLOAT
                    if ((ok = take(8) != nullptr)) stack.push(0);
                    break;

                // Counted: a length, then as many bytes.
                case 0x8a: case 'U': case 0x8c:  // LONG1, SHORT_BINSTRING, SHORT_BINUNICODE
                    ok = counted(1, false, false);
                    break;
                case 'X':  // BINUNICODE
                    ok = counted(4, false, false);
                    break;
                case 0x8b: case 'T':  // LONG4, BINSTRING: signed lengths
                    ok = counted(4, true, false);
                    break;
                case 0x8d:  // BINUNICODE8
                    ok = counted(8, false, false);
                    break;
                case 'C':  // SHORT_BINBYTES
                    ok = counted(1, false, true);
                    break;
                case 'B':  // BINBYTES
                    ok = counted(4, false, true);
                    break;
                case 0x8e:  // BINBYTES8
                    ok = counted(8, false, true);
                    break;
                case 0x96:  // BYTEARRAY8
                    if ((ok = counted(8, false, true))) stack.back() = kMutable;
                    break;
                case 0x82: case 0x83: case 0x84: {  // EXT1, EXT2, EXT4: a code above 0
                    const int width = op == 0x82 ? 1 : op == 0x83 ? 2 : 4;
                    const unsigned char* p = take(static_cast<uint64_t>(width));
                    ok = p && (width == 1 ? p[0] : width == 2 ? static_cast<int64_t>(little_endian<2>(p)) : signed32(p)) > 0;
                    if (ok) stack.push(0);
                    break;
                }

                // Tuples and frozensets: one level above their items.
                case ')':  // EMPTY_TUPLE
                    made(1, "tuple");
                    stack.push(1);
                    break;
                case 0x85: case 0x86: case 0x87: {  // TUPLE1, TUPLE2, TUPLE3
                    const size_t n = static_cast<size_t>(op - 0x84);
                    if (!(ok = above(n))) break;
                    const Depth depth = nesting(stack.size() - n);
                    made(depth, "tuple");
                    stack.resize(stack.size() - n);
                    stack.push(depth);
                    break;
                }
                case 't': case 0x91: {  // TUPLE, FROZENSET
                    if (!(ok = pop_mark(mark))) break;
                    const Depth depth = nesting(mark);
                    made(depth, op == 't' ? "tuple" : "frozenset");
                    stack.resize(mark);
                    stack.push(depth);
                    break;
                }

                // Lists, dicts and what calls make: depth 0, whatever they hold; they may change.
                case 'l':  // LIST
                    if ((ok = pop_mark(mark))) {
                        stack.resize(mark);
                        stack.push(kMutable);
                    }
                    break;
                case 'd':  // DICT: keys and values in pairs
                    if ((ok = pop_mark(mark) && (stack.size() - mark) % 2 == 0)) {
                        stack.resize(mark);
                        stack.push(kMutable);
                    }
                    break;
                case 'i':  // INST: the mark, then module and class lines
                    if ((ok = pop_mark(mark) && line(2) && line(2))) {
                        stack.resize(mark);
                        stack.push(kMutable);
                    }
                    break;
                case 'o':  // OBJ: the class above the mark, then its arguments
                    if ((ok = pop_mark(mark) && stack.size() > mark)) {
                        stack.resize(mark + 1);
                        stack.back() = kMutable;
                    }
                    break;
                // What a call makes is a record of the reader's, which takes
                // no change but its one state, or a plain value: one that
                // can change (a set, an ordered mapping, a byte array) says so
                // itself when it is made.
                case 'R': case 0x81: case 0x93:  // REDUCE, NEWOBJ, STACK_GLOBAL: two make one
                    if ((ok = above(2))) {
                        stack.pop();
                        stack.back() = 0;
                    }
                    break;
                case 0x92:  // NEWOBJ_EX: three make one
                    if ((ok = above(3))) {
                        stack.resize(stack.size() - 2);
                        stack.back() = 0;
                    }
                    break;
                case 'Q':  // BINPERSID
                    if ((ok = above(1))) stack.back() = kMutable;
                    break;

                // Filling an object below: it stays what it was.
                case 'a':  // APPEND
                case 'b':  // BUILD: a tuple given None stays itself
                    if ((ok = above(2))) stack.pop();
                    break;
                case 's':  // SETITEM
                    if ((ok = above(3))) stack.resize(stack.size() - 2);
                    break;
                case 'e': case 0x90: case 'u':  // APPENDS, ADDITEMS, SETITEMS: the object below the mark, above the fence
                    ok = pop_mark(mark) && mark > fence;
                    if (ok && op == 'u') ok = (stack.size() - mark) % 2 == 0;
                    if (ok) stack.resize(mark);
                    break;
                case 0x98:  // READONLY_BUFFER: the top, or a read-only view of it
                    ok = above(1);
                    break;

                // The memo.
                case 'p': {  // PUT
                    uint64_t index = 0;
                    ok = line(2) && above(1) && text_index(text, text + text_size, index);
                    if (ok) memo.put(index, stack.back());
                    break;
                }
                case 'q': {  // BINPUT
                    const unsigned char* p = above(1) ? take(1) : nullptr;
                    if ((ok = p != nullptr)) memo.put(p[0], stack.back());
                    break;
                }
                case 'r': {  // LONG_BINPUT
                    const unsigned char* p = above(1) ? take(4) : nullptr;
                    if ((ok = p != nullptr)) memo.put(little_endian<4>(p), stack.back());
                    break;
                }
                case 0x94:  // MEMOIZE
                    if ((ok = above(1))) memo.memoize(stack.back());
                    break;
                case 'g': {  // GET
                    uint64_t index = 0;
                    ok = line(2) && text_index(text, text + text_size, index) && get(index);
                    break;
                }
                case 'h': {  // BINGET
                    const unsigned char* p = take(1);
                    ok = p && get(p[0]);
                    break;
                }
                case 'j': {  // LONG_BINGET
                    const unsigned char* p = take(4);
                    ok = p && get(little_endian<4>(p));
                    break;
                }

                case 0x80: {  // PROTO
                    const unsigned char* p = take(1);
                    ok = p && *p <= 5;  // past 5 this Python stops
                    break;
                }
                case 0x95: {  // FRAME: bounds reads only
                    if (op_at < frame_end) refuse("a frame begins inside another frame");
                    const unsigned char* p = take(8);
                    const uint64_t n = p ? little_endian<8>(p) : 0;
                    // _pickle.c reads the whole frame in first.
                    if ((ok = p && n <= static_cast<uint64_t>(INT64_MAX) && n <= size - at)) frame_end = at + n;
                    relimit();
                    break;
                }
                default:
                    ok = false;
            }
            if (!ok) return scanned;
        }
    }
    return scanned;
}

}  // namespace reply_reader
