#!/usr/bin/python3
"""The edges of the saved position and of the journal records, where a
login or an alert could go without a word: with $STATE_DIRECTORY no root
alert is lost across SIGKILLs at random moments of a burst, nor across a
stop while standard error drains slowly (it may be shown twice); a run that
handled nothing keeps the place it started from; a saved time ahead of the
clock goes on from the tail and says so; under $JOURNAL_STREAM every record
still arrives once journald's native socket is gone; files in the state
directory that are not regular files are neither waited on nor written
through; a second daemon on the same directory says so and exits."""

import itertools
import os
import random
import re
import secrets
import signal
import stat
import subprocess
import time

from tarnwick_test import environment
from tarnwick_test.checks import shown_after_stop
from tarnwick_test.capture import count_of
from tarnwick_test.journal import send_syslog, start_syslog_burst
from tarnwick_test.journal_stream import NATIVE_SOCKET, ServiceRun
from tarnwick_test.namespaces import HOSTNAME
from tarnwick_test.notify import NotifySocket
from tarnwick_test.oracle import (CARD_BOTTOM, CARD_ID, LOG_LINE, MONITOR_STARTED,
                                  ROOT_LOGIN_LINE, RUNNING, SHUTDOWN_LINES, STARTUP_LINES,
                                  SUMMARY_PREFIX, LoginEvent, field, root_alert_pattern,
                                  summary_line)
from tarnwick_test.stored import (LOAD_FAILED, as_stored, card_second, entry_of,
                                  position_of, read_position, shown_with_stored)
from tarnwick_test.times import Window, Zone
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import DEADLINE, Timeout, wait_until

ZONE = Zone("Asia/Shanghai")  # the daemon's TZ in every run here
ROOT_ALERT = "[告警] 类型: SSH_ROOT_LOGIN "
# The message of a root-login alert line, which ends in the login's message.
ALERT_MESSAGE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
                           + re.escape(ROOT_ALERT.encode()) + rb".* Message:(.*)\}$", re.M)

# The kills: root logins of the burst, kills, and how many alerts a run
# writes before its kill (then up to 50 ms more). The burst outlasts the
# kills: 15 runs of at most 200 alerts and what comes in the 50 ms leave
# thousands of logins to the last run. Standard error is read at a pace
# that keeps the alert handler and the follower waiting for it, as on a
# busy terminal or a slow log collector. TARNWICK_E2E_SEED repeats the
# kill moments of a run (each run prints its seed).
KILL_BURST = 8000
KILLS = 15
ALERTS_BEFORE_KILL = (20, 200)
KILL_STDERR_RATE = 1_000_000  # bytes per second
# The stop: standard error read at a pace at which the pipe and the alert
# queue may take longer to drain than the stop may last.
STOP_BURST = 1500
STOP_STDERR_RATE = 10_000  # bytes per second
ALERTS_BEFORE_STOP = 20

# Each login of the script has a port of its own, so every message is unique.
_ports = itertools.count(31000)


def send_login(journald, user="root", method="publickey"):
    """An accepted login sent as sshd's own syslog line, as root; its
    address is unique too, and with it its summary line."""
    port = next(_ports)
    address = f"198.51.{100 + port // 250 % 100}.{port % 250 + 1}"
    return send_syslog(journald, f"Accepted {method} for {user} from {address} port {port} ssh2")


def shown(daemon, events):
    """How many of `events` the daemon has shown a card for so far."""
    data = daemon.stdout.data
    return sum("消息: ".encode() + e.message + b"\n" in data for e in events)


def wait_shown(runs, deadline=DEADLINE):
    """Waits until each (daemon, events) of `runs` has shown a card of every
    one of its events, or the deadline passes; the caller counts then."""
    try:
        wait_until("the logins shown", lambda: all(shown(d, e) == len(e) for d, e in runs),
                   deadline)
    except Timeout:
        pass


def said(daemon):
    """The daemon's log lines other than the start-up and shutdown lines,
    summaries and alert lines: its warnings and failures."""
    known = set(STARTUP_LINES) | set(SHUTDOWN_LINES) | {MONITOR_STARTED}
    lines = []
    for raw in daemon.stderr.data.split(b"\n"):
        match = LOG_LINE.fullmatch(raw)
        message = match[2].decode("utf-8", "replace") if match else None
        if (message is not None and message not in known
                and not message.startswith((SUMMARY_PREFIX, "[告警] ", ROOT_LOGIN_LINE))):
            lines.append(message)
    return lines


def regular_position(directory):
    """The saved position in `directory` (stored.read_position), or a text
    that says why there is none to read; never opens what is not a regular
    file, which could block."""
    path = os.path.join(directory, "position")
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return "no position file"
    if not stat.S_ISREG(mode):
        return f"{path} is not a regular file ({stat.filemode(mode)})"
    try:
        return read_position(directory)
    except AssertionError as failure:
        return str(failure)


class Case(environment.TestCase):

    def state_directory(self, name):
        path = os.path.join(self.env.workdir, f"state-{name}-{time.monotonic_ns()}")
        os.mkdir(path, 0o755)
        return path

    def notify_socket(self):
        sock = NotifySocket(self.env.workdir, abstract=True)
        self.addCleanup(sock.close)
        return sock

    def daemon_in(self, state, sock=None, **kwargs):
        env = {"STATE_DIRECTORY": state}
        if sock is not None:
            env["NOTIFY_SOCKET"] = sock.address
        return self.env.daemon(extra_env=env, **kwargs)

    def ready_daemon_in(self, state, **kwargs):
        """A daemon on `state` that has said READY=1 (it stands in the
        journal) and its start-up lines."""
        sock = self.notify_socket()
        daemon = self.daemon_in(state, sock, **kwargs)
        sock.wait_for("READY=1")
        daemon.wait_running()
        return daemon


class AlertsAcrossKillsAndStops(Case):
    """Every root login's alert at least once, whatever stops a run; a
    login may be shown twice then, and the tests count those."""

    def start_root_burst(self, count):
        """Root logins sent back to back by one sender; returns the sender
        and the logins."""
        first = next(_ports)
        for _ in range(count):
            next(_ports)
        lines = [(f"192.0.2.{n % 250 + 1}", str(first + n)) for n in range(count)]
        messages = [f"Accepted publickey for root from {address} port {port} ssh2"
                    for address, port in lines]
        window = Window.starting_now()
        sender = start_syslog_burst(self.env.workdir, [m.encode() for m in messages])
        events = [LoginEvent(hostname=HOSTNAME.encode(), username=b"root", method=b"publickey",
                             source_ip=address.encode(), port=port.encode(), service=b"sshd",
                             pid=str(sender.pid).encode(), message=message.encode(),
                             window=window)
                  for (address, port), message in zip(lines, messages)]
        return sender, events

    def alert_counts(self, runs, events):
        """{message: alert lines} over every run's standard error, every
        line checked against its login but for its two times."""
        by_message = {e.message: e for e in events}
        counts = dict.fromkeys(by_message, 0)
        patterns = {}
        for run in runs:
            for match in ALERT_MESSAGE.finditer(run.stderr.data):
                event = by_message.get(match[1])
                self.assertIsNotNone(event, f"an alert for no login of the burst: {match[0]!r}")
                if event.message not in patterns:
                    patterns[event.message] = root_alert_pattern(event, rb".+?")
                line = match[0].split(b" ", 2)[2]
                self.assertTrue(patterns[event.message].fullmatch(line),
                                f"{line!r} is not the alert line of {event}")
                counts[event.message] += 1
        return counts

    def verdict(self, counts, what):
        """Prints the doubles and fails for every alert never shown."""
        missing = [int(m.rsplit(b" port ", 1)[1].split()[0]) for m, n in counts.items() if n == 0]
        doubles = sum(n - 1 for n in counts.values() if n > 1)
        twice = sum(n > 1 for n in counts.values())
        print(f"\n  {what}: {len(counts) - len(missing)} of {len(counts)} alerts shown, "
              f"{twice} of them more than once ({doubles} extra lines)", end=" ... ", flush=True)
        if missing:
            self.fail(f"{what}: {len(missing)} of {len(counts)} root-login alerts never "
                      f"shown (ports {missing[:10]}{' ...' if len(missing) > 10 else ''})")

    def wait_last_alert(self, daemon, event, timeout):
        needle = b" Message:" + event.message + b"}\n"
        daemon.stderr.wait_for(lambda data: needle in data, timeout,
                               "the alert of the burst's last login")

    def test_every_root_alert_shown_across_kills_at_random_moments(self):
        seed = int(os.environ.get("TARNWICK_E2E_SEED", time.time_ns()))
        rng = random.Random(seed)
        state = self.state_directory("kills")
        runs = [self.ready_daemon_in(state, stderr_rate=KILL_STDERR_RATE)]
        sender, events = self.start_root_burst(KILL_BURST)
        for kill in range(KILLS):
            target = rng.randint(*ALERTS_BEFORE_KILL)
            runs[-1].stderr.wait_for(count_of(ROOT_ALERT, target), 60,
                                     f"{target} alerts before kill {kill + 1} (seed {seed})")
            time.sleep(rng.uniform(0, 0.05))
            runs[-1].kill()
            runs.append(self.daemon_in(state, stderr_rate=KILL_STDERR_RATE))
        self.assertEqual(sender.wait(DEADLINE), 0)
        self.wait_last_alert(runs[-1], events[-1], 120)
        self.assertEqual(runs[-1].interrupt(), 0)
        for run in runs:
            run.stderr.join()
        self.verdict(self.alert_counts(runs, events), f"{KILLS} kills (seed {seed})")

    def test_every_root_alert_shown_across_a_stop_while_stderr_drains_slowly(self):
        state = self.state_directory("slow-stop")
        first = self.ready_daemon_in(state, stderr_rate=STOP_STDERR_RATE)
        sender, events = self.start_root_burst(STOP_BURST)
        first.wait_stderr_count(ROOT_ALERT, ALERTS_BEFORE_STOP, timeout=60)
        first.signal(signal.SIGINT)
        interrupted = time.monotonic()
        try:
            status = first.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.fail("the stop with a slow reader took more than 60 s")
        took = time.monotonic() - interrupted
        first.stderr.join(60)
        self.assertEqual(sender.wait(DEADLINE), 0)
        print(f"\n  the stop took {took:.1f} s", end="", flush=True)
        self.assertEqual(status, 0, f"exit status {status} after SIGINT")
        second = self.daemon_in(state)
        self.wait_last_alert(second, events[-1], 60)
        self.assertEqual(second.interrupt(), 0)
        self.verdict(self.alert_counts([first, second], events), "a stop and the next run")


class FirstRunWithoutLogins(Case):

    def test_a_run_that_handled_no_login_keeps_the_place_it_started_from(self):
        journald = self.env.journald
        send_login(journald)  # the last login before the first runs: never shown
        # (how the first run ends, after what)
        cases = [("SIGINT after the start lines", "interrupt"),
                 ("SIGKILL at READY=1", "ready"),
                 ("SIGKILL after the start lines", "kill")]
        runs = []
        for name, how in cases:
            state = self.state_directory(how)
            sock = self.notify_socket()
            runs.append((name, how, state, sock, self.daemon_in(state, sock)))
        for name, how, state, sock, daemon in runs:
            sock.wait_for("READY=1")
            if how == "ready":
                daemon.kill()
        for name, how, state, sock, daemon in runs:
            if how == "interrupt":
                shown_after_stop(daemon, [])
            elif how == "kill":
                daemon.wait_running()
                daemon.kill()
        first_saved = {how: regular_position(state) for _, how, state, _, _ in runs}

        down = [send_login(journald), send_login(journald, TEST_USER, "password"),
                send_login(journald), send_login(journald, TEST_USER, "password"),
                send_login(journald)]
        stored = [as_stored(journald, event) for event in down]
        seconds = [self.daemon_in(state) for _, _, state, _, _ in runs]
        for second in seconds:
            second.wait_running()
        live = send_login(journald)
        # Read in journal order: once the live login is out, so is every
        # stored one that the run shows.
        wait_shown([(second, [live]) for second in seconds])
        for (name, how, state, _, _), second in zip(runs, seconds):
            with self.subTest(first_run=name):
                problems = []
                saved = first_saved[how]
                if not isinstance(saved, dict):
                    problems.append(f"after the first run: {saved}")
                count = shown(second, stored)
                if count != len(stored):
                    problems.append(f"{count} of {len(stored)} logins made while it was down "
                                    f"shown by the next run; it said {said(second)}")
                if problems:
                    self.fail("; ".join(problems))
                second.wait_handled(stored + [live])
                shown_with_stored(second, stored + [live])
                self.assertEqual(regular_position(state),
                                 position_of(entry_of(journald, live)))


class SavedTimeAhead(Case):

    def test_a_saved_time_ahead_of_the_clock_goes_on_from_the_tail(self):
        # The saved entry is gone and its time lies a day ahead: the clock
        # was stepped back, or the file came from another machine.
        journald = self.env.journald
        state = self.state_directory("ahead")
        ahead = time.time_ns() // 1000 + 86_400 * 10**6
        cursor = (f"s={secrets.token_hex(16)};i=1;b={secrets.token_hex(16)};m=1;"
                  f"t={ahead:x};x={secrets.token_hex(8)}")
        with open(os.path.join(state, "position"), "w") as f:
            f.write(f"cursor={cursor}\nrealtime={ahead}\nmonotonic=1\n")
        send_login(journald)  # before the start: not shown
        daemon = self.ready_daemon_in(state)
        events = [send_login(journald), send_login(journald, TEST_USER, "password"),
                  send_login(journald), send_login(journald), send_login(journald)]
        wait_shown([(daemon, events)])
        warning = (f"保存的日志位置已不在日志中, 其时间{card_second(ZONE, ahead)}晚于当前时间, "
                   "从日志末尾开始, 本次启动前的SSH登录可能缺失")
        count = shown(daemon, events)
        lines = said(daemon)
        self.assertEqual((count, lines), (len(events), [warning]),
                         f"{count} of {len(events)} logins made after the start shown; "
                         f"it said {lines}, expected the one warning")
        daemon.wait_handled(events)
        shown_after_stop(daemon, events, besides=(warning,))
        self.assertEqual(regular_position(state), position_of(entry_of(journald, events[-1])))


class RecordsWithoutTheNativeSocket(Case):

    def test_every_record_still_arrives_once_the_native_socket_is_removed(self):
        journald = self.env.journald

        def restore():
            if not os.path.exists(NATIVE_SOCKET):
                journald.stop()
                journald.start()  # makes the socket anew
        self.addCleanup(restore)
        run = ServiceRun(self.env)
        self.addCleanup(run.kill)
        run.wait_message(lambda m: m is not None and m.endswith(RUNNING.encode()),
                         "the daemon running")
        before = send_login(journald)
        run.wait_message(lambda m: m == summary_line(before), "the summary sent natively")
        os.remove(NATIVE_SOCKET)
        after = [send_login(journald), send_login(journald, TEST_USER, "password"),
                 send_login(journald)]

        def messages():
            """Every record's message, a log line's without its prefix."""
            out = []
            for record in run.records():
                message = field(record, "MESSAGE") or b""
                prefixed = LOG_LINE.fullmatch(message)
                out.append((record, prefixed[2] if prefixed else message))
            return out

        def missing():
            """What of the logins after the removal has not arrived yet."""
            got = messages()
            lost = []
            for event in after:
                card = [r for r, m in got if m == "消息: ".encode() + event.message
                        or (field(r, "MESSAGE_ID") == CARD_ID.encode()
                            and event.message in m)]
                alerts = [m for _, m in got if m.startswith(ROOT_ALERT.encode())
                          and m.endswith(b" Message:" + event.message + b"}")]
                for what, n, due in (("card", len(card), 1),
                                     ("summary", [m for _, m in got].count(summary_line(event)), 1),
                                     ("alert", len(alerts), int(event.is_root))):
                    if n != due:
                        lost.append(f"{event.username.decode()} port {event.port.decode()}: "
                                    f"{n} {what} records, expected {due}")
            return lost
        try:
            wait_until("every record of the logins", lambda: not missing())
            arrived = True
        except Timeout:
            arrived = False
        run.proc.send_signal(signal.SIGINT)
        self.assertEqual(run.proc.wait(DEADLINE), 0)
        if arrived:  # else the records go astray, and the last line with them
            try:
                run.wait_message(lambda m: m is not None
                                 and m.endswith(SHUTDOWN_LINES[-1].encode()), "the last line")
            except Timeout:
                pass
        warning = ("向journald发送日志失败, 改为写入输出流: failed to send to the journal: "
                   "no such file or directory").encode()
        got = [m for _, m in messages()]
        problems = missing()
        problems += [f"{line!r} not in the journal" for line in SHUTDOWN_LINES
                     if line.encode() not in got]
        if got.count(warning) != 1:
            said_lines = [m.decode("utf-8", "replace") for m in got
                          if m.startswith("向journald".encode())]
            problems.append(f"the failed send said {got.count(warning)} times: {said_lines}")
        if problems:
            self.fail("after the native socket was removed: " + "; ".join(problems))


class UntrustedFiles(Case):

    def test_files_in_the_state_directory_that_are_not_regular_files(self):
        # Each case gets a directory of its own; the daemons run side by side
        # on the same journal and logins.
        journald, workdir = self.env.journald, self.env.workdir
        old = send_login(journald)
        old_position = position_of(entry_of(journald, old))
        send_login(journald)  # after it: shown by a daemon that followed a link to `old`

        def fifo(path):
            os.mkfifo(path, 0o600)
            # Nothing may open it once the test is over: a copy of the folder would block.
            self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))

        def link_to(content):
            def make(path):
                target = os.path.join(workdir, f"outside-{time.monotonic_ns()}")
                with open(target, "wb") as f:
                    f.write(content)
                os.symlink(target, path)
                return target
            return make
        saved_old = (f"cursor={old_position['cursor']}\nrealtime={old_position['realtime']}\n"
                     f"monotonic={old_position['monotonic']}\n").encode()
        # (case, file made, how, the warning, whether a later run must resume)
        cases = [
            ("position a FIFO", "position", fifo,
             LOAD_FAILED + "not a regular file: {dir}/position", False),
            ("position a symlink", "position", link_to(saved_old),
             LOAD_FAILED + "cannot open {dir}/position: too many levels of symbolic links", False),
            ("position.new a FIFO", "position.new", fifo, None, True),
            ("position.new a symlink", "position.new", link_to(b"not the daemon's\n"), None,
             False),
        ]
        runs = []
        for name, file, make, warning, resume in cases:
            state = self.state_directory("untrusted")
            target = make(os.path.join(state, file))
            outside = None
            if target is not None:
                st = os.stat(target)
                with open(target, "rb") as f:
                    outside = (target, f.read(), st.st_mtime_ns)
            sock = self.notify_socket()
            runs.append((name, state, warning and warning.format(dir=state), resume, outside,
                         sock, self.daemon_in(state, sock)))
        for *_, daemon in runs:
            daemon.wait_running()
        events = [send_login(journald)]
        wait_shown([(daemon, events) for *_, daemon in runs])
        events.append(send_login(journald))
        # A run that did not show the first one will not show the second.
        wait_shown([(daemon, events) for *_, daemon in runs if shown(daemon, events[:1])])

        later = []
        for name, state, warning, resume, outside, sock, daemon in runs:
            with self.subTest(file=name):
                problems = []
                # Said before it follows, so before any login is shown.
                if "READY=1" not in sock.states():
                    problems.append("no READY=1")
                count = shown(daemon, events)
                cards = daemon.stdout.data.count(CARD_BOTTOM.encode() + b"\n")
                if (count, cards) != (len(events), len(events)):
                    problems.append(f"{count} of {len(events)} logins after the start shown, "
                                    f"{cards} cards in all")
                lines = said(daemon)
                if lines != ([warning] if warning else []):
                    problems.append(f"it said {lines}, expected {[warning] if warning else []}")
                if outside is not None:
                    target, content, mtime = outside
                    with open(target, "rb") as f:
                        now = f.read()
                    if (now, os.stat(target).st_mtime_ns) != (content, mtime):
                        problems.append(f"the file the link names was written: {now!r}")
                if warning is None:
                    # Saved in the directory, as a regular file.
                    wanted = position_of(entry_of(journald, events[-1]))
                    try:
                        wait_until("the position saved",
                                   lambda: regular_position(state) == wanted, deadline=5)
                    except Timeout:
                        problems.append(f"the position saved: {regular_position(state)}")
                if problems:
                    self.fail("; ".join(problems))
                daemon.wait_handled(events)
                shown_after_stop(daemon, events, besides=[w for w in (warning,) if w])
                if resume:
                    later.append(state)
        if later:
            # A later run resumes where the one before saved its position.
            down = [send_login(journald)]
            stored = [as_stored(journald, event) for event in down]
            daemons = [self.daemon_in(state) for state in later]
            for daemon in daemons:
                daemon.wait_running()
                daemon.wait_handled(stored)
                shown_with_stored(daemon, stored)


class TwoDaemonsOnOneDirectory(Case):

    def test_a_second_daemon_on_the_same_state_directory_says_so_and_exits(self):
        journald = self.env.journald
        state = self.state_directory("two")
        first = self.ready_daemon_in(state)
        events = [send_login(journald)]
        first.wait_handled(events)
        second = self.daemon_in(state)
        try:
            status = second.proc.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - second.window.mono_lo
        second.kill()
        second.stderr.join()
        events.append(send_login(journald))
        first.wait_handled(events)
        saved = position_of(entry_of(journald, events[-1]))
        wait_until("the first run's position", lambda: regular_position(state) == saved)

        fatal = f"锁定状态目录失败: {state}: held by another process"
        messages = []
        for raw in second.stderr.data.split(b"\n")[:-1]:
            match = LOG_LINE.fullmatch(raw)
            messages.append(match[2].decode("utf-8", "replace") if match else repr(raw))
        problems = []
        if status is None:
            problems.append(f"the second run still ran {DEADLINE:.0f} s after its start")
        else:
            print(f"\n  the second run ended after {took:.1f} s", end=" ... ", flush=True)
            if status != 1:
                problems.append(f"the second run's exit status is {status}, not 1")
        if [m for m in messages if "锁定状态目录" in m] != [fatal] or messages[-1:] != [fatal]:
            problems.append(f"the second run's lines end in {messages[-3:]}, "
                            f"expected the one fatal line {fatal!r}")
        if second.stdout.data:
            problems.append(f"the second run showed {second.stdout.data[:200]!r}")
        if problems:
            self.fail("; ".join(problems))
        shown_after_stop(first, events)
        self.assertEqual(regular_position(state), saved)


if __name__ == "__main__":
    environment.main(lambda env: env.start(with_sshd=False))
