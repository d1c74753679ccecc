#!/usr/bin/python3
"""Many hosts, one collector: each host's journal goes to the collector with
systemd-journal-upload, and tarnwick's lines go with it.

    test_fleet.py --root ROOT --deb PACKAGE --recipe RECIPE

ROOT must be a complete root of RECIPE (this machine's release's "-fleet"
recipe) with the package's dependencies (python3 -m tarnwick_test.roots
build RECIPE ROOT --depends-of PACKAGE). One collector
(systemd-journal-remote over plain HTTP) and three hosts (the package, sshd
and the uploader) boot from it as containers on one private bridge of the
test's own. Real ssh logins from this machine, root by key and a user by
password, on every host: the collector must hold each host's card, summary,
alert and root lines under that host's _HOSTNAME, each exactly once, within
ARRIVAL of sshd's entry, and no entry at all twice. Then the collector
stops, two hosts take logins, the collector starts again: those lines
arrive, none lost, and nothing is held twice but the entry that each
restarted uploader had last sent (Debian 12's uploader sends it again).

It prints the delay from sshd's entry on a host to the collector's copy
(p50/p99) and the collector's CPU per entry it received. Every wait has a
deadline. Exit status 77 (skipped, with the reason) when there is no such
root because the mirror could not be reached, or when this machine cannot
boot containers.
"""

import collections
import concurrent.futures
import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

from tarnwick_test import container, roots
from tarnwick_test.guest import UNIT, Guest, PackageOnGuest
from tarnwick_test.oracle import ROOT_LOGIN_LINE, field
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import DEADLINE, Timeout, wait_until

COLLECTOR = "collector"
HOSTS = ("web1", "web2", "db1")
REMOTE = "/var/log/journal/remote"
PORT = 19532
# "Within a few seconds": how long after sshd's entry on a host the
# collector may take to hold every line of the login.
ARRIVAL = 5.0
# Logins per host while the delay is measured (three hosts: 54 in all).
MEASURED_LOGINS = 18
# How long the uploaders wait between attempts while the collector is down
# (the hosts' drop-in below); after the collector is back, the lines must
# arrive within this plus ARRIVAL.
UPLOAD_RETRY = 5

# The collector listens with plain HTTP on the socket unit's port: the test's
# bridge is private. The README says how to switch TLS on.
REMOTE_DROP_IN = ("/etc/systemd/system/systemd-journal-remote.service.d/http.conf", f"""\
[Service]
ExecStart=
ExecStart=/lib/systemd/systemd-journal-remote --listen-http=-3 --output={REMOTE}/
""")
# Debian 12's uploader exits when the collector cannot be reached and is
# restarted after 100 ms, so five failures within ten seconds would leave it
# failed for good. It waits instead and keeps trying; --save-state makes
# every attempt resume from the last entry the collector acknowledged.
UPLOAD_DROP_IN = ("/etc/systemd/system/systemd-journal-upload.service.d/retry.conf", f"""\
[Unit]
StartLimitIntervalSec=0

[Service]
RestartSec={UPLOAD_RETRY}s
""")
UPLOAD_CONF = "/etc/systemd/journal-upload.conf.d/collector.conf"
UPLOAD_STATE = "/var/lib/private/systemd/journal-upload/state"


def identity(entry):
    """What names one journal entry on its host and in the collector's copy
    alike, with the text that must arrive unchanged."""
    return (entry["_BOOT_ID"], entry["__MONOTONIC_TIMESTAMP"], entry["__REALTIME_TIMESTAMP"],
            field(entry, "MESSAGE"))


def realtime(entry):
    return int(entry["__REALTIME_TIMESTAMP"]) / 1e6


def put(box, path, text):
    box.run("mkdir", "-p", os.path.dirname(path))
    box.run("/bin/sh", "-c", 'cat >"$1"', "sh", path, input=text)


def percentile(values, p):
    """The nearest-rank percentile."""
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * p // 100) - 1)]


class Collector:
    """The collector container: systemd-journal-remote on its socket, and
    journalctl following each file it has received, so that the moment each
    entry lands there is seen (as an upper bound: journalctl is woken by the
    file's change)."""

    def __init__(self, box):
        self.box = box
        self._follow_lock = threading.Lock()
        self._followers = {}  # guarded by _follow_lock: path -> journalctl
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._copies = {}  # guarded by _lock: identity -> (arrival, entry)

    def listen(self):
        put(self.box, *REMOTE_DROP_IN)
        self.box.run("systemctl", "daemon-reload")
        self.start()

    def start(self):
        self.box.run("systemctl", "start", "systemd-journal-remote.socket")

    def stop(self):
        """The collector down: nothing listens on its port any more."""
        self.box.run("systemctl", "stop", "systemd-journal-remote.socket",
                     "systemd-journal-remote.service")

    def cpu_seconds(self):
        """CPU time so far of systemd-journal-remote (all its threads)."""
        pid = self.box.run("systemctl", "show", "-P", "MainPID",
                           "systemd-journal-remote.service").stdout.strip()
        out = self.box.run("/bin/sh", "-c", f"cat /proc/{pid}/task/*/schedstat").stdout
        return sum(int(line.split()[0]) for line in out.splitlines()) / 1e9

    def files(self):
        """The journal files received so far. (The folder is made when the
        first upload starts the service.)"""
        out = self.box.run("find", REMOTE, "-name", "*.journal*", "-type", "f",
                           check=False).stdout
        return sorted(out.split())

    def per_file(self, *matches):
        """The entries of each of the collector's files, read one file at a
        time: journalctl hides an entry that two files both hold, which is
        just what must be seen here."""
        def entries(path):
            out = self.box.run("journalctl", "-q", "-o", "json", f"--file={path}", *matches).stdout
            return [json.loads(line) for line in out.splitlines()]
        return {path: entries(path) for path in self.files()}

    def follow(self):
        """Follows every file received so far that is not followed yet, one
        journalctl for each: given several files, Debian 12's journalctl -f
        shows the new entries of only one of them."""
        with self._follow_lock:
            for path in self.files():
                if path in self._followers:
                    continue
                argv = self.box.command("journalctl", "-q", "-o", "json", "-f", "--no-tail",
                                        f"--file={path}")
                follower = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                            stdin=subprocess.DEVNULL, start_new_session=True)
                self._followers[path] = follower
                threading.Thread(target=self._read, args=(follower,), daemon=True).start()

    def _read(self, follower):
        for line in follower.stdout:
            now = time.time()
            entry = json.loads(line)
            with self._lock:
                self._copies.setdefault(identity(entry), (now, entry))
                self._arrived.notify_all()

    def unfollow(self):
        with self._follow_lock:
            for follower in self._followers.values():
                os.killpg(follower.pid, signal.SIGTERM)
                follower.wait()
            self._followers.clear()

    def wait_copies(self, entries, until, what):
        """The collector's copies of `entries` (arrival, entry), once all have
        arrived; fails when the time.time() `until` passes first. Files
        that the collector opens meanwhile are followed too."""
        keys = [identity(e) for e in entries]

        def arrived():
            with self._lock:
                if self._arrived.wait_for(lambda: all(k in self._copies for k in keys),
                                          timeout=0.2):
                    return [self._copies[k] for k in keys]
            self.follow()
            return None
        try:
            return wait_until(f"the lines of {what}", arrived, max(0.0, until - time.time()),
                              interval=0)
        except Timeout:
            with self._lock:
                missing = [k[3] for k in keys if k not in self._copies]
            raise AssertionError(f"the collector lacks {len(missing)} of "
                                 f"{len(keys)} lines of {what}: {missing}") from None


class Host:
    """One host: the package installed as in the service test, sshd, and
    the uploader pointed at the collector."""

    def __init__(self, box, deb, workdir):
        self.box = box
        self.guest = Guest(box)
        self.service = PackageOnGuest(self.guest, deb, workdir)

    def set_up(self, collector_address):
        self.service.prepare_logins()
        self.service.install()
        put(self.box, *UPLOAD_DROP_IN)
        put(self.box, UPLOAD_CONF, f"[Upload]\nURL=http://{collector_address}:{PORT}\n")
        self.box.run("systemctl", "daemon-reload")
        self.box.run("systemctl", "enable", "--now", "systemd-journal-upload.service")

    def login(self, user, method):
        """One login, checked on the host as the service test checks one
        (guest.PackageOnGuest.login). Returns sshd's entry and the daemon's lines for it."""
        before = self.guest.cursor()
        self.service.login(user, method)
        (accepted,) = [e for e in self.guest.entries(before, _TRANSPORT="syslog")
                       if field(e, "MESSAGE").startswith(b"Accepted ")]
        lines = self.guest.records(before)
        return accepted, lines

    def acknowledged(self):
        """Once the uploader has nothing left to send: the entry at its saved
        cursor, the last one the collector acknowledged. Debian 12's
        uploader, once restarted, sends that entry again."""
        def cursor():
            state = self.box.run("cat", UPLOAD_STATE, check=False).stdout
            saved = re.search(r"^LAST_CURSOR=(\S+)$", state, re.M)
            return saved and saved[1] == self.guest.cursor() and saved[1]
        saved = wait_until(f"{self.box.hostname}'s uploader to be done", cursor)
        out = self.box.run("journalctl", "-q", "-o", "json", f"--cursor={saved}").stdout
        return json.loads(out.splitlines()[0])

    def tarnwick_entries(self):
        out = self.box.run("journalctl", "-q", "-o", "json", "-t", "tarnwick").stdout
        return [json.loads(line) for line in out.splitlines()]


def login_plan(count):
    """Root by key and the user by password, taking turns."""
    return [("root", "publickey") if i % 2 == 0 else (TEST_USER, "password")
            for i in range(count)]


def check_arrived(collector, host, accepted, lines, until):
    """The collector holds sshd's entry and every line of the login under
    the host's name. Returns the delays (s) from sshd's entry to the copy of
    sshd's entry and to the copy of the daemon's last line."""
    copies = collector.wait_copies([accepted, *lines], until,
                                   f"{host.box.hostname}'s login {accepted['MESSAGE']!r}")
    names = {field(entry, "_HOSTNAME") for _, entry in copies}
    if names != {host.box.hostname.encode()}:
        raise AssertionError(f"copies of {host.box.hostname}'s lines name the hosts {names}")
    return copies[0][0] - realtime(accepted), max(t for t, _ in copies[1:]) - realtime(accepted)


def logins_arrive(collector, host, plan):
    """Makes the logins of `plan` on `host`, each followed to the collector
    within ARRIVAL of sshd's entry. Returns the delays."""
    delays = []
    for user, method in plan:
        accepted, lines = host.login(user, method)
        delays.append(check_arrived(collector, host, accepted, lines,
                                    realtime(accepted) + ARRIVAL))
    return delays


def check_complete(collector, hosts, until, resent=frozenset()):
    """Every line the daemon wrote on every host is in the collector's files,
    under its host's name, and the files hold no other tarnwick line; waits
    for that until the time.time() `until`. No entry at all is held twice,
    but for the entries of `resent` (see Host.acknowledged), which may be.
    Returns the number of tarnwick lines and of entries held twice."""
    last_missing = []

    def complete():
        expected = {h.box.hostname: {identity(e) for e in h.tarnwick_entries()} for h in hosts}
        held = collections.defaultdict(collections.Counter)
        tarnwick = collections.defaultdict(set)
        for entries in collector.per_file().values():
            for entry in entries:
                name = field(entry, "_HOSTNAME").decode()
                held[name][identity(entry)] += 1
                if entry.get("SYSLOG_IDENTIFIER") == "tarnwick":
                    tarnwick[name].add(identity(entry))
        doubled = {name: [k[3] for k, n in held[name].items() if n > (2 if k in resent else 1)]
                   for name in held}
        doubled = {name: keys for name, keys in doubled.items() if keys}
        if doubled:
            raise AssertionError(f"the collector holds entries twice: {doubled}")
        strangers = set(held) - set(expected)
        if strangers:
            raise AssertionError(f"the collector holds entries of hosts {strangers}")
        invented = {name: [k[3] for k in tarnwick[name] - expected[name]] for name in tarnwick}
        invented = {name: keys for name, keys in invented.items() if keys}
        if invented:
            raise AssertionError(f"the collector holds tarnwick lines no host wrote: {invented}")
        missing = {name: len(expected[name] - tarnwick[name]) for name in expected}
        if not any(missing.values()):
            twice = sum(n == 2 for counts in held.values() for n in counts.values())
            return sum(len(lines) for lines in expected.values()), twice
        last_missing[:] = [missing]
        return None
    try:
        return wait_until("every tarnwick line on the collector", complete,
                          max(0.0, until - time.time()), interval=0.2)
    except Timeout:
        raise AssertionError(f"lines still missing on the collector: {last_missing}") from None


def check_queries(collector, logins):
    """The README's queries on the collector find each host's logins:
    `logins` maps each host name to the (user, method) of its logins."""
    def hosts_of(*query):
        """Per host, how many entries the query shows, an entry shown twice
        (resent after an outage) counted once."""
        out = collector.box.run("journalctl", "-q", "-o", "json", "-D", REMOTE, *query).stdout
        shown = {(e["_HOSTNAME"], identity(e)) for e in map(json.loads, out.splitlines())}
        return collections.Counter(name for name, _ in shown)
    roots_by_host = hosts_of("-t", "tarnwick", "-g", ROOT_LOGIN_LINE)
    expected = collections.Counter({name: sum(user == "root" for user, _ in plan)
                                    for name, plan in logins.items()})
    if roots_by_host != expected:
        raise AssertionError(f"the fleet's root logins by host: {dict(roots_by_host)}, "
                             f"expected {dict(expected)}")
    for name, plan in logins.items():
        summaries = hosts_of(f"_HOSTNAME={name}", "-t", "tarnwick", "-g", "SSH登录事件:")
        if summaries != collections.Counter({name: len(plan)}):
            raise AssertionError(f"{name}'s logins on the collector: {dict(summaries)}, "
                                 f"expected {len(plan)}")


def keep_journals(boxes, workdir):
    """Each guest's journal (and the collector's files) in the work
    directory, for the diagnosis of a failure."""
    for box in boxes:
        if box.pid is None:
            continue
        with open(os.path.join(workdir, f"journal-{box.hostname}.txt"), "w") as f:
            f.write(box.run("journalctl", "-o", "short-precise", check=False).stdout)
            if box.hostname == COLLECTOR:
                f.write(box.run("journalctl", "-o", "short-precise", "-D", REMOTE,
                                check=False).stdout)


def run(root, deb, workdir):
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(HOSTS) + 1)
    with container.Bridge() as lan, contextlib.ExitStack() as stack:
        boxes = [container.Container(root, hostname=name, network=lan,
                                     log=os.path.join(workdir, f"nspawn-{name}.log"))
                 for name in (COLLECTOR, *HOSTS)]
        for box in boxes:
            stack.callback(box.stop)

        def keep_journals_on_failure(failure, *_):
            if failure is not None:
                keep_journals(boxes, workdir)
        stack.push(keep_journals_on_failure)
        started = time.monotonic()
        list(pool.map(lambda box: box.boot(), boxes))
        print(f"booted {COLLECTOR} and {', '.join(HOSTS)} on {lan.name} ({lan.subnet}) in "
              f"{time.monotonic() - started:.1f} s", flush=True)
        collector = Collector(boxes[0])
        stack.callback(collector.unfollow)
        collector.listen()
        hosts = []
        for box in boxes[1:]:
            hostdir = os.path.join(workdir, box.hostname)
            os.mkdir(hostdir)
            hosts.append(Host(box, deb, hostdir))
        step = time.monotonic()
        list(pool.map(lambda h: h.set_up(collector.box.address), hosts))
        print(f"ok: package, sshd and uploader on every host "
              f"({time.monotonic() - step:.1f} s)", flush=True)

        step = time.monotonic()
        lines, _ = check_complete(collector, hosts, time.time() + DEADLINE)
        print(f"ok: the daemons' start-up lines, {lines} in all, on the collector "
              f"({time.monotonic() - step:.1f} s)", flush=True)
        collector.follow()

        logins = {h.box.hostname: login_plan(MEASURED_LOGINS) for h in hosts}
        step = time.monotonic()
        cpu = collector.cpu_seconds()
        received = sum(len(e) for e in collector.per_file().values())
        delays = [d for ds in pool.map(
                      lambda h: logins_arrive(collector, h, logins[h.box.hostname]), hosts)
                  for d in ds]
        check_complete(collector, hosts, time.time() + ARRIVAL)
        cpu = collector.cpu_seconds() - cpu
        received = sum(len(e) for e in collector.per_file().values()) - received
        print(f"ok: {len(delays)} logins, each host's lines on the collector once under its name "
              f"({time.monotonic() - step:.1f} s)", flush=True)
        for what, values in (("sshd's entry", [a for a, _ in delays]),
                             ("the daemon's last line", [b for _, b in delays])):
            print(f"  delay from sshd's entry on the host to the collector's copy of {what}: "
                  f"p50 {percentile(values, 50) * 1000:.0f} ms, "
                  f"p99 {percentile(values, 99) * 1000:.0f} ms, "
                  f"max {max(values) * 1000:.0f} ms over {len(values)} logins")
        print(f"  collector: {cpu * 1000:.1f} ms CPU for {received} entries received, "
              f"{cpu / received * 1e6:.1f} µs per entry", flush=True)

        step = time.monotonic()
        # Stopped while every uploader is idle, with all it sent acknowledged.
        resent = {identity(h.acknowledged()) for h in hosts}
        collector.stop()
        away = []
        for host in hosts[:2]:
            for user, method in login_plan(2):
                away.append((host, *host.login(user, method)))
                logins[host.box.hostname].append((user, method))
        collector.start()
        back = time.time()
        arrivals = [realtime(accepted) + check_arrived(collector, h, accepted, lines,
                                                       back + UPLOAD_RETRY + ARRIVAL)[1]
                    for h, accepted, lines in away]
        lines, twice = check_complete(collector, hosts, time.time() + ARRIVAL, resent)
        print(f"ok: {len(away)} logins on {hosts[0].box.hostname} and {hosts[1].box.hostname} "
              f"while the collector was down arrived once it was back, the last "
              f"{(max(arrivals) - back) * 1000:.0f} ms after its start; {lines} lines in all, "
              f"none lost; held twice: {twice} entries, each the last one acknowledged "
              f"before the stop ({time.monotonic() - step:.1f} s)", flush=True)
        check_queries(collector, logins)
        print("ok: the README's queries on the collector find every host's logins")

def main():
    args, root = container.test_root(
        __doc__, [name for name in roots.RECIPES if name.endswith("-fleet")])
    with container.test_workdir("fleet", os.path.basename(sys.argv[0])) as workdir:
        run(root, os.path.abspath(args.deb), workdir)


if __name__ == "__main__":
    main()
