"""The byte oracle: the daemon's fixed texts, the accepted-login pattern, the
event that an accepted login must give, and the daemon's two streams taken
apart and checked byte for byte against those events.

Expected bytes come from the journal itself (the message, _PID, _HOSTNAME and
SYSLOG_IDENTIFIER of the entry that sshd or a sender wrote); every time shown
is checked against the span in which the daemon must have read the clock."""

import dataclasses
import re

from .times import Window, Zone, check_rfc3339, check_seconds, check_text_form_time, \
    TEXT_FORM_TIME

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
# The message ids of the daemon's journal records when its output is the journal.
CARD_ID = "9a960725443a4ba4ac49a2f9ec93d17a"
SUMMARY_ID = "ae209f45024c497fb38b87ffb3a35d52"
ROOT_ALERT_ID = "a5183577875a4ab0baae5b2db1b4d4e8"
SUPPRESSED_ALERT_ID = "3705a49f919c47e39ca4c23678d5fc7d"
NEW_SOURCE_ALERT_ID = "2680f38bd1da4b31bc9cc6ee37a4d735"
AFTER_FAILURES_ALERT_ID = "260675bc570842a38055c874351dbf29"
FATAL_PREFIX = "启动SSH监控器失败: "
LIBRARY_UNLOADABLE = FATAL_PREFIX + "打开日志失败: unable to open a handle to the library"
JOURNAL_UNREADABLE = (FATAL_PREFIX
                      + "打开日志失败: failed to open journal: no journal files are readable")

CARD_TOP = "═" * 8 + " SSH登录事件 " + "═" * 8
CARD_BOTTOM = "═" * 32
SUMMARY_PREFIX = "SSH登录事件: "
ALERT_PREFIX = "[告警] "
SUPPRESSED_ALERT_PREFIX = "[告警] 类型: SSH_LOG_SUPPRESSED "

# The accepted login that sshd logs, as the tests read it back: method, user
# and source address.
ACCEPTED = re.compile(r"Accepted (\S+) for (\S+) from (\S+) port")


def accepted(message):
    """(user, method, address) of an accepted-login message (str or bytes),
    or None when it is not one."""
    if isinstance(message, bytes):
        message = message.decode("utf-8", "surrogateescape")
    match = ACCEPTED.match(message)
    return (match[2], match[1], match[3]) if match else None


def field(entry, name):
    """A field of a journal entry (journalctl -o json) as bytes, or None."""
    value = entry.get(name)
    if value is None:
        return None
    if isinstance(value, list):  # journalctl writes non-UTF-8 values as byte arrays
        value = bytes(value)
    return value.encode() if isinstance(value, str) else value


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
    # On a collector, the host whose file the entry came in (its file's name).
    sending_host: bytes = b""

    @property
    def is_root(self):
        return self.username == b"root"

    @property
    def shown_host(self):
        """The host that the card and, where it names one, the summary
        show: the entry's _HOSTNAME, with " (经SENDER)" where a collector's
        file names another host."""
        if not self.sending_host or self.sending_host == self.hostname:
            return self.hostname
        return self.hostname + " (经".encode() + self.sending_host + b")"


@dataclasses.dataclass
class LogLine:
    stamp: str
    message: bytes
    arrival: float


def event_from_entry(entry, username, method, source_ip, window):
    """The login event that the daemon must build from a journal entry."""
    message = field(entry, "MESSAGE")
    port = re.search(rb" port (\d+)", message)
    return LoginEvent(hostname=field(entry, "_HOSTNAME") or b"",
                      username=username.encode(), method=method.encode(),
                      source_ip=source_ip.encode(), port=port[1] if port else b"",
                      service=field(entry, "SYSLOG_IDENTIFIER") or b"",
                      pid=field(entry, "_PID") or b"", message=message, window=window)


def event_from_accepted(entry, window):
    """The login event of an entry whose message is an accepted login, with
    its user, method and address read from the message."""
    parts = accepted(field(entry, "MESSAGE"))
    if parts is None:
        raise AssertionError(f"not an accepted login: {field(entry, 'MESSAGE')!r}")
    return event_from_entry(entry, *parts, window)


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
    line = (SUMMARY_PREFIX.encode() + "用户=".encode() + event.username + ", 来源IP=".encode()
            + event.source_ip + ", 方式=".encode() + event.method)
    if event.shown_host != event.hostname:
        line += ", 主机=".encode() + event.shown_host
    return line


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
        """When the test read the first line whose message is `message`."""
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

    def without(self, *messages):
        """This output without the log lines whose message is one of
        `messages` (text), for checks that do not expect them."""
        unwanted = {m.encode() for m in messages}
        copy = object.__new__(type(self))
        copy.__dict__.update(self.__dict__)
        copy.lines = [line for line in self.lines if line.message not in unwanted]
        return copy

    def check_shown(self, events, suppressed=()):
        """A run stopped in order that showed exactly `events` (and the
        suppression alerts `suppressed`, see check_events): every prefix,
        the start-up and shutdown lines, the cards and the handler's lines."""
        self.check_prefixes()
        self.check_lifecycle(stopped=True)
        self.check_events(events, suppressed=suppressed)

    # What a start that fails in the journal follower logs before its fatal line.
    BEFORE_FOLLOWER_FATAL = STARTUP_LINES[:4] + [MONITOR_STARTED]

    def check_fatal(self, fatal, before=BEFORE_FOLLOWER_FATAL):
        """A start that fails: the lines `before` (by default the first four
        start-up lines and the follower's start line), the fatal line and
        nothing else, on stderr only."""
        expected = before + [fatal]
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
            want = (event.shown_host, event.username, event.method, event.source_ip,
                    event.port, event.service, event.pid, event.message)
            if card.groups()[1:] != want:
                raise AssertionError(f"card {number} shows {card.groups()[1:]}, expected {want}")
            check_seconds(self.zone, card["time"].decode(), "%Y-%m-%d %H:%M:%S",
                          event.window, f"card {number} time")

        summary_prefix = SUMMARY_PREFIX.encode()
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
                   if (line.message.startswith(ALERT_PREFIX.encode())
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
                 and not line.message.startswith(ALERT_PREFIX.encode())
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
        match = root_alert_pattern(event, rb"(.+?)").fullmatch(line)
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


def root_alert_pattern(event, stamp):
    """The root-login alert line of `event`: every byte known but the alert's
    own time (group 1) and the event's time in the text form, which the
    pattern `stamp` (bytes) matches."""
    return login_alert_pattern(event, stamp, "SSH_ROOT_LOGIN",
                               "检测到来自".encode() + event.source_ip + "的root登录".encode())


def login_alert_pattern(event, stamp, kind, message):
    """The alert line of kind `kind` (HIGH) about `event` whose message is
    `message` (bytes), as root_alert_pattern."""
    return re.compile(
        re.escape(f"[告警] 类型: {kind} | 级别: HIGH | 时间: ".encode()) + rb"(\S+)"
        + re.escape(" | 消息: ".encode() + message + " | 数据: &{Timestamp:".encode())
        + stamp
        + re.escape(b" Hostname:" + event.hostname + b" Username:" + event.username
                    + b" Method:" + event.method + b" SourceIP:" + event.source_ip
                    + b" Port:" + event.port + b" Service:" + event.service
                    + b" PID:" + event.pid + b" Message:" + event.message + b"}"),
        re.S)


def _list_diff(what, got, expected):
    for index, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return f"{what} differ first at {index}: {a!r} instead of {b!r}"
    return f"{len(got)} {what}, expected {len(expected)}"



def log_message(line):
    """The message of one of the daemon's log lines as text (its date and
    time prefix taken off), or None when the line has no such prefix."""
    match = re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)", line, re.S)
    return match[1] if match else None
