#!/usr/bin/python3
"""No login lost or shown twice across runs and journal changes: with
$STATE_DIRECTORY the daemon keeps the position of the entry it handled last
and goes on right after it at the next start, so logins made while it was
down are shown then, once, with their entry's own time; when that entry is
gone, or the file cannot be read or written, it says so and still shows the
logins. Under a running daemon journald may delete files it has not read
yet (it says so), or the journal directory may be made anew (it follows
the new one)."""

import glob
import os
import shutil
import signal
import time

from tarnwick_test import environment
from tarnwick_test.checks import shown_after_stop
from tarnwick_test.journal import send_syslog, start_syslog_burst
from tarnwick_test.namespaces import MS_BIND, MS_RDONLY, MS_REMOUNT, mount, umount
from tarnwick_test.oracle import SUMMARY_PREFIX
from tarnwick_test.stored import (DELETED_UNREAD, LOAD_FAILED, SAVE_FAILED, as_stored,
                                  card_second, entry_of, files_of_position_anywhere,
                                  journald_dropin, position_lost, position_of, read_position,
                                  shown_with_stored)
from tarnwick_test.times import Window, Zone, check_seconds
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import DEADLINE, wait_until

ZONE = Zone("Asia/Shanghai")  # the daemon's TZ in every scenario here


class Logins:
    """Accepted-login lines sent as sshd's own syslog lines, as root, each
    with a port of its own so that every message is unique."""

    def __init__(self, journald):
        self.journald = journald
        self.port = 30000

    def send(self, user="root", method="publickey"):
        self.port += 1
        address = f"198.51.100.{self.port % 200 + 1}"
        return send_syslog(self.journald,
                           f"Accepted {method} for {user} from {address} port {self.port} ssh2")


class SavedPosition(environment.TestCase):

    def setUp(self):
        super().setUp()
        self.logins = Logins(self.env.journald)

    def state_directory(self, name):
        path = os.path.join(self.env.workdir, f"state-{name}-{time.monotonic_ns()}")
        os.mkdir(path, 0o755)
        return path

    def daemon_in(self, state, **kwargs):
        return self.env.daemon(extra_env={"STATE_DIRECTORY": state}, **kwargs)

    def one_login_saved(self, name):
        """A state directory of its own and a run that shows one login and
        stops in order, saving it: (directory, the login, its position)."""
        state = self.state_directory(name)
        first = self.daemon_in(state)
        first.wait_running()
        before = self.logins.send()
        first.wait_handled([before])
        shown_after_stop(first, [before])
        saved = read_position(state)
        self.assertEqual(saved, position_of(entry_of(self.env.journald, before)))
        return state, before, saved

    def test_logins_made_while_down_are_shown_once_after_a_kill_and_an_interrupt(self):
        sshd = self.env.sshd

        def kill(daemon, handled):
            daemon.kill()

        def interrupt(daemon, handled):
            shown_after_stop(daemon, handled)

        for name, stop in (("SIGKILL", kill), ("SIGINT", interrupt)):
            with self.subTest(stopped_by=name):
                state = self.state_directory(name)
                first = self.daemon_in(state)
                first.wait_running()
                before = self.logins.send()
                first.wait_handled([before])
                # Saved right after an entry that gave a card, so even a kill
                # that comes next keeps it.
                saved = position_of(entry_of(self.env.journald, before))
                wait_until("the position of the login", lambda: read_position(state) == saved)
                stop(first, [before])

                down = [sshd.login("root", "127.0.0.1", "publickey"),
                        self.logins.send(TEST_USER, "password"),
                        self.logins.send()]
                stored = [as_stored(self.env.journald, event) for event in down]
                second = self.daemon_in(state)
                second.wait_running()
                second.wait_handled(stored)
                live = self.logins.send()
                second.wait_handled(stored + [live])
                out = shown_with_stored(second, stored + [live])
                # The stored logins' event times have no monotonic reading; the live one has.
                stamps = [line.message for line in out.lines if b"Timestamp:" in line.message]
                self.assertEqual([b" m=+" in s for s in stamps], [False, False, True], stamps)

    def test_a_login_cut_short_by_a_broken_output_is_shown_by_the_next_run(self):
        # Standard output without a reader, as under `| head`: the next card
        # ends the daemon by SIGPIPE at its first line, before its alert and
        # summary. The entry was not handled whole, so the position stays at
        # the one before, and the next run shows the login, once.
        state, _, saved = self.one_login_saved("pipe")
        broken = self.daemon_in(state, stdout_closed=True)
        broken.wait_running()
        cut = self.logins.send()
        self.assertEqual(broken.wait_exit(), -signal.SIGPIPE)
        self.assertNotIn(SUMMARY_PREFIX.encode(), broken.stderr.data)
        self.assertEqual(read_position(state), saved)
        second = self.daemon_in(state)
        second.wait_running()
        stored = [as_stored(self.env.journald, cut)]
        second.wait_handled(stored)
        shown_with_stored(second, stored)

    def test_saved_entry_gone_warns_then_shows_the_logins_after_it(self):
        journald = self.env.journald
        state, before, saved = self.one_login_saved("gone")

        journald.wipe()
        journald.start()
        self.assertEqual(journald.cursors(f"MESSAGE={before.message.decode()}"), set())
        down = [self.logins.send(), self.logins.send(TEST_USER, "password")]
        stored = [as_stored(journald, event) for event in down]
        second = self.daemon_in(state)
        second.wait_running()
        second.wait_handled(stored)
        live = self.logins.send()
        second.wait_handled(stored + [live])
        warning = position_lost(card_second(ZONE, saved["realtime"]))
        out = shown_with_stored(second, stored + [live], besides=(warning,))
        messages = out.messages()
        self.assertEqual(messages.count(warning), 1, messages)
        first_summary = next(i for i, m in enumerate(messages) if m.startswith(SUMMARY_PREFIX))
        self.assertLess(messages.index(warning), first_summary)

    def test_unusable_position_file_warns_then_follows_from_the_tail(self):
        # (what the file is, the cause the warning gives, further lines that
        # follow from it)
        def write(content):
            def make(path):
                with open(path, "wb") as f:
                    f.write(content)
            return make
        good_cursor = b"cursor=s=0123456789abcdef0123456789abcdef;i=1;b=0;m=1;t=1;x=1\n"
        cases = [
            ("not a position", write(b"hello\n"), "not a saved position: {path}", []),
            ("empty", write(b""), "not a saved position: {path}", []),
            ("time not a number", write(good_cursor + b"realtime=12x\nmonotonic=5\n"),
             "not a saved position: {path}", []),
            ("no line feed at the end", write(good_cursor + b"realtime=1\nmonotonic=5"),
             "not a saved position: {path}", []),
            ("a line too many", write(good_cursor + b"realtime=1\nmonotonic=5\nmore=1\n"),
             "not a saved position: {path}", []),
            ("a cursor journald never made", write(b"cursor=nonsense\nrealtime=1\nmonotonic=5\n"),
             "failed to seek to cursor: invalid argument", []),
            # Opens, but cannot be read, nor replaced by a save.
            ("a directory", lambda path: os.mkdir(path), "not a regular file: {path}",
             [SAVE_FAILED + "cannot replace {path}: is a directory"]),
        ]
        # All daemons run side by side: the same journal, the same logins.
        runs = []
        for name, make, cause, further in cases:
            state = self.state_directory("unusable")
            path = os.path.join(state, "position")
            make(path)
            runs.append((name, path, LOAD_FAILED + cause.format(path=path),
                         [line.format(path=path) for line in further]))
        # The last entry before the start: a daemon that took the file for a
        # position at the head, or anywhere before, would show it.
        self.logins.send()
        daemons = [self.daemon_in(os.path.dirname(path)) for _, path, _, _ in runs]
        for daemon in daemons:
            daemon.wait_running()
        live = self.logins.send()
        for (name, path, warning, further), daemon in zip(runs, daemons):
            with self.subTest(file=name):
                daemon.wait_handled([live])
                out = shown_after_stop(daemon, [live], besides=(warning, *further))
                messages = out.messages()
                self.assertEqual(messages.count(warning), 1, messages)
                self.assertEqual([m for m in messages if m.startswith(SAVE_FAILED)], further)
                if not further:
                    # The save after the login replaced the file.
                    self.assertEqual(read_position(os.path.dirname(path)),
                                     position_of(entry_of(self.env.journald, live)))

    def test_unwritable_state_directory_warns_once_until_a_save_works(self):
        state = self.state_directory("read-only")
        mount(state, state, None, MS_BIND)
        self.addCleanup(umount, state)

        def read_only(yes):
            mount("none", state, None, MS_BIND | MS_REMOUNT | (MS_RDONLY if yes else 0))
        read_only(True)
        warning = SAVE_FAILED + f"cannot create {state}/position.new: read-only file system"
        daemon = self.daemon_in(state)
        daemon.wait_running()
        events = [self.logins.send(), self.logins.send(TEST_USER, "password")]
        daemon.wait_handled(events)
        self.assertIsNone(read_position(state))
        read_only(False)
        events.append(self.logins.send())
        daemon.wait_handled(events)
        saved = position_of(entry_of(self.env.journald, events[-1]))
        wait_until("the position saved once the directory is writable",
                   lambda: read_position(state) == saved)
        read_only(True)
        events.append(self.logins.send())
        daemon.wait_handled(events)
        out = shown_after_stop(daemon, events, besides=(warning,))
        # Once at the first save (the place the run started from, kept before
        # any login), again only after a save had worked.
        lines = [m for m in out.messages() if m == warning or m.startswith(SUMMARY_PREFIX)]
        self.assertEqual([m == warning for m in lines],
                         [True, False, False, False, False, True], lines)
        self.assertEqual(read_position(state), saved)

    def test_position_goes_to_the_first_state_directory_only(self):
        first, other = self.state_directory("first"), self.state_directory("other")
        cases = [("unset", None), ("empty", ""), ("a list", f"{first}:{other}")]
        started = time.time()
        self.logins.send()  # the last entry before the start: not shown
        daemons = []
        for _, value in cases:
            env = {} if value is None else {"STATE_DIRECTORY": value}
            daemons.append(self.env.daemon(extra_env=env))
        for daemon in daemons:
            daemon.wait_running()
        live = self.logins.send()
        for (name, value), daemon in zip(cases, daemons):
            with self.subTest(STATE_DIRECTORY=name):
                daemon.wait_handled([live])
                shown_after_stop(daemon, [live])  # `old` not shown: the tail
        self.assertEqual(read_position(first), position_of(entry_of(self.env.journald, live)))
        self.assertEqual(os.listdir(other), [])
        # Nowhere else: not in the namespace's /run (the daemons' working
        # folder is there) and /var/log, at the root, or in the usual places
        # of a service's state.
        anywhere = files_of_position_anywhere(["/run", "/var/log"]) + [
            p for p in ("/position", "/position.new", "/var/lib/tarnwick/position",
                        "/var/lib/private/tarnwick/position") if os.path.exists(p)]
        anywhere = [p for p in anywhere
                    if os.path.dirname(p) != first and os.path.getmtime(p) >= started]
        self.assertEqual(anywhere, [])


class JournalFilesGone(environment.TestCase):
    """Files that journald deletes or a journal directory made anew under a
    running daemon."""

    def setUp(self):
        super().setUp()
        self.logins = Logins(self.env.journald)

    def fill_and_rotate(self, chunk, login=None):
        """Some hundred lines of another program, an accepted login after
        them when `login` is given, then a rotation, which vacuums."""
        journald = self.env.journald
        messages = [f"filler {chunk} line {n}".encode() for n in range(300)]
        sender = start_syslog_burst(self.env.workdir, messages, identifier="e2e-filler")
        self.assertEqual(sender.wait(DEADLINE), 0)
        journald.wait_message(messages[-1].decode())
        event = login() if login else None
        journald.journalctl("--rotate")
        return event

    def few_journal_files(self):
        """journald anew with an empty journal and few runtime files: every
        rotation deletes the oldest archived ones. Put back when the test ends."""
        journald = self.env.journald
        remove = journald_dropin("e2e-few-files", {"RuntimeMaxFiles": "2"})

        def restore():
            remove()
            journald.wipe()
            journald.start()
        self.addCleanup(restore)
        journald.wipe()
        journald.start()

    def test_entries_deleted_before_they_were_read_are_warned_of(self):
        journald = self.env.journald
        self.few_journal_files()
        daemon = self.env.daemon()
        daemon.wait_running()
        first = self.logins.send()
        daemon.wait_handled([first])
        os.kill(daemon.pid, signal.SIGSTOP)
        stopped = Window.starting_now()
        try:
            for chunk in range(5):
                self.fill_and_rotate(chunk)
            # The vacuum took the file the daemon had read and those it had not.
            self.assertEqual(journald.cursors(f"MESSAGE={first.message.decode()}"), set())
            for chunk in (0, 1, 2):
                self.assertEqual(journald.cursors(f"MESSAGE=filler {chunk} line 0"), set())
            after = self.logins.send()
            stopped.close()
        finally:
            os.kill(daemon.pid, signal.SIGCONT)
        daemon.wait_handled([first, after])
        match = daemon.stderr.wait_for(
            lambda data: DELETED_UNREAD.search(data.decode("utf-8", "replace")),
            timeout=5, what="the warning of deleted entries")
        warning = match[0]
        out = shown_after_stop(daemon, [first, after], besides=(warning,))
        self.assertEqual(out.messages().count(warning), 1, out.messages())
        # The lost span lies between the login read last and the one after it.
        span = Window(first.window.wall_lo, stopped.wall_hi, 0, 0)
        lost_from = check_seconds(ZONE, match[1], "%Y-%m-%d %H:%M:%S", span, "from")
        lost_to = check_seconds(ZONE, match[2], "%Y-%m-%d %H:%M:%S", span, "to")
        self.assertLessEqual(lost_from, lost_to)

    def test_files_deleted_after_they_were_read_give_no_warning(self):
        journald = self.env.journald
        self.few_journal_files()
        daemon = self.env.daemon()
        daemon.wait_running()
        events = [self.logins.send()]
        daemon.wait_handled(events)
        for chunk in range(5):
            # Each rotation comes only once the daemon has read up to it.
            events.append(self.fill_and_rotate(chunk, self.logins.send))
            daemon.wait_handled(events)
        self.assertEqual(journald.cursors(f"MESSAGE={events[0].message.decode()}"), set())
        for chunk in (0, 1, 2):
            self.assertEqual(journald.cursors(f"MESSAGE=filler {chunk} line 0"), set())
        events.append(self.logins.send())
        daemon.wait_handled(events)
        shown_after_stop(daemon, events)  # a warning would be an unexpected line

    def test_journal_directory_made_anew(self):
        # Removed, then made anew by journald, then rotated, three times in a
        # run: while the daemon polls, or all of it while the daemon is
        # stopped, so that it finds the removal and the new directory at once.
        journald, sshd = self.env.journald, self.env.sshd
        for paused in (False, True):
            with self.subTest(daemon_stopped_meanwhile=paused):
                journald.wipe()
                journald.start()
                daemon = self.env.daemon()
                daemon.wait_running()
                events = [sshd.login("root", "127.0.0.1", "publickey")]
                daemon.wait_handled(events)
                for _ in range(3):
                    [directory] = glob.glob("/run/log/journal/*")
                    inode = os.stat(directory).st_ino
                    if paused:
                        os.kill(daemon.pid, signal.SIGSTOP)
                    try:
                        shutil.rmtree(directory)
                        journald.stop()
                        journald.start()
                        journald.journalctl("--rotate")
                    finally:
                        if paused:
                            os.kill(daemon.pid, signal.SIGCONT)
                    self.assertNotEqual(os.stat(directory).st_ino, inode,
                                        "the directory kept its inode")
                    events += [sshd.login("root", "::1", "publickey"), self.logins.send()]
                    daemon.wait_handled(events)
                events.append(sshd.login(TEST_USER, "127.0.0.1", "password"))
                daemon.wait_handled(events)
                # journald's last lines at its stop go into the files just
                # removed, where no reader sees them. Where the new journald
                # goes on with the same numbering (systemd 257), the daemon
                # rightly says that entries went away unread; it may, once
                # for each removal.
                warnings = [m[0] for m in DELETED_UNREAD.finditer(
                    daemon.stderr.data.decode("utf-8", "replace"))]
                self.assertLessEqual(len(warnings), 3, warnings)
                shown_after_stop(daemon, events, besides=warnings)


if __name__ == "__main__":
    environment.main(lambda env: env.start())
