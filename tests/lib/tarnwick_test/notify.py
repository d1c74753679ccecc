"""The service manager's end of the notification protocol of sd_notify(3): a
datagram socket that a test binds and names in $NOTIFY_SOCKET, read by a
thread of its own, each datagram kept with its arrival time."""

import os
import secrets
import socket
import subprocess
import sys
import threading
import time

from .wait import DEADLINE, wait_until


class NotifySocket:
    """A datagram socket bound at a path in `directory`, or with
    abstract=True at an abstract name; `address` is the value for
    $NOTIFY_SOCKET ('@name' for an abstract one). Anyone may send to it."""

    def __init__(self, directory, abstract=False):
        name = f"tarnwick-e2e-notify-{secrets.token_hex(6)}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        if abstract:
            self.sock.bind("\0" + name)
            self.address = "@" + name
        else:
            path = os.path.join(directory, name)
            self.sock.bind(path)
            os.chmod(path, 0o777)
            self.address = path
        self._path = None if abstract else self.address
        self._messages = []  # (time.monotonic(), bytes)
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._pump, name="notify", daemon=True)
        self._thread.start()

    def _pump(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            with self._cond:
                if self._closed:
                    return
                self._messages.append((time.monotonic(), data))
                self._cond.notify_all()

    def messages(self):
        """Every datagram so far, as (arrival, bytes), in arrival order."""
        with self._cond:
            return list(self._messages)

    def states(self):
        """Every datagram so far, as text."""
        return [data.decode("utf-8", "replace") for _, data in self.messages()]

    def wait_for(self, state, count=1, timeout=DEADLINE):
        """Until `count` datagrams that read exactly `state` have come;
        returns the arrival time of the last of them."""
        def arrived():
            times = [at for at, data in self.messages() if data == state.encode()]
            return len(times) >= count and times[count - 1]
        return wait_until(f"{count} × {state!r} on {self.address}", arrived, timeout,
                          interval=0.005)

    def close(self):
        with self._cond:
            self._closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(DEADLINE)
        if self._path and os.path.exists(self._path):
            os.remove(self._path)  # a copy of the scenario's folder could not take it


def send_as(wrapper, address, state):
    """Sends `state` to the notification socket `address` from a process run
    by `wrapper` (such as users.AS_NOBODY): shows that such a process may reach it."""
    code = ("import socket, sys\n"
            "a = sys.argv[1]\n"
            "a = '\\0' + a[1:] if a.startswith('@') else a\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
            "s.sendto(sys.argv[2].encode(), a)\n")
    subprocess.run([*wrapper, sys.executable, "-c", code, address, state], check=True,
                   timeout=DEADLINE)
