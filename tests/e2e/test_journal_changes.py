#!/usr/bin/python3
"""The journal changes under a running daemon: files are rotated, the runtime
journal is flushed to persistent storage, journald is restarted. The next
login must still be shown."""

import glob
import os
import signal

from tarnwick_test import environment
from tarnwick_test.checks import shown_after_stop
from tarnwick_test.journal import send_syslog
from tarnwick_test.namespaces import umount
from tarnwick_test.sshd import FIVE_LOGINS
from tarnwick_test.tools import PRLIMIT

LAST_LOGIN_BEFORE = "Accepted publickey for root from 203.0.113.66 port 22 ssh2"


class JournalChanges(environment.TestCase):

    def assertShownAcross(self, change, storage="volatile"):
        """A root login before `change` and one after it are both shown."""
        journald = self.env.journald
        journald.wipe()
        journald.start(storage)
        daemon = self.env.daemon()
        daemon.wait_running()
        before = self.env.sshd.login("root", "127.0.0.1", "publickey")
        daemon.wait_handled([before])
        change()
        after = self.env.sshd.login("root", "::1", "publickey")
        daemon.wait_handled([before, after])
        shown_after_stop(daemon, [before, after])

    def test_rotation(self):
        def rotate():
            files = set(glob.glob("/run/log/journal/*/*.journal"))
            self.env.journald.journalctl("--rotate")
            self.assertGreater(set(glob.glob("/run/log/journal/*/*.journal")), files)
        self.assertShownAcross(rotate)

    def test_flush_to_persistent_storage(self):
        def flush():
            self.assertEqual(glob.glob("/var/log/journal/*/system.journal"), [])
            self.env.journald.journalctl("--flush")
            self.assertEqual(len(glob.glob("/var/log/journal/*/system.journal")), 1)
        for storage in ("persistent", "auto"):
            with self.subTest(storage=storage):
                self.assertShownAcross(flush, storage)

    def test_persistent_storage_made_after_start(self):
        # libsystemd watches only the journal directories there were at open.
        journald, sshd = self.env.journald, self.env.sshd
        journald.wipe()
        if os.path.ismount("/var/log/journal"):
            umount("/var/log/journal")
        os.rmdir("/var/log/journal")
        self.addCleanup(lambda: os.path.isdir("/var/log/journal") or os.mkdir("/var/log/journal"))
        journald.start("auto")
        daemon = self.env.daemon()
        daemon.wait_running()
        first = sshd.login("root", "127.0.0.1", "publickey")
        # The entry handled last is a login, so that showing it again would show.
        journald.wait_message("pam_unix(sshd:session): session closed for user root")
        last = send_syslog(journald, LAST_LOGIN_BEFORE)
        daemon.wait_handled([first, last])
        os.mkdir("/var/log/journal")
        journald.journalctl("--flush")
        self.assertEqual(len(glob.glob("/var/log/journal/*/system.journal")), 1)
        self.assertEqual(glob.glob("/run/log/journal/*/*.journal"), [])
        self.assertShown(daemon, [first, last] + [sshd.login(*login) for login in FIVE_LOGINS])

    def test_journald_restarted(self):
        def restart(signum):
            journald = self.env.journald
            journald.stop(signum)
            journald.start()
        for signum in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=signum.name):
                self.assertShownAcross(lambda: restart(signum))

    def test_many_rotations_under_a_low_descriptor_limit(self):
        # Every journal file the daemon follows holds a descriptor; 100
        # rotations leave more files than a soft limit of 64 allows.
        journald, sshd = self.env.journald, self.env.sshd
        journald.wipe()
        journald.start()
        daemon = self.env.daemon(wrapper=(PRLIMIT, "--nofile=64:4096", "--"))
        daemon.wait_running()
        events = []
        for n in range(100):
            events.append(send_syslog(
                journald, f"Accepted password for user{n} from 192.0.2.{n} port {1000 + n} ssh2"))
            journald.journalctl("--rotate")
        events += [sshd.login(*login) for login in FIVE_LOGINS]
        daemon.wait_handled(events)
        open_files = len(os.listdir(f"/proc/{daemon.pid}/fd"))
        self.assertGreater(open_files, 64, "too few journal files to pass the old soft limit")
        shown_after_stop(daemon, events)


if __name__ == "__main__":
    environment.main(lambda env: env.start())
