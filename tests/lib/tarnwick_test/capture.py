"""Output captured as bytes: one pipe read by a thread of its own, and the
predicates that the waits on it use."""

import os
import re
import threading
import time

from .wait import DEADLINE, Timeout, wait_until


class Stream:
    """Bytes read from one pipe by a thread of its own, with arrival times."""

    def __init__(self, name, fd, rate=None, tee=None):
        self.name = name
        self._fd = fd
        self._rate = rate  # bytes per second at most, to play a slow reader
        self._tee = tee  # a descriptor that gets a copy of every chunk at once
        self._data = bytearray()
        self._line_times = []  # time.monotonic() at which each line feed arrived
        self._reads = 0  # chunks taken in so far, so that a waiter sees news
        self._eof = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, name=name, daemon=True)
        self._thread.start()

    def _pump(self):
        while True:
            try:
                chunk = os.read(self._fd, 4096 if self._rate else 1 << 16)
            except OSError:
                chunk = b""
            if self._rate:
                time.sleep(len(chunk) / self._rate)
            view = memoryview(chunk)
            while self._tee is not None and view:
                view = view[os.write(self._tee, view):]
            now = time.monotonic()
            with self._cond:
                self._reads += 1
                if not chunk:
                    self._eof = True
                    self._cond.notify_all()
                    break
                self._data += chunk
                self._line_times.extend([now] * chunk.count(b"\n"))
                self._cond.notify_all()
        os.close(self._fd)

    @property
    def data(self):
        with self._cond:
            return bytes(self._data)

    def line_times(self):
        with self._cond:
            return list(self._line_times)

    def wait_for(self, predicate, timeout=DEADLINE, what=None):
        """Waits until predicate(bytes so far) is truthy and returns its value.
        Fails the test with the captured bytes when the deadline passes or
        the stream closes first.

        The predicate sees the live buffer under the lock and must not keep
        it. It runs at most every few milliseconds: a burst arrives in many
        small reads, and each look may scan megabytes."""
        seen = [0]

        def look():
            with self._cond:
                seen[0] = self._reads
                result = predicate(self._data)
                if not result and self._eof:
                    raise self._failure("the stream closed", what or predicate)
                return result

        def pause(left):
            with self._cond:
                self._cond.wait_for(lambda: self._reads != seen[0], left)
            time.sleep(0.005)
        try:
            return wait_until(what or predicate, look, timeout, pause=pause)
        except Timeout:
            raise self._failure(f"{timeout:.0f} s passed", what or predicate) from None

    def _failure(self, state, what):
        tail = self.data[-3000:].decode("utf-8", "replace")
        return AssertionError(f"{self.name}: {state} while waiting for {what}; "
                              f"last bytes:\n{tail}")

    def join(self, timeout=DEADLINE):
        self._thread.join(timeout)


def has_line(message):
    """Predicate: a log line whose message is exactly `message`."""
    pattern = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(message.encode())
                         + rb"$", re.M)
    return lambda data: pattern.search(data)


def count_of(needle, n):
    """Predicate: `needle` occurs at least n times."""
    needle = needle.encode() if isinstance(needle, str) else needle
    return lambda data: data.count(needle) >= n
