#!/usr/bin/python3
"""Journal files truncated under the running daemon. libsystemd reads them
through memory maps, so a read past the new end raises SIGBUS; the daemon must
live on, say once that it met a truncated file, and show every login that
journald stores after the truncation, once."""

import glob
import os

from tarnwick_test import environment
from tarnwick_test.checks import shown_after_stop
from tarnwick_test.oracle import accepted, event_from_accepted, field
from tarnwick_test.times import Window
from tarnwick_test.users import TEST_USER

TRUNCATED = "日志文件在读取时被截断, 已跳过其中无法读取的部分"


def used_size(path):
    """The part of a journal file in use: journald allocates ahead, and the
    rest reads as zeros."""
    with open(path, "rb") as f:
        return len(f.read().rstrip(b"\0"))


def journal_file(pattern):
    files = glob.glob(f"/run/log/journal/*/{pattern}")
    assert len(files) >= 1, f"no journal file {pattern}: {os.listdir('/run/log/journal')}"
    return sorted(files)[-1]


class Truncation(environment.TestCase):

    def stored_logins(self, after, window):
        """The accepted logins that the journal holds and that `after` (a set
        of cursors) does not, as the daemon must show them; it read the clock
        for them within `window`."""
        return [event_from_accepted(entry, window)
                for entry in self.env.journald.followed_entries()
                if entry["__CURSOR"] not in after and accepted(field(entry, "MESSAGE"))]

    def assertSurvives(self, pattern, new_size, faults):
        """Truncates the newest journal file that `pattern` names to
        new_size(the size it uses), while the daemon follows it. With `faults`
        the daemon must meet the truncation; otherwise it may, depending on
        whether it or journald reads past the new end first."""
        journald, sshd = self.env.journald, self.env.sshd
        journald.wipe()
        journald.start()
        sshd.login("root")  # an old entry, in the file that becomes archived
        journald.journalctl("--rotate")
        daemon = self.env.daemon()
        daemon.wait_running()
        first = sshd.login("root", "127.0.0.1", "publickey")
        daemon.wait_handled([first])
        known = {e["__CURSOR"] for e in journald.followed_entries()}

        path = journal_file(pattern)
        truncated = Window.starting_now()
        os.truncate(path, new_size(used_size(path)))
        for user, address, method in (("root", "::1", "publickey"),
                                      (TEST_USER, "127.0.0.1", "password")):
            result = sshd.ssh(user, address, method)
            self.assertEqual(result.returncode, 0, result.stderr)
        journald.journalctl("--rotate")
        last = [sshd.login("root", "127.0.0.1", "publickey"),
                sshd.login(TEST_USER, "::1", "password")]

        since_fault = Window(truncated.wall_lo, 0, truncated.mono_lo, 0)
        if faults:
            daemon.wait_line(TRUNCATED)
        events = [first] + self.stored_logins(known, since_fault)
        self.assertEqual([e.message for e in events[-2:]], [e.message for e in last])
        daemon.wait_handled(events)
        out = shown_after_stop(daemon, events, besides=[TRUNCATED])
        self.assertIn(out.messages().count(TRUNCATED), (1,) if faults else (0, 1))

    def test_active_file_truncated_to_nothing(self):
        # The header goes too, and every poll reads it.
        self.assertSurvives("system.journal", lambda size: 0, faults=True)

    def test_active_file_truncated_to_half(self):
        # Through the middle of the data hash table.
        self.assertSurvives("system.journal", lambda size: size // 2, faults=False)

    def test_archived_file_truncated_to_nothing(self):
        self.assertSurvives("system@*.journal", lambda size: 0, faults=True)


if __name__ == "__main__":
    environment.main(lambda env: env.start())
