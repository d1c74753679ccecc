#!/usr/bin/python3
"""journald's rate limit: a flood from the SSH server's unit makes journald
drop the unit's lines, a root login among them. When the unit logs again
after the interval, journald writes a notice of how many lines it dropped,
and the daemon raises exactly one SSH_LOG_SUPPRESSED alert with that count;
no card for the dropped login. The flood comes from a sender, and from real
failed password logins against the real sshd, each in the fresh cgroup
.../<unique>.slice/ssh.service. A notice about another unit gives nothing.
The fixtures are checked in the journal itself: the notice with its fields,
the senders' unit, and that the root login is not there."""

import concurrent.futures
import time

from tarnwick_test import environment
from tarnwick_test.cgroups import unit_cgroup
from tarnwick_test.checks import shown_after_stop
from tarnwick_test.journal import SUPPRESSED_MESSAGE_ID, send_syslog, start_syslog_burst
from tarnwick_test.oracle import SUPPRESSED_ALERT_PREFIX, field
from tarnwick_test.times import Window
from tarnwick_test.wait import DEADLINE

# The scenario's journald.conf. journald scales the burst up with the space
# free for the journal (about threefold here) and keeps one window per unit
# (and priority), which the unit's next line after the interval closes.
INTERVAL = 10  # RateLimitIntervalSec, seconds; the sshd flood takes about 2.5 s
BURST = 5  # RateLimitBurst
MARGIN = 0.5  # seconds past the end of a window

FLOOD = 2000  # lines of the sender's flood
ATTEMPTS = 25  # failed password logins at once; sshd starts refusing at 30 (MaxStartups)


class RateLimit(environment.TestCase):

    def wait_for_a_fresh_window(self):
        """Until the ssh.service window that its last line fell in is over,
        so that the next line opens a new one."""
        delay = self.env.ssh_unit_last_line + INTERVAL + MARGIN - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def line_from_ssh_unit(self, message):
        """One more line from ssh.service: it closes the window. Returns the
        login event the daemon must show for it."""
        event = send_syslog(self.env.journald, message, cgroup=self.env.ssh_cgroup)
        self.env.ssh_unit_last_line = time.monotonic()
        return event

    def notice(self, before, unit):
        """journald's one notice since `before`, checked to be about `unit`
        with the fields the daemon relies on. Returns its N_DROPPED."""
        notices = [e for e in self.env.journald.entries(
                       f"MESSAGE_ID={SUPPRESSED_MESSAGE_ID}")
                   if e["__CURSOR"] not in before]
        self.assertEqual(len(notices), 1, f"journald's notices: {notices}")
        notice = notices[0]
        for name, value in (("_TRANSPORT", "driver"), ("_UID", "0"),
                            ("SYSLOG_IDENTIFIER", "systemd-journald"),
                            ("OBJECT_SYSTEMD_UNIT", unit)):
            self.assertEqual(field(notice, name), value.encode(), f"{name}: {notice}")
        dropped = field(notice, "N_DROPPED").decode()
        self.assertTrue(dropped.isdigit() and int(dropped) > 0, notice)
        self.assertEqual(field(notice, "MESSAGE"),
                         f"Suppressed {dropped} messages from {unit}".encode())
        return dropped

    def entries_since(self, before, *matches):
        return [e for e in self.env.journald.entries(*matches) if e["__CURSOR"] not in before]

    def assertAbsent(self, before, message):
        """The journal holds no entry with `message` since `before`."""
        found = self.entries_since(before, f"MESSAGE={message}")
        self.assertEqual(found, [], f"journald stored {message!r}: the flood did not hide it")

    def assertShownWithAlert(self, daemon, event, unit, dropped, window):
        """The daemon shows the login `event` and exactly one suppression
        alert, made within `window`, for `dropped` lines of `unit`."""
        daemon.wait_cards(1)
        daemon.wait_stderr_count(SUPPRESSED_ALERT_PREFIX, 1)
        shown_after_stop(daemon, [event],
                         suppressed=[(f"journald丢弃了{unit}的{dropped}条日志", window)])

    def test_flood_from_the_server_unit_hides_a_root_login_and_gives_one_alert(self):
        env = self.env
        daemon = env.daemon()
        daemon.wait_running()
        self.wait_for_a_fresh_window()
        before = env.journald.cursors()
        root = "Accepted password for root from 198.51.100.7 port 40022 ssh2"
        flood = [f"Failed password for root from 198.51.100.7 port {10000 + n} ssh2"
                 for n in range(FLOOD)]
        sender = start_syslog_burst(env.workdir, [m.encode() for m in flood + [root]],
                                    cgroup=env.ssh_cgroup)
        self.assertEqual(sender.wait(DEADLINE), 0)
        # The window opened with the flood's first line, before this moment.
        time.sleep(INTERVAL + MARGIN)
        window = Window.starting_now()
        last = self.line_from_ssh_unit("Accepted password for alice from 198.51.100.8 port 40023 ssh2")

        dropped = self.notice(before, "ssh.service")
        self.assertAbsent(before, root)
        stored = self.entries_since(before, f"_PID={sender.pid}")
        self.assertEqual({field(e, "_SYSTEMD_UNIT") for e in stored}, {b"ssh.service"})
        self.assertEqual(len(stored) + int(dropped), FLOOD + 1, "one window, one count")
        self.assertShownWithAlert(daemon, last, "ssh.service", dropped, window)

    def test_real_sshd_flooded_with_failed_passwords_hides_a_root_login(self):
        env, sshd = self.env, self.env.sshd
        daemon = env.daemon()
        daemon.wait_running()
        self.wait_for_a_fresh_window()
        before = env.journald.cursors()
        with concurrent.futures.ThreadPoolExecutor(ATTEMPTS) as pool:
            attempts = list(pool.map(
                lambda _: sshd.ssh("root", method="password", password="not-the-password"),
                range(ATTEMPTS)))
        self.assertTrue(all(a.returncode != 0 for a in attempts), "a wrong password worked")
        login = sshd.ssh("root", "127.0.0.1", "publickey")
        self.assertEqual(login.returncode, 0, login.stderr)
        # The window opened with the flood's first line, before this moment.
        time.sleep(INTERVAL + MARGIN)
        window = Window.starting_now()
        last = self.line_from_ssh_unit("Accepted password for alice from 198.51.100.9 port 40024 ssh2")

        dropped = self.notice(before, "ssh.service")
        # sshd's processes that journald could look up in time carry the unit.
        logged = self.entries_since(before, f"SYSLOG_IDENTIFIER={sshd.identifier}")
        self.assertIn(b"ssh.service", {field(e, "_SYSTEMD_UNIT") for e in logged})
        self.assertFalse([e for e in logged if field(e, "MESSAGE").startswith(
            b"Accepted publickey for root from 127.0.0.1 port ")],
            "journald stored the root login: the flood did not hide it")
        self.assertShownWithAlert(daemon, last, "ssh.service", dropped, window)

    def test_notice_about_another_unit_gives_nothing(self):
        env, journald = self.env, self.env.journald
        daemon = env.daemon()
        daemon.wait_running()
        before = journald.cursors()
        flood = [f"(root) CMD (run-parts /etc/cron.hourly) #{n}".encode() for n in range(FLOOD)]
        sender = start_syslog_burst(env.workdir, flood, "CRON", cgroup=env.other_cgroup)
        self.assertEqual(sender.wait(DEADLINE), 0)
        time.sleep(INTERVAL + MARGIN)
        send_syslog(journald, "(root) CMD (true)", "CRON", cgroup=env.other_cgroup)
        self.notice(before, "cron.service")
        # Read after the notice, so its card shows that the daemon is past it.
        marker = send_syslog(journald, "Accepted publickey for bob from 198.51.100.10 "
                             "port 40025 ssh2")
        self.assertShown(daemon, [marker])


def setup(env):
    env.journald.start(rate_limit=(f"{INTERVAL}s", BURST))
    env.ssh_cgroup = unit_cgroup("ssh.service")
    env.other_cgroup = unit_cgroup("cron.service")
    env.sshd.start(cgroup=env.ssh_cgroup)
    env.ssh_unit_last_line = time.monotonic()


if __name__ == "__main__":
    environment.main(setup)
