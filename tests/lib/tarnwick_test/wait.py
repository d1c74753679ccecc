"""One deadline loop for every wait of the tests."""

import time

# What one step may take at most before a test fails. Generous, because
# several scenarios share a few cores under ctest -j; nothing waits this long
# when things work.
DEADLINE = 20.0


class Timeout(AssertionError):
    """A wait_until whose deadline passed; `last` is the probe's last value."""

    def __init__(self, message, last):
        super().__init__(message)
        self.last = last


def wait_until(what, probe, deadline=DEADLINE, interval=0.05, pause=None):
    """Calls probe() until it returns something truthy and returns that value.
    Raises Timeout, naming `what` and the last value, once `deadline` seconds
    have passed; an exception from probe() ends the wait at once.

    Between two calls it sleeps `interval` seconds, or calls pause(seconds
    left) when given (a wait on a condition that the watched state signals)."""
    end = time.monotonic() + deadline
    while True:
        value = probe()
        if value:
            return value
        left = end - time.monotonic()
        if left <= 0:
            raise Timeout(f"{deadline:.0f} s passed waiting for {what}; last: {value!r}", value)
        if pause is not None:
            pause(left)
        else:
            time.sleep(min(interval, left))
