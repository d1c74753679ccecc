#!/usr/bin/python3
"""tarnwick on the collector: tarnwick-collector.service follows the files
that systemd-journal-remote writes for each host, and alerts every host's
root login once.

    test_collector.py --root ROOT --deb PACKAGE --recipe RECIPE

ROOT is the fleet test's root (this machine's release's "-fleet" recipe,
with the package's dependencies). One collector (the receiver and its
allow-list as in docs/operations.md, and the package, its
tarnwick-collector.service enabled as the page says) and four hosts that
run sshd and the uploader only boot from it as containers on one private
bridge of the test's own. Real ssh logins from this machine, root by key,
the test user by password.

The unit is enabled before any host uploads: it runs, waiting for the
folder that the first upload makes. Three hosts log root in before their
uploaders first run, and each login is alerted (their files appear after
the start, and the logins are younger than the 15 minutes a host's clock
may be behind). The fourth joins later with two logins of an hour before in
its journal (root's among them): one line says they were learned, none has
a card or an alert, and its root login after it joined is alerted. Then,
each time on every host: a root login; docs/delivery.md's test alert (root
writes a root login as sshd) as the last entry its uploader sends, then a
root login while the receiver is stopped until every uploader has failed and
restarted: the login arrives once the receiver is back, and the test alert,
which the restarted uploader sends again, is held twice in the host's file;
the late login's card and alert show the host's time of it, and its card the
host's name with its address; a root login while the unit is stopped, which
is alerted once after its start; the receiver's outage once more, with the
unit stopped meanwhile and started right after the receiver, while the
uploaders send again. After each round a user login on every host whose
summary line has to come marks that the unit has read all of that host's file, and
the collector unit's records must then hold exactly one root-login alert for
each root login to be alerted, with the sending host's address in
TARNWICK_SENDING_HOST, and none else. The page's queries, run as written,
give the same. The sources seen are the fleet's: the test user, logging in
from one network on every host, is one new-source alert. Last, the known
sources of /etc/tarnwick, root's and read-only to the unit: a rule that
`systemctl reload tarnwick-collector` takes makes a host's root login a
notice, and a file in error fails the reload and leaves the rule in effect.
Then wrong passwords on three hosts and the right one on the fourth, all from
one network: one login-after-failures alert naming the three hosts. Every
wait has a deadline; exit status 77 (skipped, with the reason) when there is
no such root or this machine cannot boot containers.
"""

import collections
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import time

from tarnwick_test import collector as remote_files, container, docs, fleet, roots
from tarnwick_test.fleet import REMOTE, UPLOAD_RETRY, verbose_entries
from tarnwick_test.guest import KNOWN_SOURCES, Guest, PackageOnGuest, check_configuration, \
    reload_known_sources
from tarnwick_test.oracle import AFTER_FAILURES_ALERT_ID, CARD_ID, NEW_SOURCE_ALERT_ID, \
    ROOT_ALERT_ID, SUMMARY_PREFIX, field
from tarnwick_test.sshd import ssh_command
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import DEADLINE, Timeout, wait_until

COLLECTOR = "collector"
# The fourth joins later, with logins of its past in its journal.
HOSTS = ("web1", "web2", "db1", "db2")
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
# The unit's line while the receiver has not made its folder yet.
WAITING = f"日志目录尚不存在, 等待其出现: {REMOTE}"
# How long before the joining host's first upload its past logins were
# made: well before the 15 minutes that a host's clock may be behind.
PAST_AGE = 3600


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

    def refused(self, count):
        """`count` connections with a wrong password for the test user, each
        refused; returns once sshd has logged each as a failed password."""
        before = self.guest.cursor()
        cmd = ssh_command("password", self.logins.key, "not-the-password")
        for _ in range(count):
            done = subprocess.run([*cmd, f"{TEST_USER}@{self.box.address}", "true"],
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=DEADLINE)
            if done.returncode == 0:
                raise AssertionError(f"a wrong password logged in on {self.box.hostname}")
        wait_until(f"{count} failed passwords on {self.box.hostname}", lambda: len([
            e for e in self.guest.entries(before, _TRANSPORT="syslog")
            if field(e, "MESSAGE").startswith(b"Failed password for ")]) >= count)

    def root_login(self, alerted=True):
        entry = self.login("root", "publickey", shown=alerted)
        port = field(entry, "MESSAGE").split(b" port ")[1].split()[0].decode()
        if alerted:
            self.roots[(self.box.address, entry["_PID"], port)] = (self.box.network.gateway,
                                                                   "publickey")
        return entry

    def keep_past(self):
        """Two logins of an hour ago in the host's own journal, root's among
        them, as in the journal of a host that has run for a while: a file
        that the host's systemd-journal-remote writes beside its journald's
        (the uploader reads every file there). Returns their times (us)."""
        machine = self.box.run("cat", "/etc/machine-id").stdout.strip()
        folder = self.box.run("sh", "-c", f"ls -d /var/log/journal/{machine} "
                              f"/run/log/journal/{machine} 2>/dev/null | head -1").stdout.strip()
        past = remote_files.Host("", self.box.address, self.box.hostname)
        past.machine_id = machine
        usec = past.now_usec(late=PAST_AGE)
        logins = [("root", "192.0.2.50", usec), (TEST_USER, "192.0.2.51", usec + 60 * 10**6)]
        data = b"".join(remote_files.export(past.fields(
            f"Accepted publickey for {user} from {source} port 2222 ssh2", 900 + i, at))
            for i, (user, source, at) in enumerate(logins))
        self.box.run("/lib/systemd/systemd-journal-remote", f"--output={folder}/past.journal",
                     "-", input=data, text=False)
        return [at for *_, at in logins]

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
        """The page's line that enables and starts the unit, before any host
        has uploaded: it runs, waiting for the folder that the first upload
        makes."""
        if self.box.run("test", "-e", REMOTE, check=False).returncode == 0:
            raise AssertionError(f"{REMOTE} is there before the first upload")
        before = self.guest.cursor()
        docs.run_in(self.box, docs.command_line(f"systemctl enable --now {UNIT}"))
        pid = self.guest.wait_running(before)
        self.guest.wait_log(before, WAITING)
        props = self.guest.show("ExecStart", "SupplementaryGroups", "StateDirectory")
        print(f"  {UNIT} running as PID {pid}: {props['SupplementaryGroups']}, "
              f"state {props['StateDirectory']}")

    def card_time(self, usec):
        """The time `usec` as the unit's cards show it, in the collector's zone."""
        return self.box.run("date", "-d", f"@{int(usec) // 10**6}", "+%Y-%m-%d %H:%M:%S"
                            ).stdout.strip()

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


def receiver_outage(collector, hosts, pool, restart=False):
    """A test alert on each host as the last entry its uploader sends, then
    a root login on each while the receiver is down, until every uploader
    has failed and been restarted (each then resumes at its saved cursor,
    sending the test alert again). With `restart`, the unit is stopped
    meanwhile and started right after the receiver, while the uploaders send
    again. Then every login is one alert, and each test alert is held twice
    in its host's file. Returns the logins, as (host, sshd's entry)."""
    resent = list(pool.map(lambda h: h.test_alert(), hosts))
    restarts = [h.uploader_restarts() for h in hosts]
    fleet.stop_receiver(collector.box)
    entries = [(h, h.root_login()) for h in hosts]
    wait_until("every uploader to have failed and restarted",
               lambda: all(h.uploader_restarts() > n for h, n in zip(hosts, restarts)), BACK)
    if restart:
        collector.box.run("systemctl", "stop", UNIT, timeout=120)
    fleet.start_receiver(collector.box)
    if restart:
        collector.box.run("systemctl", "start", UNIT, timeout=120)
    what = "the receiver's outage" + (" and the unit's restart" if restart else "")
    arrived(collector, entries, BACK, f"the logins made during {what}")
    settled(collector, hosts, DEADLINE, what)
    twice = {h.box.hostname: collector.copies(h, e) for h, e in zip(hosts, resent)}
    if set(twice.values()) != {2}:
        raise AssertionError(f"the test alerts that the uploaders had sent last are held "
                             f"{twice} times: the uploader sent them again no longer, and "
                             f"this step no longer tests an entry sent twice")
    return entries


def check_host_times(collector, entries):
    """Each of the root logins `entries` ((host, sshd's entry)) uploaded
    late: the unit's card shows the host's time of it, and the host's name
    with its address (the file it came in), and its alert carries that time
    (TARNWICK_EVENT_USEC, what the mail's command and a program read).
    Returns, for each, how many seconds after the host logged it the
    collector logged its alert; each at least a second, or the upload was
    not late."""
    late = []
    for host, entry in entries:
        port = field(entry, "MESSAGE").split(b" port ")[1].split()[0].decode()
        out = collector.box.run("journalctl", "-q", "-u", UNIT, "-o", "json",
                                f"TARNWICK_SENDING_HOST={host.box.address}",
                                f"TARNWICK_SSH_PID={entry['_PID']}",
                                f"TARNWICK_SOURCE_PORT={port}").stdout
        records = [json.loads(line) for line in out.splitlines()]
        (card,) = [r for r in records if r.get("MESSAGE_ID") == CARD_ID]
        (alert,) = [r for r in records if r.get("MESSAGE_ID") == ROOT_ALERT_ID]
        shown = {"time": re.search(r"时间: ([^\n]*)\n", card["MESSAGE"])[1],
                 "host": re.search(r"主机: ([^\n]*)\n", card["MESSAGE"])[1],
                 "event": alert.get("TARNWICK_EVENT_USEC")}
        want = {"time": collector.card_time(entry["__REALTIME_TIMESTAMP"]),
                "host": f"{host.box.hostname} (经{host.box.address})",
                "event": entry["__REALTIME_TIMESTAMP"]}
        delay = (int(alert["__REALTIME_TIMESTAMP"]) - int(entry["__REALTIME_TIMESTAMP"])) / 1e6
        if shown != want or delay < 1:
            raise AssertionError(f"{host.box.hostname}'s login uploaded {delay:.1f} s late: card "
                                 f"and alert show {shown}, expected {want}")
        late.append(delay)
    return late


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
        joining = hosts.pop()
        list(pool.map(lambda h: h.set_up(), [*hosts, joining]))

        step = time.monotonic()
        collector.install(deb)
        collector.enable()
        # Each host's root login before its first upload: logged after it
        # joined, by far less than a clock may be behind.
        entries = [(h, h.root_login()) for h in hosts]
        list(pool.map(lambda h: h.upload_to(collector), hosts))
        arrived(collector, entries, DEADLINE, "the first uploads")
        settled(collector, hosts, DEADLINE, "the first uploads")
        print(f"ok: {UNIT} enabled before any upload waits for {REMOTE}; each host's root login "
              f"before its first upload alerted once ({time.monotonic() - step:.1f} s)",
              flush=True)

        step = time.monotonic()
        before = collector.guest.cursor()
        past = joining.keep_past()
        joining.upload_to(collector)
        learned = (f"主机{joining.box.address}加入前的2次SSH登录(其中root登录1次, "
                   f"{collector.card_time(past[0])}至{collector.card_time(past[-1])})已学习, 不告警")
        collector.guest.wait_log(before, learned, BACK)
        hosts.append(joining)
        entries = [(joining, joining.root_login())]
        arrived(collector, entries, DEADLINE, f"{joining.box.hostname}'s login after it joined")
        settled(collector, hosts, DEADLINE, f"{joining.box.hostname}'s joining")
        print(f"ok: {joining.box.hostname} joined with 2 logins of an hour before in its journal: "
              f"one line, no card, no alert; its root login after it joined alerted once "
              f"({time.monotonic() - step:.1f} s)", flush=True)

        step = time.monotonic()
        entries = [(h, h.root_login()) for h in hosts]
        arrived(collector, entries, DEADLINE, "a root login on each host")
        settled(collector, hosts, DEADLINE, "a root login on each host")
        print(f"ok: a root login on each host, one alert each "
              f"({time.monotonic() - step:.1f} s)", flush=True)

        step = time.monotonic()
        entries = receiver_outage(collector, hosts, pool)
        late = check_host_times(collector, entries)
        print(f"ok: a test alert on each host, the last entry its uploader sent, then a root "
              f"login while the receiver was down: the uploaders sent the test alerts again "
              f"(each held twice in its host's file), and each login is one alert; its card and "
              f"alert show the host's time, {min(late):.1f} to {max(late):.1f} s before the "
              f"collector logged them ({time.monotonic() - step:.1f} s)", flush=True)

        step = time.monotonic()
        collector.box.run("systemctl", "stop", UNIT, timeout=120)
        entries = [(h, h.root_login()) for h in hosts]
        arrived(collector, entries, DEADLINE, "the logins made while the unit was stopped")
        collector.box.run("systemctl", "start", UNIT, timeout=120)
        settled(collector, hosts, DEADLINE, "the unit's restart")
        print(f"ok: a root login on each host while {UNIT} was stopped, one alert each after "
              f"its start, none before alerted again ({time.monotonic() - step:.1f} s)",
              flush=True)

        step = time.monotonic()
        receiver_outage(collector, hosts, pool, restart=True)
        print(f"ok: the same with {UNIT} stopped meanwhile and started right after the "
              f"receiver, while the uploaders sent again: each login one alert, each test alert "
              f"one ({time.monotonic() - step:.1f} s)", flush=True)

        kept = set(collector.box.run("ls", STATE_HOSTS).stdout.split())
        if sorted(sum(h.box.address in name for name in kept) for h in hosts) != [1] * len(hosts) \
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

        step = time.monotonic()
        login_after_failures(collector, hosts)
        print(f"ok: wrong passwords on three hosts, the right one on the fourth, from one "
              f"network: one login-after-failures alert naming the three "
              f"({time.monotonic() - step:.1f} s)", flush=True)


def login_after_failures(collector, hosts):
    """Five wrong passwords from this machine, spread over three hosts (two
    at most on one: OpenSSH 10 holds back a source that fails three times),
    then the test user's login on the fourth: the fleet's failures make one
    run, and its alert names the hosts they came from."""
    before = collector.guest.cursor()
    failing, target = [hosts[0], hosts[2], hosts[3]], hosts[1]
    for host, count in zip(failing, (2, 2, 1)):
        host.refused(count)
    entry = target.login(TEST_USER, "password")
    port = field(entry, "MESSAGE").split(b" port ")[1].split()[0].decode()
    (alert,) = wait_until(f"the unit's alert of the login on {target.box.hostname}", lambda: [
        r for r in collector.guest.records(before)
        if r.get("MESSAGE_ID") == AFTER_FAILURES_ALERT_ID])
    got = {k: alert.get(k) for k in ("PRIORITY", "TARNWICK_SENDING_HOST", "TARNWICK_SOURCE_PORT",
                                     "TARNWICK_FAILURES", "TARNWICK_FAILURE_HOSTS")}
    want = {"PRIORITY": "2", "TARNWICK_SENDING_HOST": target.box.address,
            "TARNWICK_SOURCE_PORT": port, "TARNWICK_FAILURES": "5",
            "TARNWICK_FAILURE_HOSTS": ",".join(sorted(h.box.address for h in failing))}
    if got != want:
        raise AssertionError(f"the login-after-failures alert: {got}, expected {want}")


def main():
    args, root = container.test_root(
        __doc__, [name for name in roots.RECIPES if name.endswith("-fleet")])
    with container.test_workdir("collector", os.path.basename(sys.argv[0])) as workdir:
        run(root, os.path.abspath(args.deb), workdir)


if __name__ == "__main__":
    main()
