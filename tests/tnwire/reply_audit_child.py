"""Run as a script: reads reply bodies with the web API client under an
audit hook, one case at a time, and reports each outcome on its own line.

argv: a scratch root directory. Standard input: pickles written by the
tests (our own bytes, read with plain pickle): first a warm-up reply, then
one case after another, each a dict with
- "name" and "body": the reply;
- "stack": read it in a thread with a stack of this many bytes, or None;
- "seconds": how long the read may take before the child ends itself
  (comparing with plain pickle afterwards has "compare_seconds" more);
- "compare": whether a value the reader returns is compared with plain
  pickle's (which may itself be what the case must not do).

The data libraries are imported, and a first reply of every kind of data is
read, before the hook is armed: any file opened, module imported, process
started, connection made or code compiled afterwards comes from a case.

The address space is then limited to what it is plus HEADROOM (on a build
under AddressSanitizer, which reserves terabytes, the parent limits single
allocations instead): a reply that makes the reader allocate gigabytes fails
instead of taking the machine's memory. The peak resident size is reset
before each case, so that each outcome's "above_start_kib" (its peak less
the resident size when the child was ready; under the sanitizers, whose
allocator keeps what it freed, less the resident size just before the read)
is its own, whatever an earlier case took.

When the reader returns a value, the same body is read with plain pickle,
and the outcome says how the two differ (hostile.difference): plain pickle
runs only on what the reader accepted."""
import ctypes
import faulthandler
import gc
import json
import os
import pickle
import resource
import sys
import threading
import time
from types import SimpleNamespace

import hostile
from plovane.mod.tarnel import setting

setting.ROOT_PATH = sys.argv[1]

from plovane.mod.tarnel.utils import tnwire  # noqa: E402

HEADROOM = 1536 << 20
WATCHED = {"open", "import", "subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "socket.connect",
           "compile", "exec"}
events = []
armed = False


def hook(event, args):
    if armed and (event in WATCHED or event.startswith("os.spawn")):
        events.append("%s %r" % (event, args[:2]))


def read(body):
    return tnwire.tn_api._handle_response(SimpleNamespace(status_code=200, content=body))


def limit_address_space():
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + HEADROOM, hard))


def resident():
    """The resident size and its peak since the last reset, in KiB."""
    with open("/proc/self/status") as f:
        sizes = {line.split(":")[0]: int(line.split()[1]) for line in f if line.startswith(("VmRSS:", "VmHWM:"))}
    return sizes["VmRSS"], sizes["VmHWM"]


def reset_peak():
    """Frees what earlier cases left in reference cycles and hands the
    memory freed back to the system, then sets the peak resident size back
    to the present one (Linux 4.0 on): what an earlier case left to the
    collector or the allocator is not counted to the next."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass  # not glibc
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass  # the peak then stays the process's own: an upper bound


def outcome_of(body, stack):
    """What reading `body` gave: the value or the error, and the seconds."""
    global armed
    result = {}

    def run():
        global armed
        armed = True
        start = time.monotonic()
        try:
            result["value"] = read(body)
        except BaseException as error:  # every failure is an outcome to report
            result["error"] = error
        result["seconds"] = time.monotonic() - start
        armed = False

    if stack:
        threading.stack_size(stack)
        try:
            reader = threading.Thread(target=run)
            reader.start()
        finally:
            threading.stack_size(0)
        reader.join()
    else:
        run()
    armed = False
    return result


def holds(value, most=10000):
    """The numpy and pandas types in `value` and the containers in it (the
    first `most` objects met), for the tests' tally of what replies reach."""
    found, seen, work = set(), set(), [value]
    while work and len(seen) < most:
        v = work.pop()
        if id(v) in seen:
            continue
        seen.add(id(v))
        if type(v).__module__.split(".")[0] in ("numpy", "pandas"):
            found.add(type(v).__name__)
        elif type(v) in (list, tuple, set, frozenset):
            work.extend(v)
        elif type(v) is dict:
            work.extend(v.keys())
            work.extend(v.values())
    return sorted(found)


def compared(value, body):
    """How `value` differs from plain pickle's reading of `body`, or "same"."""
    try:
        plain = hostile.plain_read(body)
    except Exception as error:
        return "plain pickle raises %s: %s" % (type(error).__name__, error)
    # A value made from raw bytes would crash here, where it is read.
    return hostile.difference(value, plain) or "same"


SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
stdin = sys.stdin.buffer
read(pickle.load(stdin))
if not SANITIZED:
    limit_address_space()
START_KIB = resident()[0]
sys.addaudithook(hook)
print("ready", flush=True)

while True:
    try:
        case = pickle.load(stdin)
    except EOFError:
        break
    print("case %s" % case["name"], flush=True)
    faulthandler.dump_traceback_later(case.get("seconds", 60), exit=True)
    del events[:]
    reset_peak()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # The sanitizer's allocator keeps what earlier cases freed (its
    # quarantine) resident: there a read is measured from just before it.
    baseline = resident()[0] if SANITIZED else START_KIB
    result = outcome_of(case["body"], case.get("stack"))
    outcome = {"case": case["name"], "events": list(events), "seconds": result["seconds"],
               "grown_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak,
               "above_start_kib": resident()[1] - baseline, "start_kib": START_KIB}
    faulthandler.dump_traceback_later(case.get("compare_seconds", 120), exit=True)
    if "error" in result:
        error = result["error"]
        cause = error.__cause__
        outcome.update(raised=type(error).__name__, message=str(error),
                       cause=type(cause).__name__ if cause is not None else None)
    else:
        value = result["value"]
        outcome.update(returned=type(value).__name__, holds=holds(value),
                       plain=compared(value, case["body"]) if case["compare"] else "not compared")
    faulthandler.cancel_dump_traceback_later()
    print("done " + json.dumps(outcome), flush=True)
    result = value = error = cause = None  # not held while the next case is measured
print("finished", flush=True)
