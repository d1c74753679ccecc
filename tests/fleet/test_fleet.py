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

The collector and the hosts are set up with the commands of
docs/operations.md, run as written (the page's example addresses and names
replaced), and so are its queries: per host, by the file of its address and
by message id, one root-login alert per root login with its fields, and one
summary line per login. A fourth container outside the collector's
allow-list uploads: refused; the same upload lands once the allow-list is
gone. A host of the list uploads a root-login alert claiming another host's
name: it lands in its own file, where the page's check of the names in each
file shows it, and not among the other host's. Last, the page's TLS
commands: a host's lines arrive over HTTPS, and an upload with a self-signed
client certificate is taken too (Debian's build checks no client).

It prints the delay from sshd's entry on a host to the collector's copy
(p50/p99) and the collector's CPU per entry it received. Every wait has a
deadline. Exit status 77 (skipped, with the reason) when there is no such
root because the mirror could not be reached, or when this machine cannot
boot containers.
"""

import collections
import concurrent.futures
import json
import secrets
import os
import signal
import subprocess
import sys
import threading
import time

from tarnwick_test import container, docs, fleet, roots
from tarnwick_test.fleet import PORT, REMOTE, UPLOAD_RETRY, verbose_entries
from tarnwick_test.guest import Guest, PackageOnGuest
from tarnwick_test.oracle import ROOT_ALERT_ID, SUMMARY_ID
from tarnwick_test.oracle import SUMMARY_PREFIX, field
from tarnwick_test.tools import OPENSSL
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import DEADLINE, Timeout, wait_until

COLLECTOR = "collector"
HOSTS = ("web1", "web2", "db1")
# "Within a few seconds": how long after sshd's entry on a host the
# collector may take to hold every line of the login.
ARRIVAL = 5.0
# Logins per host while the delay is measured (three hosts: 54 in all).
MEASURED_LOGINS = 18
# The collector and the hosts' uploaders are set up with the commands of
# docs/operations.md (tarnwick_test.fleet); after the collector is back from
# an outage, the lines must arrive within UPLOAD_RETRY plus ARRIVAL. The
# page's example address of one host, in its queries:
DOC_ADDRESS = "192.0.2.11"
# A fourth container on the bridge, outside the collector's allow-list.
INTRUDER = "intruder"


def identity(entry):
    """What names one journal entry on its host and in the collector's copy
    alike, with the text that must arrive unchanged."""
    return (entry["_BOOT_ID"], entry["__MONOTONIC_TIMESTAMP"], entry["__REALTIME_TIMESTAMP"],
            field(entry, "MESSAGE"))


def realtime(entry):
    return int(entry["__REALTIME_TIMESTAMP"]) / 1e6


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

    def listen(self, addresses):
        fleet.listen(self.box, addresses)

    def start(self):
        fleet.start_receiver(self.box)

    def stop(self):
        fleet.stop_receiver(self.box)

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
        fleet.point_uploader(self.box, collector_address)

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
        """Once the uploader has nothing left to send: the entry that the
        collector acknowledged last, which the restarted uploader sends
        again (fleet.acknowledged)."""
        return fleet.acknowledged(self.box, self.guest.cursor)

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




def host_file(collector, host):
    """The page's H for `host`: the glob of the collector's file (and
    archived ones) of the host's address."""
    return docs.substituted(docs.command_line('H="$R/remote-'), {DOC_ADDRESS: host.box.address})


def host_query(collector, host, containing):
    """The page's query line for one host that contains `containing`, run
    as written with the host's file, and its output."""
    script = "\n".join([docs.command_line("R=/var/log/journal/remote"), host_file(collector, host),
                        docs.command_line(containing)])
    return docs.run_in(collector.box, script).stdout


def check_queries(collector, hosts, logins, resent=frozenset(), forged=0):
    """The page's queries on the collector, by each host's file and by
    message id: per host, exactly one root-login alert per root login (one
    held twice only if it is an entry of `resent`), with the host's name and
    the login's TARNWICK_ fields, the same logins as the host's own journal
    holds; one summary line per login; no suppression alert. And the
    fleet's query over the folder finds every root login of `logins`, and
    `forged` alerts more that were uploaded under a host's name."""
    source = hosts[0].box.network.gateway
    resent_messages = {k[3] for k in resent}
    for host in hosts:
        name = host.box.hostname
        plan = logins[name]
        alerts = verbose_entries(host_query(collector, host, "the host's root logins"))
        own = [e for e in host.tarnwick_entries() if e.get("MESSAGE_ID") == ROOT_ALERT_ID]
        cursors = collections.Counter(a.get("TARNWICK_SSH_CURSOR") for a in alerts)
        twice = [c for c, n in cursors.items() if n > 1]
        for cursor in twice:
            message = next(a["MESSAGE"] for a in alerts if a.get("TARNWICK_SSH_CURSOR") == cursor)
            if cursors[cursor] > 2 or message.encode() not in resent_messages:
                raise AssertionError(f"{name}'s root-login alert {message!r} is held "
                                     f"{cursors[cursor]} times")
        roots_made = sum(user == "root" for user, _ in plan)
        if (len(cursors) != roots_made
                or set(cursors) != {e.get("TARNWICK_SSH_CURSOR") for e in own}):
            raise AssertionError(f"{name}'s file holds root-login alerts for {len(cursors)} "
                                 f"logins, the host made {roots_made}: {sorted(cursors)}")
        for alert in alerts:
            want = {"_HOSTNAME": name, "PRIORITY": "1", "SYSLOG_IDENTIFIER": "tarnwick",
                    "TARNWICK_USER": "root", "TARNWICK_METHOD": "publickey",
                    "TARNWICK_SOURCE_IP": source, "TARNWICK_SSH_HOSTNAME": name,
                    "TARNWICK_ALERT_TYPE": "SSH_ROOT_LOGIN", "TARNWICK_ALERT_LEVEL": "HIGH"}
            wrong = {k: alert.get(k) for k, v in want.items() if alert.get(k) != v}
            missing = [k for k in ("TARNWICK_SOURCE_PORT", "TARNWICK_SSH_PID",
                                   "TARNWICK_SSH_IDENTIFIER", "TARNWICK_SSH_CURSOR")
                       if not alert.get(k)]
            if wrong or missing:
                raise AssertionError(f"a root-login alert in {name}'s file has {wrong}, "
                                     f"lacks {missing}: {alert}")
        summaries = host_query(collector, host, "the host's logins, one summary").splitlines()
        # One line per login; a summary line that the uploader sent again
        # (see Host.acknowledged) may be there twice.
        again = sum(identity(e) in resent and e.get("MESSAGE_ID") == SUMMARY_ID
                    for e in host.tarnwick_entries())
        if (not len(plan) <= len(summaries) <= len(plan) + again
                or not all(line.startswith(SUMMARY_PREFIX) for line in summaries)):
            raise AssertionError(f"{name}'s summary lines on the collector: {summaries}, "
                                 f"expected {len(plan)}")
        dropped = host_query(collector, host, "dropped sshd's lines")
        if dropped.strip():
            raise AssertionError(f"{name}'s file holds suppression alerts: {dropped}")
    total = sum(user == "root" for plan in logins.values() for user, _ in plan)
    script = "\n".join([docs.command_line("R=/var/log/journal/remote"),
                        docs.command_line("the fleet's root logins")])
    fleet = verbose_entries(docs.run_in(collector.box, script).stdout)
    shown = {(a.get("_HOSTNAME"), a.get("TARNWICK_SSH_CURSOR") or a.get("MESSAGE"))
             for a in fleet}
    if len(shown) != total + forged:
        raise AssertionError(f"the fleet's root-login query shows {len(shown)} alerts, "
                             f"the hosts made {total} root logins and {forged} were forged")
    return total


def names_by_file(collector):
    """The page's check of the names in each file, run as written: each
    file of the collector with the host names its entries claim."""
    script = "\n".join([docs.command_line("R=/var/log/journal/remote"),
                        docs.command_line("-F _HOSTNAME")])
    out = docs.run_in(collector.box, script).stdout
    return {path: set(names.split()) for path, names in
            (line.split(": ", 1) if ": " in line else (line.rstrip(":"), "")
             for line in out.splitlines())}


def export_entry(hostname, message, **fields):
    """One journal entry in the export format, as an uploader sends it."""
    now = int(time.time() * 1e6)
    lines = [f"__REALTIME_TIMESTAMP={now}", "__MONOTONIC_TIMESTAMP=1",
             f"_BOOT_ID={secrets.token_hex(16)}", f"_HOSTNAME={hostname}",
             "SYSLOG_IDENTIFIER=tarnwick", *(f"{k}={v}" for k, v in fields.items()),
             f"MESSAGE={message}"]
    return ("\n".join(lines) + "\n\n").encode()


def upload(box, url, entry, *options):
    """systemd-journal-upload of one exported entry from `box` to `url`
    (None: the URL of the box's journal-upload.conf, which takes no other),
    from a file (given it on standard input, Debian 12's uploader stops at
    the pipe's hangup before it reads anything)."""
    path = f"/root/upload-{secrets.token_hex(4)}.export"
    box.run("/bin/sh", "-c", 'cat >"$1"', "sh", path, input=entry, text=False)
    return box.run("/lib/systemd/systemd-journal-upload", *options,
                   *(["-u", url] if url else []), path, text=False, check=False)


def forged_alert(hostname):
    message = f"[告警] 类型: SSH_ROOT_LOGIN | 级别: HIGH | forged {secrets.token_hex(4)}"
    return message, export_entry(hostname, message, PRIORITY=1, MESSAGE_ID=ROOT_ALERT_ID,
                                 TARNWICK_USER="root", TARNWICK_ALERT_TYPE="SSH_ROOT_LOGIN")


def holding(collector, message):
    """The collector's files that hold an entry with `message`."""
    return [path for path, entries in collector.per_file().items()
            if any(field(e, "MESSAGE") == message.encode() for e in entries)]


def allow_list(collector, hosts, intruder):
    """An upload from the intruder, outside the allow-list, is refused and
    nothing of it lands; one from a host of the list that claims to be
    another host (web1) lands in the sender's own file, where the page's
    check of the names shows it, and web1's queries do not. Returns the
    intruder's upload, for when the allow-list is gone."""
    url = f"http://{collector.box.address}:{PORT}"
    message, entry = forged_alert(hosts[0].box.hostname)
    refused = upload(intruder, url, entry)
    said = refused.stderr.decode(errors="replace").strip()
    time.sleep(2)
    if refused.returncode == 0 or holding(collector, message):
        raise AssertionError(f"the intruder's upload was taken: {refused.returncode} "
                             f"{said!r}; held in {holding(collector, message)}")
    print(f"  from {intruder.address} (outside the allow-list): refused, exit status "
          f"{refused.returncode}, {said.splitlines()[-1:]}")
    liar = hosts[-1]
    forged, lie = forged_alert(hosts[0].box.hostname)
    sent = upload(liar.box, None, lie)
    if sent.returncode != 0:
        raise AssertionError(f"{liar.box.hostname}'s upload failed: {sent.stderr!r}")
    files = wait_until("the forged alert on the collector", lambda: holding(collector, forged))
    own = f"{REMOTE}/remote-{liar.box.address}.journal"
    if files != [own]:
        raise AssertionError(f"the forged alert landed in {files}, not in {own}")
    names = names_by_file(collector)
    expected = {f"{REMOTE}/remote-{h.box.address}.journal": {h.box.hostname} for h in hosts}
    expected[own] = {liar.box.hostname, hosts[0].box.hostname}
    if names != expected:
        raise AssertionError(f"the names by file: {names}, expected {expected}")
    print(f"  names by file, as the page's check shows them: "
          f"{ {os.path.basename(k): sorted(v) for k, v in names.items()} }")
    return url, entry, message


def without_allow_list(collector, intruder, url, entry, message):
    """The same upload from the intruder lands once the table is gone:
    the allow-list is what refused it."""
    collector.box.run("nft", "delete", "table", "inet", "journal_remote")
    sent = upload(intruder, url, entry)
    if sent.returncode != 0:
        raise AssertionError(f"without the allow-list the intruder's upload failed: "
                             f"{sent.stderr!r}")
    files = wait_until("the intruder's upload on the collector", lambda: holding(collector, message))
    print(f"  without the allow-list the same upload lands: {files}")


def openssl(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, capture_output=True)


def certificates(workdir, collector_address):
    """A CA, the collector's key and certificate (for its address), a host's
    key and certificate, and a self-signed key and certificate."""
    tls = os.path.join(workdir, "tls")
    os.mkdir(tls)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
            "-out", "ca.crt", "-days", "2", "-subj", "/CN=fleet test CA", cwd=tls)
    for name, extension in (("collector", f"subjectAltName=IP:{collector_address}"),
                            ("host", "extendedKeyUsage=clientAuth")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=tls)
        with open(os.path.join(tls, f"{name}.ext"), "w") as f:
            f.write(extension + "\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext",
                "-out", f"{name}.crt", cwd=tls)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key",
            "-out", "self.crt", "-days", "2", "-subj", "/CN=self-signed", cwd=tls)
    return tls


def tls(collector, host, other, workdir):
    """The page's TLS commands on the collector and on `host`: the host's
    lines arrive over HTTPS, and an upload from `other` (no host's
    certificate, nor a journal-upload.conf of its own) with a self-signed
    client certificate lands too (Debian's build checks no client)."""
    files = certificates(workdir, collector.box.address)

    def give(box, *names):
        for name in names:
            with open(os.path.join(files, name), "rb") as f:
                Guest(box).put(f"/root/{name}", f.read(), 0o600)
    give(collector.box, "collector.key", "collector.crt")
    block = docs.shell_block("ServerKeyFile=/etc/ssl/journal-remote/key.pem")
    docs.run_in(collector.box, docs.substituted(block, {
        "collector.key /": "/root/collector.key /", "collector.crt /": "/root/collector.crt /"}))
    give(host.box, "host.key", "host.crt", "ca.crt")
    give(other, "self.key", "self.crt", "ca.crt")
    block = docs.shell_block("ServerKeyFile=/etc/ssl/journal-upload/key.pem")
    docs.run_in(host.box, docs.substituted(block, {
        "host.key /": "/root/host.key /", "host.crt /": "/root/host.crt /",
        "ca.crt /": "/root/ca.crt /", "collector.example": collector.box.address}))
    modes = collector.box.run("stat", "-c", "%a %U:%G %n", "/etc/ssl/journal-remote",
                              "/etc/ssl/journal-remote/key.pem").stdout.split("\n")
    accepted, lines = host.login("root", "publickey")
    copies = collector.wait_copies([accepted, *lines], time.time() + UPLOAD_RETRY + ARRIVAL,
                                   f"{host.box.hostname}'s login over HTTPS")
    listening = collector.box.run("systemctl", "show", "-P", "ExecStart",
                                  "systemd-journal-remote.service").stdout
    if "--listen-https=-3" not in listening:
        raise AssertionError(f"the collector does not listen with HTTPS: {listening}")
    said = collector.box.run("journalctl", "-q", "-u", "systemd-journal-remote.service",
                             "-o", "cat").stdout
    message, entry = forged_alert(host.box.hostname)
    url = f"https://{collector.box.address}:{PORT}"
    sent = upload(other, url, entry, "--key=/root/self.key", "--cert=/root/self.crt",
                  "--trust=/root/ca.crt")
    if sent.returncode != 0:
        raise AssertionError(f"the self-signed upload failed: {sent.stderr!r}")
    landed = wait_until("the self-signed upload on the collector", lambda: holding(collector, message))
    print(f"  collector's key: {[m for m in modes if m]}; {host.box.hostname}'s root login "
          f"arrived over HTTPS ({len(copies)} lines); an upload with a self-signed client "
          f"certificate landed too ({[os.path.basename(f) for f in landed]}); the receiver "
          f"said: {[l for l in said.splitlines() if 'ertificate' in l]}")


def run(root, deb, workdir):
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(HOSTS) + 2)
    with fleet.booted(root, (COLLECTOR, *HOSTS, INTRUDER), workdir, COLLECTOR,
                      pool) as (_, boxes, stack):
        collector = Collector(boxes[0])
        intruder = boxes[-1]
        stack.callback(collector.unfollow)
        collector.listen([box.address for box in boxes[1:-1]])
        hosts = []
        for box in boxes[1:-1]:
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
        roots_made = check_queries(collector, hosts, logins, resent)
        print(f"ok: the documented queries by file and message id: each of {roots_made} root "
              f"logins one alert in its host's file, with its fields; every summary line")

        step = time.monotonic()
        url, entry, message = allow_list(collector, hosts, intruder)
        check_queries(collector, hosts[:-1], logins, resent, forged=1)
        print(f"ok: the allow-list refuses {INTRUDER}; a forged alert from "
              f"{hosts[-1].box.hostname} as {hosts[0].box.hostname} is in "
              f"{hosts[-1].box.hostname}'s file, shown by the names check, not in "
              f"{hosts[0].box.hostname}'s queries ({time.monotonic() - step:.1f} s)", flush=True)
        step = time.monotonic()
        without_allow_list(collector, intruder, url, entry, message)
        print(f"ok: without the allow-list {INTRUDER}'s upload lands "
              f"({time.monotonic() - step:.1f} s)", flush=True)
        step = time.monotonic()
        tls(collector, hosts[0], intruder, workdir)
        print(f"ok: TLS as documented: {hosts[0].box.hostname}'s lines over HTTPS; a self-signed "
              f"client certificate is taken too ({time.monotonic() - step:.1f} s)", flush=True)

def main():
    args, root = container.test_root(
        __doc__, [name for name in roots.RECIPES if name.endswith("-fleet")])
    with container.test_workdir("fleet", os.path.basename(sys.argv[0])) as workdir:
        run(root, os.path.abspath(args.deb), workdir)


if __name__ == "__main__":
    main()
