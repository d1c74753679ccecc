#!/usr/bin/python3
"""A login after a run of failures, with a real sshd and client: wrong
passwords from one network, then the right one. As the service, the login
raises the login-after-failures alert once a run, and root's carries the
run's counts (the scenario that tests/e2e_newer runs against the other
release's OpenSSH too); a restart in the middle of a run loses none of its
failures and counts none twice; in a terminal the same logins are shown
byte for byte as any other, with no line of the rule's."""

import os

from tarnwick_test import environment, scenarios
from tarnwick_test.oracle import AFTER_FAILURES_ALERT_ID, field
from tarnwick_test.users import TEST_USER


class LoginAfterFailures(environment.TestCase):

    def test_a_login_after_a_run_of_failures_alerts_once_a_run(self):
        scenarios.login_after_failures(self)

    def test_a_restart_in_the_middle_of_a_run_loses_none_of_its_failures(self):
        # Over ::1, a network of its own: the journal keeps the other cases'
        # failures over 127.0.0.0/24, and a start reads the window back.
        sshd = self.env.sshd
        state = os.path.join(self.env.workdir, "state-restart")
        os.makedirs(state)
        run = scenarios.service_with_settings(self, "conf-restart", "", state)
        scenarios.refuse_passwords(self, [(TEST_USER, "::1")] * 3)
        run.stop()
        # While it is down: two more of the run.
        scenarios.refuse_passwords(self, [("nosuchuser", "::1")] * 2)
        run = scenarios.service_with_settings(self, "conf-restart", "", state)
        login = sshd.login(TEST_USER, "::1", "password")
        scenarios.wait_summaries(run, (login,))
        run.stop()
        raised = [r for r in run.records()
                  if field(r, "MESSAGE_ID") == AFTER_FAILURES_ALERT_ID.encode()]
        self.assertEqual([(field(r, "TARNWICK_SOURCE_PORT"), field(r, "TARNWICK_FAILURES"),
                           field(r, "TARNWICK_FAILURE_USERS")) for r in raised],
                         [(login.port, b"5", b"2")])

    def test_in_a_terminal_a_login_after_failures_is_shown_as_any_other(self):
        self.run_daemon([lambda: scenarios.refuse_passwords(
            self, [(TEST_USER, "127.0.0.2")] * 5) or [],
            self.login(TEST_USER, "127.0.0.1", "password")])


if __name__ == "__main__":
    environment.main(lambda env: env.start())
