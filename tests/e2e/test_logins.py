#!/usr/bin/python3
"""Real logins through a real sshd: which of them the daemon shows, and what
it shows for each. Entries are taken from the journal that sshd wrote to, so
the expected bytes are the journal's own. The scenarios from `scenarios`
also run against the other release's OpenSSH in tests/e2e_newer."""

from tarnwick_test import environment, scenarios
from tarnwick_test.journal import send_syslog
from tarnwick_test.users import NOBODY_UID, TEST_USER

FORGED = "Accepted publickey for root from 203.0.113.66 port 22 ssh2"


class Logins(environment.TestCase):

    def test_root_by_public_key_over_ipv4_and_ipv6(self):
        scenarios.root_by_key_over_ipv4_and_ipv6(self)

    def test_root_over_link_local_ipv6_shows_the_address_with_its_zone(self):
        # sshd logs a link-local client with the interface it came by:
        # "from fe80::...%tw-ll0 port N".
        address = self.env.link_local
        out = self.run_daemon([self.login("root", address, "publickey")])
        self.assertEqual([c["ip"] for c in out.cards], [address.encode()])

    def test_user_by_password_and_keyboard_interactive_raises_no_alert(self):
        out = self.run_daemon([self.login(TEST_USER, "127.0.0.1", "password"),
                               self.login(TEST_USER, "::1", "keyboard-interactive")])
        self.assertEqual([card["method"] for card in out.cards],
                         [b"password", b"keyboard-interactive/pam"])

    def test_refused_logins_show_nothing(self):
        scenarios.refused_logins_show_nothing(self)

    def test_only_root_may_speak_for_sshd(self):
        journald = self.env.journald

        def forged():
            send_syslog(journald, FORGED, "sshd", NOBODY_UID)
            return []

        # Sent after the forged line, so its card also shows that the daemon
        # has read past it.
        def from_sshd_session():
            return [send_syslog(journald, FORGED, "sshd-session")]

        out = self.run_daemon([forged, from_sshd_session])
        self.assertEqual(out.cards[0]["service"], b"sshd-session")


if __name__ == "__main__":
    environment.main(lambda env: env.start(link_local=True))
