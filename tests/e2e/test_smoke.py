#!/usr/bin/python3
"""The quickest checks of a built daemon: it starts and stops in order, it
fails at once without libsystemd, and it shows a root login that reaches the
journal through syslog."""

from tarnwick_test import environment, oracle
from tarnwick_test.checks import fails_at_once, shown_after_stop
from tarnwick_test.daemon import without_libsystemd
from tarnwick_test.journal import send_syslog


class Smoke(environment.TestCase):

    def test_starts_then_stops_in_order_on_interrupt(self):
        daemon = self.env.daemon()
        out = shown_after_stop(daemon, [])
        self.assertEqual(daemon.stdout.data, b"")
        # The start-up pause is 3 s and the shutdown pause 1 s; the bounds
        # leave room for a busy machine but not for a missing pause.
        startup = out.arrival("启动tarnwick完成.") - out.arrival("启用告警处理...")
        shutdown = out.arrival("tarnwick已退出.") - out.arrival("停止SSH监控...")
        self.assertTrue(2.5 <= startup <= 6.0, f"start-up pause {startup:.2f} s")
        self.assertTrue(0.7 <= shutdown <= 3.0, f"shutdown pause {shutdown:.2f} s")

    def test_fails_at_once_when_libsystemd_cannot_be_loaded(self):
        fails_at_once(self.env.daemon(wrapper=without_libsystemd()), oracle.LIBRARY_UNLOADABLE)

    def test_root_login_line_sent_through_syslog(self):
        daemon = self.env.daemon()
        daemon.wait_running()
        login = send_syslog(
            self.env.journald, "Accepted publickey for root from 203.0.113.66 port 22 ssh2")
        self.assertShown(daemon, [login])


if __name__ == "__main__":
    environment.main(lambda env: env.start(with_sshd=False))
