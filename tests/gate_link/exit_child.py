"""Run as a script: the gateway client's daemon threads are inside its calls
while the main thread ends the interpreter under them.

argv[1], where the daemon threads stand at exit:
- "receiving": eight workers receive a steady stream of packets;
- "callback": eight workers run a callback that keeps sleeping briefly;
- "retrying": eight workers whose receives fail pause and ask again;
- "request": four threads wait in call_rpc_json for a slow gateway;
- "forgotten": one worker registered from the main thread, never closed
  (not a daemon: the process keeps running);
- "closed": the same worker, closed before the end.
The process must print "exiting" last and end with status 0 (except for
"forgotten", which must still be running)."""
import sys
import threading
import time

from plovane.mod.tradeapi.sdk import gate_link
from plovane.mod.tradeapi.sdk.session_ov import gateway

where = sys.argv[1]
inside = threading.Event()


def callback(*items):
    inside.set()
    if where == "callback":
        while True:
            time.sleep(0.0005)


def slow_gateway(request):
    inside.set()
    while True:
        time.sleep(0.0005)


def from_a_daemon_thread():
    client = gate_link.OrvistoClient()
    if where == "retrying":
        client.session.fail_receive(ConnectionResetError("dropped"))
        inside.set()
    if where == "request":
        gateway.answer(slow_gateway)
        for _ in range(3):
            threading.Thread(target=client.call_rpc_json, args=({},), daemon=True).start()
        client.call_rpc_json({})
    for _ in range(8):
        client.register_callback(callback)
    while True:
        client.session.push(("meta", [1, 2, 3]))
        time.sleep(0.0002)


if where in ("forgotten", "closed"):
    client = gate_link.OrvistoClient()
    client.register_callback(callback)
    if where == "closed":
        client.close()
else:
    threading.Thread(target=from_a_daemon_thread, daemon=True).start()
    if not inside.wait(10):
        sys.exit("the threads did not start")
    time.sleep(0.05)
    garbage = [{"n": i} for i in range(100000)]  # a longer teardown
print("exiting", flush=True)
