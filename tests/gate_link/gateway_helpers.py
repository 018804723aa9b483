"""Helpers of the gateway client tests: waiting with a time-out, and a push
callback that records its calls."""
import queue
import time

JOIN_TIMEOUT = 5.0


def wait_for(condition, timeout=JOIN_TIMEOUT, step=0.002):
    """Polls `condition` until it holds; False when the time runs out."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


class Recorder:
    """A push callback that hands the arguments of every call to the test."""

    def __init__(self, fail_on=None):
        self.calls = queue.Queue()
        self.fail_on = fail_on

    def __call__(self, *items):
        self.calls.put(items)
        if self.fail_on is not None and items == self.fail_on:
            raise RuntimeError("callback failed on %r" % (items,))

    def next(self, timeout=JOIN_TIMEOUT):
        return self.calls.get(timeout=timeout)
