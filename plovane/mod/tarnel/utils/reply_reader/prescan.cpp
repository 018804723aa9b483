#include "prescan.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace reply_reader {
namespace {

// The pass's helpers are inlined whole, so its position and stack stay in
// registers.
#define INLINE __attribute__((always_inline)) inline

// What the pass knows of an object on the machine's stack or in its memo,
// in one word, as it is pushed, copied and fetched for most opcodes:
// - its value: for an object that can change once made (a list, dict, set,
//   byte array, or whatever a call makes), a number of its own; for any
//   other, how far hashing it reaches: 1 + its items' for a tuple or
//   frozenset (a shared item counted every time, as hashing walks it), 1
//   for the rest;
// - its depth: how deep it nests through tuples and frozensets;
// - its flags.
struct Slot {
    uint64_t bits;

    constexpr Slot(uint32_t value, uint8_t depth, uint8_t flags)
        : bits(uint64_t(value) | uint64_t(depth) << 32 | uint64_t(flags) << 40) {}
    Slot() = default;
    uint32_t value() const { return static_cast<uint32_t>(bits); }
    uint8_t depth() const { return static_cast<uint8_t>(bits >> 32); }
    uint8_t flags() const { return static_cast<uint8_t>(bits >> 40); }
    void set(uint8_t flags) { bits |= uint64_t(flags) << 40; }
    void clear(uint8_t flags) { bits &= ~(uint64_t(flags) << 40); }
};
enum : uint8_t {
    kChangeable = 1,  // `value` is the object's number
    kFetched = 2,     // this reference to an object that can change is a memo fetch or a DUP
    kGlobal = 4,      // a global the pickle names
    kTagged = 8,      // it is, or holds, a fetch of an object that was still being built
};
constexpr Slot kPlain(1, 0, 0);

// What the machine's call of anything costs, in the budget's units: the
// value it makes. (A record's further work is charged as it is made.)
constexpr uint64_t kCallCost = 16;

// What is known of an object that can change, by its number.
struct Changeable {
    // Where it was made on the stack: it is being built while the slot
    // there is still it, as made.
    size_t position;
    // 1 + the count of tagged calls when it was first fetched while being
    // built; 0 while it has not been.
    uint32_t fetched_at;
    bool holds_tagged;  // it holds a tagged reference
};

// The arrays the pass grows, freed together when it ends, however it ends.
// The pass's own state then has nothing to destroy, and the compiler keeps
// it in registers: a refusal, an exception, unwinds past it without a
// cleanup that would need it in memory.
class Arrays {
public:
    Arrays() = default;
    Arrays(const Arrays&) = delete;
    Arrays& operator=(const Arrays&) = delete;
    ~Arrays() {
        for (void* array : arrays_) ::operator delete(array);
    }
    void* allocate(size_t bytes) {
        arrays_.reserve(arrays_.size() + 1);
        void* array = ::operator new(bytes);
        arrays_.push_back(array);
        return array;
    }

private:
    std::vector<void*> arrays_;
};

// A stack pushed once for most opcodes: its own small vector, whose push is
// a bare store. The pass makes room for a stretch of input at a time
// (relimit), and an opcode pushes each stack at most once for every byte
// it reads, so a push within the stretch never runs out. Its arrays belong
// to an Arrays; a grown one's old array is freed with them.
template <typename T>
struct Stack {
    T* items;
    size_t size_;
    size_t capacity;
    Arrays* arrays;

    // Room for `capacity` from the start.
    static Stack with(Arrays& arrays, size_t capacity) {
        return Stack{static_cast<T*>(arrays.allocate(capacity * sizeof(T))), 0, capacity, &arrays};
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return items[i]; }
    const T& operator[](size_t i) const { return items[i]; }
    T& back() { return items[size_ - 1]; }
    const T& back() const { return items[size_ - 1]; }
    INLINE void push(T item) { items[size_++] = item; }
    void pop() { --size_; }
    // Only ever shrinks.
    void resize(size_t size) { size_ = size; }
    // Room for `n` more pushes.
    INLINE void reserve_more(size_t n) {
        if (__builtin_expect(capacity - size_ < n, 0)) {
            capacity = std::max(capacity * 2, size_ + n);
            items = grown(*arrays, items, size_, capacity);
        }
    }

private:
    // The `size` items copied to a new array of `capacity`.
    __attribute__((noinline)) static T* grown(Arrays& arrays, T* items, size_t size, size_t capacity) {
        T* out = static_cast<T*>(arrays.allocate(capacity * sizeof(T)));
        std::copy(items, items + size, out);
        return out;
    }
};

template <int width>
uint64_t little_endian(const unsigned char* p) {
    uint64_t out = 0;
    for (int i = width - 1; i >= 0; --i) out = (out << 8) | p[i];
    return out;
}

// calc_binint: little-endian, and signed only when 4 bytes wide.
template <int width>
int64_t binint(const unsigned char* p) {
    const uint64_t u = little_endian<width>(p);
    return width == 4 ? static_cast<int32_t>(static_cast<uint32_t>(u)) : static_cast<int64_t>(u);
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

// ---------------------------------------------------------------------------
// The pass's state, and what every opcode shares

// How much input the pass reads between looks at its stacks' room.
constexpr size_t kStretch = 1024;

// Room from the start for the first stretch of a reply of `n` bytes; for
// the memo entries or objects that can change, for as many as the reply may
// set, `bytes_each` a piece (a memo entry takes two bytes at the least: an
// object and MEMOIZE), up to 65,536: past that they grow as the pickle sets
// them, so a reply of one large payload reserves nothing for it.
size_t first_room(size_t n) { return std::min(n, kStretch) + 1; }
size_t room_for(size_t n, size_t bytes_each) {
    return std::max(first_room(n), std::min<size_t>(n / bytes_each + 16, size_t(1) << 16));
}

struct Scan {
    Scan(Arrays& arrays, const unsigned char* d, size_t n, uint64_t bound)
        : data(d), end(d + n), at(d), frame_end(d), limit(d), expansion_bound(bound),
          stack(Stack<Slot>::with(arrays, first_room(n))), marks(Stack<size_t>::with(arrays, first_room(n))),
          memo(Stack<Slot>::with(arrays, room_for(n, 2))), changeable(Stack<Changeable>::with(arrays, room_for(n, 8))),
          globals(Stack<size_t>::with(arrays, first_room(n) + 1)), tagged(Stack<size_t>::with(arrays, first_room(n) + 1)) {
        globals.push(0);
        tagged.push(0);
    }

    // The input, and the next byte to read.
    const unsigned char* data;
    const unsigned char* end;
    const unsigned char* at;
    // The end of the frame being read; at or before `at` when none is.
    const unsigned char* frame_end;
    // The end of the stretch being read (relimit): how far an argument may
    // run with no more checks. Never before `at` once an opcode is read.
    const unsigned char* limit;
    // The most a tuple's hashing may reach: the reply's budget.
    uint64_t expansion_bound;
    // What the machine will spend on its memo, on hashing and on calls,
    // charged once the pass is over (before the machine runs), in the
    // budget's units.
    uint64_t hashing = 0, calls = 0;
    // The machine's stack, and its marks: each the stack size when set.
    // Nothing below the top mark (the fence) can be popped.
    Stack<Slot> stack;
    Stack<size_t> marks;
    size_t fence = 0;
    Stack<Slot> memo;  // set entries: 0, 1, 2... and no gaps
    // Objects that can change, by number. The places on the stack (rising)
    // of the globals and of the tagged slots, which need a look when they
    // leave it, each noted as place + 1 above a 0 that never leaves.
    Stack<Changeable> changeable;
    Stack<size_t> globals, tagged;
    uint32_t tagged_calls = 0;  // calls handed something tagged, so far
    bool globals_escape = false;
    // The text argument just read, with its '\n'.
    const unsigned char* text = nullptr;
    size_t text_size = 0;
};

// The refusals, out of line and given values only, so that the pass's
// state never leaves its registers on the way to them.
[[noreturn]] __attribute__((noinline, cold)) void malformed_at(size_t at, const char* what) {
    refuse(std::string("it is not a pickle the reader can follow: ") + what + " by byte " + std::to_string(at));
}
[[noreturn]] __attribute__((noinline, cold)) void refuse_text(const char* what) { refuse(what); }
[[noreturn]] __attribute__((noinline, cold)) void refuse_change(const char* opcode, const char* why) {
    refuse(std::string(opcode) + why);
}
[[noreturn]] __attribute__((noinline, cold)) void refuse_tuple(const char* what, const char* why) {
    refuse(std::string("a ") + what + why);
}
[[noreturn]] INLINE void malformed(const Scan& s, const char* what) { malformed_at(s.at - s.data, what); }
[[noreturn]] INLINE void cut_short(const Scan& s) { malformed_at(s.at - s.data, "an argument is cut short"); }
[[noreturn]] INLINE void underflow(const Scan& s) { malformed_at(s.at - s.data, "the stack underflows"); }

// The bytes left from `at` to `end`.
INLINE size_t left(const unsigned char* at, const unsigned char* end) { return static_cast<size_t>(end - at); }

// The next stretch: on to the frame's end while one is read, else the
// input's, and no further than kStretch. Each stack is given room for a push
// a byte, and one more for the opcode being read.
INLINE void relimit(Scan& s) {
    const unsigned char* end = s.at < s.frame_end ? s.frame_end : s.end;
    s.limit = left(s.at, end) > kStretch ? s.at + kStretch : end;
    const size_t pushes = left(s.at, s.limit) + 1;
    // An object that can change is known by a number of 32 bits.
    if (s.changeable.size() + pushes > UINT32_MAX - 1) refuse_text("it makes more objects than the reader counts");
    s.stack.reserve_more(pushes);
    s.marks.reserve_more(pushes);
    s.memo.reserve_more(pushes);
    s.changeable.reserve_more(pushes);
    s.globals.reserve_more(pushes);
    s.tagged.reserve_more(pushes);
}

// Reading a file, _pickle.c drops what is left of a frame when an argument
// runs past it and reads the argument after the frame; reading bytes, it
// reads on. Those two readings part there, so it is refused.
INLINE void past_frame(const Scan& s, const unsigned char* end) {
    if (s.at < s.frame_end && end > s.frame_end) refuse_text("a frame ends inside an opcode's argument");
}

// `n` bytes of argument, as _Unpickler_Read gives them.
INLINE const unsigned char* take(Scan& s, uint64_t n) {
    const unsigned char* p = s.at;
    if (__builtin_expect(n <= left(s.at, s.limit), 1)) {
        s.at += n;
        return p;
    }
    if (left(s.at, s.end) < n) cut_short(s);
    past_frame(s, s.at + n);
    s.at += n;
    relimit(s);
    return p;
}

// A payload _Unpickler_ReadInto copies out: from the frame's rest, then on
// from the file, the same in every reading. Skipped unread.
INLINE void skip(Scan& s, uint64_t n) {
    if (__builtin_expect(n <= left(s.at, s.limit), 1)) {
        s.at += n;
        return;
    }
    if (left(s.at, s.end) < n) cut_short(s);
    s.at += n;
    relimit(s);
}

// A line, up to and including its '\n', as _Unpickler_Readline gives it;
// `min` is the shortest line _pickle.c takes (else bad_readline).
INLINE void line(Scan& s, size_t min) {
    const void* newline = s.at < s.end ? std::memchr(s.at, '\n', left(s.at, s.end)) : nullptr;
    if (!newline) malformed(s, "a line has no end");
    const unsigned char* end = static_cast<const unsigned char*>(newline) + 1;
    past_frame(s, end);
    s.text = s.at;
    s.text_size = left(s.at, end);
    s.at = end;
    relimit(s);
    if (s.text_size < min) malformed(s, "a line is too short");
}

// calc_binsize: an unsigned length of `width` bytes, past Py_ssize_t an error.
template <int width>
INLINE uint64_t binsize(Scan& s) {
    const uint64_t n = little_endian<width>(take(s, width));
    if (n > static_cast<uint64_t>(INT64_MAX)) malformed(s, "a length is past the largest size");
    return n;
}

// --- the stack ---------------------------------------------------------------

INLINE bool above(const Scan& s, size_t n) { return s.stack.size() - s.fence >= n; }
INLINE void need_above(const Scan& s, size_t n) {
    if (!above(s, n)) underflow(s);
}

// Pushes `slot`, noting its place if it is a global or tagged.
INLINE void push(Scan& s, Slot slot) {
    if (__builtin_expect(slot.flags() & (kGlobal | kTagged), 0)) {
        if (slot.flags() & kGlobal) s.globals.push(s.stack.size() + 1);
        if (slot.flags() & kTagged) s.tagged.push(s.stack.size() + 1);
    }
    s.stack.push(slot);
}

// A new object that can change: a number of its own, and it is being built
// while it stays where it is made.
INLINE void push_changeable(Scan& s, bool holds_tagged) {
    s.changeable.push(Changeable{s.stack.size(), 0, holds_tagged});
    push(s, Slot(static_cast<uint32_t>(s.changeable.size()), 0,
                 static_cast<uint8_t>(kChangeable | (holds_tagged ? kTagged : 0))));
}

// Whether the object numbered `serial`, made at c.position, is still there
// as made.
INLINE bool being_built(const Scan& s, uint32_t serial, const Changeable& c) {
    if (c.position >= s.stack.size()) return false;
    const Slot there = s.stack[c.position];
    return there.value() == serial && (there.flags() & (kChangeable | kFetched)) == kChangeable;
}

// Everything from stack[to] up leaves the stack: made into something, handed
// to a call, or dropped. Whether any of it was tagged. When it leaves `as
// data`, a global among it (but the callable at `callable`) is used as data.
template <bool as_data>
INLINE bool shrink(Scan& s, size_t to, size_t callable = SIZE_MAX - 1) {
    while (s.globals.back() > to) {
        if (as_data && s.globals.back() != callable + 1) s.globals_escape = true;
        s.globals.pop();
    }
    bool tagged = false;
    while (s.tagged.back() > to) {
        tagged = true;
        s.tagged.pop();
    }
    s.stack.resize(to);
    return tagged;
}

// stack[from] up leaves the stack as data: a container's items, a call's
// arguments, a state. Whether anything of it was tagged.
INLINE bool consume(Scan& s, size_t from) { return shrink<true>(s, from); }

// _pickle.c's marker(): pops the top mark; the stack size it was set at.
INLINE size_t marker(Scan& s) {
    if (s.marks.empty()) malformed(s, "there is no MARK");
    const size_t mark = s.fence;
    s.marks.pop();
    s.fence = s.marks.empty() ? 0 : s.marks.back();
    return mark;
}

// --- changes and calls -------------------------------------------------------

// APPEND(S), SETITEM(S), ADDITEMS or BUILD change the object at
// stack[position], now the top, with what was above it (`tagged` if any of
// it was). A call handed it while it was still being built (through a fetch
// that a tagged call got since) would see it otherwise than plain pickle's
// callee did.
INLINE void change(Scan& s, size_t position, bool tagged, const char* what) {
    Slot& target = s.stack[position];
    if (target.flags() & kFetched) refuse_change(what, " changes an object fetched from the memo");
    if (!(target.flags() & kChangeable)) return;  // a value that cannot change: the machine refuses it
    Changeable& c = s.changeable[target.value() - 1];
    if (c.fetched_at && s.tagged_calls >= c.fetched_at)
        refuse_change(what, " changes an object after a call was handed it while it was being built");
    if (tagged && !(target.flags() & kTagged)) {
        // What was above it has left: its place is the top of the tagged.
        c.holds_tagged = true;
        target.set(kTagged);
        s.tagged.push(position + 1);
    }
}

// What hashing the keys or members at stack[from, size) by `stride` reaches,
// noted: the machine hashes each as it makes the mapping or set.
INLINE void note_hashing(Scan& s, size_t from, size_t stride) {
    for (size_t i = from; i < s.stack.size(); i += stride) {
        const Slot& key = s.stack[i];
        s.hashing += key.flags() & kChangeable ? 1 : key.value();
    }
}

// A tuple or frozenset of stack[from] up: one level above its items.
INLINE void make_tuple(Scan& s, size_t from, const char* what) {
    uint32_t depth = 0;
    uint64_t size = 1;
    for (size_t i = from; i < s.stack.size(); ++i) {
        const Slot& item = s.stack[i];
        depth = std::max<uint32_t>(depth, item.depth());
        size += item.flags() & kChangeable ? 1 : item.value();
    }
    if (depth + 1 > static_cast<uint32_t>(kDepthBound))
        refuse_tuple(what, (" nests deeper than " + std::to_string(kDepthBound) + " levels").c_str());
    if (size > s.expansion_bound)
        refuse_tuple(what, " reaches more objects when hashed than a reply of its size may");
    const bool tagged = consume(s, from);
    push(s, Slot(static_cast<uint32_t>(size), static_cast<uint8_t>(depth + 1), static_cast<uint8_t>(tagged ? kTagged : 0)));
}

// A fetch of `slot` (from the memo, or the top of the stack): the object
// itself, once more. One that can change is noted as fetched, and tagged
// while it is being built, or when it holds something tagged; what cannot
// change needs neither.
INLINE void fetch(Scan& s, Slot slot) {
    if (slot.flags() & kChangeable) {
        Changeable& c = s.changeable[slot.value() - 1];
        bool tagged = c.holds_tagged;
        if (being_built(s, slot.value(), c)) {
            tagged = true;
            if (!c.fetched_at) c.fetched_at = s.tagged_calls + 1;
        }
        slot.clear(kTagged);
        slot.set(static_cast<uint8_t>(kFetched | (tagged ? kTagged : 0)));
    }
    push(s, slot);
}

INLINE void memo_put(Scan& s, uint64_t index) {
    need_above(s, 1);
    if (index > s.memo.size()) refuse_text("a memo index is past the entries the pickle has set");
    Slot entry = s.stack.back();
    entry.clear(kFetched);
    if (index == s.memo.size()) {
        s.memo.push(entry);
    } else {
        s.memo[index] = entry;
    }
}

INLINE void memo_get(Scan& s, uint64_t index) {
    if (index >= s.memo.size()) malformed(s, "a memo index is not set");
    fetch(s, s.memo[index]);
}

// ---------------------------------------------------------------------------
// The opcodes, each as _pickle.c's load_* reads it

INLINE void load_mark(Scan& s) {
    s.fence = s.stack.size();
    s.marks.push(s.fence);
}

INLINE void load_pop(Scan& s) {  // takes the top mark instead when nothing is above it
    if (!s.marks.empty() && s.fence == s.stack.size()) {
        s.marks.pop();
        s.fence = s.marks.empty() ? 0 : s.marks.back();
    } else {
        need_above(s, 1);
        shrink<false>(s, s.stack.size() - 1);
    }
}

INLINE void load_pop_mark(Scan& s) { shrink<false>(s, marker(s)); }

INLINE void load_dup(Scan& s) {
    need_above(s, 1);
    fetch(s, s.stack.back());
}

INLINE void load_none(Scan& s) { s.stack.push(kPlain); }  // also NEWTRUE, NEWFALSE

INLINE void load_int(Scan& s) {  // also LONG and FLOAT: the machine reads the text
    line(s, 2);
    s.stack.push(kPlain);
}

INLINE void load_string(Scan& s) {  // quoted alike at both ends
    line(s, 1);
    if (!(s.text_size >= 3 && s.text[0] == s.text[s.text_size - 2] && (s.text[0] == '\'' || s.text[0] == '"')))
        malformed(s, "a STRING is not quoted");
    s.stack.push(kPlain);
}

INLINE void load_unicode(Scan& s) {
    line(s, 1);
    s.stack.push(kPlain);
}

template <int width>
INLINE void load_binintx(Scan& s) {  // BININT1, BININT2, BININT; BINFLOAT is 8
    take(s, width);
    s.stack.push(kPlain);
}

template <int width>
INLINE void load_counted_long(Scan& s) {  // LONG1, LONG4: a signed length
    const int64_t n = binint<width>(take(s, width));
    if (n < 0) malformed(s, "a LONG has a negative length");
    take(s, static_cast<uint64_t>(n));
    s.stack.push(kPlain);
}

// SHORT_BINSTRING, BINSTRING, SHORT_BINUNICODE, BINUNICODE, BINUNICODE8:
// an unsigned length, then as many bytes read in place.
template <int width>
INLINE void load_counted_text(Scan& s) {
    take(s, binsize<width>(s));
    s.stack.push(kPlain);
}

template <int width>
INLINE void load_counted_binbytes(Scan& s) {  // SHORT_BINBYTES, BINBYTES, BINBYTES8: copied out
    skip(s, binsize<width>(s));
    s.stack.push(kPlain);
}

INLINE void load_counted_bytearray(Scan& s) {  // BYTEARRAY8: a byte array can change
    skip(s, binsize<8>(s));
    push_changeable(s, false);
}

INLINE void load_readonly_buffer(Scan& s) { need_above(s, 1); }  // the top, or a read-only view of it

INLINE void load_empty_list(Scan& s) { push_changeable(s, false); }  // also EMPTY_DICT, EMPTY_SET

template <size_t n>
INLINE void load_counted_tuple(Scan& s) {  // EMPTY_TUPLE, TUPLE1, TUPLE2, TUPLE3
    need_above(s, n);
    make_tuple(s, s.stack.size() - n, "tuple");
}

INLINE void load_tuple(Scan& s) { make_tuple(s, marker(s), "tuple"); }

INLINE void load_frozenset(Scan& s) {
    const size_t mark = marker(s);
    note_hashing(s, mark, 1);
    make_tuple(s, mark, "frozenset");
}

INLINE void load_list(Scan& s) { push_changeable(s, consume(s, marker(s))); }

INLINE void load_dict(Scan& s) {  // keys and values in pairs
    const size_t mark = marker(s);
    if ((s.stack.size() - mark) % 2) malformed(s, "a DICT has an odd number of items");
    note_hashing(s, mark, 2);
    push_changeable(s, consume(s, mark));
}

// A call is handed stack[from] up: the callable or class at stack[from],
// its arguments above. What it makes can change (BUILD gives it a state),
// and holds what it was handed.
INLINE void call(Scan& s, size_t from, size_t arguments) {
    ++s.calls;
    const bool tagged = shrink<true>(s, from, arguments == from ? SIZE_MAX - 1 : from);
    if (tagged) ++s.tagged_calls;
    push_changeable(s, tagged);
}

INLINE void load_obj(Scan& s) {  // the class above the mark, then its arguments
    const size_t mark = marker(s);
    if (s.stack.size() - mark < 1) underflow(s);
    call(s, mark, mark + 1);
}

INLINE void load_inst(Scan& s) {  // the mark, then module and class lines
    const size_t mark = marker(s);
    line(s, 2);
    line(s, 2);
    call(s, mark, mark);
}

template <size_t n>
INLINE void load_newobj(Scan& s) {  // REDUCE and NEWOBJ take 2; NEWOBJ_EX 3
    need_above(s, n);
    const size_t from = s.stack.size() - n;
    call(s, from, from + 1);
}

constexpr Slot kGlobalSlot(1, 0, kGlobal);

INLINE void load_global(Scan& s) {  // module and name lines
    line(s, 2);
    line(s, 2);
    push(s, kGlobalSlot);
}

INLINE void load_stack_global(Scan& s) {  // two texts make one
    need_above(s, 2);
    consume(s, s.stack.size() - 2);
    push(s, kGlobalSlot);
}

template <int width>
INLINE void load_extension(Scan& s) {  // EXT1, EXT2, EXT4: a code above 0
    if (binint<width>(take(s, width)) <= 0) malformed(s, "an EXT code is not above 0");
    push(s, kGlobalSlot);
}

// do_append(x): the object at stack[x - 1] given stack[x] up.
INLINE void do_append(Scan& s, size_t x, const char* what) {
    if (x > s.stack.size() || x <= s.fence) underflow(s);
    if (x == s.stack.size()) return;  // nothing to do
    change(s, x - 1, consume(s, x), what);
}

INLINE void load_append(Scan& s) {
    if (s.stack.size() - 1 <= s.fence) underflow(s);
    do_append(s, s.stack.size() - 1, "APPEND");
}

INLINE void load_appends(Scan& s) { do_append(s, marker(s), "APPENDS"); }

// do_setitems(x): the object at stack[x - 1] given keys and values from
// stack[x] up.
INLINE void do_setitems(Scan& s, size_t x, const char* what) {
    if (x > s.stack.size() || x <= s.fence) underflow(s);
    if (x == s.stack.size()) return;  // nothing to do
    if ((s.stack.size() - x) % 2) malformed(s, "a SETITEMS has an odd number of items");
    note_hashing(s, x, 2);
    change(s, x - 1, consume(s, x), what);
}

INLINE void load_setitem(Scan& s) {
    if (s.stack.size() < 2) underflow(s);
    do_setitems(s, s.stack.size() - 2, "SETITEM");
}

INLINE void load_setitems(Scan& s) { do_setitems(s, marker(s), "SETITEMS"); }

INLINE void load_additems(Scan& s) {
    const size_t mark = marker(s);
    if (mark > s.stack.size() || mark <= s.fence) underflow(s);
    if (mark == s.stack.size()) return;  // nothing to do
    note_hashing(s, mark, 1);
    change(s, mark - 1, consume(s, mark), "ADDITEMS");
}

// BUILD hands the object below the state on top: a change of the object,
// and a call that is handed the state.
INLINE void load_build(Scan& s) {
    if (s.stack.size() < 2 || s.stack.size() - 2 < s.fence) underflow(s);
    const size_t target = s.stack.size() - 2;
    if (s.stack[target].flags() & kGlobal) refuse_text("BUILD gives a global a state");
    const bool tagged = consume(s, target + 1);
    change(s, target, tagged, "BUILD");
    if (tagged) ++s.tagged_calls;
}

INLINE void load_put(Scan& s) {
    line(s, 2);
    need_above(s, 1);
    uint64_t index = 0;
    if (!text_index(s.text, s.text + s.text_size, index)) malformed(s, "a PUT index is not a number");
    memo_put(s, index);
}

INLINE void load_binput(Scan& s) { memo_put(s, take(s, 1)[0]); }

INLINE void load_long_binput(Scan& s) { memo_put(s, little_endian<4>(take(s, 4))); }

INLINE void load_memoize(Scan& s) { memo_put(s, s.memo.size()); }

// MEMOIZE of an object just made (never a fetch): the top, noted at the
// memo's end.
INLINE void memoize_made(Scan& s) {
    s.memo.push(s.stack.back());
}

INLINE void load_get(Scan& s) {
    line(s, 2);
    uint64_t index = 0;
    if (!text_index(s.text, s.text + s.text_size, index)) malformed(s, "a GET index is not a number");
    memo_get(s, index);
}

INLINE void load_binget(Scan& s) { memo_get(s, take(s, 1)[0]); }

INLINE void load_long_binget(Scan& s) {
    memo_get(s, little_endian<4>(take(s, 4)));
    // The rest of a run of them (the items of a long list of shared texts)
    // in one loop, with no dispatch between them.
    while (left(s.at, s.limit) >= 5 && *s.at == 'j') {
        const uint64_t index = little_endian<4>(s.at + 1);
        if (index >= s.memo.size()) malformed(s, "a memo index is not set");
        fetch(s, s.memo[index]);
        s.at += 5;
    }
}

INLINE void load_proto(Scan& s) {
    if (take(s, 1)[0] > 5) malformed(s, "its protocol is past 5");
}

INLINE void load_frame(Scan& s) {  // bounds reads only
    if (s.at - 1 < s.frame_end) refuse_text("a frame begins inside another frame");
    const uint64_t n = binsize<8>(s);
    // _pickle.c reads the whole frame in first.
    if (n > left(s.at, s.end)) cut_short(s);
    s.frame_end = s.at + n;
    relimit(s);
}

}  // namespace

Prescan prescan(const unsigned char* data, size_t size, Budget& budget) {
    Arrays arrays;
    Scan s(arrays, data, size, std::min<uint64_t>(budget.total(), UINT32_MAX - 1));
    // Each opcode's handler ends in a dispatch of its own, so the processor
    // predicts the next opcode from the one just read (one shared jump, as
    // a switch makes, mispredicts on most mixed rows).
    // Filled once; the reader runs with the interpreter's lock held.
    static const void* table[256];
    static bool filled = false;
    if (!filled) {
        const std::pair<unsigned char, const void*> opcodes[] = {
            {'(', &&on_mark}, {'.', &&on_stop}, {'0', &&on_pop}, {'1', &&on_pop_mark}, {'2', &&on_dup},
            {'N', &&on_none}, {0x88, &&on_none}, {0x89, &&on_none}, {'I', &&on_int}, {'L', &&on_int},
            {'F', &&on_int}, {'S', &&on_string}, {'V', &&on_unicode}, {'K', &&on_binint1}, {'M', &&on_binint2},
            {'J', &&on_binint}, {'G', &&on_binfloat}, {0x8a, &&on_long1}, {0x8b, &&on_long4},
            {'U', &&on_short_binstring}, {'T', &&on_binstring}, {0x8c, &&on_short_binunicode},
            {'X', &&on_binunicode}, {0x8d, &&on_binunicode8}, {'C', &&on_short_binbytes}, {'B', &&on_binbytes},
            {0x8e, &&on_binbytes8}, {0x96, &&on_bytearray8}, {0x98, &&on_readonly_buffer},
            {')', &&on_empty_tuple}, {0x85, &&on_tuple1}, {0x86, &&on_tuple2}, {0x87, &&on_tuple3},
            {'t', &&on_tuple}, {']', &&on_empty_list}, {'}', &&on_empty_list}, {0x8f, &&on_empty_list},
            {'l', &&on_list}, {'d', &&on_dict}, {0x91, &&on_frozenset}, {'o', &&on_obj}, {'i', &&on_inst},
            {'R', &&on_reduce}, {0x81, &&on_reduce}, {0x92, &&on_newobj_ex}, {'c', &&on_global},
            {0x93, &&on_stack_global}, {0x82, &&on_ext1}, {0x83, &&on_ext2}, {0x84, &&on_ext4},
            {'a', &&on_append}, {'e', &&on_appends}, {'s', &&on_setitem}, {'u', &&on_setitems},
            {0x90, &&on_additems}, {'b', &&on_build}, {'p', &&on_put}, {'q', &&on_binput},
            {'r', &&on_long_binput}, {0x94, &&on_memoize}, {'g', &&on_get}, {'h', &&on_binget},
            {'j', &&on_long_binget}, {0x80, &&on_proto}, {0x95, &&on_frame},
        };
        for (const void*& handler : table) handler = &&unknown;
        for (const auto& opcode : opcodes) table[opcode.first] = opcode.second;
        filled = true;
    }
    unsigned char op = 0;
    // The next opcode: within a frame, or on past the last. An opcode the
    // table sends to `unknown` is none the machine knows, or one that needs
    // what the reader never gives it: a persistent id, an out-of-band buffer.
#define DISPATCH()                                             \
    do {                                                       \
        if (__builtin_expect(s.at >= s.limit, 0)) goto next;   \
        op = *s.at++;                                          \
        goto* table[op];                                       \
    } while (0)
    // After an opcode that makes an object, the MEMOIZE that pickle.dumps
    // writes after nearly every one is taken at once, with no dispatch.
#define DISPATCH_MADE()                                                        \
    do {                                                                       \
        if (__builtin_expect(s.at < s.limit && *s.at == 0x94, 1)) {            \
            ++s.at;                                                            \
            memoize_made(s);                                                   \
        }                                                                      \
        DISPATCH();                                                            \
    } while (0)

next:
    if (s.at >= s.end) malformed(s, "it ends before its STOP");
    relimit(s);
    DISPATCH();

on_mark: load_mark(s); DISPATCH();
on_stop: {
    need_above(s, 1);
    if (s.stack.back().flags() & kGlobal) s.globals_escape = true;
    // The machine's memo grows to twice what it holds, a pointer each; it
    // hashes what the pass noted.
    budget.charge(s.memo.size(), 2 * sizeof(void*), "its memo");
    budget.charge(s.hashing, "hashing its keys");
    budget.charge(s.calls, kCallCost, "its calls");
    Prescan scanned;
    scanned.globals_escape = s.globals_escape;
    return scanned;
}
on_pop: load_pop(s); DISPATCH();
on_pop_mark: load_pop_mark(s); DISPATCH();
on_dup: load_dup(s); DISPATCH();
on_none: load_none(s); DISPATCH();
on_int: load_int(s); DISPATCH();
on_string: load_string(s); DISPATCH_MADE();
on_unicode: load_unicode(s); DISPATCH_MADE();
on_binint1: load_binintx<1>(s); DISPATCH();
on_binint2: load_binintx<2>(s); DISPATCH();
on_binint: load_binintx<4>(s); DISPATCH();
on_binfloat: load_binintx<8>(s); DISPATCH();
on_long1: load_counted_long<1>(s); DISPATCH();
on_long4: load_counted_long<4>(s); DISPATCH();
on_short_binstring: load_counted_text<1>(s); DISPATCH_MADE();
on_binstring: load_counted_text<4>(s); DISPATCH_MADE();
on_short_binunicode: load_counted_text<1>(s); DISPATCH_MADE();
on_binunicode: load_counted_text<4>(s); DISPATCH_MADE();
on_binunicode8: load_counted_text<8>(s); DISPATCH_MADE();
on_short_binbytes: load_counted_binbytes<1>(s); DISPATCH_MADE();
on_binbytes: load_counted_binbytes<4>(s); DISPATCH_MADE();
on_binbytes8: load_counted_binbytes<8>(s); DISPATCH_MADE();
on_bytearray8: load_counted_bytearray(s); DISPATCH_MADE();
on_readonly_buffer: load_readonly_buffer(s); DISPATCH();
on_empty_tuple: load_counted_tuple<0>(s); DISPATCH_MADE();
on_tuple1: load_counted_tuple<1>(s); DISPATCH_MADE();
on_tuple2: load_counted_tuple<2>(s); DISPATCH_MADE();
on_tuple3: load_counted_tuple<3>(s); DISPATCH_MADE();
on_tuple: load_tuple(s); DISPATCH_MADE();
on_empty_list: load_empty_list(s); DISPATCH_MADE();
on_list: load_list(s); DISPATCH_MADE();
on_dict: load_dict(s); DISPATCH_MADE();
on_frozenset: load_frozenset(s); DISPATCH_MADE();
on_obj: load_obj(s); DISPATCH_MADE();
on_inst: load_inst(s); DISPATCH_MADE();
on_reduce: load_newobj<2>(s); DISPATCH_MADE();
on_newobj_ex: load_newobj<3>(s); DISPATCH_MADE();
on_global: load_global(s); DISPATCH_MADE();
on_stack_global: load_stack_global(s); DISPATCH_MADE();
on_ext1: load_extension<1>(s); DISPATCH();
on_ext2: load_extension<2>(s); DISPATCH();
on_ext4: load_extension<4>(s); DISPATCH();
on_append: load_append(s); DISPATCH();
on_appends: load_appends(s); DISPATCH();
on_setitem: load_setitem(s); DISPATCH();
on_setitems: load_setitems(s); DISPATCH();
on_additems: load_additems(s); DISPATCH();
on_build: load_build(s); DISPATCH();
on_put: load_put(s); DISPATCH();
on_binput: load_binput(s); DISPATCH();
on_long_binput: load_long_binput(s); DISPATCH();
on_memoize: load_memoize(s); DISPATCH();
on_get: load_get(s); DISPATCH();
on_binget: load_binget(s); DISPATCH();
on_long_binget: load_long_binget(s); DISPATCH();
on_proto: load_proto(s); DISPATCH();
on_frame: load_frame(s); DISPATCH();
unknown:
    if (op == 'P' || op == 'Q') refuse_text("a persistent id is not data");
    if (op == 0x97) refuse_text("an out-of-band buffer is not data");
    malformed(s, "an unknown opcode");
#undef DISPATCH
#undef DISPATCH_MADE
}

}  // namespace reply_reader
