#!/usr/bin/python3
"""What a service manager sees of the daemon: at SIGINT (systemctl stop) it
still shows a login stored just before, with its alert; through
$NOTIFY_SOCKET it tells that it is ready once it stands in the journal,
never when its start fails, that it is stopping at SIGINT, and with
$WATCHDOG_USEC it keeps the watchdog fed while it follows the journal. The
test holds the manager's socket itself."""

import signal
import time

from tarnwick_test import environment
from tarnwick_test.checks import fails_at_once, shown_after_stop
from tarnwick_test.journal import send_syslog
from tarnwick_test.notify import NotifySocket, send_as
from tarnwick_test.oracle import (ALERT_PREFIX, JOURNAL_UNREADABLE, ROOT_LOGIN_LINE,
                                  event_from_accepted, summary_line)
from tarnwick_test.prompt_sender import PromptSender
from tarnwick_test.stored import entry_of
from tarnwick_test.times import Window
from tarnwick_test.users import AS_NOBODY

# Runs of the stop: with a follower that stops without reading what is
# stored, about half of them lose the login.
STOP_RUNS = 20
# Of those, the runs whose login journald stored before the interrupt must
# be at least this many (a loss in half the runs passes 8 with odds 1:256).
MIN_STOP_SAMPLES = 8
EXITED = "tarnwick已退出."


def root_line(number):
    return (f"Accepted publickey for root from 203.0.113.{number % 250 + 1} "
            f"port {40000 + number} ssh2")


class Stop(environment.TestCase):

    def test_root_login_stored_just_before_the_interrupt_is_shown_with_its_alert(self):
        # The runs go side by side, started together; run n is interrupted
        # 5 to 50 ms after the n-th login was stored, and must show the
        # logins up to it at least (it may read on into the next one). The
        # runs still going show each login before the next one goes out. The
        # login is sshd's own syslog line, sent as root by a sender that is
        # already up, so that it can come that close to the interrupt.
        journald = self.env.journald
        sender = PromptSender("sshd")
        self.addCleanup(sender.close)
        daemons = [self.env.daemon() for _ in range(STOP_RUNS)]
        for daemon in daemons:
            daemon.wait_running()
        events, interrupts = [], []
        window = Window.starting_now()
        for number, daemon in enumerate(daemons):
            sender.send(root_line(number))
            # Once the journal holds the login (journalctl shows it, some
            # 10 to 30 ms after journald stored it), a pause of up to 30 ms
            # more spreads the runs over the pause between two reads of a
            # quiet journal (100 ms), where the login used to be lost.
            entry = journald.wait_message(root_line(number))
            time.sleep(6 * (number % 6) / 1000)
            daemon.signal(signal.SIGINT)
            interrupts.append(time.time_ns())
            events.append(event_from_accepted(entry, window))
            for later in daemons[number + 1:]:
                later.wait_handled(events)
        # journald's time of receipt; it stores the line at once. A run whose
        # login came only after the interrupt would prove nothing about the
        # stop: it shows what it shows, rightly, and is left out.
        gaps = [(at - int(entry_of(journald, event)["__REALTIME_TIMESTAMP"]) * 1000) / 1e6
                for at, event in zip(interrupts, events)]
        before = [number for number, gap in enumerate(gaps) if gap > 0]
        print(f"\n  {len(before)} of {STOP_RUNS} logins stored before the interrupt, "
              f"{min(gaps):.1f} to {max(gaps):.1f} ms", end=" ... ", flush=True)
        # Enough runs that a login lost in half of them cannot pass by chance.
        self.assertGreaterEqual(len(before), MIN_STOP_SAMPLES,
                                f"logins stored too late for the test: {gaps}")
        # The window in which a run may read the clock for a login closes
        # once every run has ended: the last ones read their login in the
        # stop's read-on, which may come after the first runs are checked.
        statuses = []
        for daemon in daemons:
            try:
                statuses.append(daemon.wait_exit())
            except AssertionError as failure:
                statuses.append(failure)
        window.close()
        failures = []
        for number, (daemon, status) in enumerate(zip(daemons, statuses)):
            try:
                if isinstance(status, AssertionError):
                    raise status
                self.assertEqual(status, 0)
                out = daemon.observed()
                if number not in before:
                    out.check_shown(events[:len(out.cards)])
                    continue
                out.check_shown(events[:max(number + 1, len(out.cards))])
                # The login's summary, alert and root line come before the last line.
                last = events[number]
                lines = [line.message for line in out.lines]
                alert = next(i for i, m in enumerate(lines) if m.startswith(ALERT_PREFIX.encode())
                             and m.endswith(b" Message:" + last.message + b"}"))
                handled = (lines.index(summary_line(last)), alert,
                           lines.index(ROOT_LOGIN_LINE.encode(), alert))
                self.assertLess(max(handled), lines.index(EXITED.encode()))
            except (AssertionError, StopIteration) as failure:
                failures.append(f"run {number} (stored {gaps[number]:.1f} ms before): "
                                f"{str(failure)[:300]}")
        self.assertEqual(failures, [], f"{len(failures)} of {STOP_RUNS} runs lost the login:\n"
                         + "\n".join(failures))


class Notifications(environment.TestCase):

    def notify_socket(self, abstract=False):
        sock = NotifySocket(self.env.workdir, abstract)
        self.addCleanup(sock.close)
        return sock

    def test_ready_once_in_the_journal_never_when_the_start_fails(self):
        journald = self.env.journald
        for kind in ("path", "abstract"):
            with self.subTest(socket=kind):
                sock = self.notify_socket(kind == "abstract")
                daemon = self.env.daemon(extra_env={"NOTIFY_SOCKET": sock.address})
                sock.wait_for("READY=1")
                # At once: the daemon stands in the journal when it says so.
                login = send_syslog(journald, root_line(100 if kind == "path" else 101))
                daemon.wait_handled([login])
                out = shown_after_stop(daemon, [login])
                stopping = sock.wait_for("STOPPING=1")
                self.assertLessEqual(stopping, out.arrival(EXITED))
                # No watchdog asked for: no keep-alive.
                self.assertEqual(sock.states(), ["READY=1", "STOPPING=1"])

        with self.subTest("the journal unreadable"):
            sock = self.notify_socket(abstract=True)
            # The user the daemon runs as here may send to the socket.
            send_as(AS_NOBODY, sock.address, "PROBE=1")
            sock.wait_for("PROBE=1")
            fails_at_once(self.env.daemon(wrapper=AS_NOBODY,
                                          extra_env={"NOTIFY_SOCKET": sock.address}),
                          JOURNAL_UNREADABLE)
            # Whatever the daemon sent is in the socket's queue before this.
            send_as((), sock.address, "MARK=1")
            sock.wait_for("MARK=1")
            self.assertEqual(sock.states(), ["PROBE=1", "MARK=1"])

    def test_watchdog_kept_alive_while_following(self):
        watchdog_usec = 2_000_000
        # (what $WATCHDOG_PID says, a wrapper that sets it, keep-alives due)
        cases = [
            ("unset", (), True),
            ("the daemon's pid", ("/bin/sh", "-c", 'export WATCHDOG_PID=$$; exec "$0"'), True),
            ("another pid", ("/bin/sh", "-c", 'export WATCHDOG_PID=1; exec "$0"'), False),
        ]
        runs = []
        for name, wrapper, due in cases:
            sock = self.notify_socket()
            daemon = self.env.daemon(wrapper=wrapper, extra_env={
                "NOTIFY_SOCKET": sock.address, "WATCHDOG_USEC": str(watchdog_usec)})
            runs.append((name, sock, daemon, due))
        for name, sock, daemon, due in runs:
            ready = sock.wait_for("READY=1")
            daemon.wait_running()
            with self.subTest(WATCHDOG_PID=name):
                with open(f"/proc/{daemon.pid}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
                wanted = {"unset": None, "the daemon's pid": str(daemon.pid), "another pid": "1"}
                self.assertEqual([e for e in environ if e.startswith(b"WATCHDOG_PID=")],
                                 [] if wanted[name] is None
                                 else [f"WATCHDOG_PID={wanted[name]}".encode()])
                if due:
                    # Three intervals of the watchdog from the readiness on.
                    sock.wait_for("WATCHDOG=1", count=1)
                    end = ready + 3 * watchdog_usec / 1e6
                    time.sleep(max(0.0, end - time.monotonic()))
                    times = [at for at, data in sock.messages() if data == b"WATCHDOG=1"
                             and at <= end]
                    # Every half interval is due; a manager kills the service
                    # only after a whole one without.
                    gaps = [b - a for a, b in zip([ready] + times, times + [end])]
                    self.assertGreaterEqual(len(times), 4, times)
                    self.assertLess(max(gaps), watchdog_usec / 1e6, gaps)
                else:
                    time.sleep(max(0.0, ready + 2 * watchdog_usec / 1e6 - time.monotonic()))
                shown_after_stop(daemon, [])
                states = sock.states()
                self.assertEqual([s for s in states if s != "WATCHDOG=1"],
                                 ["READY=1", "STOPPING=1"])
                if not due:
                    self.assertNotIn("WATCHDOG=1", states)


if __name__ == "__main__":
    environment.main(lambda env: env.start(with_sshd=False))
