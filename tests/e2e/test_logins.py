#!/usr/bin/python3
"""Real logins through a real sshd: which of them the daemon shows, and what
it shows for each. Entries are taken from the journal that sshd wrote to, so
the expected bytes are the journal's own."""

import harness

FORGED = "Accepted publickey for root from 203.0.113.66 port 22 ssh2"


class Logins(harness.TestCase):

    def test_root_by_public_key_over_ipv4_and_ipv6(self):
        out = self.run_daemon([self.login("root", "127.0.0.1", "publickey"),
                               self.login("root", "::1", "publickey")])
        self.assertEqual([card["ip"] for card in out.cards], [b"127.0.0.1", b"::1"])

    def test_user_by_password_and_keyboard_interactive_raises_no_alert(self):
        out = self.run_daemon([self.login(harness.TEST_USER, "127.0.0.1", "password"),
                               self.login(harness.TEST_USER, "::1", "keyboard-interactive")])
        self.assertEqual([card["method"] for card in out.cards],
                         [b"password", b"keyboard-interactive/pam"])

    def test_refused_logins_show_nothing(self):
        sshd, journald = self.env.sshd, self.env.journald

        def refused():
            for user, password in ((harness.TEST_USER, "not-the-password"),
                                   ("nosuchuser", sshd.password)):
                result = sshd.ssh(user, method="password", password=password)
                self.assertNotEqual(result.returncode, 0, f"{user} logged in")
            # These reach the daemon's filter and pass its keyword test.
            for text in ("Failed password for e2euser from 127.0.0.1 port ",
                         "Failed password for invalid user nosuchuser from 127.0.0.1 port ",
                         "pam_unix(sshd:auth): authentication failure;"):
                journald.wait_entry(
                    lambda e: harness.field(e, "MESSAGE").startswith(text.encode()), text,
                    matches=(*harness.SSHD_MATCHES, "_UID=0"))
            return []

        # The login after them marks the point up to which the daemon has read.
        self.run_daemon([refused, self.login("root", "127.0.0.1", "publickey")])

    def test_only_root_may_speak_for_sshd(self):
        journald = self.env.journald

        def forged():
            harness.send_syslog(journald, FORGED, "sshd", harness.NOBODY_UID)
            return []

        # Sent after the forged line, so its card also shows that the daemon
        # has read past it.
        def from_sshd_session():
            return [harness.send_syslog(journald, FORGED, "sshd-session")]

        out = self.run_daemon([forged, from_sshd_session])
        self.assertEqual(out.cards[0]["service"], b"sshd-session")


if __name__ == "__main__":
    harness.main(lambda env: env.start())
