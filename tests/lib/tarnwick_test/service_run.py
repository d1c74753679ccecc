"""The daemon started as systemd starts a service whose output goes to the
journal: standard output and error on one stream connection to journald,
$JOURNAL_STREAM naming it, so that each line is a journal record of its own."""

import os
import socket
import subprocess

from .oracle import field
from .wait import wait_until

STREAM_SOCKET = "/run/systemd/journal/stdout"
NATIVE_SOCKET = "/run/systemd/journal/socket"
IDENTIFIER = "tarnwick"



def journal_stream():
    """A connection to journald's stream socket with the header that systemd
    sends for a service: its identifier, no unit, priority 6 (info), no level
    prefixes, nothing forwarded."""
    stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stream.connect(STREAM_SOCKET)
    stream.sendall(f"{IDENTIFIER}\n\n6\n0\n0\n0\n0\n".encode())
    stream.shutdown(socket.SHUT_RD)
    return stream


class ServiceRun:
    """One run of the daemon with both streams on a journal stream;
    `extra_env` adds to its environment (such as systemd's directories)."""

    def __init__(self, env, wrapper=(), extra_env=None):
        self.before = env.journald.cursors(f"SYSLOG_IDENTIFIER={IDENTIFIER}")
        stream = journal_stream()
        st = os.fstat(stream.fileno())
        self.proc = subprocess.Popen(
            [*wrapper, env.binary], cwd=env.workdir, stdin=subprocess.DEVNULL,
            stdout=stream.fileno(), stderr=stream.fileno(),
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C", "TZ": "Asia/Shanghai",
                 "JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}", **(extra_env or {})})
        stream.close()
        self.journald = env.journald

    def records(self):
        """The records of this run, in journal order: those sent natively
        and those from the stream both carry the identifier, and the journal
        held none of them before the run."""
        return [e for e in self.journald.entries(f"SYSLOG_IDENTIFIER={IDENTIFIER}")
                if e["__CURSOR"] not in self.before]

    def messages(self):
        return [field(e, "MESSAGE") for e in self.records()]

    def wait_message(self, predicate, what):
        return wait_until(what, lambda: next((e for e in self.records()
                                              if predicate(field(e, "MESSAGE"))), None))

    def stop(self):
        self.proc.send_signal(2)
        status = self.proc.wait(20)
        if status != 0:
            raise AssertionError(f"exit status {status}; records: {self.messages()}")
        self.wait_message(lambda m: m is not None and m.endswith("tarnwick已退出.".encode()),
                          "the last line")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
