#!/usr/bin/python3
"""tarnwick on the collector: tarnwick-collector.service follows the files
that systemd-journal-remote writes for each host, and alerts every host's
root login once.

    test_collector.py --root ROOT --deb PACKAGE --recipe RECIPE

ROOT is the fleet test's root (this machine's release's "-fleet" recipe,
with the package's dependencies). One collector (the receiver and its
allow-list as in docs/operations.md, and the package, its
tarnwick-collector.service enabled as the page says) and three hosts that
run sshd and the uploader only boot from it as containers on one private
bridge of the test's own. Real ssh logins from this machine, root by key,
the test user by password.

Two hosts upload before the unit starts, and a root login on one of them
then is not alerted (a file there at the start is followed from its newest
entry); the third host logs root in before its uploader first runs, and that
login is alerted (its file appears after the start). Then, each time on
every host: a root login; docs/delivery.md's test alert (root writes a root
login as sshd) as the last entry its uploader sends, then a root login while
the receiver is stopped until every uploader has failed and restarted: the
login arrives once the receiver is back, and the test alert, which the
restarted uploader sends again, is held twice in the host's file; a root
login while the unit is stopped, which is alerted once after its start. After each round a user login on every host whose summary
line has to come marks that the unit has read all of that host's file, and
the collector unit's records must then hold exactly one root-login alert for
each root login to be alerted, with the sending host's address in
TARNWICK_SENDING_HOST, and none else. The page's queries, run as written,
give the same. The sources seen are the fleet's: the test user, logging in
from one network on every host, is one new-source alert. Last, the known
sources of /etc/tarnwick, root's and read-only to the unit: a rule that
`systemctl reload tarnwick-collector` takes makes a host's root login a
notice, and a file in error fails the reload and leaves the rule in effect. Every wait has a deadline; exit status 77 (skipped, with the
reason) when there is no such root or this machine cannot boot containers.
"""

import collections
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import time

from tarnwick_test import container, docs, fleet, roots
from tarnwick_test.fleet import REMOTE, UPLOAD_RETRY, verbose_entries
from tarnwick_test.guest import KNOWN_SOURCES, Guest, PackageOnGuest, check_configuration, \
    reload_known_sources
from tarnwick_test.oracle import NEW_SOURCE_ALERT_ID, ROOT_ALERT_ID, SUMMARY_PREFIX, field
from tarnwick_test.sshd import ssh_command
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import DEADLINE, Timeout, wait_until

COLLECTOR = "collector"
HOSTS = ("web1", "web2", "db1")
UNIT = "tarnwick-collector.service"
# The page's example address of one host and the package's path, which it
# says to replace.
DOC_ADDRESS = "192.0.2.11"
DOC_PACKAGE = "../tarnwick_0.1.0_*.deb"
# One saved position per host (DynamicUser=yes keeps the state directory
# under /var/lib/private).
STATE_HOSTS = "/var/lib/private/tarnwick-collector/hosts"
# The unit's state directory as the daemon sees it in its sandbox.
STATE = "/var/lib/tarnwick-collector"
# docs/delivery.md's test alert, as root on a host.
TEST_ALERT = "Accepted password for root from 192.0.2.99 port 4242 ssh2"
# docs/delivery.md, whose rsyslog file for a collector is made by a line of
# it, which writes it here.
DELIVERY = os.path.join(docs.SOURCE, "docs", "delivery.md")
DELIVERY_FILE = "/etc/rsyslog.d/tarnwick-alerts.conf"
# How long after the receiver is back, or the unit started, the alerts of
# the logins made meanwhile may take: the uploaders' retry and a margin.
BACK = UPLOAD_RETRY + DEADLINE


def login_key(record):
    """What names one login in a record of the collector's daemon: the
    sending host, and sshd's process and the client's port on it."""
    return (record.get("TARNWICK_SENDING_HOST"), record.get("TARNWICK_SSH_PID"),
            record.get("TARNWICK_SOURCE_PORT"))


class Host:
    """A host of the fleet: sshd and the uploader, no tarnwick."""

    def __init__(self, box, deb, workdir):
        self.box = box
        self.guest = Guest(box)
        self.logins = PackageOnGuest(self.guest, deb, workdir)
        # login_key of each root login that is to be alerted -> its
        # (TARNWICK_SOURCE_IP, TARNWICK_METHOD)
        self.roots = {}
        self.shown = 0  # logins that the unit is to report

    def set_up(self):
        self.logins.prepare_logins()

    def upload_to(self, collector):
        fleet.point_uploader(self.box, collector.box.address)

    def uploader_restarts(self):
        return int(self.box.run("systemctl", "show", "-P", "NRestarts",
                                "systemd-journal-upload.service").stdout)

    def login(self, user, method, shown=True):
        """One real ssh login, which the unit is to report when `shown`;
        returns sshd's entry of it on the host."""
        before = self.guest.cursor()
        cmd = ssh_command(method, self.logins.key, self.logins.password)
        done = subprocess.run([*cmd, f"{user}@{self.box.address}", "true"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
        if done.returncode != 0:
            raise AssertionError(f"ssh {method} {user}@{self.box.hostname} failed: "
                                 f"{done.stderr!r}")
        prefix = f"Accepted {method} for {user} from ".encode()

        def accepted():
            return [e for e in self.guest.entries(before, _TRANSPORT="syslog")
                    if field(e, "MESSAGE").startswith(prefix)]
        (entry,) = wait_until(f"sshd's entry on {self.box.hostname}", accepted)
        self.shown += shown
        return entry

    def root_login(self, alerted=True):
        entry = self.login("root", "publickey", shown=alerted)
        port = field(entry, "MESSAGE").split(b" port ")[1].split()[0].decode()
        if alerted:
            self.roots[(self.box.address, entry["_PID"], port)] = (self.box.network.gateway,
                                                                   "publickey")
        return entry

    def test_alert(self):
        """The page's test alert (a root login that sshd did not make,
        written as sshd by root), as the last entry of the host's journal
        that the uploader sends and the collector acknowledges; returns that
        entry. Tried again when something else was logged after it."""
        for _ in range(3):
            before = self.guest.cursor()
            self.box.run("logger", "-t", "sshd", TEST_ALERT)
            (entry,) = wait_until("the test alert in the journal", lambda: [
                e for e in self.guest.entries(before, _TRANSPORT="syslog")
                if field(e, "MESSAGE") == TEST_ALERT.encode()])
            last = fleet.acknowledged(self.box, self.guest.cursor)
            if last["__CURSOR"] == entry["__CURSOR"]:
                self.shown += 1
                self.roots[(self.box.address, entry["_PID"], "4242")] = ("192.0.2.99", "password")
                return entry
        raise AssertionError(f"{self.box.hostname} logged after each of 3 test alerts: {last}")


class Collector:
    """The collector: the receiver, the package and its collector unit."""

    def __init__(self, box):
        self.box = box
        self.guest = Guest(box, unit=UNIT)

    def install(self, deb):
        """The page's line: the package installed. tarnwick.service runs for
        the collector's own logins; tarnwick-collector.service is there,
        disabled and not running."""
        path = "/root/" + os.path.basename(deb)
        with open(deb, "rb") as f:
            self.guest.put(path, f.read())
        line = docs.command_line("tarnwick-collector.service comes with it")
        docs.run_in(self.box, "export DEBIAN_FRONTEND=noninteractive\n"
                    + docs.substituted(line, {DOC_PACKAGE: path}), timeout=300)
        states = {unit: (self.box.run("systemctl", "is-enabled", unit, check=False).stdout.strip(),
                         self.box.run("systemctl", "is-active", unit, check=False).stdout.strip())
                  for unit in ("tarnwick.service", UNIT)}
        if states != {"tarnwick.service": ("enabled", "active"), UNIT: ("disabled", "inactive")}:
            raise AssertionError(f"after the install: {states}")
        print(f"  installed: {states}")

    def enable(self):
        """The page's line that enables and starts the unit; it runs once it
        follows the folder."""
        before = self.guest.cursor()
        docs.run_in(self.box, docs.command_line(f"systemctl enable --now {UNIT}"))
        pid = self.guest.wait_running(before)
        props = self.guest.show("ExecStart", "SupplementaryGroups", "StateDirectory")
        print(f"  {UNIT} running as PID {pid}: {props['SupplementaryGroups']}, "
              f"state {props['StateDirectory']}")

    def query(self, containing, address=None):
        """The page's query line that contains `containing`, run as written
        (with `address` for the page's example host), and its output."""
        line = docs.command_line(containing)
        if address is not None:
            line = docs.substituted(line, {DOC_ADDRESS: address})
        return docs.run_in(self.box, line).stdout

    def alerts(self, address=None):
        """The unit's root-login alerts, every host's or the host's at
        `address`, by the page's queries."""
        if address is None:
            return verbose_entries(self.query("every host's root-login alerts"))
        return verbose_entries(self.query("one host's (replace", address))

    def summaries(self, address):
        return self.query("that host's logins, a summary line each", address).splitlines()

    def holds(self, host, entry):
        """Whether the host's file on the collector holds sshd's `entry`."""
        out = self.box.run("journalctl", "-q", "-o", "json",
                           f"--file={REMOTE}/remote-{host.box.address}.journal",
                           f"_PID={entry['_PID']}", "_TRANSPORT=syslog", check=False).stdout
        return any(json.loads(line).get("__REALTIME_TIMESTAMP") == entry["__REALTIME_TIMESTAMP"]
                   for line in out.splitlines())

    def copies(self, host, entry):
        """How many times the host's file holds `entry` (by its times and
        message)."""
        out = self.box.run("journalctl", "-q", "-o", "json",
                           f"--file={REMOTE}/remote-{host.box.address}.journal",
                           f"_BOOT_ID={entry['_BOOT_ID']}", check=False).stdout
        return sum(1 for line in out.splitlines()
                   for e in [json.loads(line)]
                   if (e["__MONOTONIC_TIMESTAMP"], e["__REALTIME_TIMESTAMP"], field(e, "MESSAGE"))
                   == (entry["__MONOTONIC_TIMESTAMP"], entry["__REALTIME_TIMESTAMP"],
                       field(entry, "MESSAGE")))


def arrived(collector, hosts_entries, deadline, what):
    """Waits until the collector's files hold each (host, sshd's entry)."""
    wait_until(f"{what} in the collector's files",
               lambda: all(collector.holds(h, e) for h, e in hosts_entries), deadline)


def settled(collector, hosts, deadline, what):
    """A user login on every host, and its summary line from the unit: the
    unit has read every host's file up to there. Then the unit's records
    must hold one root-login alert for each login of hosts' `roots`, with
    its fields, and no other. Returns the time from the round's start to the
    last alert."""
    for host in hosts:
        host.login(TEST_USER, "password")

    counts = {}

    def summarised():
        counts.update((h.box.hostname, len(collector.summaries(h.box.address))) for h in hosts)
        return all(counts[h.box.hostname] >= h.shown for h in hosts)
    try:
        wait_until(f"every host's summary lines after {what}", summarised, deadline, interval=0.2)
    except Timeout:
        raise AssertionError(f"after {what}: summary lines by host {counts}, logins to be shown "
                             f"{ {h.box.hostname: h.shown for h in hosts} }; alerts "
                             f"{[login_key(a) for a in collector.alerts()]}") from None
    check_alerts(collector, hosts, what)


def check_alerts(collector, hosts, what):
    """Exactly one root-login alert of the unit per root login to be
    alerted, with the login's fields and the sender's address; the same by
    each host's query; and one summary line per login."""
    alerts = collector.alerts()
    counts = collections.Counter(login_key(a) for a in alerts)
    expected = collections.Counter(key for h in hosts for key in h.roots)
    by_key = {key: fields for h in hosts for key, fields in h.roots.items()}
    if counts != expected:
        raise AssertionError(f"after {what}: root-login alerts {dict(counts)}, expected one each "
                             f"of {sorted(expected)}")
    by_address = {h.box.address: h for h in hosts}
    for alert in alerts:
        host = by_address[alert["TARNWICK_SENDING_HOST"]]
        source, method = by_key[login_key(alert)]
        # The fields that docs/delivery.md's rsyslog file for a collector
        # chooses the alerts by, and the login's.
        want = {"_SYSTEMD_UNIT": UNIT, "_TRANSPORT": "journal", "_HOSTNAME": COLLECTOR,
                "PRIORITY": "1",
                "SYSLOG_IDENTIFIER": "tarnwick", "TARNWICK_USER": "root",
                "TARNWICK_METHOD": method, "TARNWICK_SOURCE_IP": source,
                "TARNWICK_SSH_HOSTNAME": host.box.hostname,
                "TARNWICK_ALERT_TYPE": "SSH_ROOT_LOGIN"}
        wrong = {k: alert.get(k) for k, v in want.items() if alert.get(k) != v}
        if wrong:
            raise AssertionError(f"an alert of {host.box.hostname}'s login has {wrong}: {alert}")
    for host in hosts:
        own = collections.Counter(login_key(a) for a in collector.alerts(host.box.address))
        if own != collections.Counter(list(host.roots)):
            raise AssertionError(f"{host.box.hostname}'s query shows {dict(own)}, expected "
                                 f"{sorted(host.roots)}")
        summaries = collector.summaries(host.box.address)
        if (len(summaries) != host.shown
                or not all(line.startswith(SUMMARY_PREFIX) for line in summaries)):
            raise AssertionError(f"{host.box.hostname}'s summary lines {summaries}, "
                                 f"{host.shown} logins to be shown")


def check_mailed_entry_command(collector, alert):
    """The command that the collector's mail gives for sshd's entry, in the
    rsyslog file that docs/delivery.md's line makes for a collector, run on
    the collector with the cursor of `alert`: it prints that host's entry of
    the login."""
    line = docs.command_line('"tarnwick-collector.service"', path=DELIVERY)
    made = "/root/tarnwick-alerts.conf"  # no rsyslog here: the file only
    docs.run_in(collector.box, docs.substituted(line, {DELIVERY_FILE: made}))
    text = collector.box.run("cat", made).stdout
    (start,) = re.findall(r"sshd's entry: (journalctl [^\"]*--cursor=')\"", text)
    command = f"{start}{alert['TARNWICK_SSH_CURSOR']}' -n 1"
    out = docs.run_in(collector.box, command).stdout
    if not re.search(rf"\[{alert['TARNWICK_SSH_PID']}\]: Accepted publickey for root from ", out):
        raise AssertionError(f"the mail's command {command!r} on the collector prints {out!r}")
    print(f"  the mail's {start}…' -n 1 on the collector: {out.strip()[:100]}")


def known_root_login(collector, host, rule):
    """A root login on `host` that the rule `rule` ("FILE:LINE") of the
    known sources names: the unit's alert of it is a notice (5), naming the
    rule and the host's address."""
    before = collector.guest.cursor()
    entry = host.login("root", "publickey")
    port = field(entry, "MESSAGE").split(b" port ")[1].split()[0].decode()
    (alert,) = wait_until(f"the unit's alert of {host.box.hostname}'s root login", lambda: [
        r for r in collector.guest.records(before)
        if r.get("MESSAGE_ID") == ROOT_ALERT_ID
        and login_key(r) == (host.box.address, entry["_PID"], port)])
    marks = {k: alert.get(k) for k in ("PRIORITY", "TARNWICK_KNOWN_RULE")}
    if marks != {"PRIORITY": "5", "TARNWICK_KNOWN_RULE": rule}:
        raise AssertionError(f"{host.box.hostname}'s known root login: {marks}")


def run(root, deb, workdir):
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(HOSTS) + 1)
    with fleet.booted(root, (COLLECTOR, *HOSTS), workdir, COLLECTOR, pool) as (_, boxes, stack):
        collector = Collector(boxes[0])
        fleet.listen(collector.box, [box.address for box in boxes[1:]])
        hosts = []
        for box in boxes[1:]:
            hostdir = os.path.join(workdir, box.hostname)
            os.mkdir(hostdir)
            hosts.append(Host(box, deb, hostdir))
        early, late = hosts[:2], hosts[2]
        list(pool.map(lambda h: h.set_up(), hosts))
        list(pool.map(lambda h: h.upload_to(collector), early))

        step = time.monotonic()
        before = early[0].root_login(alerted=False)
        arrived(collector, [(early[0], before)], DEADLINE, "the login before the start")
        collector.install(deb)
        collector.enable()
        late_login = late.root_login()
        late.upload_to(collector)
        arrived(collector, [(late, late_login)], DEADLINE, f"{late.box.hostname}'s first upload")
        settled(collector, hosts, DEADLINE, "the start")
        print(f"ok: {early[0].box.hostname}'s root login before the start not alerted, "
              f"{late.box.hostname}'s before its first upload alerted once "
              f"({time.monotonic() - step:.1f} s)", flush=True)

        step = time.monotonic()
        entries = [(h, h.root_login()) for h in hosts]
        arrived(collector, entries, DEADLINE, "a root login on each host")
        settled(collector, hosts, DEADLINE, "a root login on each host")
        print(f"ok: a root login on each host, one alert each "
              f"({time.monotonic() - step:.1f} s)", flush=True)

        step = time.monotonic()
        resent = list(pool.map(lambda h: h.test_alert(), hosts))
        restarts = [h.uploader_restarts() for h in hosts]
        fleet.stop_receiver(collector.box)
        entries = [(h, h.root_login()) for h in hosts]
        # Down until every uploader has failed to send the login and been
        # started again: each then resumes at its saved cursor.
        wait_until("every uploader to have failed and restarted",
                   lambda: all(h.uploader_restarts() > n for h, n in zip(hosts, restarts)),
                   BACK)
        fleet.start_receiver(collector.box)
        arrived(collector, entries, BACK, "the logins made while the receiver was down")
        settled(collector, hosts, DEADLINE, "the receiver's outage")
        twice = {h.box.hostname: collector.copies(h, e) for h, e in zip(hosts, resent)}
        if set(twice.values()) != {2}:
            raise AssertionError(f"the test alerts that the uploaders had sent last are held "
                                 f"{twice} times: the uploader sent them again no longer, and "
                                 f"this step no longer tests an entry sent twice")
        print(f"ok: a test alert on each host, the last entry its uploader sent, then a root "
              f"login while the receiver was down: the uploaders sent the test alerts again "
              f"(each held twice in its host's file), and each login is one alert "
              f"({time.monotonic() - step:.1f} s)", flush=True)

        step = time.monotonic()
        collector.box.run("systemctl", "stop", UNIT, timeout=120)
        entries = [(h, h.root_login()) for h in hosts]
        arrived(collector, entries, DEADLINE, "the logins made while the unit was stopped")
        collector.box.run("systemctl", "start", UNIT, timeout=120)
        settled(collector, hosts, DEADLINE, "the unit's restart")
        print(f"ok: a root login on each host while {UNIT} was stopped, one alert each after "
              f"its start, none before alerted again ({time.monotonic() - step:.1f} s)",
              flush=True)

        kept = set(collector.box.run("ls", STATE_HOSTS).stdout.split())
        if sorted(sum(h.box.address in name for name in kept) for h in hosts) != [1, 1, 1] \
                or len(kept) != len(hosts):
            raise AssertionError(f"the unit's positions in {STATE_HOSTS}: {kept}")
        senders = set(collector.query("-F TARNWICK_SENDING_HOST").split())
        if senders != {h.box.address for h in hosts}:
            raise AssertionError(f"the sending hosts: {senders}")
        failed = collector.query("-u tarnwick-collector -p err..err")
        if failed.strip():
            raise AssertionError(f"the unit's errors: {failed}")
        explained = collector.query("the alerts explained")
        source = hosts[0].box.network.gateway
        if f"root logged in over SSH from {source}" not in explained:
            raise AssertionError(f"journalctl -x does not explain the alerts:\n{explained}")
        local = collector.box.run("journalctl", "-q", "-u", "tarnwick",
                                  f"MESSAGE_ID={ROOT_ALERT_ID}", "-o", "cat").stdout
        if local.strip():
            raise AssertionError(f"the collector's tarnwick.service alerted: {local}")
        print(f"ok: a position for each host; the page's queries: the sending hosts "
              f"{sorted(senders)}, no error, the alerts explained; tarnwick.service on the "
              f"collector alerted nothing", flush=True)

        check_mailed_entry_command(collector, next(
            a for a in collector.alerts(hosts[0].box.address)
            if a["TARNWICK_SOURCE_IP"] == hosts[0].box.network.gateway))
        # The fleet's sources seen: the test user, from one network on every
        # host, was new once.
        new = [json.loads(line) for line in collector.box.run(
            "journalctl", "-q", "-u", UNIT, f"MESSAGE_ID={NEW_SOURCE_ALERT_ID}", "-o", "json"
        ).stdout.splitlines()]
        if [(r.get("TARNWICK_USER"), r.get("TARNWICK_SOURCE_IP")) for r in new] != [
                (TEST_USER, hosts[0].box.network.gateway)]:
            raise AssertionError(f"the unit's new-source alerts: "
                                 f"{[(r.get('TARNWICK_SENDING_HOST'), r.get('MESSAGE')) for r in new]}")
        step = time.monotonic()
        check_configuration(collector.guest, STATE)
        rule = f"{KNOWN_SOURCES}:1"
        reload_known_sources(collector.guest, f"root {hosts[0].box.network.gateway}\n", rules=1)
        known_root_login(collector, hosts[0], rule)
        reload_known_sources(collector.guest, "root 192.0.2.1\nroot 10.0.0.300\n",
                             problems=[f"{KNOWN_SOURCES}:2: not an address: 10 bytes"])
        known_root_login(collector, hosts[1], rule)
        print(f"ok: one new-source alert for the fleet ({new[0]['TARNWICK_SENDING_HOST']}); "
              f"the known sources root's and read-only to {UNIT}, a rule taken by its reload "
              f"makes a host's root login a notice, a file in error fails the reload and the "
              f"rule stays ({time.monotonic() - step:.1f} s)", flush=True)


def main():
    args, root = container.test_root(
        __doc__, [name for name in roots.RECIPES if name.endswith("-fleet")])
    with container.test_workdir("collector", os.path.basename(sys.argv[0])) as workdir:
        run(root, os.path.abspath(args.deb), workdir)


if __name__ == "__main__":
    main()
