#!/usr/bin/python3
"""The daemon follows the journal from its end: what was logged before it
started is never shown, and logins that come right after it has started
are all shown, once each and in order. The same scenarios run against the
other release's libsystemd, journald and sshd in tests/e2e_newer."""

from tarnwick_test import environment, scenarios


class History(environment.TestCase):

    def test_empty_journal(self):
        scenarios.only_new_logins(self, old_logins=False)

    def test_journal_with_old_logins_then_a_rotation(self):
        scenarios.only_new_logins(self, old_logins=True)


if __name__ == "__main__":
    environment.main(lambda env: env.start())
