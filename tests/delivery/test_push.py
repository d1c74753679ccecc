#!/usr/bin/python3
"""The push of the alerts through apprise, what concerns it alone, in a
container of its own, set up as tarnwick_test.delivery sets it up for
test_delivery.py too (the example drop-in as it is, its mail, program and
push; the push services' stand-ins on the guest's loopback).

    test_push.py --root ROOT --deb PACKAGE --recipe debian12-delivery

What it shows, each step waiting for what it checks:
- docs/delivery.md's test of the URLs (apprise by hand) and its test alert
  (a logger line) each give a push;
- the push services down for a minute, 20 s each answering 500, not
  reachable at all and taking the connection without an answer, a root
  login at the start of each: every alert pushed once they are back
  (printed: how long after, how many tries they answered, how many twice);
- the push program killed (SIGKILL) 0 to 450 ms after each of 10 root
  alerts is in the journal: every alert pushed (printed: how many twice);
- a URL file that must not be used (open to others) and one with no URL
  that apprise can use: each gives a line in rsyslog's log that names the
  cause, the alert's mail and program line come all the same, and no push;
  the file mended, the push comes, once;
- 1,000 SSH_NEW_SOURCE alerts in a minute, the push program killed in the
  middle of it, and a root login: a few pushes, which with the counts that
  the folded ones say account for every alert, and the root login pushed
  on its own while the burst goes on (printed);
- on a collector: the example with the collector's selection, made as
  docs/delivery.md says, passes rsyslogd -N1, and a collector's record is
  pushed naming the host that sent it;
- the URLs' password is in no log, no queue file and no journal entry.
Exit status 77 (skipped, with the reason) as tests/service's.
"""

import json
import os
import re
import subprocess
import time

from tarnwick_test import docs
from tarnwick_test.delivery import (HOSTNAME, MAIL_DEADLINE, PUSH_MODE, PUSH_SINK, URLS, Delivery,
                                    port_and_when, run)
from tarnwick_test.oracle import NEW_SOURCE_ALERT_ID, ROOT_ALERT_ID, field
from tarnwick_test.wait import DEADLINE, wait_until

DELIVERY_DOC = os.path.join(docs.SOURCE, "docs", "delivery.md")
PROGRAM = "/usr/lib/tarnwick/apprise-push"
# How long the program tries a failed push before it answers rsyslog, and
# its longest wait between two tries (apprise-push's HOLD, RETRY_MOST).
HOLD = 45.0
RETRY_MOST = 20.0

OUTAGE = (("500", 20.0), ("unreachable", 20.0), ("hang", 20.0))
PROGRAM_KILLS = [i * 0.05 for i in range(10)]
# A URL file that is not to be used, and what rsyslog's log then says.
BAD_URLS = (
    ("open to others", 0o644, None,
     f"{URLS} is open to others than root (owner 0, mode 0644)"),
    ("no URL that apprise can use", 0o600, b"ntfy//no-such-service\n",
     f"apprise can use no URL of {URLS}"),
)
REASON = re.compile(rf"omprog: program '{PROGRAM}' returned: (tarnwick-push: .*?)"
                    r"(?: \[v[\d.]+\])?$", re.M)

BURST = 1000
BURST_SECONDS = 60.0
FOLD_WINDOW = 60.0
# In the guest: BURST logins of one user from as many new networks (IPv6
# /64s of the documentation prefix), evenly over BURST_SECONDS, written as
# the SSH server writes them, by root through /dev/log.
BURSTER = b"""
import os, socket, sys, time
count, seconds = int(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.connect("/dev/log")
start = time.monotonic()
for i in range(count):
    s.send(f"<38>sshd[{os.getpid()}]: Accepted password for burst from 2001:db8:1:{i:x}::7 "
           f"port {20000 + i} ssh2".encode())
    time.sleep(max(0.0, start + (i + 1) * seconds / count - time.monotonic()))
time.sleep(1)  # journald looks the sender up as it takes the line in
"""
FOLDED_TITLE = re.compile(rf"^{HOSTNAME}: (\d+) alerts folded \(")

# A record of tarnwick-collector.service, as the collector's rsyslog hands
# it over: the host that sent the login, the host's own name, the
# collector's.
COLLECTOR_RECORD = {
    "MESSAGE_ID": ROOT_ALERT_ID, "_SYSTEMD_UNIT": "tarnwick-collector.service",
    "_TRANSPORT": "journal", "_HOSTNAME": HOSTNAME, "MESSAGE": "检测到来自198.18.7.9的root登录",
    "TARNWICK_SENDING_HOST": "198.18.7.11", "TARNWICK_SSH_HOSTNAME": "web1",
    "TARNWICK_USER": "root", "TARNWICK_SOURCE_IP": "198.18.7.9", "TARNWICK_SOURCE_PORT": "50022",
    "TARNWICK_METHOD": "publickey", "TARNWICK_SSH_CURSOR": "s=collector-test",
    "TARNWICK_ALERT_TYPE": "SSH_ROOT_LOGIN", "TARNWICK_ALERT_LEVEL": "HIGH"}


class Push(Delivery):

    def wait_pushed(self, key, deadline=MAIL_DEADLINE):
        return wait_until(f"the push for {key}", lambda: [
            p for p in self.pushed() if self.push_key(p) == key], deadline, interval=0.2)

    def reasons(self):
        """The program's reasons in rsyslog's log, in order."""
        return REASON.findall(self.guest.run("cat", "/var/log/syslog").stdout)

    def documented_tests(self):
        """The page's test of the URLs and its test alert, each a push."""
        before = len(self.pushed())
        docs.run_in(self.guest.box, docs.command_line("apprise -vv --config=", DELIVERY_DOC))
        (test,) = wait_until("the push of apprise's test", lambda: self.pushed()[before:])
        if test["title"] != "tarnwick: a test":
            raise AssertionError(f"apprise's test: {test}")
        logger = docs.command_line('port 4242 ssh2"   # a test alert', DELIVERY_DOC)
        docs.run_in(self.guest.box, logger)
        (alert,) = wait_until("the test alert's push", lambda: [
            p for p in self.pushed() if (port_and_when(p) or ("",))[0] == "4242"])
        if alert["title"] != f"{HOSTNAME}: root logged in over SSH from 192.0.2.99":
            raise AssertionError(f"the test alert's push: {alert}")
        print(f"  the test alert: {alert['title']!r}")

    def push_services_down(self):
        """OUTAGE, a root login at the start of each part; then back."""
        answered = len(self.pushes(500)) + len(self.pushes(0))
        keys, started = [], time.monotonic()
        for mode, seconds in OUTAGE:
            part = time.monotonic()
            if mode == "unreachable":
                self.guest.run("systemctl", "stop", PUSH_SINK)
            elif self.guest.run("systemctl", "is-active", PUSH_SINK,
                                check=False).stdout.strip() == "active":
                self.guest.put(PUSH_MODE, mode.encode())
            else:
                self.start_push_sink(mode)
            keys.append(self.root_login())
            time.sleep(max(0.0, part + seconds - time.monotonic()))
        down = time.monotonic() - started
        if [k for k in self.pushed_keys() if k in keys]:
            raise AssertionError(f"pushed while the services were down: {self.pushed()}")
        self.guest.put(PUSH_MODE, b"ok")
        back = time.time()
        twice = self.delivered_once_or_more("the push services' outage", keys,
                                            {"pushes": self.pushed_keys})
        last = max(p["time"] for p in self.pushed() if self.push_key(p) in keys)
        tries = len(self.pushes(500)) + len(self.pushes(0)) - answered
        print(f"  push services down {down:.0f} s (500, unreachable, no answer), "
              f"{len(keys)} root alerts: all pushed {last - back:.1f} s after they were "
              f"back; {tries} requests answered 500 or left without an answer meanwhile; "
              f"twice: {twice}")

    def program_killed(self):
        """The push program killed 0 to 450 ms after each of
        PROGRAM_KILLS root alerts: each pushed, once or, printed, twice."""
        def pushed_again(_):
            self.wait_pushed(list(self.expected)[-1])
        keys = self.kill_after_root_alerts(lambda: PROGRAM, pushed_again, PROGRAM_KILLS)
        twice = self.delivered_once_or_more(f"{len(keys)} kills of the push program", keys,
                                            {"pushes": self.pushed_keys})
        print(f"  the push program killed {PROGRAM_KILLS[0] * 1000:.0f} to "
              f"{PROGRAM_KILLS[-1] * 1000:.0f} ms after each of {len(keys)} root alerts: "
              f"none lost; twice: {twice}")

    def bad_url_file(self):
        """Each of BAD_URLS in turn while a root alert waits: its line in
        rsyslog's log; the alert's mail and program line come, its push
        not; the file mended: the push, once."""
        mails, lines, pushes = self.counts()[:3]
        said = first = len(self.reasons())
        waiting, started = False, time.monotonic()
        for name, mode, content, cause in BAD_URLS:
            self.guest.put(URLS, content or self.urls(), mode)
            put = time.monotonic()
            if not waiting:
                waiting = self.root_login()
                self.wait_counts(mails + 1, lines + 1, pushes)
            (line,) = wait_until(f"rsyslog's log to say why ({name})", lambda: [
                r for r in self.reasons()[said:] if r.startswith(f"tarnwick-push: {cause}")][-1:],
                HOLD + RETRY_MOST + DEADLINE)
            print(f"  {name}: after {time.monotonic() - put:.0f} s rsyslog's log says "
                  f"{line!r}")
            said = len(self.reasons())
        self.assert_counts(mails + 1, lines + 1, pushes)
        self.guest.put(URLS, self.urls(), 0o600)
        self.wait_counts(mails + 1, lines + 1, pushes + 1, MAIL_DEADLINE)
        # The program tries again for HOLD seconds before each answer: not a
        # line at each of rsyslog's tries, one a second.
        lines_said, took = len(self.reasons()) - first, time.monotonic() - started
        if lines_said > took / (HOLD / 2) + 1:
            raise AssertionError(f"{lines_said} lines of the program's in rsyslog's log in "
                                 f"{took:.0f} s")
        print(f"  {lines_said} such lines in {took:.0f} s; the file mended: the alert's push, "
              f"once")

    def burst(self):
        """BURST new-source alerts in BURST_SECONDS, a root login 25 s and
        the push program killed 40 s into it: the pushes account for every
        alert, the root login's comes while the burst goes on."""
        before_pushes = len(self.pushed())
        before = self.guest.cursor()
        self.guest.put("/run/burst.py", BURSTER)
        sender = subprocess.Popen(self.guest.box.command(
            "/usr/bin/python3", "/run/burst.py", str(BURST), str(BURST_SECONDS)),
            stdin=subprocess.DEVNULL)
        try:
            started = time.monotonic()
            time.sleep(25.0)
            key = self.root_login_amid()
            time.sleep(max(0.0, started + 40.0 - time.monotonic()))
            self.guest.run("/usr/bin/python3", "-c", KILL_PROGRAM, PROGRAM)
            sender.wait(BURST_SECONDS + DEADLINE)
        finally:
            if sender.poll() is None:
                sender.kill()
        ended = time.time()
        def made():
            count = len([e for e in self.guest.records(before)
                         if e.get("MESSAGE_ID") == NEW_SOURCE_ALERT_ID
                         and field(e, "TARNWICK_USER") == b"burst"])
            return count >= BURST and count
        alerts = wait_until(f"the daemon's {BURST} new-source alerts", made)
        root = self.wait_pushed(key)[0]
        if root["time"] >= ended:
            raise AssertionError(f"the root login's push came after the burst: {root}")

        def accounted():
            alone, folded = 0, []
            for push in self.pushed()[before_pushes:]:
                counted = FOLDED_TITLE.match(push["title"])
                if counted:
                    folded.append((int(counted[1]), push["time"]))
                elif push["title"].startswith(f"{HOSTNAME}: burst logged in over SSH"):
                    alone += 1
            return alone + sum(n for n, _ in folded) >= BURST and (alone, folded)
        alone, folded = wait_until(f"pushes that account for {BURST} alerts", accounted,
                                   FOLD_WINDOW + MAIL_DEADLINE, interval=1.0)
        counted = alone + sum(n for n, _ in folded)
        accepted = [int(e["__REALTIME_TIMESTAMP"]) / 1e6
                    for e in self.guest.entries(before, __CURSOR=key)]
        print(f"  {BURST} SSH_NEW_SOURCE alerts in {BURST_SECONDS:.0f} s ({alerts} made): "
              f"{alone + len(folded)} pushes, {alone} alone and {len(folded)} folding "
              f"{' + '.join(f'{n} (at {t - ended:+.0f} s)' for n, t in folded)} from the "
              f"burst's end; twice: {counted - BURST}; the root login pushed "
              f"{(root['time'] - accepted[0]) * 1000:.0f} ms after sshd's entry, "
              f"{ended - root['time']:.0f} s before the burst ended")

    def root_login_amid(self):
        """A root login while other logins' records come in (which
        PackageOnGuest.login does not allow); returns its key."""
        before = self.guest.cursor()
        self._ssh("root", "publickey")
        (alert,) = wait_until("the root login's alert", lambda: [
            e for e in self.guest.records(before) if e.get("MESSAGE_ID") == ROOT_ALERT_ID])
        self.expected[alert["TARNWICK_SSH_CURSOR"]] = alert
        return alert["TARNWICK_SSH_CURSOR"]

    def collector(self):
        """The collector's copy of the example, made by the page's sed,
        passes rsyslogd -N1; its program pushes a collector's record naming
        the sending host."""
        line = docs.command_line("sed -e 's/\"tarnwick.service\"/", DELIVERY_DOC)
        copy = "/root/collector-alerts.conf"
        docs.run_in(self.guest.box, docs.substituted(
            line, {">/etc/rsyslog.d/tarnwick-alerts.conf": f">{copy}"}))
        self.check_config(copy)
        record = dict(COLLECTOR_RECORD)
        stamp = self.guest.run("date", "+%Y-%m-%dT%H:%M:%S.000000%:z").stdout.strip()
        before = len(self.pushed())
        out = self.guest.run(PROGRAM, input=f"{stamp} {json.dumps(record)}\n").stdout
        if out.split() != ["OK", "OK"]:
            raise AssertionError(f"the program answered {out!r}")
        (push,) = self.pushed()[before:]
        title = "198.18.7.11: root logged in over SSH from 198.18.7.9"
        host = f"Host: 198.18.7.11, which calls itself web1, reported by the collector {HOSTNAME}"
        if push["title"] != title or host not in push["message"].splitlines():
            raise AssertionError(f"the collector's push: {push}")
        print(f"  a collector's alert: {push['title']!r}, {host!r}")

    def no_token_shown(self):
        """The URLs' password nowhere but in URLS."""
        found = self.guest.run("/bin/sh", "-c", f"grep -rl -F -e '{self.token}' /var/log "
                               f"/var/spool/rsyslog; journalctl -o export | grep -c -F -e "
                               f"'{self.token}'", check=False).stdout.split()
        if found != ["0"]:
            raise AssertionError(f"the URLs' password is in {found}")


# In the guest: kills the push program, which rsyslog then starts again.
KILL_PROGRAM = """
import os, sys
for pid in os.listdir("/proc"):
    try:
        argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\\0")
    except (OSError, ValueError):
        continue
    if sys.argv[1].encode() in argv[:2]:
        os.kill(int(pid), 9)
        sys.exit(0)
sys.exit("no push program runs")
"""


def main():
    run(__doc__, "push", Push, lambda test: [
        ("the page's test of the URLs and test alert", test.documented_tests),
        ("push services down a minute: every alert pushed once back",
         test.push_services_down),
        ("the push program killed right after root alerts: none lost", test.program_killed),
        ("a URL file not to use: said in rsyslog's log, mail delivered", test.bad_url_file),
        ("a burst folded, a root login not held back", test.burst),
        ("on a collector", test.collector),
        ("the URLs' password in no log", test.no_token_shown),
    ])


if __name__ == "__main__":
    main()
