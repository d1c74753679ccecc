#!/usr/bin/python3
"""A burst of accepted logins, written to /dev/log as fast as journald takes
them: nothing lost, nothing torn, everything in order; and an interrupt in
the middle of a burst still shuts the daemon down in order."""

import time

from tarnwick_test import environment
from tarnwick_test.checks import shown_after_stop
from tarnwick_test.journal import start_syslog_burst
from tarnwick_test.namespaces import HOSTNAME
from tarnwick_test.oracle import ROOT_LOGIN_LINE, LoginEvent
from tarnwick_test.times import Window
from tarnwick_test.wait import DEADLINE

LOGINS = 10_000
# Standard error drained at this pace: the alert handler writes two long lines
# for each root login and the follower one short one, so during a run of root
# logins the follower gets ahead and the alert queue fills.
SLOW_STDERR = 1_000_000  # bytes per second


def is_root(number):
    """Two runs of 1,000 root logins among the 10,000."""
    return number // 1000 in (2, 7)


def burst_logins(count):
    """(user, address, port, message) of each login; the port carries the
    login's number, so that order is visible."""
    for number in range(count):
        user = "root" if is_root(number) else f"burst{number:05d}"
        address, port = f"192.0.2.{number % 250 + 1}", str(10000 + number)
        yield user, address, port, (f"Accepted publickey for {user} from {address} port {port} "
                                    "ssh2: ED25519 SHA256:burst")


class Burst(environment.TestCase):

    def start_burst(self, count):
        """Starts the burst; returns its sender and the logins it must give."""
        logins = list(burst_logins(count))
        window = Window.starting_now()
        sender = start_syslog_burst(self.env.workdir,
                                    [message.encode() for *_, message in logins])
        return sender, [LoginEvent(
            hostname=HOSTNAME.encode(), username=user.encode(), method=b"publickey",
            source_ip=address.encode(), port=port.encode(), service=b"sshd",
            pid=str(sender.pid).encode(), message=message.encode(), window=window)
            for user, address, port, message in logins]

    def test_ten_thousand_logins(self):
        daemon = self.env.daemon(stderr_rate=SLOW_STDERR)
        daemon.wait_running()
        began = time.monotonic()
        sender, events = self.start_burst(LOGINS)
        self.assertEqual(sum(e.is_root for e in events), 2000)
        self.assertEqual(sender.wait(DEADLINE), 0)
        sent = time.monotonic()
        daemon.wait_handled(events, timeout=60)
        print(f"\n  sent in {sent - began:.1f} s, shown in {time.monotonic() - began:.1f} s",
              end=" ... ", flush=True)
        shown_after_stop(daemon, events)

    def test_interrupt_in_the_middle_of_a_burst(self):
        # Interrupted during the first run of root logins, while the follower
        # is likely to wait for room in the alert queue.
        daemon = self.env.daemon(stderr_rate=SLOW_STDERR)
        daemon.wait_running()
        # Three times the burst, so that it is still going when the interrupt
        # comes, even on a slow machine.
        sender, events = self.start_burst(3 * LOGINS)
        daemon.wait_stderr_count(ROOT_LOGIN_LINE, 50)
        self.assertEqual(daemon.interrupt(), 0)
        sender.wait(DEADLINE)
        out = daemon.observed()
        print(f"\n  {len(out.cards)} cards before the interrupt took effect", end=" ... ")
        self.assertLess(len(out.cards), len(events), "the burst was over before the interrupt")
        out.check_lifecycle(stopped=True)
        out.check_events(events, complete=False)


if __name__ == "__main__":
    environment.main(lambda env: env.start(with_sshd=False))
