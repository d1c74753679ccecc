#!/usr/bin/python3
"""The alerts delivered by rsyslog, as docs/delivery.md sets it up: the
package's example drop-in copied from /usr/share/doc/tarnwick/examples into
/etc/rsyslog.d of a booted system (a cached root of tarnwick_test.roots, a
"*-delivery" recipe) with Debian's rsyslog, an SMTP sink on 127.0.0.1:25
(aiosmtpd, one Maildir file per mail), as the operator's program one that
writes each line it reads to a file with the time it read it, and for the
push through Debian's apprise two stand-ins of push services on the
guest's loopback (push_sink.py: an ntfy server and a json:// webhook), their
URLs in /etc/tarnwick/push-urls.

    test_delivery.py --root ROOT --deb PACKAGE --recipe debian12-delivery

What it shows, in one container, each step waiting for what it checks:
- a root login, a user login and a journald drop of the SSH server's lines
  (its rate limit lowered, then a flood of failed logins) give exactly one
  mail, one program line and one push to each service for each alert (the
  root alert, the user's first login from the network, the drop), with the
  subject naming host, user and source, every field of the journal record
  in the program's line and the push's title and body in the catalog's
  words; cards and summaries give nothing;
- with the SMTP sink stopped, a root login is shown by the daemon within its
  usual latency, its line and push come at once, its mail waits and arrives
  once when the sink is back;
- across a restart of rsyslog, and a login while rsyslog is stopped, every
  alert is mailed and pushed once;
- login -> mail, login -> program line and login -> push over 50 root
  logins (printed);
- rsyslogd killed (SIGKILL) right after each of 20 root alerts: every one
  is still mailed, handed to the program and pushed (once or, printed,
  twice).
test_push.py adds what concerns the push alone, in a container of its own.
Exit status 77 (skipped, with the reason) as tests/service's.
"""

import concurrent.futures
import os
import subprocess
import time

from tarnwick_test.delivery import (HOSTNAME, MAIL_DEADLINE, SERVICES, SINK, Delivery, line_key,
                                    mail_key, run, when_text)
from tarnwick_test.journal import SUPPRESSED_MESSAGE_ID
from tarnwick_test.oracle import NEW_SOURCE_ALERT_ID, ROOT_ALERT_ID, SUPPRESSED_ALERT_ID, field
from tarnwick_test.sshd import ssh_command
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import DEADLINE, wait_until

SSH_RATE_DROP_IN = "/etc/systemd/system/ssh.service.d/rate-limit.conf"
NO_PENALTIES = "/etc/ssh/sshd_config.d/no-penalties.conf"
# journald's window for ssh.service while the drop is made (see
# tests/e2e/test_rate_limit.py: the burst is scaled up with the free space).
INTERVAL = 10
BURST = 5
MARGIN = 0.5
ATTEMPTS = 25
# rsyslog's retry of a suspended action (action.resumeInterval in the
# example).
RESUME_INTERVAL = 10
# After the last alert: how long a late or doubled mail is waited for.
SETTLE = 12.0
LATENCY_LOGINS = 50

# rsyslogd killed with SIGKILL this long after each of CRASHES root alerts
# is in the journal: while it reads the alert, hands it to its queues and
# starts the program for it (the first alert after each start). There the
# recipe without its Direct main queue and the program's answers lost
# program lines (and now and then a mail): 5 to 9 in 20 at 3 ms, and this
# step failed on both releases.
CRASHES = 20
CRASH_DELAY = 0.003


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered) + 0.5) - 1))]


class DeliveryTest(Delivery):
    """The steps of this script: the three ways together, for each alert."""

    def alerts_only(self):
        """Root login, user login, a journald drop: two mails, two lines,
        and one more of each for the user's first login from the gateway
        (SSH_NEW_SOURCE), when the daemon had not learned it."""
        self.root_login()
        before = self.guest.cursor()
        self.login(TEST_USER, "password")
        for alert in self.alert_records(before):
            if alert["MESSAGE_ID"] == NEW_SOURCE_ALERT_ID:
                self.expected[alert["TARNWICK_SSH_CURSOR"]] = alert
        self.journald_drop()
        self.wait_counts(*(len(self.expected),) * 3)

    def journald_drop(self):
        """journald's limit for ssh.service lowered, a flood of failed
        logins, and a user login after the window: journald's notice, and
        the daemon's SSH_LOG_SUPPRESSED alert with its count."""
        self.guest.run("mkdir", "-p", os.path.dirname(SSH_RATE_DROP_IN))
        self.guest.put(SSH_RATE_DROP_IN, f"[Service]\nLogRateLimitIntervalSec={INTERVAL}s\n"
                                         f"LogRateLimitBurst={BURST}\n".encode())
        # OpenSSH from 9.8 on (Debian 13) shuts out an address for a while
        # after failed logins; the login that closes the window must get in.
        self.guest.put(NO_PENALTIES, b"PerSourcePenalties no\n")
        if self.guest.run("sshd", "-t", check=False).returncode != 0:
            self.guest.run("rm", NO_PENALTIES)  # an older OpenSSH: nothing to lift
        self.guest.run("systemctl", "daemon-reload")
        self.guest.run("systemctl", "restart", "ssh.service")
        time.sleep(INTERVAL + MARGIN)  # a fresh window for the flood
        before = self.guest.cursor()
        wrong = ssh_command("password", None, "not-the-password")
        target = f"{TEST_USER}@{self.guest.box.address}"
        with concurrent.futures.ThreadPoolExecutor(ATTEMPTS) as pool:
            failed = list(pool.map(lambda _: subprocess.run(
                [*wrong, target, "true"], stdin=subprocess.DEVNULL, capture_output=True,
                timeout=60).returncode, range(ATTEMPTS)))
        if 0 in failed:
            raise AssertionError("a wrong password worked")
        time.sleep(INTERVAL + MARGIN)  # the window ends; the next line closes it
        self._ssh(TEST_USER, "password")

        def notice():
            found = self.guest.entries(before, MESSAGE_ID=SUPPRESSED_MESSAGE_ID)
            return [e for e in found if e.get("OBJECT_SYSTEMD_UNIT") == "ssh.service"]
        (journald,) = wait_until("journald's notice about ssh.service", notice)
        dropped = journald["N_DROPPED"]
        print(f"  journald: {field(journald, 'MESSAGE').decode()}")
        (alert,) = wait_until("the daemon's SSH_LOG_SUPPRESSED alert", lambda: [
            e for e in self.alert_records(before) if e["MESSAGE_ID"] == SUPPRESSED_ALERT_ID])
        if (alert.get("TARNWICK_DROPPED_UNIT"), alert.get("TARNWICK_DROPPED_COUNT")) != \
                ("ssh.service", dropped):
            raise AssertionError(f"the alert for {dropped} dropped lines: {alert}")
        self.expected["dropped"] = alert
        self.guest.run("rm", "-r", "-f", os.path.dirname(SSH_RATE_DROP_IN), NO_PENALTIES)
        self.guest.run("systemctl", "daemon-reload")
        self.guest.run("systemctl", "restart", "ssh.service")

    def check_deliveries(self):
        """Every mail and program line is one expected alert's, each alert
        has exactly one of each, and they say what its record says."""
        mails = self.mails()
        lines = self.hook_lines()
        by_key = {}
        for _, mail in mails:
            body = mail.get_payload(decode=True).decode("utf-8", "replace")
            by_key.setdefault(mail_key(mail), []).append((mail, body))
        if sorted(by_key) != sorted(self.expected) or any(len(v) != 1 for v in by_key.values()):
            raise AssertionError(f"mails for {sorted((k, len(v)) for k, v in by_key.items())}, "
                                 f"expected one for each of {sorted(self.expected)}")
        for key, [(mail, body)] in by_key.items():
            record = self.expected[key]
            host = HOSTNAME
            if key == "dropped":
                subject = (f"[tarnwick] SSH log lines lost on {host}: journald dropped "
                           f"{record['TARNWICK_DROPPED_COUNT']} lines of ssh.service")
            elif record["MESSAGE_ID"] == NEW_SOURCE_ALERT_ID:
                subject = (f"[tarnwick] new source on {host}: {TEST_USER} from {self.gateway} "
                           f"({record['TARNWICK_SOURCE_NETWORK']})")
            else:
                subject = f"[tarnwick] root login on {host}: root from {self.gateway}"
            if mail["Subject"] != subject:
                raise AssertionError(f"subject {mail['Subject']!r}, expected {subject!r}")
            if "root@localhost" not in mail["X-RcptTo"] or \
                    mail["X-MailFrom"] != "tarnwick@localhost":
                raise AssertionError(f"envelope {mail['X-MailFrom']} -> {mail['X-RcptTo']}")
            message = field(record, "MESSAGE").decode()
            if not body.startswith(message) or f"MESSAGE_ID={record['MESSAGE_ID']}" not in body:
                raise AssertionError(f"the mail's body for {key}:\n{body}")
            if key != "dropped" and f"--cursor='{record['TARNWICK_SSH_CURSOR']}'" not in body:
                raise AssertionError(f"the mail does not name sshd's entry:\n{body}")
        seen = {}
        for _, line in lines:
            key = line_key(line)
            seen[key] = seen.get(key, 0) + 1
            record = self.expected.get(key)
            if record is None:
                raise AssertionError(f"a program line for no alert: {line}")
            wrong = {k: (line.get(k), v) for k, v in record.items()
                     if not k.startswith("__") and isinstance(v, str) and line.get(k) != v}
            if wrong:
                raise AssertionError(f"the program's line differs from the record: {wrong}")
        if seen != {k: 1 for k in self.expected}:
            raise AssertionError(f"program lines {seen}, expected one for each alert")
        for service in SERVICES:
            by_key = {}
            for push in self.pushed(service):
                by_key.setdefault(self.push_key(push), []).append(push)
            if sorted(by_key) != sorted(self.expected) or any(len(v) > 2
                                                               for v in by_key.values()):
                raise AssertionError(f"{service} pushes for "
                                     f"{sorted((k, len(v)) for k, v in by_key.items())}, "
                                     f"expected one (twice at most) for each of "
                                     f"{sorted(self.expected)}")
            twice = sum(len(v) > 1 for v in by_key.values())
            if twice:
                print(f"  {service}: {twice} of {len(by_key)} alerts pushed twice")
            for key, pushes in by_key.items():
                want = self.push_texts(self.expected[key])
                for push in pushes:
                    if (push["title"], push["message"].rstrip("\n")) != want:
                        raise AssertionError(f"the {service} push for {key}: {push}, "
                                             f"expected {want}")

    def push_texts(self, record):
        """The title and body of an alert's push: the catalog's English
        words, filled from the record, and when the journal stamped it."""
        f = lambda name: record.get(f"TARNWICK_{name}")
        login = (f"{f('USER')} from {self.gateway} port {f('SOURCE_PORT')} by {f('METHOD')}")
        if record["MESSAGE_ID"] == ROOT_ALERT_ID:
            title = f"root logged in over SSH from {self.gateway}"
            what = f"The SSH server accepted a login of {login}."
        elif record["MESSAGE_ID"] == NEW_SOURCE_ALERT_ID:
            title = f"{TEST_USER} logged in over SSH from a new network, {f('SOURCE_NETWORK')}"
            what = (f"The SSH server accepted a login of {login}, and tarnwick has never seen "
                    f"this user log in from {f('SOURCE_NETWORK')}.")
        else:
            title = (f"journald dropped {f('DROPPED_COUNT')} lines of ssh.service: logins may "
                     "be missing")
            what = ("journald dropped lines of the SSH server (ssh.service) over its rate "
                    "limit. Accepted logins among them were never stored, so tarnwick could "
                    "not report them.")
        return (f"{HOSTNAME}: {title}",
                "\n".join((what, f"Host: {HOSTNAME}", f"When: {when_text(record)}",
                           f"Alert: {f('ALERT_TYPE')} ({f('ALERT_LEVEL')})")))

    def mail_server_down(self):
        """The sink stopped: the daemon keeps its latency, the program gets
        its line and the push goes out, rsyslog suspends the mail; the sink
        back: the mail, once."""
        mails, lines, pushes = self.counts()[:3]
        self.guest.run("systemctl", "stop", SINK)
        key = self.root_login()
        self.wait_counts(mails, lines + 1, pushes + 1)
        wait_until("rsyslog to suspend the mail action", lambda: self.guest.run(
            "grep", "-c", "action 'tarnwick-mail-root' suspended", "/var/log/syslog",
            check=False).stdout.strip() not in ("", "0"), RESUME_INTERVAL + DEADLINE)
        time.sleep(RESUME_INTERVAL)  # a retry or more while the server is down
        self.assert_counts(mails, lines + 1, pushes + 1)
        back = time.time()
        self.start_sink()
        self.wait_counts(mails + 1, lines + 1, pushes + 1, MAIL_DEADLINE)
        arrived = max(t for t, _ in self.mails())
        print(f"  mail for port {self.expected[key]['TARNWICK_SOURCE_PORT']} arrived "
              f"{arrived - back:.1f} s after the sink was back")

    def rsyslog_restarts(self):
        """A root login; rsyslog restarted; a root login; rsyslog stopped,
        a root login, rsyslog started: three mails and lines, none twice,
        and three alerts pushed (one may come twice: the push program stops
        with rsyslog, maybe after apprise delivered and before it answered)."""
        mails, lines, pushes = self.counts()[:3]
        self.root_login()
        self.wait_counts(mails + 1, lines + 1, pushes + 1)
        self.restart_rsyslog()
        self.root_login()
        self.wait_counts(mails + 2, lines + 2, pushes + 2)
        old = self.rsyslog_pid()
        # syslog.socket would start rsyslog again at journald's next line.
        self.guest.run("systemctl", "stop", "syslog.socket", "rsyslog.service")
        self.root_login()
        self.guest.run("systemctl", "start", "rsyslog.service")
        self.wait_reading(old)
        self.wait_counts(mails + 3, lines + 3, pushes + 3)

    def latency(self):
        """Login -> mail, login -> program line and login -> push (both
        services took it) over LATENCY_LOGINS root logins, one after
        another, from sshd's entry in the journal."""
        mails, lines, pushes = self.counts()[:3]
        before = self.guest.cursor()
        keys = [self.root_login() for _ in range(LATENCY_LOGINS)]
        self.wait_counts(mails + LATENCY_LOGINS, lines + LATENCY_LOGINS, pushes + LATENCY_LOGINS,
                         MAIL_DEADLINE)
        accepted = {e["__CURSOR"]: int(e["__REALTIME_TIMESTAMP"]) / 1e6
                    for e in self.guest.entries(before, _TRANSPORT="syslog")}
        mail_at = {mail_key(mail): t for t, mail in self.mails()}
        line_at = {line_key(line): t for t, line in self.hook_lines()}
        push_at = {}
        for push in self.pushes():
            key = self.push_key(push)
            push_at[key] = max(push_at.get(key, 0), push["time"])
        to_mail = [mail_at[k] - accepted[k] for k in keys]
        to_line = [line_at[k] - accepted[k] for k in keys]
        to_push = [push_at[k] - accepted[k] for k in keys]
        for name, values in (("login -> mail", to_mail), ("login -> program line", to_line),
                             ("login -> push", to_push)):
            print(f"  {name} over {len(values)} root logins: p50 "
                  f"{percentile(values, 50) * 1000:.0f} ms, p99 {percentile(values, 99) * 1000:.0f}"
                  f" ms, max {max(values) * 1000:.0f} ms", flush=True)

    def crashes(self):
        """rsyslogd killed right after each of CRASHES root alerts and
        started again by its unit (Restart=on-failure): every alert is
        mailed, handed to the program and pushed, at least once. Printed:
        how many came twice."""
        def rsyslog_back(pid):
            self.wait_reading(pid)
            time.sleep(1.6)  # rsyslog.service may start 5 times in 10 s.
        keys = self.kill_after_root_alerts(self.rsyslog_pid, rsyslog_back,
                                           [CRASH_DELAY] * CRASHES)
        twice = self.delivered_once_or_more(
            f"{len(keys)} crashes of rsyslogd", keys,
            {"mails": lambda: [mail_key(mail) for _, mail in self.mails()],
             "program lines": lambda: [line_key(line) for _, line in self.hook_lines()],
             "pushes": self.pushed_keys})
        print(f"  {len(keys)} crashes of rsyslogd {CRASH_DELAY * 1000:.0f} ms after a root alert: "
              f"none lost; twice: {twice}")

    def settled(self):
        """Nothing late, nothing twice: after SETTLE seconds, every alert has
        exactly one mail and one line, one push to each service (twice at
        most, said), and the rest none."""
        time.sleep(SETTLE)
        self.check_deliveries()
        print(f"  {len(self.expected)} alerts: {len(self.mails())} mails, "
              f"{len(self.hook_lines())} program lines, "
              f"{[len(self.pushed(s)) for s in SERVICES]} pushes to {SERVICES}")



def main():
    run(__doc__, "delivery", DeliveryTest, lambda test: [
        ("root, user, journald's drop: a mail, a line, a push each", test.alerts_only),
        ("those say what the records say", test.check_deliveries),
        ("mail server down: the daemon and the push unaffected, the mail once back",
         test.mail_server_down),
        ("rsyslog restarted and stopped: nothing lost, nothing twice", test.rsyslog_restarts),
        ("latency", test.latency),
        ("settled: one mail, one line, one push per alert, none else", test.settled),
        ("rsyslogd killed right after root alerts: none lost", test.crashes),
    ])


if __name__ == "__main__":
    main()
