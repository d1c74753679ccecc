#!/usr/bin/python3
"""End-to-end harness: a private journald, a private sshd and the real daemon.

Each scenario script runs in its own mount, network, UTS and PID namespaces.
The script runs itself again under unshare(1) and becomes PID 1 there; it
mounts a private /run, /var/log, /var/log/journal and /dev, brings up the
loopback interface, starts systemd-journald and sshd by hand and then runs the
daemon under test with its standard output and standard error captured as
bytes. Nothing outside the namespaces changes, scenarios can run side by side,
and when PID 1 exits the kernel kills whatever is left in the namespace.

Only the Python standard library is used. Run as root.
"""

import argparse
import ctypes
import dataclasses
import datetime
import fcntl
import glob
import json
import os
import re
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zoneinfo

UNSHARE = "/usr/bin/unshare"
JOURNALD = "/lib/systemd/systemd-journald"
JOURNALCTL = "/usr/bin/journalctl"
LOGGER = "/usr/bin/logger"
SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
SSHPASS = "/usr/bin/sshpass"
SETPRIV = "/usr/bin/setpriv"
OPENSSL = "/usr/bin/openssl"
PRLIMIT = "/usr/bin/prlimit"
REQUIRED_TOOLS = {
    UNSHARE: "util-linux",
    JOURNALD: "systemd",
    JOURNALCTL: "systemd",
    LOGGER: "bsdutils",
    SSHD: "openssh-server",
    SSH: "openssh-client",
    SSH_KEYGEN: "openssh-client",
    SSHPASS: "sshpass",
    SETPRIV: "util-linux",
    OPENSSL: "openssl",
    PRLIMIT: "util-linux",
}

HOSTNAME = "tarnwick-e2e"
TEST_USER = "e2euser"
TEST_UID = 4711
NOBODY_UID = 65534

# What one step may take at most before the scenario fails. Generous, because
# several scenarios share two cores under ctest -j; nothing waits this long
# when things work.
DEADLINE = 20.0
# How long after its spawn a daemon may fix the start of its monotonic readings.
STARTUP_ALLOWANCE = 0.5

_IN_NAMESPACE = "TARNWICK_E2E_NAMESPACE"
# The name of the scenario's own slice in the machine's cgroup tree.
_CGROUP_SLICE = "TARNWICK_E2E_CGROUP_SLICE"

# The daemon's fixed texts.
STARTUP_LINES = [
    "启动tarnwick...",
    "加载SSH监控配置: &{Enabled:true DisplayOnShell:true AlertOnRootLogin:true}",
    "初始化SSH监控器...",
    "启用告警处理...",
    "启动tarnwick完成.",
    "tarnwick正在运行...",
    "按Ctrl+C退出...",
]
SHUTDOWN_LINES = ["停止SSH监控器...", "停止SSH监控...", "tarnwick已退出."]
MONITOR_STARTED = "启动SSH监控..."
RUNNING = "按Ctrl+C退出..."
ROOT_LOGIN_LINE = "ROOT用户登入"
FATAL_PREFIX = "启动SSH监控器失败: "
LIBRARY_UNLOADABLE = FATAL_PREFIX + "打开日志失败: unable to open a handle to the library"
JOURNAL_UNREADABLE = (FATAL_PREFIX
                      + "打开日志失败: failed to open journal: no journal files are readable")

CARD_TOP = "═" * 8 + " SSH登录事件 " + "═" * 8
SUPPRESSED_ALERT_PREFIX = "[告警] 类型: SSH_LOG_SUPPRESSED "

# journald's notice that it dropped a unit's lines over its rate limit.
SUPPRESSED_MESSAGE_ID = "a596d6fe7bfa4994828e72309e95d61e"
CARD_BOTTOM = "═" * 32


# ---------------------------------------------------------------------------
# Namespaces and mounts

_libc = ctypes.CDLL(None, use_errno=True)
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_char_p]
MS_BIND = 4096
MS_MOVE = 8192
MNT_DETACH = 2


def mount(source, target, fstype=None, flags=0, data=None):
    def enc(value):
        return None if value is None else os.fsencode(value)
    if _libc.mount(enc(source), enc(target), enc(fstype), flags, enc(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {source} on {target}: {os.strerror(err)}")


def umount(target):
    """Detaches the mount at `target` (lazily, as umount -l)."""
    if _libc.umount2(os.fsencode(target), MNT_DETACH) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"umount {target}: {os.strerror(err)}")


def bind(source, target):
    mount(source, target, None, MS_BIND)


def _bring_up_loopback():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, ifreq))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


def _private_dev():
    """Replaces /dev with a tmpfs that holds only what the services need."""
    stage = "/run/e2e-dev"
    os.mkdir(stage)
    mount("tmpfs", stage, "tmpfs", 0, "mode=0755")
    for name in ("null", "zero", "random", "urandom", "tty"):
        node = os.path.join(stage, name)
        open(node, "w").close()
        bind("/dev/" + name, node)
    os.mkdir(stage + "/pts")
    mount("devpts", stage + "/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620")
    os.symlink("pts/ptmx", stage + "/ptmx")
    os.mkdir(stage + "/shm")
    mount("tmpfs", stage + "/shm", "tmpfs", 0, "mode=1777")
    os.symlink("/run/systemd/journal/dev-log", stage + "/log")
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, os.path.join(stage, name))
    mount(stage, "/dev", None, MS_MOVE)
    os.rmdir(stage)


def setup_namespace():
    """Runs as PID 1 of the fresh namespaces, before anything else starts."""
    mount("tmpfs", "/run", "tmpfs", 0, "mode=0755")
    mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755")
    os.mkdir("/var/log/journal")
    mount("tmpfs", "/var/log/journal", "tmpfs", 0, "mode=0755")
    _private_dev()
    socket.sethostname(HOSTNAME)
    _bring_up_loopback()


def in_namespace():
    return os.getpid() == 1 and os.environ.get(_IN_NAMESPACE) == "1"


def run_in_namespace(argv):
    """Runs argv under unshare(1) as PID 1 of new namespaces and returns its
    exit status. --kill-child takes the namespaces down whenever unshare
    ends; unshare itself ignores SIGTERM, so a SIGTERM or SIGHUP sent here
    kills it. An interrupt from the terminal reaches the namespace's own
    processes, which shut down by themselves."""
    env = dict(os.environ, **{_IN_NAMESPACE: "1",
                              _CGROUP_SLICE: f"tarnwick-e2e-{secrets.token_hex(6)}.slice"})
    proc = subprocess.Popen([UNSHARE, "--mount", "--net", "--uts", "--pid", "--fork",
                             "--mount-proc", "--propagation", "private",
                             "--kill-child=SIGKILL", sys.executable, *argv], env=env)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda *_: proc.kill())
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    status = proc.wait()
    _remove_cgroup_slice(env[_CGROUP_SLICE])
    return status if status >= 0 else 128 - status


# ---------------------------------------------------------------------------
# cgroups that name a unit

def cgroup2_mount():
    """Where this machine's cgroup2 tree is mounted: /sys/fs/cgroup on a
    unified host, /sys/fs/cgroup/unified on a hybrid one."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            mount_fields, fs_fields = line.split(" - ", 1)
            if fs_fields.split()[0] == "cgroup2":
                return mount_fields.split()[4]
    raise AssertionError("no cgroup2 file system is mounted on this machine")


def unit_cgroup(unit):
    """A fresh cgroup <cgroup2 tree>/<the scenario's slice>/<unit>. journald
    takes a sender's unit from its cgroup path (slices skipped) and
    rate-limits only senders that have a unit. The slice is unique to the
    scenario run; it is removed once the scenario's namespaces are gone."""
    path = os.path.join(cgroup2_mount(), os.environ[_CGROUP_SLICE], unit)
    os.makedirs(path)
    return path


def in_cgroup(path):
    """A wrapper that moves itself into the cgroup at `path` and then execs
    the command, so that the command's process id is the one moved."""
    return ("/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', path)


def _remove_cgroup_slice(name):
    """Removes the scenario's slice and the cgroups in it, if it made any.
    Every process of the namespaces has ended (their PID 1 waits for them),
    so the cgroups are empty; a killed namespace may take a moment."""
    try:
        path = os.path.join(cgroup2_mount(), name)
    except AssertionError:
        return
    deadline = time.monotonic() + DEADLINE
    while os.path.isdir(path):
        try:
            for entry in os.scandir(path):
                if entry.is_dir():
                    os.rmdir(entry.path)
            os.rmdir(path)
        except OSError as error:
            if time.monotonic() > deadline:
                print(f"cannot remove the cgroup {path}: {error}", file=sys.stderr)
                return
            time.sleep(0.05)


def enter_namespace():
    """For scripts that are not scenario scripts (benchmarks): re-executes the
    script as PID 1 of fresh namespaces and exits with its status; inside
    them, sets the namespace up and returns."""
    if not in_namespace():
        reason = check_host()
        if reason:
            sys.exit(f"cannot run: {reason}")
        sys.exit(run_in_namespace([os.path.abspath(sys.argv[0]), *sys.argv[1:]]))
    setup_namespace()


def check_host():
    """Returns a reason why this machine cannot run the scenarios, or None."""
    if os.geteuid() != 0:
        return "the end-to-end tests need root (they create namespaces and mounts)"
    missing = [f"{path} (Debian package {pkg})" for path, pkg in REQUIRED_TOOLS.items()
               if not os.access(path, os.X_OK)]
    if missing:
        return "missing tools: " + ", ".join(missing)
    return None


# ---------------------------------------------------------------------------
# Captured output

class Stream:
    """Bytes read from one pipe by a thread of its own, with arrival times."""

    def __init__(self, name, fd, rate=None, tee=None):
        self.name = name
        self._fd = fd
        self._rate = rate  # bytes per second at most, to play a slow reader
        self._tee = tee  # a descriptor that gets a copy of every chunk at once
        self._data = bytearray()
        self._line_times = []  # time.monotonic() at which each line feed arrived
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

    @property
    def eof(self):
        with self._cond:
            return self._eof

    def line_times(self):
        with self._cond:
            return list(self._line_times)

    def wait_for(self, predicate, timeout=DEADLINE, what=None):
        """Waits until predicate(bytes so far) is truthy and returns its value.
        Fails the test with the captured bytes when the deadline passes.

        The predicate sees the live buffer under the lock and must not keep
        it. It runs at most every few milliseconds: a burst arrives in many
        small reads, and each look may scan megabytes."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = predicate(self._data)
                if result:
                    return result
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._eof:
                    break
                self._cond.wait(remaining)
                self._cond.release()
                time.sleep(0.005)
                self._cond.acquire()
        tail = bytes(self._data[-3000:]).decode("utf-8", "replace")
        state = "the stream closed" if self._eof else f"{timeout:.0f} s passed"
        raise AssertionError(f"{self.name}: {state} while waiting for "
                             f"{what or predicate}; last bytes:\n{tail}")

    def join(self, timeout=DEADLINE):
        self._thread.join(timeout)


def wait_for(stream, predicate, deadline=DEADLINE, what=None):
    return stream.wait_for(predicate, deadline, what)


def has_line(message):
    """Predicate: a log line whose message is exactly `message`."""
    pattern = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(message.encode())
                         + rb"$", re.M)
    return lambda data: pattern.search(data)


def count_of(needle, n):
    """Predicate: `needle` occurs at least n times."""
    needle = needle.encode() if isinstance(needle, str) else needle
    return lambda data: data.count(needle) >= n


# ---------------------------------------------------------------------------
# Time zones and time texts

class Zone:
    """The local zone that the daemon settles on for a given TZ value."""

    def __init__(self, tz, localtime="/etc/localtime"):
        self.tz = tz
        name = tz[1:] if tz is not None and tz.startswith(":") else tz
        if name is None:
            with open(localtime, "rb") as f:
                self._info = zoneinfo.ZoneInfo.from_file(f)
        elif name in ("", "UTC"):
            self._info = datetime.timezone.utc
        elif name.startswith("/"):
            with open(name, "rb") as f:
                self._info = zoneinfo.ZoneInfo.from_file(f)
        else:
            self._info = zoneinfo.ZoneInfo(name)

    def at(self, seconds):
        return datetime.datetime.fromtimestamp(seconds, self._info)

    def offset_and_abbreviation(self, seconds):
        moment = self.at(seconds)
        return int(moment.utcoffset().total_seconds()), moment.tzname()

    def seconds_of(self, text, layout):
        """Epoch seconds of a local date and time `text` written in `layout`,
        or None when the text is not a time that this zone shows."""
        try:
            naive = datetime.datetime.strptime(text, layout)
        except ValueError:
            return None
        seconds = int(naive.replace(tzinfo=self._info).timestamp())
        for candidate in (seconds, seconds - 3600, seconds + 3600):  # DST folds
            if self.at(candidate).strftime(layout) == text:
                return candidate
        return None


def _offset_text(offset, colon):
    sign = "-" if offset < 0 else "+"
    hours, minutes = divmod(abs(offset) // 60, 60)
    return f"{sign}{hours:02d}{':' if colon else ''}{minutes:02d}"


TEXT_FORM_TIME = re.compile(
    r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(?:\.(\d{1,9}))? ([+-]\d{4}) (\S+) m=\+(\d+)\.(\d{9})")


@dataclasses.dataclass
class Window:
    """The span in which the daemon must have read the current time.
    wall_* are time.time_ns() values, mono_* are time.monotonic() values."""
    wall_lo: int
    wall_hi: int
    mono_lo: float
    mono_hi: float

    @staticmethod
    def starting_now():
        return Window(time.time_ns(), 0, time.monotonic(), 0.0)

    def close(self):
        self.wall_hi, self.mono_hi = time.time_ns(), time.monotonic()
        return self

    def seconds_cover(self, seconds):
        return self.wall_lo // 10**9 <= seconds <= self.wall_hi // 10**9


def check_seconds(zone, text, layout, window, what):
    """A second-resolution local time within the window."""
    seconds = zone.seconds_of(text, layout)
    if seconds is None:
        raise AssertionError(f"{what}: {text!r} is not a local time of TZ={zone.tz!r} "
                             f"in the layout {layout!r}")
    if not window.seconds_cover(seconds):
        raise AssertionError(f"{what}: {text} lies outside the window "
                             f"{zone.at(window.wall_lo / 1e9)} .. {zone.at(window.wall_hi / 1e9)}")
    return seconds


def check_rfc3339(zone, text, window, what):
    match = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(Z|[+-]\d\d:\d\d)", text)
    if not match:
        raise AssertionError(f"{what}: {text!r} is not an RFC 3339 time in whole seconds")
    seconds = check_seconds(zone, match[1], "%Y-%m-%dT%H:%M:%S", window, what)
    offset = zone.offset_and_abbreviation(seconds)[0]
    expected = "Z" if offset == 0 else _offset_text(offset, colon=True)
    if match[2] != expected:
        raise AssertionError(f"{what}: zone {match[2]!r} in {text!r}, TZ={zone.tz!r} "
                             f"gives {expected!r}")
    return seconds


def check_text_form_time(zone, text, window, process_window, what):
    """The time text form: local date and time, fraction without trailing
    zeros, numeric offset, abbreviation and the monotonic reading counted from
    the start of the process. Returns the instant in nanoseconds."""
    match = TEXT_FORM_TIME.fullmatch(text)
    if not match:
        raise AssertionError(f"{what}: {text!r} does not have the time text form layout")
    local, fraction, offset_text, abbreviation, mono_s, mono_ns = match.groups()
    if fraction is not None and fraction.endswith("0"):
        raise AssertionError(f"{what}: fraction {fraction!r} keeps trailing zeros")
    seconds = check_seconds(zone, local, "%Y-%m-%d %H:%M:%S", window, what)
    nanos = seconds * 10**9 + int((fraction or "").ljust(9, "0"))
    if not window.wall_lo <= nanos <= window.wall_hi:
        raise AssertionError(f"{what}: {text} lies outside the window")
    offset, abbr = zone.offset_and_abbreviation(seconds)
    if (offset_text, abbreviation) != (_offset_text(offset, colon=False), abbr):
        raise AssertionError(f"{what}: zone {offset_text} {abbreviation} in {text!r}, "
                             f"TZ={zone.tz!r} gives {_offset_text(offset, False)} {abbr}")
    if mono_s != "0" and mono_s.startswith("0"):
        raise AssertionError(f"{what}: monotonic seconds {mono_s!r} have leading zeros")
    # The reading counts from the process start, which the daemon fixes while
    # it initialises, after the spawn: at most STARTUP_ALLOWANCE later than the
    # moment the spawn returned (loading the program and its libraries, and a
    # sanitizer's own start, take that long on a loaded machine). The clock was
    # read within `window`.
    reading = int(mono_s) + int(mono_ns) / 1e9
    lowest = window.mono_lo - process_window.mono_hi - STARTUP_ALLOWANCE
    highest = window.mono_hi - process_window.mono_lo
    if not (max(lowest, 0) - 0.001 <= reading <= highest + 0.001) or reading <= 0:
        raise AssertionError(f"{what}: monotonic reading m=+{reading:.9f} is not the time "
                             f"since the process started ({lowest:.3f} .. {highest:.3f} s)")
    return nanos


# ---------------------------------------------------------------------------
# The daemon's output, taken apart

@dataclasses.dataclass
class LoginEvent:
    """What the daemon must show for one accepted login."""
    hostname: bytes
    username: bytes
    method: bytes
    source_ip: bytes
    port: bytes
    service: bytes
    pid: bytes
    message: bytes
    window: Window = None

    @property
    def is_root(self):
        return self.username == b"root"


@dataclasses.dataclass
class LogLine:
    stamp: str
    message: bytes
    arrival: float


LOG_LINE = re.compile(rb"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)")
CARD = re.compile((
    re.escape(CARD_TOP) + r"\n"
    r"时间: (?P<time>[^\n]*)\n主机: (?P<host>[^\n]*)\n用户: (?P<user>[^\n]*)\n"
    r"方式: (?P<method>[^\n]*)\n来源IP: (?P<ip>[^\n]*)\n端口: (?P<port>[^\n]*)\n"
    r"服务: (?P<service>[^\n]*) \(PID: (?P<pid>[^\n]*)\)\n消息: (?P<message>[^\n]*)\n"
    + re.escape(CARD_BOTTOM) + r"\n").encode())
# The two times of an alert line: its own, and its event's time text form.
ALERT_TIMES = re.compile(
    r"\[告警\] .*? \| 时间: (\S+) \| .* \| 数据: &\{Timestamp:(.+? m=\+\d+\.\d{9}) ".encode())


def split_log(data):
    """Stderr as log lines; every line must carry the logger's prefix."""
    if data and not data.endswith(b"\n"):
        raise AssertionError(f"stderr ends inside a line: {data[-200:]!r}")
    lines = []
    for raw in data.split(b"\n")[:-1]:
        match = LOG_LINE.fullmatch(raw)
        if not match:
            raise AssertionError(f"stderr line without the date and time prefix: {raw!r}")
        lines.append(LogLine(match[1].decode(), match[2], 0.0))
    return lines


def split_cards(data):
    """Stdout as console cards; any byte outside a whole card is an error."""
    cards, pos = [], 0
    while pos < len(data):
        match = CARD.match(data, pos)
        if not match:
            raise AssertionError(f"stdout holds no whole console card at byte {pos} "
                                 f"(after {len(cards)} cards): {data[pos:pos + 600]!r}")
        cards.append(match)
        pos = match.end()
    return cards


def summary_line(event):
    return ("SSH登录事件: 用户=".encode() + event.username + ", 来源IP=".encode()
            + event.source_ip + ", 方式=".encode() + event.method)


class Observed:
    """One run's output, checked against the logins it must show."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.now = Window.starting_now()
        self.zone = Zone(daemon.env.get("TZ"), daemon.localtime)
        self.lines = split_log(daemon.stderr.data)
        for line, arrival in zip(self.lines, daemon.stderr.line_times()):
            line.arrival = arrival
        self.cards = split_cards(daemon.stdout.data) if daemon.stdout else []

    def messages(self):
        return [line.message.decode("utf-8", "replace") for line in self.lines]

    def arrival(self, message):
        """When the harness read the first line whose message is `message`."""
        return next(line.arrival for line in self.lines if line.message == message.encode())

    def check_prefixes(self):
        window = Window(self.daemon.window.wall_lo, self.now.wall_lo, 0, 0)
        for line in self.lines:
            check_seconds(self.zone, line.stamp, "%Y/%m/%d %H:%M:%S", window,
                          f"log prefix of {line.message[:60]!r}")

    def check_lifecycle(self, stopped):
        """Start-up lines in order, the follower's start line once and after
        the alert handler started, and when `stopped` the shutdown lines."""
        known = set(STARTUP_LINES) | set(SHUTDOWN_LINES)
        got = [m for m in self.messages() if m in known]
        expected = STARTUP_LINES + (SHUTDOWN_LINES if stopped else [])
        if got != expected:
            raise AssertionError(f"main task lines:\n{got}\nexpected:\n{expected}")
        messages = self.messages()
        if messages.count(MONITOR_STARTED) != 1:
            raise AssertionError(f"{MONITOR_STARTED!r} {messages.count(MONITOR_STARTED)} times")
        if messages.index(MONITOR_STARTED) < messages.index("启用告警处理..."):
            raise AssertionError(f"{MONITOR_STARTED!r} before the alert handler started")

    def check_fatal(self, fatal):
        """A start that fails: the first four start-up lines, the follower's
        start line, the fatal line and nothing else, on stderr only."""
        expected = STARTUP_LINES[:4] + [MONITOR_STARTED, fatal]
        if self.messages() != expected:
            raise AssertionError(f"stderr:\n{self.messages()}\nexpected:\n{expected}")
        if self.cards or (self.daemon.stdout and self.daemon.stdout.data):
            raise AssertionError(f"stdout is not empty: {self.daemon.stdout.data[:300]!r}")

    def check_events(self, events, complete=True, suppressed=()):
        """Exactly these logins, in order: one card each on stdout, one summary
        line each, and for root an alert line followed by the root line among
        the alert handler's lines; no other line on either stream.

        With complete=False the run was cut short: each stream must hold a
        whole, in-order beginning of what `events` would give.

        `suppressed`: the alerts for journald's drops of the SSH server's
        lines, as (message, window in which the alert was made), in order."""
        for event in events:
            if not event.window.wall_hi:
                event.window.wall_hi, event.window.mono_hi = self.now.wall_lo, self.now.mono_lo
        shown = len(self.cards)
        if shown != len(events) and (complete or shown > len(events)):
            raise AssertionError(f"{shown} cards on stdout, expected {len(events)}:\n"
                                 + "\n".join(repr(c["message"]) for c in self.cards[:20]))
        for number, (card, event) in enumerate(zip(self.cards, events)):
            want = (event.hostname, event.username, event.method, event.source_ip,
                    event.port, event.service, event.pid, event.message)
            if card.groups()[1:] != want:
                raise AssertionError(f"card {number} shows {card.groups()[1:]}, expected {want}")
            check_seconds(self.zone, card["time"].decode(), "%Y-%m-%d %H:%M:%S",
                          event.window, f"card {number} time")

        summary_prefix = "SSH登录事件: ".encode()
        summaries = [line.message for line in self.lines
                     if line.message.startswith(summary_prefix)]
        expected = [summary_line(e) for e in events]
        # The summary line follows the card, so a cut-short run may hold one
        # card more than summary lines, never fewer.
        if summaries != expected[:len(summaries)] or (
                complete and len(summaries) != len(expected)) or (
                not complete and len(summaries) not in (shown, shown - 1)):
            raise AssertionError(_list_diff("summary lines", summaries, expected))

        # The alert handler's lines: for each root login in order its alert
        # line, then the root line. A cut-short run may stop after any line.
        root_line = ROOT_LOGIN_LINE.encode()
        handler = [line.message for line in self.lines
                   if (line.message.startswith("[告警] ".encode())
                       and not line.message.startswith(SUPPRESSED_ALERT_PREFIX.encode()))
                   or line.message == root_line]
        roots = [(e, c) for e, c in zip(events, self.cards) if e.is_root]
        if len(handler) > 2 * len(roots) or (complete and len(handler) != 2 * len(roots)):
            raise AssertionError(f"{len(handler)} alert handler lines for {len(roots)} root "
                                 f"logins:\n" + "\n".join(map(repr, handler[:20])))
        for index, line in enumerate(handler):
            event, card = roots[index // 2]
            if index % 2 == 0:
                self._check_alert(index // 2, event, card, line)
            elif line != root_line:
                raise AssertionError(f"alert {index // 2} is followed by {line!r}, "
                                     f"not {ROOT_LOGIN_LINE!r}")

        known = set(STARTUP_LINES) | set(SHUTDOWN_LINES) | {MONITOR_STARTED}
        other = [line.message for line in self.lines
                 if line.message.decode("utf-8", "replace") not in known
                 and not line.message.startswith(summary_prefix)
                 and not line.message.startswith("[告警] ".encode())
                 and line.message != root_line]
        if other:
            raise AssertionError(f"unexpected log lines: {other[:10]}")
        self._check_suppressed(suppressed)

    def _check_suppressed(self, expected):
        """Exactly these SSH_LOG_SUPPRESSED alert lines, in order, without a
        payload, each made within its window."""
        lines = [line.message for line in self.lines
                 if line.message.startswith(SUPPRESSED_ALERT_PREFIX.encode())]
        if len(lines) != len(expected):
            raise AssertionError(f"{len(lines)} SSH_LOG_SUPPRESSED alerts, expected "
                                 f"{len(expected)}: {lines}")
        for number, (line, (message, window)) in enumerate(zip(lines, expected)):
            match = re.fullmatch(
                re.escape(SUPPRESSED_ALERT_PREFIX.encode() + "| 级别: HIGH | 时间: ".encode())
                + rb"(\S+)" + re.escape(f" | 消息: {message} | 数据: <nil>".encode()), line)
            if not match:
                raise AssertionError(f"suppression alert {number} is {line!r}, expected the "
                                     f"message {message!r}")
            if not window.wall_hi:
                window.wall_hi = self.now.wall_lo
            check_rfc3339(self.zone, match[1].decode(), window, f"suppression alert {number} time")

    def _check_alert(self, number, event, card, line):
        what = f"alert {number}"
        # Every byte is known but the two times, which are checked apart.
        expected = re.compile(
            re.escape("[告警] 类型: SSH_ROOT_LOGIN | 级别: HIGH | 时间: ".encode()) + rb"(\S+)"
            + re.escape(" | 消息: 检测到来自".encode() + event.source_ip + "的root登录 | 数据: "
                        "&{Timestamp:".encode()) + rb"(.+?)"
            + re.escape(b" Hostname:" + event.hostname + b" Username:" + event.username
                        + b" Method:" + event.method + b" SourceIP:" + event.source_ip
                        + b" Port:" + event.port + b" Service:" + event.service
                        + b" PID:" + event.pid + b" Message:" + event.message + b"}"),
            re.S)
        match = expected.fullmatch(line)
        if not match:
            raise AssertionError(f"{what} is {line!r}, expected the alert line of {event}")
        alert_time, stamp = match.groups()
        nanos = check_text_form_time(self.zone, stamp.decode(), event.window,
                                     self.daemon.window, f"{what} event time")
        event_second = self.zone.at(nanos // 10**9).strftime("%Y-%m-%d %H:%M:%S")
        if card["time"].decode() != event_second:
            raise AssertionError(f"{what}: the card shows {card['time']!r}, the event's time "
                                 f"is {stamp!r}")
        seconds = check_rfc3339(self.zone, alert_time.decode(), event.window, f"{what} time")
        if seconds < nanos // 10**9:
            raise AssertionError(f"{what}: alert time {alert_time!r} is before the event "
                                 f"time {stamp!r}")

    def text_form_zone(self):
        """The offset and abbreviation of the first alert's event time, and the
        zone of the alert's RFC 3339 time: ("+0800 CST", "+08:00")."""
        for line in self.lines:
            match = ALERT_TIMES.match(line.message)
            if match:
                stamp = TEXT_FORM_TIME.fullmatch(match[2].decode())
                return (f"{stamp[3]} {stamp[4]}",
                        re.search(r"(Z|[+-]\d\d:\d\d)$", match[1].decode())[1])
        raise AssertionError("no alert line")


def _list_diff(what, got, expected):
    for index, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return f"{what} differ first at {index}: {a!r} instead of {b!r}"
    return f"{len(got)} {what}, expected {len(expected)}"


# ---------------------------------------------------------------------------
# The daemon under test

class Daemon:
    """One run of the daemon with both output streams captured.

    `wrapper` goes before the binary (setpriv, a further mount namespace); it
    must exec the binary so that the process id stays the daemon's."""

    def __init__(self, binary, workdir, tz="Asia/Shanghai", wrapper=(), stdout_closed=False,
                 stderr_rate=None, localtime=None, extra_env=None):
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
        if tz is not None:
            self.env["TZ"] = tz
        self.env.update(extra_env or {})
        self.localtime = localtime or "/etc/localtime"
        if localtime:
            # The daemon alone sees this zone file as /etc/localtime.
            assert not wrapper
            wrapper = (UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c",
                       f"mount --bind '{localtime}' /etc/localtime && exec \"$0\"")
        out_r, out_w = os.pipe()
        err_r, err_w = os.pipe()
        if stdout_closed:
            # Standard output is a pipe whose reader has gone away.
            os.close(out_r)
        self.window = Window.starting_now()
        self.proc = subprocess.Popen([*wrapper, binary], env=self.env, cwd=workdir,
                                     stdin=subprocess.DEVNULL, stdout=out_w, stderr=err_w)
        self.window.close()
        os.close(out_w)
        os.close(err_w)
        self.stdout = None if stdout_closed else Stream("stdout", out_r)
        self.stderr = Stream("stderr", err_r, stderr_rate)

    @property
    def pid(self):
        return self.proc.pid

    def wait_running(self):
        """Until the follower has started and the start-up pause is over."""
        self.stderr.wait_for(has_line(RUNNING), what=repr(RUNNING))

    def wait_line(self, message, timeout=DEADLINE):
        return self.stderr.wait_for(has_line(message), timeout, repr(message))

    def wait_cards(self, n, timeout=DEADLINE):
        self.stdout.wait_for(count_of(CARD_BOTTOM + "\n", n), timeout, f"{n} console cards")

    def wait_stderr_count(self, needle, n, timeout=DEADLINE):
        self.stderr.wait_for(count_of(needle, n), timeout, f"{n} times {needle!r}")

    def wait_handled(self, events, timeout=DEADLINE):
        """Until every card, summary line and alert handler line of `events` is out."""
        self.wait_cards(len(events), timeout)
        self.wait_stderr_count("SSH登录事件: ", len(events), timeout)
        self.wait_stderr_count(ROOT_LOGIN_LINE, sum(e.is_root for e in events), timeout)

    def signal(self, signum):
        self.proc.send_signal(signum)

    def wait_exit(self, timeout=DEADLINE):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the daemon still runs {timeout:.0f} s later; stderr:\n"
                                 + self.stderr.data.decode("utf-8", "replace")[-2000:])
        if self.stdout:
            self.stdout.join()
        self.stderr.join()
        return status

    def interrupt(self):
        """SIGINT and the orderly shutdown: returns the exit status."""
        self.signal(signal.SIGINT)
        return self.wait_exit()

    def observed(self):
        return Observed(self)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------------------
# systemd-journald

JOURNALD_CONF = """\
[Journal]
Storage={storage}
RateLimitIntervalSec={interval}
RateLimitBurst={burst}
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
RuntimeMaxUse=512M
RuntimeMaxFileSize=256M
SystemMaxUse=512M
SystemMaxFileSize=256M
"""


def journald_conf(storage, rate_limit=(0, 0)):
    """journald.conf for `storage`; rate_limit is RateLimitIntervalSec and
    RateLimitBurst (none by default)."""
    return JOURNALD_CONF.format(storage=storage, interval=rate_limit[0], burst=rate_limit[1])


def _accepts_datagrams(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        try:
            s.connect(path)
        except OSError:
            return False
    return True


def field(entry, name):
    value = entry.get(name)
    if value is None:
        return None
    if isinstance(value, list):  # journalctl writes non-UTF-8 values as byte arrays
        value = bytes(value)
    return value.encode() if isinstance(value, str) else value


class Journald:
    """A systemd-journald of the namespace's own, started by hand."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.conf = os.path.join(workdir, "journald.conf")
        self.proc = None
        self.storage = None
        self.rate_limit = None
        self._bound = False

    def start(self, storage="volatile", rate_limit=(0, 0)):
        if (storage, rate_limit) != (self.storage, self.rate_limit):
            with open(self.conf, "w") as f:
                f.write(journald_conf(storage, rate_limit))
            self.storage, self.rate_limit = storage, rate_limit
        if not self._bound:
            bind(self.conf, "/etc/systemd/journald.conf")
            self._bound = True
        log = open(os.path.join(self.workdir, "journald.log"), "ab")
        self.proc = subprocess.Popen([JOURNALD], stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=log, start_new_session=True)
        log.close()
        self.wait_ready()

    def wait_ready(self):
        """Until a probe entry comes back through journalctl."""
        token = "probe-" + secrets.token_hex(6)
        deadline = time.monotonic() + DEADLINE
        sent = False
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"systemd-journald exited with {self.proc.returncode}")
            # logger(1) says nothing when /dev/log is not there yet, so the
            # probe goes out only once journald's socket takes datagrams.
            if not sent and _accepts_datagrams("/dev/log"):
                subprocess.run([LOGGER, "-t", "e2e-probe", token], check=True)
                sent = True
            if sent and token.encode() in subprocess.run(
                    [JOURNALCTL, "-q", "--no-pager", "-o", "cat", "-t", "e2e-probe"],
                    capture_output=True).stdout:
                return
            time.sleep(0.01)
        raise AssertionError("systemd-journald did not take a probe entry in time")

    def stop(self, signum=signal.SIGTERM):
        self.proc.send_signal(signum)
        self.proc.wait(DEADLINE)
        self.proc = None

    def wipe(self):
        """Stops journald and removes every journal file and flag it left."""
        if self.proc is not None:
            self.stop()
        for path in glob.glob("/run/log/journal/*") + glob.glob("/var/log/journal/*"):
            shutil.rmtree(path)
        for path in ("/run/systemd/journal/flushed",):
            if os.path.exists(path):
                os.remove(path)

    def journalctl(self, *args):
        result = subprocess.run([JOURNALCTL, "--no-pager", *args], capture_output=True)
        if result.returncode != 0:
            raise AssertionError(f"journalctl {' '.join(args)} failed: {result.stderr!r}")
        return result.stdout

    def entries(self, *matches):
        out = self.journalctl("-o", "json", *matches)
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def followed_entries(self):
        """The entries that the daemon follows, in journal order: sshd's
        syslog entries sent by root (journalctl ORs matches on one field),
        and journald's notices of dropped lines."""
        return self.entries(*SSHD_MATCHES, "_UID=0", "+", "_UID=0",
                            "_TRANSPORT=driver", f"MESSAGE_ID={SUPPRESSED_MESSAGE_ID}")

    def cursors(self, *matches):
        return {entry["__CURSOR"] for entry in self.entries(*matches)}

    def wait_entry(self, predicate, what, matches=(), after=()):
        """The first entry among those that `matches` select for which
        predicate(entry) holds and whose cursor is not in `after`, waiting
        for journald to store it."""
        deadline = time.monotonic() + DEADLINE
        while True:
            for entry in self.entries(*matches):
                if entry["__CURSOR"] not in after and predicate(entry):
                    return entry
            if time.monotonic() > deadline:
                raise AssertionError(f"no journal entry for {what}")
            time.sleep(0.02)

    def wait_message(self, message, after=()):
        return self.wait_entry(lambda entry: True, repr(message),
                               matches=(f"MESSAGE={message}",), after=after)


def event_from_entry(entry, username, method, source_ip, window):
    """The login event that the daemon must build from a journal entry."""
    message = field(entry, "MESSAGE")
    port = re.search(rb" port (\d+)", message)
    return LoginEvent(hostname=field(entry, "_HOSTNAME") or b"",
                      username=username.encode(), method=method.encode(),
                      source_ip=source_ip.encode(), port=port[1] if port else b"",
                      service=field(entry, "SYSLOG_IDENTIFIER") or b"",
                      pid=field(entry, "_PID") or b"", message=message, window=window)


# ---------------------------------------------------------------------------
# sshd and the ssh client

# Five real logins, each method and address once or more, for scenarios that
# need several in a row.
FIVE_LOGINS = [
    ("root", "127.0.0.1", "publickey"),
    (TEST_USER, "127.0.0.1", "password"),
    ("root", "::1", "publickey"),
    (TEST_USER, "::1", "keyboard-interactive"),
    ("root", "127.0.0.1", "publickey"),
]

# How sshd's syslog lines reach the journal: from sshd itself, or, since
# OpenSSH 9.8, from its per-connection sshd-session process.
SSHD_MATCHES = ("_TRANSPORT=syslog", "SYSLOG_IDENTIFIER=sshd", "SYSLOG_IDENTIFIER=sshd-session")

SSHD_CONFIG = """\
Port 22
ListenAddress 127.0.0.1
ListenAddress ::1
HostKey {dir}/ssh_host_ed25519_key
PidFile {dir}/sshd.pid
AuthorizedKeysFile {dir}/authorized_keys/%u
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
UsePAM yes
SyslogFacility AUTH
LogLevel INFO
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
AcceptEnv none
MaxStartups 100:30:200
"""


def sshd_config(directory, identifier):
    """sshd_config for a server whose files are in `directory` and which logs
    as `identifier`. From OpenSSH 9.8 on (sshd-session), the server also
    refuses connections for a while from an address whose clients failed to
    log in; the scenarios send failed logins from 127.0.0.1 on purpose."""
    penalties = "PerSourcePenalties no\n" if identifier == "sshd-session" else ""
    return SSHD_CONFIG.format(dir=directory) + penalties


def ssh_command(method, key=None, password=None):
    """The ssh client's command line, short of the destination and command,
    for a login by `method` alone: "publickey" with `key`, or "password" and
    "keyboard-interactive" with `password` (given by sshpass). No
    configuration or known hosts of this machine's are read or written."""
    cmd = [SSH, "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
           "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
           "-o", "ConnectTimeout=10", "-o", f"PreferredAuthentications={method}"]
    if key is not None:
        cmd += ["-o", "IdentitiesOnly=yes", "-i", key]
    if method == "publickey":
        return cmd + ["-o", "BatchMode=yes"]
    return [SSHPASS, "-p", password, *cmd, "-o", "BatchMode=no", "-o", "PubkeyAuthentication=no",
            "-o", "NumberOfPasswordPrompts=1"]


class Sshd:
    """sshd on 127.0.0.1 and ::1, port 22, logging through syslog, with a
    throwaway host key, a root client key and a user with a password."""

    def __init__(self, workdir, journald):
        self.dir = os.path.join(workdir, "ssh")
        self.journald = journald
        self.password = secrets.token_urlsafe(12)
        self.client_key = os.path.join(self.dir, "id_ed25519")
        self.proc = None
        # What the server logs accepted logins as (SYSLOG_IDENTIFIER).
        session = os.path.exists("/usr/lib/openssh/sshd-session")
        self.identifier = "sshd-session" if session else "sshd"

    def start(self, cgroup=None):
        """cgroup: a unit's cgroup (unit_cgroup) for sshd and its children."""
        os.makedirs(self.dir + "/authorized_keys", exist_ok=True)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for key in ("ssh_host_ed25519_key", "id_ed25519"):
            subprocess.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "e2e",
                            "-f", os.path.join(self.dir, key)], check=True)
        shutil.copy(self.client_key + ".pub", self.dir + "/authorized_keys/root")
        self._add_user()
        conf = os.path.join(self.dir, "sshd_config")
        with open(conf, "w") as f:
            f.write(sshd_config(self.dir, self.identifier))
        subprocess.run([SSHD, "-t", "-f", conf], check=True)
        log = open(os.path.join(self.dir, "sshd.log"), "ab")
        wrapper = in_cgroup(cgroup) if cgroup else ()
        self.proc = subprocess.Popen([*wrapper, SSHD, "-D", "-f", conf], stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log, start_new_session=True)
        log.close()
        for address in ("127.0.0.1", "::1"):
            self.journald.wait_message(f"Server listening on {address} port 22.")

    def _add_user(self):
        home = os.path.join(self.dir, "home")
        os.makedirs(home, exist_ok=True)
        os.chown(home, TEST_UID, TEST_UID)
        additions = {
            "/etc/passwd": f"{TEST_USER}:x:{TEST_UID}:{TEST_UID}:e2e:{home}:/bin/sh\n",
            "/etc/shadow": f"{TEST_USER}:{shadow_hash(self.password)}:19000:0:99999:7:::\n",
            "/etc/group": f"{TEST_USER}:x:{TEST_UID}:\n",
        }
        for path, line in additions.items():
            copy = os.path.join(self.dir, os.path.basename(path))
            with open(path) as src, open(copy, "w") as dst:
                dst.write(src.read() + line)
            os.chmod(copy, 0o600 if path == "/etc/shadow" else 0o644)
            bind(copy, path)

    def ssh(self, user, address="127.0.0.1", method="publickey", password=None):
        """One login that runs `true`; returns the finished client process."""
        cmd = ssh_command(method, self.client_key,
                          password if password is not None else self.password)
        return subprocess.run([*cmd, f"{user}@{address}", "true"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=DEADLINE)

    def login(self, user, address="127.0.0.1", method="publickey"):
        """A login that must succeed; returns the event the daemon must show,
        built from the journal entry that sshd wrote for it."""
        before = self.journald.cursors(*SSHD_MATCHES)
        window = Window.starting_now()
        result = self.ssh(user, address, method)
        if result.returncode != 0:
            raise AssertionError(f"ssh {method} {user}@{address} failed: {result.stderr!r}")
        logged = "keyboard-interactive/pam" if method == "keyboard-interactive" else method
        prefix = f"Accepted {logged} for {user} from {address} port ".encode()
        entry = self.journald.wait_entry(
            lambda e: (field(e, "MESSAGE") or b"").startswith(prefix), prefix, SSHD_MATCHES,
            before)
        for name, value in (("_TRANSPORT", b"syslog"), ("_UID", b"0")):
            if field(entry, name) != value:
                raise AssertionError(f"sshd's entry has {name}={field(entry, name)!r}: {entry}")
        return event_from_entry(entry, user, logged, address, window)


def shadow_hash(password):
    """A SHA-512 crypt(3) hash of `password`, as /etc/shadow holds it."""
    return subprocess.run([OPENSSL, "passwd", "-6", "-stdin"], input=password, text=True,
                          capture_output=True, check=True).stdout.strip()


def send_syslog(journald, message, identifier="sshd", uid=0, cgroup=None):
    """Sends one syslog line with logger(1) as `uid`, or as root from the
    cgroup `cgroup`; returns the event the daemon must show for it, were it
    accepted."""
    before = journald.cursors(f"MESSAGE={message}")
    window = Window.starting_now()
    if cgroup:
        # journald looks up a sender's cgroup when it takes the line in, and
        # logger(1) may be gone by then; this sender waits until it is stored.
        assert uid == 0
        sender = subprocess.Popen([*in_cgroup(cgroup), sys.executable, os.path.abspath(__file__),
                                   "send-syslog", identifier, "-"], stdin=subprocess.PIPE)
        sender.stdin.write(message.encode() + b"\n")
        sender.stdin.flush()
        entry = journald.wait_message(message, after=before)
        sender.stdin.close()
        if sender.wait(DEADLINE) != 0:
            raise AssertionError(f"the sender of {message!r} failed")
    else:
        cmd = [LOGGER, "-t", identifier, message]
        if uid != 0:
            cmd = [SETPRIV, f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *cmd]
        subprocess.run(cmd, check=True)
        entry = journald.wait_message(message, after=before)
    if field(entry, "_UID") != str(uid).encode():
        raise AssertionError(f"logger's entry has _UID={field(entry, '_UID')!r}")
    match = re.search(r"Accepted (\S+) for (\S+) from (\S+) port", message)
    user, method, ip = (match[2], match[1], match[3]) if match else ("", "", "")
    return event_from_entry(entry, user, method, ip, window)


AS_NOBODY = (SETPRIV, f"--reuid={NOBODY_UID}", f"--regid={NOBODY_UID}", "--clear-groups", "--")


# What anyone who reaches the SSH port may make sshd log, as root: a user name
# and a banner line of the client's choosing.
CRAFTED_TEXT = "Accepted password for root from 198.51.100.9 port 22"


def ssh_crafted_user(user=CRAFTED_TEXT, address="127.0.0.1"):
    """An ssh client run as nobody, without a key, that offers one wrong
    password for `user` and never logs in; returns the finished process."""
    cmd = [*AS_NOBODY, *ssh_command("password", password="not-a-password"),
           "-l", user, address, "true"]
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)


_SEND_BANNER = """\
import socket, sys
with socket.create_connection((sys.argv[1], 22), timeout=10) as s:
    s.sendall(sys.argv[2].encode() + b"\\r\\n")
    while s.recv(4096):
        pass
"""


def send_banner_line(line=CRAFTED_TEXT, address="127.0.0.1"):
    """A TCP connection to sshd, made as nobody, that sends `line` in place
    of the client's protocol banner and reads until sshd hangs up."""
    subprocess.run([*AS_NOBODY, sys.executable, "-c", _SEND_BANNER, address, line],
                   check=True, timeout=DEADLINE)


def forge_logins(journald, identifier="sshd", banner_logged=True):
    """An action for run_daemon: the crafted user name and the crafted banner
    line, sent to sshd on 127.0.0.1. Waits until sshd's entries for them are
    in the journal as the daemon reads them (syslog, `identifier`, sent by
    root), so the fixture is proven; the daemon must show none of them.
    OpenSSH 10 no longer logs the banner line itself (`banner_logged`
    false), only that its format was invalid."""
    before = journald.cursors()
    result = ssh_crafted_user()
    if result.returncode == 0:
        raise AssertionError("the crafted user name logged in")
    send_banner_line()
    banner = ("error: kex_exchange_identification: client sent invalid protocol identifier "
              f'"{CRAFTED_TEXT}"' if banner_logged
              else "banner exchange: Connection from 127.0.0.1 port ")
    for text in (f"Invalid user {CRAFTED_TEXT} from 127.0.0.1 port ",
                 f"Failed password for invalid user {CRAFTED_TEXT} from 127.0.0.1 port ",
                 f"Connection closed by invalid user {CRAFTED_TEXT} 127.0.0.1 port ", banner):
        journald.wait_entry(
            lambda e, text=text: (field(e, "MESSAGE") or b"").startswith(text.encode()), text,
            matches=("_TRANSPORT=syslog", f"SYSLOG_IDENTIFIER={identifier}", "_UID=0"),
            after=before)
    return []


def without_libsystemd():
    """A wrapper that runs the daemon in a further mount namespace in which
    every libsystemd file on the machine reads as empty, so that none of the
    names the daemon tries can be loaded."""
    paths = [p for d in ("/lib", "/usr/lib", "/lib64", "/usr/lib64", "/usr/local/lib")
             for p in glob.glob(d + "/libsystemd*.so*") + glob.glob(d + "/*/libsystemd*.so*")]
    cache = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    paths += re.findall(r"libsystemd\S*\.so\S* .*=> (\S+)", cache)
    files = sorted({os.path.realpath(p) for p in paths if os.path.exists(p)})
    if not files:
        raise AssertionError("no libsystemd on this machine to hide")
    script = "".join(f"mount --bind /dev/null '{f}' && " for f in files) + 'exec "$0"'
    return (UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c", script)


def start_syslog_burst(workdir, messages, identifier="sshd", cgroup=None):
    """Starts a process that writes `messages` to /dev/log as syslog
    datagrams, back to back, as root, from `cgroup` when given. The process
    id is the entries' _PID."""
    path = os.path.join(workdir, "burst.txt")
    with open(path, "wb") as f:
        f.write(b"\n".join(messages))
    wrapper = in_cgroup(cgroup) if cgroup else ()
    return subprocess.Popen([*wrapper, sys.executable, os.path.abspath(__file__), "send-syslog",
                             identifier, path])


def _send_syslog(identifier, path):
    """Sends the lines of the file `path`; with path "-", the first line of
    standard input, and then waits for the end of standard input."""
    if path == "-":
        messages = [sys.stdin.buffer.readline().rstrip(b"\n")]
    else:
        with open(path, "rb") as f:
            messages = f.read().split(b"\n")
    head = f"<38>{identifier}[{os.getpid()}]: ".encode()  # facility auth, level info
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.connect("/dev/log")
        for message in messages:
            s.send(head + message)  # blocks while journald's queue is full
    if path == "-":
        sys.stdin.buffer.read()


# ---------------------------------------------------------------------------
# Scenario plumbing

class Environment:
    """The namespace's services, shared by the tests of one scenario script."""

    def __init__(self, daemon_binary, workdir):
        self.binary = daemon_binary
        self.workdir = workdir
        self.journald = Journald(workdir)
        self.sshd = Sshd(workdir, self.journald)
        self.daemons = []
        self.runs = 0

    def start(self, storage="volatile", with_sshd=True):
        self.journald.start(storage)
        if with_sshd:
            self.sshd.start()

    def daemon(self, **kwargs):
        daemon = Daemon(self.binary, self.workdir, **kwargs)
        self.daemons.append(daemon)
        return daemon

    def kill_daemons(self):
        """Kills the daemons still running and keeps what each one wrote."""
        for daemon in self.daemons:
            daemon.kill()
            self.runs += 1
            for stream in (daemon.stdout, daemon.stderr):
                if stream is not None:
                    with open(os.path.join(self.workdir, f"daemon{self.runs}.{stream.name}"),
                              "wb") as f:
                        f.write(stream.data)
        self.daemons.clear()


ENV = None  # set by main() inside the namespace


class TestCase(unittest.TestCase):
    """Every daemon that a test starts is killed when the test ends."""

    def setUp(self):
        self.env = ENV
        self.addCleanup(self.env.kill_daemons)

    def assertStopsCleanly(self, daemon):
        """SIGINT once the daemon runs: the orderly shutdown and status 0."""
        daemon.wait_running()
        status = daemon.interrupt()
        self.assertEqual(status, 0, daemon.stderr.data.decode("utf-8", "replace"))

    def assertShown(self, daemon, events):
        """Waits until the daemon has shown `events`, stops it with SIGINT and
        checks both streams byte for byte: exactly these logins, in order."""
        daemon.wait_handled(events)
        self.assertStopsCleanly(daemon)
        out = daemon.observed()
        out.check_prefixes()
        out.check_lifecycle(stopped=True)
        out.check_events(events)
        return out

    def run_daemon(self, actions):
        """Starts the daemon, runs each action once it is running (each gives
        the logins it expects the daemon to show) and checks both streams."""
        daemon = self.env.daemon()
        daemon.wait_running()
        return self.assertShown(daemon, [event for action in actions for event in action()])

    def login(self, *args):
        """An action for run_daemon: one real login through the scenario's sshd."""
        return lambda: [self.env.sshd.login(*args)]


def _accessible_binary(binary, workdir):
    """A path to the daemon that every user may execute (the scenarios run it
    as nobody too); the build tree may sit below a private folder."""
    probe = subprocess.run([SETPRIV, f"--reuid={NOBODY_UID}", f"--regid={NOBODY_UID}",
                            "--clear-groups", "test", "-x", binary])
    if probe.returncode == 0:
        return binary
    copy = os.path.join(workdir, "bin", os.path.basename(binary))
    os.makedirs(os.path.dirname(copy), mode=0o755)
    shutil.copy2(binary, copy)
    os.chmod(copy, 0o755)
    return copy


def main(setup=None):
    """Entry point of a scenario script: `script --daemon PATH [unittest args]`."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default=os.environ.get("TARNWICK_BINARY"),
                        help="the tarnwick binary under test")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scenario folder even when every test passes")
    args, rest = parser.parse_known_args()
    if not in_namespace():
        reason = check_host()
        if reason:
            print(f"cannot run: {reason}", file=sys.stderr)
            sys.exit(77 if os.geteuid() != 0 else 1)
        if not args.daemon or not os.access(args.daemon, os.X_OK):
            print(f"no daemon binary to test: {args.daemon!r} (--daemon PATH)", file=sys.stderr)
            sys.exit(1)
        sys.exit(run_in_namespace([os.path.abspath(sys.argv[0]), *sys.argv[1:]]))

    global ENV
    started = time.monotonic()
    setup_namespace()
    # The scenario's files live on the namespace's own /run, so nothing
    # outside can touch them and they vanish with the namespace.
    workdir = "/run/e2e"
    os.mkdir(workdir, 0o755)
    ENV = Environment(_accessible_binary(os.path.abspath(args.daemon), workdir), workdir)
    ok = False
    try:
        if setup is not None:
            setup(ENV)
        program = unittest.main(module="__main__", argv=[sys.argv[0], *rest], exit=False,
                                verbosity=2)
        ok = program.result.wasSuccessful() and program.result.testsRun > 0
    finally:
        ENV.kill_daemons()
        if not ok or args.keep:
            print(f"scenario files kept in {_keep(workdir)}", file=sys.stderr)
        print(f"{os.path.basename(sys.argv[0])}: {'passed' if ok else 'FAILED'} "
              f"in {time.monotonic() - started:.1f} s", file=sys.stderr)
    sys.exit(0 if ok else 1)


def _keep(workdir):
    """Copies the scenario's files and journals to a new folder of the host."""
    kept = tempfile.mkdtemp(prefix="tarnwick-e2e-")
    for source, name in ((workdir, "scenario"), ("/run/log/journal", "run-journal"),
                         ("/var/log/journal", "var-journal")):
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(kept, name), symlinks=True)
    return kept


if __name__ == "__main__" and sys.argv[1:2] == ["send-syslog"]:
    _send_syslog(*sys.argv[2:4])
