#!/usr/bin/python3
"""The Debian package as an operator runs it: installed with apt in a booted
system (a cached root of tarnwick_test.roots with its own systemd as PID 1,
see tarnwick_test.container) and driven through systemctl, over SSH logins
from this machine, to its removal (which keeps the saved position and the
known sources) and purge (which takes them away, /etc/tarnwick too: the next
install reports no login made before it). On the way, the known sources as
shipped (root's, read-only to the daemon) and as the operator changes them:
`tarnwick --check` and `systemctl reload` take a good file and refuse one in
error, which leaves the rules in effect.

    test_service.py --root ROOT --deb PACKAGE --recipe debian12-system [--steps continuity]

With --steps continuity it checks instead that no login is lost or shown
twice when the daemon goes away and comes back: root logins every 100 ms
across a restart, kill -9, an upgrade and a reboot (the container keeps its
writes, and the journal, on disk), counted against sshd's own entries; and
that `systemctl start` returns once the daemon is ready, and fails when the
daemon cannot read the journal. Its checks go on after one fails, and the
run fails at the end naming each.

ROOT must be a complete root of the recipe with the package's dependencies
(python3 -m tarnwick_test.roots build RECIPE ROOT --depends-of PACKAGE). The
steps run in order in one container; each waits for what it checks with a
deadline. Running the guest's unit, it also holds its exposure to the figure
that the README states. Exit status 77
(skipped, with the reason) when there is no such root because the mirror
could not be reached, or when this machine cannot boot containers.
"""

import collections
import dataclasses
import math
import os
import re
import subprocess
import threading
import time

from tarnwick_test import container, docs, roots
from tarnwick_test.guest import APT, CONFIGURATION, KNOWN_SOURCES, SHIPPED_KNOWN_SOURCES, UNIT, \
    Guest, PackageOnGuest, check_configuration, reload_known_sources, run_steps
from tarnwick_test.oracle import FATAL_PREFIX, JOURNAL_UNREADABLE, ROOT_ALERT_ID, \
    ROOT_LOGIN_LINE, SHUTDOWN_LINES, SUMMARY_PREFIX, event_from_accepted, field, split_cards
from tarnwick_test.sshd import ssh_command
from tarnwick_test.times import Zone
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import DEADLINE, Timeout, wait_until

HOSTNAME = "tarnwick-svc"
DROP_IN = "/etc/systemd/system/tarnwick.service.d/test.conf"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# The unit's state directory (StateDirectory=tarnwick): with DynamicUser=yes
# systemd keeps it in /var/lib/private and links /var/lib/tarnwick to it.
STATE = ("/var/lib/tarnwick", "/var/lib/private/tarnwick")
POSITION = "/var/lib/tarnwick/position"
# The owner that an older version's unit (ConfigurationDirectory=tarnwick)
# left on /etc/tarnwick where systemd made it: one of its dynamic users.
DYNAMIC_UID = "61479"
# Where the operator's documentation may state the unit's exposure: the
# figure that follows the word "exposure", with the level in quotes after it
# when given, as in `exposure 0.4 "SAFE"`.
DOCUMENTS = ("README.md", "docs/operations.md")
DOCUMENTED_EXPOSURE = re.compile(r"\bexposure (\d+\.\d+)(?: \"([A-Z]+)\")?")


def documented_exposure():
    """(figure, level or None) of the exposure that the documentation
    states. At least one of DOCUMENTS states it, and every statement agrees
    (a level given anywhere holds for all)."""
    stated = {}
    for name in DOCUMENTS:
        path = os.path.join(SOURCE, name)
        if os.path.exists(path):
            with open(path) as f:
                for figure, level in DOCUMENTED_EXPOSURE.findall(f.read()):
                    stated.setdefault(figure, set()).update({level} - {""})
    if not stated:
        raise AssertionError(f"none of {', '.join(DOCUMENTS)} states the unit's exposure "
                             f"(as 'exposure 0.4 \"SAFE\"')")
    if len(stated) > 1 or any(len(levels) > 1 for levels in stated.values()):
        raise AssertionError(f"{', '.join(DOCUMENTS)} state different exposures: {stated}")
    ((figure, levels),) = stated.items()
    return figure, next(iter(levels), None)


def higher_version(deb, workdir):
    """The package again with a higher version (VERSION+1) and nothing else
    changed: what an upgrade brings, for the maintainer scripts."""
    tree = os.path.join(workdir, "upgrade")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    version = re.search(r"^Version: (\S+)$", text, re.M)[1] + "+1"
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: \S+$", f"Version: {version}", text, flags=re.M))
    out = os.path.join(workdir, f"tarnwick_{version}.deb")
    subprocess.run(["dpkg-deb", "-b", tree, out], check=True, capture_output=True)
    return out, version


class Service(PackageOnGuest):
    """The steps, in the order in which an operator takes them."""

    def security(self):
        """The running unit's exposure, as systemd-analyze security rates it,
        is the figure (and level) that the documentation states."""
        out = self.guest.run("systemd-analyze", "security", "--no-pager", UNIT,
                             check=False).stdout
        score = [line.strip() for line in out.splitlines() if "Overall exposure level" in line]
        if not score:
            raise AssertionError(f"systemd-analyze security gave no exposure level:\n{out}")
        print(f"  systemd-analyze security (live): {score[0]}")
        measured = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", score[0])
        figure, level = documented_exposure()
        if not measured or measured[1] != figure or level not in (None, measured[2]):
            raise AssertionError(f"the unit's exposure is {score[0]!r}; the documentation "
                                 f"states {figure} {level or ''}")

    def operator_queries(self):
        """After one root and one user login since the install, the queries
        that the documentation gives: `journalctl -u tarnwick -p alert`
        shows exactly the root alert and its root line, the query of every
        alert (docs/operations.md's, run as written) the root alert and the
        user's new-source alert, and `journalctl -x` explains the alert from
        the package's catalog."""
        urgent = self.guest.run("journalctl", "-q", "-u", UNIT, "-p", "alert",
                                "-o", "cat").stdout.splitlines()
        source = self.guest.box.network.gateway
        if (len(urgent) != 2 or not urgent[0].startswith("[告警] 类型: SSH_ROOT_LOGIN | ")
                or urgent[1] != "ROOT用户登入"):
            raise AssertionError(f"journalctl -u {UNIT} -p alert gives {urgent}")
        every = docs.run_in(self.guest.box, docs.command_line("TARNWICK_ALERT_LEVEL=MEDIUM")).stdout
        kinds = re.findall(r"\[告警\] 类型: (\S+) ", every)
        if kinds != ["SSH_ROOT_LOGIN", "SSH_NEW_SOURCE"]:
            raise AssertionError(f"the query of every alert gives {kinds}:\n{every}")
        explained = self.guest.run("journalctl", "-q", "-x", "-u", UNIT,
                                   f"MESSAGE_ID={ROOT_ALERT_ID}").stdout
        for text in (f"root logged in over SSH from {source}", "journalctl --cursor='s="):
            if text not in explained:
                raise AssertionError(f"journalctl -x does not explain the alert with {text!r}:"
                                     f"\n{explained}")

    def configuration(self):
        """The known sources as shipped, root's and read-only to the daemon,
        which read them at its start."""
        check_configuration(self.guest, "/var/lib/tarnwick")
        with open(SHIPPED_KNOWN_SOURCES) as f:
            shipped = f.read()
        if self.guest.run("cat", KNOWN_SOURCES).stdout != shipped:
            raise AssertionError(f"{KNOWN_SOURCES} is not the shipped file")
        started = self.guest.run("journalctl", "-q", "-u", UNIT, "-o", "cat").stdout
        if f"已知来源: {KNOWN_SOURCES}, 0条规则" not in started.splitlines():
            raise AssertionError(f"the daemon did not read {KNOWN_SOURCES}:\n{started}")

    def check_and_reload(self):
        """The operator's `tarnwick --check` and `systemctl reload`: a rule
        for this machine's address takes effect (a root login from it is a
        notice naming the rule); a file in error, whose one good rule names
        another address, fails both and leaves the rule in effect (the next
        root login is a notice still). Then the shipped file again."""
        source = self.guest.box.network.gateway
        rule = f"{KNOWN_SOURCES}:1"
        reload_known_sources(self.guest, f"root {source}\n", rules=1)
        self.login("root", "publickey", known_rule=rule)
        reload_known_sources(self.guest, "root 192.0.2.1\nroot 10.0.0.300\n",
                             problems=[f"{KNOWN_SOURCES}:2: not an address: 10 bytes"])
        self.login("root", "publickey", known_rule=rule)
        with open(SHIPPED_KNOWN_SOURCES) as f:
            reload_known_sources(self.guest, f.read(), rules=0)

    def stop_in_order(self):
        before = self.guest.cursor()
        self.guest.run("systemctl", "stop", UNIT, timeout=120)
        self.assert_stopped_in_order(before)

    def assert_stopped_in_order(self, before):
        log = self.guest.log_messages(before)
        shutdown = [m for m in log if m in SHUTDOWN_LINES]
        if shutdown != SHUTDOWN_LINES:
            raise AssertionError(f"shutdown lines {shutdown}, log {log}")
        props = self.guest.show("ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
        # ExecMainCode 1 is CLD_EXITED: the process exited by itself.
        if props != {"ActiveState": "inactive", "Result": "success", "ExecMainCode": "1",
                     "ExecMainStatus": "0"}:
            raise AssertionError(f"after the stop: {props}")
        killed = self.guest.systemd_says(before, "SIGKILL|timed out")
        if killed:
            raise AssertionError(f"systemd had to kill the daemon: {killed}")

    def restart(self):
        before = self.guest.cursor()
        self.guest.run("systemctl", "restart", UNIT)
        self.guest.wait_running(before)

    def killed_and_back(self, signal_name):
        """Death by a signal brings the daemon back."""
        before = self.guest.cursor()
        old = self.guest.show("MainPID", "NRestarts")
        self.guest.run("/bin/sh", "-c", f"kill -s {signal_name} {old['MainPID']}")
        self.guest.wait_running(before, old_pid=old["MainPID"])
        restarts = self.guest.show("NRestarts")["NRestarts"]
        if int(restarts) != int(old["NRestarts"]) + 1:
            raise AssertionError(f"NRestarts went from {old['NRestarts']} to {restarts}")

    def sigpipe_and_back(self):
        """systemd counts death by SIGPIPE as a clean exit. It ignores SIGPIPE
        for its services unless told otherwise, so a drop-in makes the signal
        deadly here, as it would be under IgnoreSIGPIPE=no."""
        self.drop_in(b"[Service]\nIgnoreSIGPIPE=no\n")
        self.restart()
        self.killed_and_back("PIPE")
        self.remove_drop_in()
        self.restart()

    def drop_in(self, text):
        self.guest.run("mkdir", "-p", os.path.dirname(DROP_IN))
        self.guest.put(DROP_IN, text)
        self.guest.run("systemctl", "daemon-reload")

    def remove_drop_in(self):
        self.guest.run("rm", "-r", os.path.dirname(DROP_IN))
        self.guest.run("systemctl", "daemon-reload")

    def journal_unreadable(self):
        """Without the systemd-journal group the daemon cannot read the
        journal: the fatal line and status 1, before it was ever ready, so
        the restart fails, and the unit once Restart= has tried again. The
        drop-in goes afterwards."""
        self.drop_in(b"[Service]\nSupplementaryGroups=\n")
        before = self.guest.cursor()
        restart = self.guest.run("systemctl", "restart", UNIT, check=False)
        if restart.returncode == 0:
            raise AssertionError("systemctl restart succeeded with the journal unreadable")
        self.guest.wait_log(before, JOURNAL_UNREADABLE)
        wait_until("systemd to record exit status 1",
                   lambda: self.guest.systemd_says(before, r"status=1/FAILURE"))
        props = self.guest.failed_start()
        if props["ExecMainStatus"] != "1":
            raise AssertionError(f"after the fatal line: {props}")
        self.guest.run("systemctl", "stop", UNIT)  # no more tries
        self.remove_drop_in()
        self.guest.run("systemctl", "reset-failed", UNIT)
        self.restart()

    def upgrade(self):
        deb, version = higher_version(self.deb, self.workdir)
        path = "/root/" + os.path.basename(deb)
        self.guest.put(path, open(deb, "rb").read())
        old = self.guest.show("MainPID")["MainPID"]
        before = self.guest.cursor()
        self.guest.run(*APT, "install", path, timeout=300)
        installed = self.guest.run("dpkg-query", "-W", "-f", "${Version}", "tarnwick").stdout
        if installed != version:
            raise AssertionError(f"after the upgrade tarnwick is at {installed!r}")
        self.guest.wait_running(before, old_pid=old)
        shutdown = [m for m in self.guest.log_messages(before) if m in SHUTDOWN_LINES]
        if shutdown != SHUTDOWN_LINES:
            raise AssertionError(f"the upgrade did not stop the old daemon in order: {shutdown}")

    def remove(self):
        """The daemon stopped in order, no process left; its saved position
        kept, for the package put back."""
        before = self.guest.cursor()
        self.guest.run(*APT, "remove", "tarnwick", timeout=300)
        self.assert_stopped_in_order(before)
        left = self.guest.processes("tarnwick")
        if left:
            raise AssertionError(f"processes left after remove: {left}")
        position = self.guest.run("cat", POSITION, check=False).stdout
        if not re.search(r"^cursor=\S", position, re.M):
            raise AssertionError(f"after remove the saved position is {position!r}")
        if self.guest.run("test", "-f", KNOWN_SOURCES, check=False).returncode != 0:
            raise AssertionError(f"remove took the conffile {KNOWN_SOURCES}")

    def purge(self):
        self.guest.run(*APT, "purge", "tarnwick", timeout=300)
        status = self.guest.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "tarnwick",
                                check=False).stdout.strip()
        if status not in ("", "un"):
            raise AssertionError(f"after purge dpkg knows tarnwick as {status!r}")
        left = [p for p in self.files if self.guest.run("test", "-e", p, check=False)
                .returncode == 0]
        left += self.guest.run(
            "find", "/etc/systemd", "/var/lib/systemd/deb-systemd-helper-enabled",
            "/var/lib/systemd/deb-systemd-helper-masked", "-name", "*tarnwick*",
            check=False).stdout.split()
        left += [p for p in (*STATE, CONFIGURATION)
                 if self.guest.run("test", "-e", p, "-o", "-L", p, check=False).returncode == 0]
        if left:
            raise AssertionError(f"left after purge: {left}")
        units = self.guest.run("systemctl", "list-unit-files", "--no-legend", UNIT,
                               check=False).stdout.strip()
        if units:
            raise AssertionError(f"systemd still knows {units!r}")

    def installed_after_purge(self):
        """A root login made while the package was purged is not reported by
        the next install, which has no saved position to go on from; a login
        made after it is."""
        before = self.guest.cursor()
        self._ssh("root", "publickey")
        prefix = f"Accepted publickey for root from {self.guest.box.network.gateway} port "
        (entry,) = wait_until(
            f"sshd's entry {prefix!r}",
            lambda: [e for e in self.guest.entries(before, _TRANSPORT="syslog")
                     if field(e, "MESSAGE").decode("utf-8", "replace").startswith(prefix)])
        port = field(entry, "MESSAGE").split(b" port ")[1].split()[0]
        # /etc/tarnwick as an older version's unit left it: its dynamic
        # user's, which the install gives back to root.
        self.guest.run("install", "-d", "-m", "0755", "-o", DYNAMIC_UID, "-g", DYNAMIC_UID,
                       CONFIGURATION)
        self.install()
        owner = self.guest.run("stat", "-c", "%U:%G %a", CONFIGURATION).stdout.strip()
        if owner != "root:root 755":
            raise AssertionError(f"after the install over a directory of UID {DYNAMIC_UID}, "
                                 f"{CONFIGURATION} is {owner}")
        self.login("root", "publickey")
        replayed = [field(r, "MESSAGE").decode("utf-8", "replace")[:80]
                    for r in self.guest.records(before)
                    if field(r, "TARNWICK_SOURCE_PORT") == port
                    and field(r, "TARNWICK_SSH_PID") == field(entry, "_PID")]
        if replayed:
            raise AssertionError(f"the install after the purge reported the login made while "
                                 f"purged: {replayed}")


# The continuity steps: root logins from this machine, one begun every
# LOGIN_INTERVAL seconds, across each way in which the daemon goes away and
# comes back. Before a change the running daemon must have shown
# LOGINS_AROUND of them, and after it a daemon started since must have.
LOGIN_INTERVAL = 0.1
LOGINS_AROUND = 10
# More ssh clients at once than this means that logins hang; the loop then
# waits rather than piling them up (sshd itself starts refusing at 10
# unauthenticated connections).
MAX_IN_FLIGHT = 8
# A login whose entry is at least this much older than a run's first line was
# stored before that run opened the journal: its card must show the entry's
# own time. (Both times are journald's, taken as it received each line.)
STORED_MARGIN = 1.0
# What a reboot, or a restart with its orderly stop, may take until the new
# daemon shows logins again.
BACK_DEADLINE = 90.0
CARD_TIME = "%Y-%m-%d %H:%M:%S"
ACCEPTED_ROOT = "Accepted publickey for root from "
ALERT_PREFIX = "[告警] 类型: SSH_ROOT_LOGIN | "
# The alert's data names the login's port and sshd's PID.
ALERT_LOGIN = re.compile(r" Port:(\d+) Service:\S+ PID:(\d+) ")
PERSISTENT_JOURNAL = "/var/log/journal"


class LoginLoop:
    """Root logins by key from this machine into the guest, one begun every
    `interval` seconds, each in an ssh process of its own, from `with` until
    its end, which waits for the clients still running. The client is bound
    to the guest's veth: while the guest reboots and its veth is gone, a
    connection fails here at once rather than leave by another route. While
    the guest has no address (between two boots) none is begun."""

    def __init__(self, service, interval=LOGIN_INTERVAL):
        self.box = service.guest.box
        self.command = ssh_command("publickey", service.key)
        self.interval = interval
        self.begun = self.succeeded = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._running = []

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        for client in self._running:
            try:
                client.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                client.kill()
                client.wait()
        self._reap()

    def _run(self):
        due = time.monotonic()
        while not self._stop.is_set():
            self._reap()
            address, interface = self.box.address, self.box.host_interface
            if address is not None and len(self._running) < MAX_IN_FLIGHT:
                self._running.append(subprocess.Popen(
                    [*self.command, "-o", f"BindInterface={interface}", f"root@{address}", "true"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL))
                self.begun += 1
            due += self.interval
            self._stop.wait(max(0.0, due - time.monotonic()))

    def _reap(self):
        for client in [c for c in self._running if c.poll() is not None]:
            self._running.remove(client)
            self.succeeded += client.returncode == 0


@dataclasses.dataclass
class Run:
    """What one run of the unit wrote: its cards as (login, card, journal
    time of the card's record), its summary lines and its alerts by login."""
    invocation: str
    started: float  # the journal time of its first line
    cards: list
    summaries: int
    alerts: collections.Counter
    root_lines: int


@dataclasses.dataclass
class Tally:
    """sshd's accepted root logins since a cursor, by (PID, port), and the
    daemon's runs since then."""
    accepted: dict
    runs: list
    stored_shown: int = 0

    def shown(self):
        return collections.Counter(key for run in self.runs for key, _, _ in run.cards)

    def alerted(self):
        return sum((run.alerts for run in self.runs), collections.Counter())

    def complete(self):
        """Every accepted login has its card, alert and summary line."""
        shown, alerted = self.shown(), self.alerted()
        return (all(shown[k] and alerted[k] for k in self.accepted)
                and sum(r.summaries for r in self.runs) >= len(self.accepted)
                and sum(r.root_lines for r in self.runs) >= len(self.accepted))

    def problems(self, zone):
        """What is wrong with what the runs showed of the accepted logins:
        a login not shown, shown twice or unknown to sshd, a card that does
        not show sshd's entry, a card time other than the login's. Counts
        in `stored_shown` the cards of logins stored before their run began,
        whose time was checked to be the entry's own."""
        problems = []
        self.stored_shown = 0
        for what, counted in (("card", self.shown()), ("alert", self.alerted())):
            missing = sorted(k for k in self.accepted if not counted[k])
            twice = sorted(k for k, n in counted.items() if n > 1)
            unknown = sorted(k for k in counted if k not in self.accepted)
            if missing:
                problems.append(f"{len(missing)} of {len(self.accepted)} logins without "
                                f"{'an' if what == 'alert' else 'a'} {what}: {missing}")
            if twice:
                problems.append(f"{len(twice)} logins with more than one {what}: "
                                f"{[(k, counted[k]) for k in twice]}")
            if unknown:
                problems.append(f"{what}s of logins that sshd did not accept: {unknown}")
        for what, count in (("summary", sum(r.summaries for r in self.runs)),
                            ("root", sum(r.root_lines for r in self.runs))):
            if count != len(self.accepted):
                problems.append(f"{count} {what} lines for {len(self.accepted)} logins")
        for run in self.runs:
            for key, card, shown_at in run.cards:
                entry = self.accepted.get(key)
                if entry is None:
                    continue
                event = event_from_accepted(entry, None)
                want = (event.hostname, event.username, event.method, event.source_ip,
                        event.port, event.service, event.pid, event.message)
                if card.groups()[1:] != want:
                    problems.append(f"the card of {key} shows {card.groups()[1:]}, "
                                    f"expected {want}")
                made = int(entry["__REALTIME_TIMESTAMP"]) / 1e6
                text = card["time"].decode()
                seconds = zone.seconds_of(text, CARD_TIME)
                if made <= run.started - STORED_MARGIN:
                    self.stored_shown += 1
                    if seconds != int(made):
                        problems.append(f"the card of {key}, a login stored before the run "
                                        f"began, shows {text}, not the entry's "
                                        f"{zone.at(made).strftime(CARD_TIME)}")
                elif seconds is None or not int(made) <= seconds <= math.ceil(shown_at):
                    problems.append(f"the card of {key} shows {text}, outside "
                                    f"{zone.at(made).strftime(CARD_TIME)} .. "
                                    f"{zone.at(shown_at).strftime(CARD_TIME)}")
        return problems

    def handovers(self):
        """For each run that showed logins and the next one that did: the
        journal times of the first's last card and the second's first card,
        and the logins accepted in between."""
        showing = [r for r in self.runs if r.cards]
        for old, new in zip(showing, showing[1:]):
            last, first = old.cards[-1][2], new.cards[0][2]
            between = [e for e in self.accepted.values()
                       if last < int(e["__REALTIME_TIMESTAMP"]) / 1e6 < first]
            yield last, first, between


class Continuity(Service):
    """No login lost and none shown twice when the daemon goes away and comes
    back, and a start that says so only once the daemon watches the journal.
    Runs in a container whose layer, and so the journal, survives a reboot."""

    def persistent_journal(self):
        """The journal kept on disk, as /var/log/journal makes journald do."""
        self.guest.run("mkdir", "-p", PERSISTENT_JOURNAL)
        self.guest.run("systemd-tmpfiles", "--create", "--prefix", PERSISTENT_JOURNAL)
        self.guest.run("journalctl", "--flush")
        files = self.guest.run("find", PERSISTENT_JOURNAL, "-name", "*.journal").stdout.split()
        if not files:
            raise AssertionError(f"journald keeps no file in {PERSISTENT_JOURNAL}")
        localtime = os.path.join(self.workdir, "localtime")
        with open(localtime, "wb") as f:
            f.write(self.guest.run("cat", "/etc/localtime", text=False).stdout)
        self.zone = Zone(None, localtime)

    def tally(self, before):
        accepted = {}
        for e in self.guest.entries(before, _TRANSPORT="syslog"):
            message = field(e, "MESSAGE").decode("utf-8", "replace")
            if message.startswith(ACCEPTED_ROOT):
                port = re.search(r" port (\d+)", message)[1]
                accepted[(field(e, "_PID").decode(), port)] = e
        runs = []
        for invocation, lines in self.guest.output_by_run(before):
            # Each card is one record of its own, whole.
            card_records = [(line, at) for line, at, is_card in lines if is_card]
            cards = [split_cards((line + "\n").encode())[0] for line, _ in card_records]
            log = [line for line, _, is_card in lines if not is_card]
            alerts = collections.Counter()
            for line in log:
                if line.startswith(ALERT_PREFIX):
                    port, pid = ALERT_LOGIN.search(line).groups()
                    alerts[(pid, port)] += 1
            runs.append(Run(
                invocation, lines[0][1],
                [((c["pid"].decode(), c["port"].decode()), c, at)
                 for c, (_, at) in zip(cards, card_records)],
                sum(1 for line in log if line.startswith(SUMMARY_PREFIX)), alerts,
                log.count(ROOT_LOGIN_LINE)))
        return Tally(accepted, runs)

    def across(self, name, change):
        """Root logins every LOGIN_INTERVAL across `change`, which returns
        once the daemon is back: every login that sshd accepted in the
        meantime shown exactly once, card, summary and alert, all told."""
        before = self.guest.cursor()
        started = time.monotonic()
        with LoginLoop(self) as loop:
            earlier = wait_until(
                f"{LOGINS_AROUND} logins shown before the {name}",
                lambda: (t := self.tally(before)).runs and len(t.runs[-1].cards) >= LOGINS_AROUND
                and t)
            old_runs = {run.invocation for run in earlier.runs}
            change()
            wait_until(f"{LOGINS_AROUND} logins shown by a run begun after the {name}",
                       lambda: sum(len(r.cards) for r in self.tally(before).runs
                                   if r.invocation not in old_runs) >= LOGINS_AROUND,
                       BACK_DEADLINE, interval=0.2)
        try:
            tally = wait_until(f"every login accepted across the {name} to be shown",
                               lambda: (t := self.tally(before)).complete() and t)
        except Timeout:
            tally = self.tally(before)
        problems = tally.problems(self.zone)
        print(f"  {name}: {len(tally.accepted)} logins accepted of {loop.begun} begun "
              f"({loop.succeeded} clients succeeded) in {time.monotonic() - started:.1f} s, "
              f"{len(tally.runs)} runs of the daemon; {tally.stored_shown} cards of logins "
              f"stored at least {STORED_MARGIN:.0f} s before their run began, with the "
              f"entry's time")
        for last, first, between in tally.handovers():
            late = max((first - int(e["__REALTIME_TIMESTAMP"]) / 1e6 for e in between),
                       default=0.0)
            print(f"  {name}: blind {first - last:.2f} s from the old run's last card to the "
                  f"new run's first; {len(between)} logins accepted meanwhile, the oldest "
                  f"shown {late:.2f} s after sshd's entry")
        if len(tally.runs) < 2:
            problems.append(f"one run of the daemon only across the {name}")
        if problems:
            raise AssertionError(f"across the {name}:\n  " + "\n  ".join(problems))

    def reboot(self):
        self.guest.box.reboot()
        print(f"  rebooted as {self.guest.box.address}", flush=True)

    def ready_when_started(self):
        """`systemctl start` returns once the daemon is ready: the unit is
        active then, and a login made right away is shown. The saved position
        goes first, so that the daemon starts at the journal's end and only
        what it watches at its readiness can be shown."""
        self.guest.run("systemctl", "stop", UNIT, timeout=120)
        self.guest.run("systemctl", "clean", "--what=state", UNIT)
        before = self.guest.cursor()
        self.guest.run("systemctl", "start", UNIT)
        props = self.guest.show("ActiveState", "SubState")
        if props != {"ActiveState": "active", "SubState": "running"}:
            raise AssertionError(f"right after systemctl start: {props}")
        self.login("root", "publickey")
        self.guest.wait_running(before)

    def start_fails(self, drop_in):
        """With the journal unreadable by the drop-in's change, `systemctl
        start` fails on the daemon's fatal line and status 1, and the unit
        waits to try again or has given up (Restart= tries for a minute,
        with the same end). The drop-in goes afterwards, and the daemon runs
        again."""
        self.guest.run("systemctl", "stop", UNIT, timeout=120)
        self.drop_in(drop_in)
        before = self.guest.cursor()
        started = time.monotonic()
        start = self.guest.run("systemctl", "start", UNIT, check=False)
        took = time.monotonic() - started
        right_after = self.guest.show("ActiveState", "SubState")
        if start.returncode == 0:
            raise AssertionError(f"systemctl start succeeded with the journal unreadable: "
                                 f"{right_after}")
        props = self.guest.failed_start()
        fatal = [m for m in self.guest.log_messages(before) if m.startswith(FATAL_PREFIX)]
        print(f"  systemctl start: status {start.returncode} after {took:.1f} s, then "
              f"{right_after}; failed with {props}; fatal lines {collections.Counter(fatal)}")
        if props["ExecMainStatus"] != "1":
            raise AssertionError(f"the failed unit: {props}")
        if not fatal or set(fatal) != {JOURNAL_UNREADABLE}:
            raise AssertionError(f"fatal lines {fatal}, expected {JOURNAL_UNREADABLE!r}")
        self.guest.run("systemctl", "stop", UNIT)  # no more tries
        self.remove_drop_in()
        self.guest.run("systemctl", "reset-failed", UNIT)
        before = self.guest.cursor()
        self.guest.run("systemctl", "start", UNIT)
        self.guest.wait_running(before)

    def steps(self):
        """(what the checks need, in order; the checks, each of which leaves
        the daemon running, so that one failing does not stop the others)."""
        return [
            ("journal kept on disk", self.persistent_journal),
            ("logins prepared", self.prepare_logins),
            ("installed: enabled and running", self.install),
            ("root login by key shown", lambda: self.login("root", "publickey")),
        ], [
            ("every login shown once across a restart",
             lambda: self.across("restart", lambda: self.guest.run("systemctl", "restart", UNIT))),
            ("every login shown once across kill -9",
             lambda: self.across("kill -9", lambda: self.killed_and_back("KILL"))),
            ("every login shown once across an upgrade", lambda: self.across("upgrade", self.upgrade)),
            ("every login shown once across a reboot", lambda: self.across("reboot", self.reboot)),
            ("started once ready", self.ready_when_started),
            ("start fails without the journal group",
             lambda: self.start_fails(b"[Service]\nSupplementaryGroups=\n")),
            ("start fails with the journal's folders inaccessible",
             lambda: self.start_fails(b"[Service]\nInaccessiblePaths=-/run/log/journal "
                                      b"-/var/log/journal\n")),
        ]


def lifecycle(service):
    """The operator's steps, from the install to the purge."""
    return [
        ("logins prepared", service.prepare_logins),
        ("installed: enabled and running", service.install),
        ("exposure as documented", service.security),
        ("root login by key shown", lambda: service.login("root", "publickey")),
        ("user login by password shown",
         lambda: service.login(TEST_USER, "password")),
        ("alerts by priority, explained by the catalog", service.operator_queries),
        ("the known sources as shipped: root's, read-only to the daemon", service.configuration),
        ("tarnwick --check and systemctl reload: a good file taken, one in error refused",
         service.check_and_reload),
        ("stopped in order", service.stop_in_order),
        ("restarted", service.restart),
        ("back after kill -9", lambda: service.killed_and_back("KILL")),
        ("back after SIGPIPE", service.sigpipe_and_back),
        ("unreadable journal: fatal line, status 1", service.journal_unreadable),
        ("upgraded and restarted", service.upgrade),
        ("removed: stopped, no process left, the saved position and the known sources kept",
         service.remove),
        ("purged: nothing left, the saved position and /etc/tarnwick neither", service.purge),
        ("installed after the purge: the login made while purged not reported, /etc/tarnwick "
         "root's", service.installed_after_purge),
        ("purged again: nothing left", service.purge),
    ], []


def main():
    args, root = container.test_root(
        __doc__, [name for name in roots.RECIPES if name.endswith("-system")],
        lambda parser: parser.add_argument("--steps", choices=("lifecycle", "continuity"),
                                           default="lifecycle"))
    # Continuity reboots the guest: its writes are kept on disk.
    with container.booted("service", args, root, HOSTNAME, what=args.steps,
                          keep_writes=args.steps == "continuity") as (workdir, box):
        guest, deb = Guest(box), os.path.abspath(args.deb)
        if args.steps == "continuity":
            needed, checks = Continuity(guest, deb, workdir).steps()
        else:
            needed, checks = lifecycle(Service(guest, deb, workdir))
        run_steps(box, workdir, needed, checks)


if __name__ == "__main__":
    main()
