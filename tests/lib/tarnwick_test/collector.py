"""A collector's directory of remote journals, written the way a collector
writes it: one systemd-journal-remote per sending host, fed the journal export
format that the host's journal-upload would send, into
DIR/remote-NAME.journal. The entries carry whatever times and fields the test
gives them, so a host's clock may be minutes off, an upload may come late
and an entry may be sent twice.

    host = Host(directory, "10.0.0.2", "web-1", skew=-600)
    host.start()
    event = host.login("root")      # returns once the entry is in the file
    host.stop()                     # a collector outage, as far as this host goes
"""

import glob
import itertools
import os
import secrets
import subprocess
import time

from .oracle import LoginEvent
from .times import Window
from .tools import JOURNAL_REMOTE
from .wait import DEADLINE, wait_until

# Numbers every login made in this process, so that no two messages are alike.
_LOGINS = itertools.count(1)

# Where a journal file's header holds the sequence number of its last entry
# (tail_entry_seqnum, little-endian).
TAIL_SEQNUM_OFFSET = 160


def tail_seqnum(path):
    """The sequence number of the last entry in the journal file `path`, 0
    when it has none or is not there yet."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return 0
    try:
        head = os.pread(fd, TAIL_SEQNUM_OFFSET + 8, 0)
    finally:
        os.close(fd)
    if len(head) < TAIL_SEQNUM_OFFSET + 8:
        return 0
    return int.from_bytes(head[TAIL_SEQNUM_OFFSET:], "little")


def archived_name(path):
    """The name under which journald or journal-remote archives the journal
    file `path` when it rotates it: NAME@SEQNUMID-HEADSEQNUM-HEADREALTIME.journal,
    from the file's header."""
    with open(path, "rb") as f:
        head = f.read(192)
    seqnum_id = head[72:88].hex()
    head_seqnum = int.from_bytes(head[168:176], "little")
    head_realtime = int.from_bytes(head[184:192], "little")
    stem = path[:-len(".journal")]
    return f"{stem}@{seqnum_id}-{head_seqnum:016x}-{head_realtime:016x}.journal"


def export(fields):
    """One entry in the journal export format (text fields only)."""
    out = bytearray()
    for name, value in fields.items():
        value = value if isinstance(value, bytes) else str(value).encode()
        if b"\n" in value:
            raise ValueError(f"field {name} holds a line feed")
        out += name.encode() + b"=" + value + b"\n"
    return bytes(out + b"\n")


def accepted_message(user, number):
    """An accepted public-key login as sshd on Debian logs it; the port tells
    logins apart."""
    return (f"Accepted publickey for {user} from 203.0.113.{number % 250 + 1} port "
            f"{10000 + number % 50000} ssh2: ED25519 SHA256:{number:043d}")


class Host:
    """One sending host as the collector sees it. `name` names its file
    (remote-NAME.journal, as journal-remote names a file after its uploader),
    `hostname` is its _HOSTNAME, `skew` how many seconds its clock is off."""

    def __init__(self, directory, name, hostname, skew=0.0):
        self.directory = directory
        self.name = name
        self.hostname = hostname
        self.skew = skew
        self.path = os.path.join(directory, f"remote-{name}.journal")
        self.boot_id = secrets.token_hex(16)
        self.machine_id = secrets.token_hex(16)
        self.booted = time.monotonic() - 1000.0  # the host came up some time ago
        self.proc = None
        self.expected = 0  # the sequence number the file's last entry must reach
        self.logins = 0
        self.last = None  # the export bytes of the last entry sent
        self.sent = []  # those of every login sent, in order

    def start(self):
        """Starts the host's writer: a systemd-journal-remote that appends to
        the host's file (or makes it), as after a collector's start."""
        assert self.proc is None
        self.expected = tail_seqnum(self.path)
        self.proc = subprocess.Popen([JOURNAL_REMOTE, f"--output={self.path}", "-"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def stop(self):
        """Ends the writer once it has written what it was given: the file is
        closed as after a collector's orderly stop."""
        self.proc.stdin.close()
        if self.proc.wait(DEADLINE) != 0:
            raise AssertionError(f"systemd-journal-remote for {self.name} exited with "
                                 f"{self.proc.returncode}")
        self.proc = None

    def kill(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdin.close()
        self.proc = None

    def now_usec(self, late=0.0):
        """The host's clock now, or `late` seconds ago, in microseconds."""
        return int((time.time() + self.skew - late) * 1e6)

    def fields(self, message, pid, usec=None, identifier="sshd", **extra):
        """The fields of a syslog entry as the host's journald stored it and
        its journal-upload sends it; `usec` is its time (now by the host's clock)."""
        usec = self.now_usec() if usec is None else usec
        mono = int((time.monotonic() - self.booted) * 1e6)
        return {
            "__CURSOR": f"s={secrets.token_hex(16)};i=1;b={self.boot_id};m={mono:x};t={usec:x}",
            "__REALTIME_TIMESTAMP": usec, "__MONOTONIC_TIMESTAMP": mono, "_BOOT_ID": self.boot_id,
            "PRIORITY": 6, "SYSLOG_FACILITY": 4 if identifier == "sshd" else 3,
            "SYSLOG_IDENTIFIER": identifier, "SYSLOG_PID": pid, "_PID": pid, "_UID": 0, "_GID": 0,
            "_COMM": identifier, "_EXE": f"/usr/sbin/{identifier}", "_TRANSPORT": "syslog",
            "_CAP_EFFECTIVE": "1ffffffffff", "_SYSTEMD_CGROUP": "/system.slice/ssh.service",
            "_SYSTEMD_UNIT": "ssh.service", "_SYSTEMD_SLICE": "system.slice",
            "_MACHINE_ID": self.machine_id, "_HOSTNAME": self.hostname,
            "_SOURCE_REALTIME_TIMESTAMP": usec, "MESSAGE": message, **extra}

    def send(self, data, entries=1):
        """Hands the writer `entries` entries in export form; returns at once."""
        self.proc.stdin.write(data)
        self.proc.stdin.flush()
        self.expected += entries

    def wait_written(self):
        """Until every entry handed over is in the host's file."""
        wait_until(f"{self.name}'s writer to store entry {self.expected}",
                   lambda: tail_seqnum(self.path) >= self.expected, interval=0.002)

    def write(self, fields):
        self.last = export(fields)
        self.send(self.last)
        self.wait_written()

    def resend(self, logins=0):
        """The last entry once more, byte for byte, as journal-upload sends the
        entry at its saved cursor again after an outage; with `logins`, the
        last that many logins instead, as it sends what the collector did not
        acknowledge before it went down."""
        data = b"".join(self.sent[-logins:]) if logins else self.last
        self.send(data, logins or 1)
        self.wait_written()

    def login(self, user="root", late=0.0, usec=None, send=None):
        """An accepted login stored in the host's file (`late` seconds after
        the host logged it, or at `usec` by the host's clock); returns the
        event the daemon must show, its `usec` the entry's time. With `send`, the entry goes to send(bytes)
        instead and nothing waits."""
        self.logins += 1
        number = next(_LOGINS)
        message = accepted_message(user, number)
        pid = 2000 + self.logins
        fields = self.fields(message, pid, self.now_usec(late) if usec is None else usec)
        window = Window.starting_now()
        if send is None:
            self.write(fields)
        else:
            self.last = export(fields)
            send(self.last)
        self.sent.append(self.last)
        window.close()
        source = message.split(" from ")[1].split()[0]
        event = LoginEvent(hostname=self.hostname.encode(), username=user.encode(),
                          method=b"publickey", source_ip=source.encode(),
                          port=message.split(" port ")[1].split()[0].encode(),
                          service=b"sshd", pid=str(pid).encode(), message=message.encode(),
                          window=window)
        event.usec = fields["__REALTIME_TIMESTAMP"]  # the entry's time, by the host's clock
        return event

    def join(self):
        """Its writer makes the host's file now, with another program's line:
        what the host logs from then on it logs after it joined (the
        collector learns, without alerting, what a host logged before its
        file came)."""
        self.send(self.filler(1, size=100))
        self.wait_written()

    def filler(self, n, size=2000):
        """`n` entries of another program with `size` random bytes each, as
        export bytes: what fills a file until the writer rotates it."""
        return b"".join(export(self.fields(f"filler {i}", 77, identifier="CRON",
                                           FILL=secrets.token_hex(size // 2)))
                        for i in range(n))

    def archived(self):
        """The host's archived files, as journal-remote names them when it
        rotates: remote-NAME@SEQNUMID-SEQNUM-REALTIME.journal."""
        return sorted(glob.glob(os.path.join(self.directory, f"remote-{self.name}@*.journal")))

    def move_to(self, directory, restart=True):
        """The writer stops, the host's files move to `directory` (on the same
        file system) and, when `restart`, a new writer goes on there: a host
        whose file is first seen with entries in it already. Without it
        nothing writes to the files after the move (start() goes on later)."""
        self.stop()
        for path in [self.path, *self.archived()]:
            os.rename(path, os.path.join(directory, os.path.basename(path)))
        self.directory = directory
        self.path = os.path.join(directory, os.path.basename(self.path))
        if restart:
            self.start()

    def rotate_by_rename(self):
        """A rotation done as journald does it, without filling the file: the
        writer stops, the file is marked archived and renamed to its archived
        name, and a new writer starts a new file."""
        self.stop()
        with open(self.path, "r+b") as f:
            f.seek(16)  # the header's state: 2, archived
            f.write(b"\x02")
        os.rename(self.path, archived_name(self.path))
        self.start()

    def fill_until_rotated(self):
        """Writes other programs' entries until the writer has rotated the
        host's file once more (it rotates a file when it is full; the file's
        size follows from the size of the file system it is on)."""
        before = len(self.archived())
        while len(self.archived()) == before:
            self.send(self.filler(20), 20)
            self.wait_written()
