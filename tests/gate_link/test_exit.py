"""The gateway client at interpreter exit, in child processes."""
import os
import subprocess
import sys

import pytest

CHILD = os.path.join(os.path.dirname(__file__), "exit_child.py")
RUNS = 4


@pytest.mark.parametrize("where", ["receiving", "callback", "retrying", "request"])
def test_daemon_threads_inside_the_client_let_the_process_end_cleanly(where):
    for run in range(RUNS):
        done = subprocess.run([sys.executable, CHILD, where], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", ""), run


def test_closing_ends_a_non_daemon_worker_and_forgetting_keeps_the_process():
    closed = subprocess.run([sys.executable, CHILD, "closed"], capture_output=True, text=True, timeout=60)
    assert (closed.returncode, closed.stdout, closed.stderr) == (0, "exiting\n", "")
    with pytest.raises(subprocess.TimeoutExpired) as running:
        subprocess.run([sys.executable, CHILD, "forgotten"], capture_output=True, text=True, timeout=2)
    assert running.value.stdout == b"exiting\n"  # past its last line, still waiting for its worker
