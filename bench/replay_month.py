#!/usr/bin/python3
"""A month of a realistic login history replayed through the daemon twice
at once, as the service runs it today (its position kept, $STATE_DIRECTORY
only) and with known sources and the sources seen (both directories), and
counted through the mail recipe's selection
(packaging/examples/rsyslog-tarnwick-alerts.conf: SSH_ROOT_LOGIN without
TARNWICK_KNOWN_RULE, SSH_NEW_SOURCE, SSH_LOG_SUPPRESSED; today: every
SSH_ROOT_LOGIN and SSH_LOG_SUPPRESSED).

The history, as sshd's syslog lines, in private namespaces with a private
journald: a week before the first start (which the new daemon learns), then
30 days: the backup job's root login from the bastion every hour by its
key, three admins from two office networks a few times a day (as
themselves, and as root now and then), one admin once from home, and from
day 15 an intruder from a network never seen, as root by password and as
a user. Both daemons are restarted after day 10; after day 20 they are
stopped, the journal is rotated and vacuumed, and they start again.

Run as root: PYTHONPATH=tests/lib bench/replay_month.py --daemon build/tarnwick
Prints figures only; it asserts nothing about them.
"""

import argparse
import ipaddress
import json
import os
import random
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from records import stream_to_journald  # noqa: E402
from tarnwick_test.journal import Journald, start_syslog_burst  # noqa: E402
from tarnwick_test.namespaces import enter_namespace  # noqa: E402
from tarnwick_test.oracle import RUNNING, accepted  # noqa: E402
from tarnwick_test.wait import wait_until  # noqa: E402

ROOT_ALERT = "a5183577875a4ab0baae5b2db1b4d4e8"
SUPPRESSED = "3705a49f919c47e39ca4c23678d5fc7d"
NEW_SOURCE = "2680f38bd1da4b31bc9cc6ee37a4d735"
SUMMARY = "ae209f45024c497fb38b87ffb3a35d52"
BASTION = "192.0.2.10"
BACKUP_KEY = "SHA256:uRk1o4hX2Tz0Yd9Vq3mW5nB7cE8fG6hJ1kL2pO3iU4y"
ADMIN_KEY = "SHA256:Q8f3kK0sVx1b2N4m6P8r0T2v4X6z8B0d2F4h6J8l0n2"
OFFICES = ["198.51.100.", "2001:db8:42:7::"]
KNOWN_SOURCES = f"""\
# the backup job: root from the bastion, by its key only
root {BASTION} {BACKUP_KEY}
# the office networks
* 198.51.100.0/24
* 2001:db8:42::/48
"""
INTRUDER = "203.0.113.66"


def history(rng):
    """The lines of each day: day 0 is the week before the first start."""
    days = []
    port = 20000
    for day in range(31):
        lines = []
        for _ in range(7 if day == 0 else 1):
            for hour in range(24):
                port += 1
                lines.append(f"Accepted publickey for root from {BASTION} port {port} ssh2: "
                             f"ED25519 {BACKUP_KEY}")
            for admin in ("alice", "bob", "carol"):
                for _ in range(rng.randint(1, 3)):
                    office = rng.choice(OFFICES)
                    address = office + str(rng.randint(2, 200))
                    user = "root" if rng.random() < 0.2 else admin
                    method = "publickey" if user == "root" else rng.choice(["publickey",
                                                                            "password"])
                    port += 1
                    tail = f": ED25519 {ADMIN_KEY}" if method == "publickey" else ""
                    lines.append(f"Accepted {method} for {user} from {address} port {port} "
                                 f"ssh2{tail}")
        if day == 8:
            port += 1
            lines.append(f"Accepted password for bob from 100.64.20.5 port {port} ssh2")
        if day == 15:
            port += 1
            lines.append(f"Accepted password for root from {INTRUDER} port {port} ssh2")
            port += 1
            lines.append(f"Accepted password for carol from {INTRUDER} port {port + 1} ssh2")
        rng.shuffle(lines)
        days.append(lines)
    return days


class Run:
    """One daemon over the private journald, its output the journal."""

    def __init__(self, binary, state, config=None):
        self.binary, self.state, self.config = binary, state, config
        self.pids = []
        self.kept = {}  # cursor -> record: what a vacuum takes is counted still

    def start(self, journald):
        stream = stream_to_journald()
        st = os.fstat(stream.fileno())
        env = {"PATH": "/usr/bin:/bin", "LANG": "C", "TZ": "UTC",
               "JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}", "STATE_DIRECTORY": self.state}
        if self.config:
            env["CONFIGURATION_DIRECTORY"] = self.config
        self.proc = subprocess.Popen([self.binary], env=env, stdin=subprocess.DEVNULL,
                                     stdout=stream.fileno(), stderr=stream.fileno())
        stream.close()
        self.pids.append(str(self.proc.pid))
        wait_until("the daemon running", lambda: any(
            r.get("MESSAGE") == RUNNING for r in self.records(journald, self.pids[-1:])))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(30)

    def records(self, journald, pids=None):
        out = journald.journalctl("-o", "json", "SYSLOG_IDENTIFIER=tarnwick")
        pids = pids or self.pids
        current = [r for r in (json.loads(line) for line in out.splitlines() if line.strip())
                   if r.get("_PID") in pids]
        if pids is not self.pids:
            return current
        for r in current:
            self.kept.setdefault(r["__CURSOR"], r)
        return sorted(self.kept.values(), key=lambda r: int(r["__REALTIME_TIMESTAMP"]))

    def summaries(self, journald):
        return sum(r.get("MESSAGE_ID") == SUMMARY for r in self.records(journald))


def mailed_today(record):
    return record.get("MESSAGE_ID") in (ROOT_ALERT, SUPPRESSED)


def mailed_now(record):
    return ((record.get("MESSAGE_ID") == ROOT_ALERT and not record.get("TARNWICK_KNOWN_RULE"))
            or record.get("MESSAGE_ID") in (NEW_SOURCE, SUPPRESSED))


def network(address):
    ip = ipaddress.ip_address(address)
    return str(ipaddress.ip_network(f"{ip}/{24 if ip.version == 4 else 64}", strict=False))


def is_known(user, address, line):
    ip = ipaddress.ip_address(address)
    if user == "root" and address == BASTION and line.endswith(BACKUP_KEY):
        return True
    return any(ip in ipaddress.ip_network(n) for n in ("198.51.100.0/24", "2001:db8:42::/48")
               if ipaddress.ip_network(n).version == ip.version)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--seed", type=int, default=32)
    args = parser.parse_args()
    binary = os.path.abspath(args.daemon)
    enter_namespace()
    workdir = tempfile.mkdtemp(prefix="replay-", dir="/run")
    journald = Journald(workdir)
    journald.start()
    days = history(random.Random(args.seed))
    config = tempfile.mkdtemp(dir=workdir)
    with open(os.path.join(config, "known-sources"), "w") as f:
        f.write(KNOWN_SOURCES)
    today = Run(binary, tempfile.mkdtemp(dir=workdir))
    now = Run(binary, tempfile.mkdtemp(dir=workdir), config)
    sent = 0

    def send(lines):
        nonlocal sent
        sender = start_syslog_burst(workdir, [line.encode() for line in lines])
        sender.wait()
        sent += len(lines)

    def wait_handled(runs, count):
        for run in runs:
            wait_until(f"{count} summaries", lambda r=run: r.summaries(journald) >= count,
                       deadline=300, interval=0.5)

    send(days[0])
    journald.wait_message(days[0][-1])
    for run in (today, now):
        run.start(journald)
    followed = 0
    for day in range(1, 31):
        send(days[day])
        followed += len(days[day])
        wait_handled((today, now), followed)
        if day == 10:
            for run in (today, now):
                run.stop()
                run.start(journald)
        if day == 20:
            for run in (today, now):
                run.stop()
                run.records(journald)  # kept before the vacuum takes them
            journald.journalctl("--rotate")
            journald.journalctl("--vacuum-files=1")
            for run in (today, now):
                run.start(journald)
    for run in (today, now):
        run.stop()

    # The pairs never seen before and not known, in the order they came.
    seen = {(accepted(line)[0], network(accepted(line)[2])) for line in days[0]}
    first = []
    for day in range(1, 31):
        for line in days[day]:
            user, _, address = accepted(line)
            pair = (user, network(address))
            if pair not in seen:
                seen.add(pair)
                if not is_known(user, address, line):
                    first.append(pair)
    records = now.records(journald)
    learned = [r["MESSAGE"] for r in records if r.get("MESSAGE", "").startswith("首次启动")]
    marked = {(r.get("TARNWICK_USER"), r.get("TARNWICK_SOURCE_NETWORK")) for r in records
              if mailed_now(r) and (r.get("MESSAGE_ID") == NEW_SOURCE
                                    or r.get("TARNWICK_FIRST_SEEN") == "1")}
    mails_today = sum(map(mailed_today, today.records(journald)))
    mails_now = sum(map(mailed_now, records))
    root_logins = sum(accepted(line)[0] == "root" for day in days[1:] for line in day)
    print(f"{sum(len(d) for d in days[1:])} logins in 30 days ({root_logins} of root), "
          f"{len(days[0])} in the week before; first start: {learned}")
    print(f"mails a person receives: today {mails_today}, with known sources and sources seen "
          f"{mails_now}: {(1 - mails_now / mails_today) * 100:.1f} % fewer")
    print(f"first-seen pairs not known: {len(first)} {first}; mailed as first-seen: "
          f"{sum(p in marked for p in first)} ({sum(p in marked for p in first) / len(first) * 100:.0f} %), "
          f"the intruder's {sorted(p for p in first if p[1] == network(INTRUDER))} among them: "
          f"{all(p in marked for p in first if p[1] == network(INTRUDER))}")
    print("the mails with known sources and sources seen:")
    for r in records:
        if mailed_now(r):
            print(f"  {r['MESSAGE'][:160]}")


if __name__ == "__main__":
    main()
