#include "plcore/exit.hpp"

#include <pthread.h>
#include <pythread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "internal.hpp"
#include "plcore/function.hpp"
#include "plcore/python.hpp"

// The guard counts calls with plain loads and stores, ordered by the
// interpreter lock (add_in_flight): a build without that lock would lose counts.
#ifdef Py_GIL_DISABLED
#error "plcore's exit guard relies on the interpreter lock: a free-threaded build is not supported"
#endif

namespace plcore {

namespace {

// One guard for the whole process, shared by all our modules (each carries
// its own copy of this library), found under a versioned key of the
// interpreter's dict. Its layout never changes under that key.
struct ExitGuard {
    std::atomic<long> in_flight{0};            // native calls running, nested ones included
    std::atomic<int> draining{0};              // the interpreter has begun to exit
    std::atomic<unsigned long> exiting_thread{0};  // the thread that runs the exit
    pthread_key_t depth_key;                   // where this thread counts the native calls it is inside
};

const char* const kGuardKey = "plcore.exit_guard/2";
// How long the exit lets running calls finish.
constexpr auto kDrainLimit = std::chrono::seconds(10);

ExitGuard* g_guard = nullptr;  // the shared guard; never freed

// The count of native calls this thread is inside, shared by all our
// modules: a thread-local of the module that saw the thread first, found
// through the guard's key. Only its own thread reads it, and modules are
// never unloaded, so it lives as long as the thread. Reached once per call
// and changed in place, it costs no key write per call. (Should the key
// refuse the cell for want of memory, this module's calls still count
// there; the key is asked again at the next call.)
intptr_t& depth(const ExitGuard& g) {
    if (void* cell = pthread_getspecific(g.depth_key)) return *static_cast<intptr_t*>(cell);
    thread_local intptr_t cell = 0;
    pthread_setspecific(g.depth_key, &cell);
    return cell;
}

// Changes the count of calls in flight. Every change before the exit is
// made holding the interpreter lock, which orders them. Two writers go
// without it, both on a thread the interpreter ends with a forced unwind:
// CallScope's destructor, which the unwind runs, and park_after_forced_unwind,
// where the unwind is caught. The interpreter ends threads that way only
// once the exit hooks, the drain among them, have run: both writes come after
// the drain's last read of the count, and nothing reads it again. So a plain
// load and store is as good as a locked read-modify-write here, at a fraction
// of its cost on every native call.
void add_in_flight(ExitGuard& g, long n) {
    g.in_flight.store(g.in_flight.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

bool must_park(const ExitGuard& g) {
    return g.draining.load(std::memory_order_acquire) &&
           g.exiting_thread.load(std::memory_order_relaxed) != PyThread_get_thread_ident();
}

// Parks the thread for good; the process ends around it. `holds_lock`:
// the thread holds the interpreter lock and gives it away first.
[[noreturn]] void park(bool holds_lock) {
    if (holds_lock) PyEval_SaveThread();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The atexit hook: new calls park from now on, and the calls already
// running (on other threads) are let finish while this thread waits without
// the interpreter lock.
py::object drain(Args&) {
    ExitGuard& g = *g_guard;
    g.exiting_thread.store(PyThread_get_thread_ident());
    g.draining.store(1, std::memory_order_release);
    const long own = static_cast<long>(depth(g));  // this hook's own call included
    Py_BEGIN_ALLOW_THREADS
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    while (g.in_flight.load() > own && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
    return py::none();
}

// In a forked child only the forking thread goes on: only its calls run.
void after_fork_in_child() {
    if (g_guard) g_guard->in_flight.store(static_cast<long>(depth(*g_guard)));
}

void free_nothing(PyObject*) {}

}  // namespace

namespace detail {

void attach_exit_guard() {
    if (g_guard) return;
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!shared) raise_text(PyExc_SystemError, "plcore: the interpreter has no dict");
    PyObject* found = PyDict_GetItemString(shared, kGuardKey);
    if (found) {
        g_guard = static_cast<ExitGuard*>(PyCapsule_GetPointer(found, kGuardKey));
        if (!g_guard) throw py::error_already_set();
        return;
    }
    auto* guard = new ExitGuard();
    if (pthread_key_create(&guard->depth_key, nullptr) != 0) {
        delete guard;
        raise_text(PyExc_SystemError, "plcore: no thread key for the exit guard");
    }
    py::object capsule = steal(PyCapsule_New(guard, kGuardKey, free_nothing));
    if (PyDict_SetItemString(shared, kGuardKey, capsule.ptr()) < 0) throw py::error_already_set();
    g_guard = guard;
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    py::object hook = make_function("_plcore_exit_drain", {}, drain);
    call(py::module_::import("atexit").attr("register"), {hook});
}

intptr_t& enter_call() {
    ExitGuard& g = *g_guard;
    intptr_t& d = depth(g);
    // A new outermost call during the exit parks; nested ones belong to a
    // call that is being let finish.
    if (d == 0 && must_park(g)) park(true);
    ++d;
    add_in_flight(g, 1);
    return d;
}

void leave_call(intptr_t& depth) {
    --depth;
    add_in_flight(*g_guard, -1);
}

void park_after_forced_unwind() {
    // The interpreter is ending this thread: whatever it unwound is gone,
    // and it holds no lock. Its calls no longer run.
    ExitGuard& g = *g_guard;
    g.in_flight.fetch_sub(static_cast<long>(depth(g)));
    park(false);
}

}  // namespace detail

namespace {

// A stretch of a call that the exit does not wait for: the thread's calls
// leave the count for its length and come back after it, unless the
// interpreter began to exit meanwhile.
class Blocking {
public:
    Blocking() : g_(*g_guard), depth_(static_cast<long>(depth(g_))) { add_in_flight(g_, -depth_); }
    void resume() {
        if (must_park(g_)) park(true);
        add_in_flight(g_, depth_);
    }
    [[noreturn]] void park_unwound() { park(false); }

private:
    ExitGuard& g_;
    long depth_;
};

constexpr size_t kMaxBlockingArgs = 8;

// Runs `call` (which makes one C call and returns its new reference, or
// null with the error set) as a blocking stretch of the running native call.
template <class Call>
py::object run_blocking(const Call& call) {
    Blocking blocking;
    PyObject* result = nullptr;
    try {
        // No C++ object lives in this frame across the call: a forced
        // unwind from inside it meets C frames only until this catch. A C
        // call throws nothing else.
        result = call();
    } catch (...) {
        blocking.park_unwound();
    }
    // The result is owned before the thread may park, so it is not lost to
    // a caller that goes on (and merely kept when the thread parks).
    py::object owned = py::reinterpret_steal<py::object>(result);
    blocking.resume();
    if (!owned) throw py::error_already_set();
    return owned;
}

}  // namespace

py::object blocking_call(py::handle callable, py::handle args, py::handle kwargs) {
    return run_blocking([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); });
}

py::object blocking_call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args,
                                PyObject* kwnames) {
    if (args.size() > kMaxBlockingArgs) raise_text(PyExc_SystemError, "plcore: too many arguments for a call");
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    // The keyword names name trailing arguments: never more than there are.
    if (nkw > args.size()) raise_text(PyExc_SystemError, "plcore: more keyword names than arguments for a call");
    PyObject* stack[kMaxBlockingArgs + 1];
    size_t n = 0;
    stack[n++] = obj.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    return run_blocking([&] { return PyObject_VectorcallMethod(name, stack, n - nkw, kwnames); });
}

void blocking_sleep(double seconds) {
    Blocking blocking;
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // the forced unwind of a thread the interpreter ends
        blocking.park_unwound();
    }
    blocking.resume();
}

}  // namespace plcore
