#!/usr/bin/python3
"""The journal changes under a running daemon: files are rotated, the runtime
journal is flushed to persistent storage, journald is restarted. The next
login must still be shown."""

import glob
import signal

import harness


class JournalChanges(harness.TestCase):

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
        self.assertStopsCleanly(daemon)
        out = daemon.observed()
        out.check_prefixes()
        out.check_lifecycle(stopped=True)
        out.check_events([before, after])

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

    def test_journald_restarted(self):
        def restart(signum):
            journald = self.env.journald
            journald.stop(signum)
            journald.start()
        for signum in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=signum.name):
                self.assertShownAcross(lambda: restart(signum))


if __name__ == "__main__":
    harness.main(lambda env: env.start())
