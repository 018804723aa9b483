"""Run as a script: reads reply bodies with the web API client under an
audit hook, one case at a time, and reports each outcome on its own line.

argv: a scratch root directory, then the file of cases, a pickle of
[(name, body)] written by the test (our own bytes, read with plain pickle).
The data libraries are imported, and a first reply of every kind of data is
read, before the hook is armed: any file opened, module imported, process
started, connection made or code compiled afterwards comes from a case."""
import json
import pickle
import sys
from types import SimpleNamespace

from plovane.mod.tarnel import setting

setting.ROOT_PATH = sys.argv[1]

from plovane.mod.tarnel.utils import tnwire  # noqa: E402

WATCHED = {"open", "import", "subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "socket.connect",
           "compile", "exec"}
events = []
armed = False


def hook(event, args):
    if armed and (event in WATCHED or event.startswith("os.spawn")):
        events.append("%s %r" % (event, args[:2]))


def read(body):
    return tnwire.tn_api._handle_response(SimpleNamespace(status_code=200, content=body))


with open(sys.argv[2], "rb") as f:
    warm_up, cases = pickle.load(f)
read(warm_up)
sys.addaudithook(hook)

for name, body in cases:
    print("case %s" % name, flush=True)
    del events[:]
    armed = True
    try:
        value = read(body)
        outcome = {"returned": type(value).__name__}
    except Exception as error:  # every failure is an outcome to report
        outcome = {"raised": type(error).__name__, "message": str(error)}
    armed = False
    if "returned" in outcome:
        repr(value)  # a value made from raw bytes would crash here
    outcome.update(case=name, events=list(events))
    print("done " + json.dumps(outcome), flush=True)
print("finished", flush=True)
