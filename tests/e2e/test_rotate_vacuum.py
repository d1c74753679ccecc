#!/usr/bin/python3
"""The journal wiped under a running daemon right after a login, as with
`journalctl --rotate; journalctl --vacuum-files=1` (or `--vacuum-time=1s`):
the vacuum removes the archived file and frees its blocks at once, so what
the file held can be read only until then. Every login made before it is
still shown; the warning that journald deleted entries before they were
read comes only where the daemon could not have read them (it was stopped),
never where it kept up: not for other programs' lines it had read past,
nor for a numbering that a damaged file header made jump."""

import glob
import os
import re
import signal
import time

from tarnwick_test import environment
from tarnwick_test.checks import shown_after_stop
from tarnwick_test.oracle import event_from_accepted
from tarnwick_test.prompt_sender import PromptSender
from tarnwick_test.stored import DELETED_UNREAD, card_second
from tarnwick_test.times import Window, Zone
from tarnwick_test.wait import wait_until

ZONE = Zone("Asia/Shanghai")  # the daemon's TZ
# journald cuts a file that it has just archived down to its last object; when
# the vacuum has wiped the file first, that is down to nothing, and a reader
# that looks at the file once more before it learns of the removal faults on
# it and says so, once. Nothing is lost by it, and it is not the warning here.
TRUNCATED = "日志文件在读取时被截断, 已跳过其中无法读取的部分"
PAUSE = 0.1  # between two logins, as the daemon's pause between two reads of a quiet journal


def root_line(number):
    return (f"Accepted publickey for root from 198.51.100.{number % 200 + 1} "
            f"port {20000 + number} ssh2")


def warnings_of(daemon):
    """The deleted-unread warnings the daemon has written so far."""
    return [m[0] for m in DELETED_UNREAD.finditer(daemon.stderr.data.decode("utf-8", "replace"))]


def stop(daemon):
    """SIGSTOP, and until every thread of the daemon has stopped: on a busy
    machine a thread may run on for some milliseconds after the kill."""
    os.kill(daemon.pid, signal.SIGSTOP)

    def stopped():
        states = []
        for task in glob.glob(f"/proc/{daemon.pid}/task/*/stat"):
            with open(task) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        return states and all(state in ("T", "t") for state in states)
    wait_until("the daemon's threads to stop", stopped, interval=0.001)


def raise_tail_seqnum(by):
    """Raises the number that the active journal file's header gives its last
    entry, as a damaged or tampered file may: journald numbers its next
    entries on from there, so the numbering jumps with nothing lost."""
    [path] = glob.glob("/run/log/journal/*/system.journal")
    offset = 160  # tail_entry_seqnum in the journal file header, little-endian
    fd = os.open(path, os.O_RDWR)
    try:
        tail = int.from_bytes(os.pread(fd, 8, offset), "little")
        os.pwrite(fd, (tail + by).to_bytes(8, "little"), offset)
    finally:
        os.close(fd)


class RotateAndVacuum(environment.TestCase):

    def setUp(self):
        super().setUp()
        # A journal of its own for each test, so that a vacuum takes only what
        # the test put there.
        journald = self.env.journald
        journald.wipe()
        journald.start()
        self.sender = PromptSender("sshd")
        self.addCleanup(self.sender.close)
        # Another program's lines, as a real login brings them (its session).
        self.other = PromptSender("systemd-logind")
        self.addCleanup(self.other.close)

    def login(self, number):
        """A root login as sshd's own syslog line, once journald has stored it;
        its event keeps the entry's time as `usec` and its sequence number as
        `seqnum`."""
        window = Window.starting_now()
        self.sender.send(root_line(number))
        entry = self.env.journald.wait_message(root_line(number))
        event = event_from_accepted(entry, window)
        event.usec = int(entry["__REALTIME_TIMESTAMP"])
        event.seqnum = int(re.search(r";i=([0-9a-f]+);", entry["__CURSOR"])[1], 16)
        return event

    def assertGone(self, event):
        self.assertEqual(
            self.env.journald.cursors(f"MESSAGE={event.message.decode()}"), set(),
            f"the vacuum left the file that holds {event.message!r}: the case is not made")

    def test_logins_just_before_a_rotation_and_a_vacuum_are_all_shown(self):
        # 97 logins 100 ms apart; after every twelfth, at once, a rotation and
        # a vacuum that takes the file holding it (a file's oldest entry is
        # then over a second old, so --vacuum-time=1s takes it too). Each
        # such login starts at another point of the daemon's pause.
        journald = self.env.journald
        daemon = self.env.daemon()
        daemon.wait_running()
        vacuums = ["--vacuum-files=1", "--vacuum-time=1s"]
        events, pairs = [], []
        for number in range(97):
            begun = time.monotonic()
            pair = number % 12 == 11
            if pair:
                time.sleep(len(pairs) * 37 % 100 / 1000)
            events.append(self.login(number))
            if pair:
                journald.journalctl("--rotate")
                journald.journalctl(vacuums[len(pairs) % 2])
                self.assertGone(events[-1])
                pairs.append(number)
            time.sleep(max(0.0, begun + PAUSE - time.monotonic()))
        # In journal order: once the last login is shown, the others were
        # shown before it or not at all.
        last = events[-1].message
        daemon.stdout.wait_for(lambda data: last in data, what="the last login's card")
        shown = daemon.stdout.data
        lost = [n for n, event in enumerate(events) if event.message not in shown]
        print(f"\n  shown {len(events) - len(lost)}/{len(events)} logins; before a rotation and "
              f"a vacuum: {len(set(pairs) - set(lost))}/{len(pairs)}", end=" ... ", flush=True)
        self.assertEqual(lost, [], f"shown {len(events) - len(lost)}/{len(events)}; the logins "
                         f"followed at once by a rotation and a vacuum are {pairs}")
        shown_after_stop(daemon, events, besides=(TRUNCATED,))

    def test_rotations_and_vacuums_among_logins_give_no_warning(self):
        # A rotation and a vacuum 0 to 90 ms after every fifth of 41 logins;
        # each login is followed by another program's line, as a session's
        # start is. Every login is shown, and nothing went unread: no warning.
        # The vacuum is a command of its own, as an operator types it: with
        # `journalctl --rotate --vacuum-files=1` a few milliseconds lie
        # between the rename and the vacuum, and a reader that is not run in
        # them (a CPU given to twice as many busy processes as it has cores)
        # finds the last lines before the rotation erased, and rightly warns.
        journald = self.env.journald
        daemon = self.env.daemon()
        daemon.wait_running()
        events, rotations = [], 0
        for number in range(41):
            begun = time.monotonic()
            events.append(self.login(number))
            self.other.send(f"New session {number} of user root.")
            if number % 5 == 4:
                time.sleep(rotations * 23 % 90 / 1000)
                journald.journalctl("--rotate")
                journald.journalctl("--vacuum-files=1")
                rotations += 1
            time.sleep(max(0.0, begun + PAUSE - time.monotonic()))
        last = events[-1].message
        daemon.stdout.wait_for(lambda data: last in data, what="the last login's card")
        time.sleep(0.2)  # a warning comes at the quiet look after the last login
        shown = sum(event.message in daemon.stdout.data for event in events)
        warnings = warnings_of(daemon)
        summary = (f"shown {shown}/{len(events)} logins, {len(warnings)} warnings in "
                   f"{rotations} rotations and vacuums")
        print(f"\n  {summary}", end=" ... ", flush=True)
        self.assertEqual((shown, warnings), (len(events), []), summary)
        shown_after_stop(daemon, events, besides=(TRUNCATED,))

    def test_lines_read_past_then_vacuumed_give_no_warning(self):
        # The daemon has read a login and, at its next look, another
        # program's line after it; a rotation with a vacuum takes them both
        # before journald tells of the change (it does so a quarter of a
        # second after a write). Also when a damaged header made the
        # numbering jump between the two.
        journald = self.env.journald
        for damaged in (False, True):
            with self.subTest(header_damaged=damaged):
                daemon = self.env.daemon()
                daemon.wait_running()
                events = []
                for number in range(5):
                    events.append(self.login(100 * damaged + number))
                    daemon.wait_handled(events)
                    if damaged:
                        raise_tail_seqnum(100)
                    time.sleep(0.4)  # journald's notice of the login is out, and taken in
                    self.other.send(f"New session {number} of user root.")
                    time.sleep(0.15)  # the daemon has looked at least once
                    journald.journalctl("--rotate", "--vacuum-files=1")
                    self.assertGone(events[-1])
                events.append(self.login(100 * damaged + 99))
                daemon.wait_handled(events)
                steps = [b.seqnum - a.seqnum for a, b in zip(events, events[1:])]
                self.assertEqual([step > 100 for step in steps], [damaged] * 5, steps)
                warnings = warnings_of(daemon)
                print(f"\n  {len(warnings)} warnings in 5 vacuums", end=" ... ", flush=True)
                self.assertEqual(warnings, [], f"{len(warnings)} warnings in 5 vacuums")
                shown_after_stop(daemon, events, besides=(TRUNCATED,))

    def test_a_login_vacuumed_while_the_daemon_was_stopped_is_warned_of_once(self):
        # Three times: the daemon stopped, a login, a rotation with a vacuum
        # that takes it, the daemon going on. The login is gone unread: one
        # warning each time, whose span holds it; the logins after it are shown.
        journald = self.env.journald
        daemon = self.env.daemon()
        daemon.wait_running()
        events = [self.login(0)]
        daemon.wait_handled(events)
        for n in range(1, 4):
            stop(daemon)
            try:
                gone = self.login(10 * n)
                journald.journalctl("--rotate", "--vacuum-files=1")
                self.assertGone(gone)
            finally:
                os.kill(daemon.pid, signal.SIGCONT)
            events.append(self.login(10 * n + 1))
            daemon.wait_handled(events)
            daemon.stderr.wait_for(lambda data: len(warnings_of(daemon)) >= n, timeout=5,
                                   what=f"warning {n}")
            span = list(DELETED_UNREAD.finditer(
                daemon.stderr.data.decode("utf-8", "replace")))[n - 1]
            # Same layout, so the texts compare as the times do.
            self.assertLessEqual(span[1], card_second(ZONE, gone.usec), span[0])
            self.assertGreaterEqual(span[2], card_second(ZONE, gone.usec), span[0])
        warnings = warnings_of(daemon)
        self.assertEqual(len(warnings), 3, warnings)
        shown_after_stop(daemon, events, besides=(*warnings, TRUNCATED))


if __name__ == "__main__":
    environment.main(lambda env: env.start(with_sshd=False))
