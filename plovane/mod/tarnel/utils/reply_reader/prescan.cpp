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

    // Each opcode's handler ends in a dispatch of its own, so the
    // processor predicts the next opcode from the one just read (one shared
    // jump, as a switch makes, mispredicts on most mixed rows).
    const void* table[256];
    for (const void*& handler : table) handler = &&unknown;
    table['('] = &&on_mark;
    table['.'] = &&on_stop;
    table['0'] = &&on_pop;
    table['1'] = &&on_pop_mark;
    table['2'] = &&on_dup;
    table['N'] = &&on_constant;
    table[0x88] = &&on_constant;
    table[0x89] = &&on_constant;
    table[']'] = &&on_empty_container;
    table['}'] = &&on_empty_container;
    table[0x8f] = &&on_empty_container;
    table[0x97] = &&on_next_buffer;
    table['I'] = &&on_number_line;
    table['L'] = &&on_number_line;
    table['F'] = &&on_number_line;
    table['S'] = &&on_string_line;
    table['V'] = &&on_unicode_line;
    table['P'] = &&on_persid;
    table['c'] = &&on_global;
    table['K'] = &&on_binint1;
    table['M'] = &&on_binint2;
    table['J'] = &&on_binint;
    table['G'] = &&on_binfloat;
    table[0x8a] = &&on_counted1;
    table['U'] = &&on_counted1;
    table[0x8c] = &&on_counted1;
    table['X'] = &&on_binunicode;
    table[0x8b] = &&on_counted4_signed;
    table['T'] = &&on_counted4_signed;
    table[0x8d] = &&on_binunicode8;
    table['C'] = &&on_short_binbytes;
    table['B'] = &&on_binbytes;
    table[0x8e] = &&on_binbytes8;
    table[0x96] = &&on_bytearray8;
    table[0x82] = &&on_ext;
    table[0x83] = &&on_ext;
    table[0x84] = &&on_ext;
    table[')'] = &&on_empty_tuple;
    table[0x85] = &&on_small_tuple;
    table[0x86] = &&on_small_tuple;
    table[0x87] = &&on_small_tuple;
    table['t'] = &&on_tuple;
    table[0x91] = &&on_tuple;
    table['l'] = &&on_list;
    table['d'] = &&on_dict;
    table['i'] = &&on_inst;
    table['o'] = &&on_obj;
    table['R'] = &&on_two_make_one;
    table[0x81] = &&on_two_make_one;
    table[0x93] = &&on_two_make_one;
    table[0x92] = &&on_newobj_ex;
    table['Q'] = &&on_binpersid;
    table['a'] = &&on_append;
    table['b'] = &&on_build;
    table['s'] = &&on_setitem;
    table['e'] = &&on_fill_from_mark;
    table[0x90] = &&on_fill_from_mark;
    table['u'] = &&on_fill_from_mark;
    table[0x98] = &&on_readonly_buffer;
    table['p'] = &&on_put;
    table['q'] = &&on_binput;
    table['r'] = &&on_long_binput;
    table[0x94] = &&on_memoize;
    table['g'] = &&on_get_line;
    table['h'] = &&on_binget;
    table['j'] = &&on_long_binget;
    table[0x80] = &&on_proto;
    table[0x95] = &&on_frame;
    size_t op_at = 0, mark = 0;
    unsigned char op = 0;
    bool ok = true;
    // The next opcode: within a frame, or on past the last.
#define DISPATCH()                                              \
    do {                                                        \
        if (__builtin_expect(!ok, 0)) return scanned;           \
        if (__builtin_expect(at >= limit, 0)) goto next_frame;  \
        op_at = at;                                             \
        mark = 0;                                               \
        op = data[at++];                                        \
        goto* table[op];                                        \
    } while (0)

next_frame:
    if (at >= size) return scanned;
    relimit();
    ok = true;
    DISPATCH();

    on_mark: // MARK
        push_mark();
        DISPATCH();
    on_stop: // STOP
        scanned.length = at;
        return scanned;
    on_pop: // POP: takes the top mark instead when nothing is above it
        if (!marks.empty() && fence == stack.size()) pop_mark(mark);
        else if ((ok = above(1))) stack.pop();
        DISPATCH();
    on_pop_mark: // POP_MARK
        if ((ok = pop_mark(mark))) stack.resize(mark);
        DISPATCH();
    on_dup: // DUP
        if ((ok = above(1))) {
            if (stack.back() & kMutable) scanned.shares_mutable = true;
            stack.push(stack.back());
        }
        DISPATCH();

    // Scalars, texts and globals: depth 0.
    on_constant: // NONE, NEWTRUE, NEWFALSE
        stack.push(0);
        DISPATCH();
    on_empty_container: // EMPTY_LIST, EMPTY_DICT, EMPTY_SET
    on_next_buffer: // NEXT_BUFFER
        stack.push(kMutable);
        DISPATCH();
    on_number_line: // INT, LONG, FLOAT
        if ((ok = line(2))) stack.push(0);
        DISPATCH();
    on_string_line: // STRING: quoted alike at both ends
        ok = line(3) && text[0] == text[text_size - 2] && (text[0] == '\'' || text[0] == '"');
        if (ok) stack.push(0);
        DISPATCH();
    on_unicode_line: // UNICODE
        if ((ok = line(1))) stack.push(0);
        DISPATCH();
    on_persid: // PERSID
        if ((ok = line(1))) stack.push(kMutable);
        DISPATCH();
    on_global: // GLOBAL: module and name lines
        if ((ok = line(2) && line(2))) stack.push(0);
        DISPATCH();
    on_binint1: // BININT1
        if ((ok = take(1) != nullptr)) stack.push(0);
        DISPATCH();
    on_binint2: // BININT2
        if ((ok = take(2) != nullptr)) stack.push(0);
        DISPATCH();
    on_binint: // BININT
        if ((ok = take(4) != nullptr)) stack.push(0);
        DISPATCH();
    on_binfloat: // BINFLOAT
        if ((ok = take(8) != nullptr)) stack.push(0);
        DISPATCH();

    // Counted: a length, then as many bytes.
    on_counted1: // LONG1, SHORT_BINSTRING, SHORT_BINUNICODE
        ok = counted(1, false, false);
        DISPATCH();
    on_binunicode: // BINUNICODE
        ok = counted(4, false, false);
        DISPATCH();
    on_counted4_signed: // LONG4, BINSTRING: signed lengths
        ok = counted(4, true, false);
        DISPATCH();
    on_binunicode8: // BINUNICODE8
        ok = counted(8, false, false);
        DISPATCH();
    on_short_binbytes: // SHORT_BINBYTES
        ok = counted(1, false, true);
        DISPATCH();
    on_binbytes: // BINBYTES
        ok = counted(4, false, true);
        DISPATCH();
    on_binbytes8: // BINBYTES8
        ok = counted(8, false, true);
        DISPATCH();
    on_bytearray8: // BYTEARRAY8
        if ((ok = counted(8, false, true))) stack.back() = kMutable;
        DISPATCH();
    on_ext: {  // EXT1, EXT2, EXT4: a code above 0
        const int width = op == 0x82 ? 1 : op == 0x83 ? 2 : 4;
        const unsigned char* p = take(static_cast<uint64_t>(width));
        ok = p && (width == 1 ? p[0] : width == 2 ? static_cast<int64_t>(little_endian<2>(p)) : signed32(p)) > 0;
        if (ok) stack.push(0);
        DISPATCH();
    }

    // Tuples and frozensets: one level above their items.
    on_empty_tuple: // EMPTY_TUPLE
        made(1, "tuple");
        stack.push(1);
        DISPATCH();
    on_small_tuple: {  // TUPLE1, TUPLE2, TUPLE3
        const size_t n = static_cast<size_t>(op - 0x84);
        if (!(ok = above(n))) DISPATCH();
        const Depth depth = nesting(stack.size() - n);
        made(depth, "tuple");
        stack.resize(stack.size() - n);
        stack.push(depth);
        DISPATCH();
    }
    on_tuple: {  // TUPLE, FROZENSET
        if (!(ok = pop_mark(mark))) DISPATCH();
        const Depth depth = nesting(mark);
        made(depth, op == 't' ? "tuple" : "frozenset");
        stack.resize(mark);
        stack.push(depth);
        DISPATCH();
    }

    // Lists, dicts and what calls make: depth 0, whatever they hold; they may change.
    on_list: // LIST
        if ((ok = pop_mark(mark))) {
            stack.resize(mark);
            stack.push(kMutable);
        }
        DISPATCH();
    on_dict: // DICT: keys and values in pairs
        if ((ok = pop_mark(mark) && (stack.size() - mark) % 2 == 0)) {
            stack.resize(mark);
            stack.push(kMutable);
        }
        DISPATCH();
    on_inst: // INST: the mark, then module and class lines
        if ((ok = pop_mark(mark) && line(2) && line(2))) {
            stack.resize(mark);
            stack.push(kMutable);
        }
        DISPATCH();
    on_obj: // OBJ: the class above the mark, then its arguments
        if ((ok = pop_mark(mark) && stack.size() > mark)) {
            stack.resize(mark + 1);
            stack.back() = kMutable;
        }
        DISPATCH();
    // What a call makes is a record of the reader's, which takes
    // no change but its one state, or a plain value: one that
    // can change (a set, an ordered mapping, a byte array) says so
    // itself when it is made.
    on_two_make_one: // REDUCE, NEWOBJ, STACK_GLOBAL: two make one
        if ((ok = above(2))) {
            stack.pop();
            stack.back() = 0;
        }
        DISPATCH();
    on_newobj_ex: // NEWOBJ_EX: three make one
        if ((ok = above(3))) {
            stack.resize(stack.size() - 2);
            stack.back() = 0;
        }
        DISPATCH();
    on_binpersid: // BINPERSID
        if ((ok = above(1))) stack.back() = kMutable;
        DISPATCH();

    // Filling an object below: it stays what it was.
    on_append: // APPEND
    on_build: // BUILD: a tuple given None stays itself
        if ((ok = above(2))) stack.pop();
        DISPATCH();
    on_setitem: // SETITEM
        if ((ok = above(3))) stack.resize(stack.size() - 2);
        DISPATCH();
    on_fill_from_mark: // APPENDS, ADDITEMS, SETITEMS: the object below the mark, above the fence
        ok = pop_mark(mark) && mark > fence;
        if (ok && op == 'u') ok = (stack.size() - mark) % 2 == 0;
        if (ok) stack.resize(mark);
        DISPATCH();
    on_readonly_buffer: // READONLY_BUFFER: the top, or a read-only view of it
        ok = above(1);
        DISPATCH();

    // The memo.
    on_put: {  // PUT
        uint64_t index = 0;
        ok = line(2) && above(1) && text_index(text, text + text_size, index);
        if (ok) memo.put(index, stack.back());
        DISPATCH();
    }
    on_binput: {  // BINPUT
        const unsigned char* p = above(1) ? take(1) : nullptr;
        if ((ok = p != nullptr)) memo.put(p[0], stack.back());
        DISPATCH();
    }
    on_long_binput: {  // LONG_BINPUT
        const unsigned char* p = above(1) ? take(4) : nullptr;
        if ((ok = p != nullptr)) memo.put(little_endian<4>(p), stack.back());
        DISPATCH();
    }
    on_memoize: // MEMOIZE
        if ((ok = above(1))) memo.memoize(stack.back());
        DISPATCH();
    on_get_line: {  // GET
        uint64_t index = 0;
        ok = line(2) && text_index(text, text + text_size, index) && get(index);
        DISPATCH();
    }
    on_binget: {  // BINGET
        const unsigned char* p = take(1);
        ok = p && get(p[0]);
        DISPATCH();
    }
    on_long_binget: {  // LONG_BINGET
        const unsigned char* p = take(4);
        ok = p && get(little_endian<4>(p));
        // The rest of a run of them (the items of a long list of shared
        // texts) in one loop, with no dispatch between them.
        while (ok && limit - at >= 5 && data[at] == 'j') {
            ok = get(little_endian<4>(data + at + 1));
            at += 5;
        }
        DISPATCH();
    }

    on_proto: {  // PROTO
        const unsigned char* p = take(1);
        ok = p && *p <= 5;  // past 5 this Python stops
        DISPATCH();
    }
    on_frame: {  // FRAME: bounds reads only
        if (op_at < frame_end) refuse("a frame begins inside another frame");
        const unsigned char* p = take(8);
        const uint64_t n = p ? little_endian<8>(p) : 0;
        // _pickle.c reads the whole frame in first.
        if ((ok = p && n <= static_cast<uint64_t>(INT64_MAX) && n <= size - at)) frame_end = at + n;
        relimit();
        DISPATCH();
    }
unknown:
    return scanned;
#undef DISPATCH
}

}  // namespace reply_reader
