#!/usr/bin/python3
"""The daemon follows the journal from its end: what was logged before it
started is never shown, and logins that come right after it has started
are all shown, once each and in order."""

import harness

# Logged just before the daemon starts, so that it is the journal's last entry
# that the daemon follows: reading from the end must not show the end itself.
LAST_OLD_LOGIN = "Accepted publickey for root from 198.51.100.9 port 2222 ssh2"


class History(harness.TestCase):

    def fresh_journal(self):
        self.env.journald.wipe()
        self.env.journald.start()

    def five_logins_right_after_start(self):
        daemon = self.env.daemon()
        daemon.wait_line(harness.MONITOR_STARTED)
        self.assertShown(daemon, [self.env.sshd.login(*login) for login in harness.FIVE_LOGINS])

    def test_empty_journal(self):
        self.fresh_journal()
        self.assertEqual(self.env.journald.followed_entries(), [])
        self.five_logins_right_after_start()

    def test_journal_with_old_logins(self):
        self.fresh_journal()
        sshd, journald = self.env.sshd, self.env.journald
        sshd.login("root", "127.0.0.1", "publickey")
        sshd.login(harness.TEST_USER, "::1", "password")
        # sshd logs the end of a session after the client has gone; wait for
        # it so that nothing old comes in after the daemon has started.
        for user in ("root", harness.TEST_USER):
            journald.wait_message(f"pam_unix(sshd:session): session closed for user {user}")
        harness.send_syslog(journald, LAST_OLD_LOGIN)
        followed = journald.followed_entries()
        self.assertGreaterEqual(sum(b"Accepted " in harness.field(e, "MESSAGE")
                                    for e in followed), 3)
        self.assertEqual(harness.field(followed[-1], "MESSAGE"), LAST_OLD_LOGIN.encode())
        self.five_logins_right_after_start()


if __name__ == "__main__":
    harness.main(lambda env: env.start())
