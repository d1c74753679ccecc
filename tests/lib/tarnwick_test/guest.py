"""The package installed in a booted guest (container.Container), seen the
way an operator sees it: through systemctl and journalctl in the guest, and
real ssh logins from this machine that the daemon must report in the
guest's journal. The service and fleet tests drive it."""

import json
import os
import re
import secrets
import subprocess
import time

from .oracle import CARD_ID, NEW_SOURCE_ALERT_ID, ROOT_ALERT_ID, ROOT_LOGIN_LINE, SUMMARY_ID, RUNNING, event_from_entry, field, log_message, \
    split_cards, summary_line
from .sshd import ssh_command
from .tools import SSH_KEYGEN
from .users import TEST_USER
from .wait import DEADLINE, wait_until

UNIT = "tarnwick.service"
# The operator's known sources, which the package ships (a conffile) and
# both units read.
CONFIGURATION = "/etc/tarnwick"
KNOWN_SOURCES = CONFIGURATION + "/known-sources"
SHIPPED_KNOWN_SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                     "packaging", "known-sources")
# What may pass between sshd's journal entry and the daemon's last line for
# the login, by the journal's own clock.
LOGIN_LATENCY = 1.0
# Offline: the guest has no package lists and no route beyond this machine,
# so everything comes from the .deb and the root. (--no-download would say so
# too, but apt cannot install a .deb file with it.)
APT = ("/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q")


class Guest:
    """The booted container, seen through systemctl and journalctl; `unit`
    is the daemon's unit that show(), records() and the waits look at."""

    def __init__(self, box, unit=UNIT):
        self.box = box
        self.unit = unit

    def run(self, *argv, **kwargs):
        return self.box.run(*argv, **kwargs)

    def put(self, path, data, mode=0o644):
        self.box.run("/bin/sh", "-c", 'umask 077; cat >"$1"; chmod "$2" "$1"', "sh", path,
                     f"{mode:o}", input=data, text=False)

    def show(self, *properties):
        out = self.run("systemctl", "show", self.unit, *[f"--property={p}" for p in properties]).stdout
        return dict(line.split("=", 1) for line in out.splitlines())

    def cursor(self):
        """Where the journal ends now."""
        out = self.run("journalctl", "-q", "-n", "0", "--show-cursor").stdout
        return re.search(r"-- cursor: (\S+)", out)[1]

    def entries(self, after, **fields):
        """The journal's entries after the cursor `after` whose fields have
        the values given. (journalctl's own matches cannot be used with
        --after-cursor: it then passes over the first entry that matches.)"""
        out = self.run("journalctl", "-q", "-o", "json", f"--after-cursor={after}").stdout
        entries = [json.loads(line) for line in out.splitlines()]
        return [e for e in entries if all(e.get(k) == v for k, v in fields.items())]

    def records(self, after):
        """The daemon's journal records since the cursor `after`, in journal
        order: its output goes to the journal, so each log line and each card
        is a record of its own (journal transport), identified as tarnwick."""
        return [e for e in self.entries(after, _SYSTEMD_UNIT=self.unit, SYSLOG_IDENTIFIER="tarnwick")]

    def output(self, after):
        """The daemon's records since `after`: (message, journal time in s)."""
        return [(field(e, "MESSAGE").decode("utf-8", "replace"),
                 int(e["__REALTIME_TIMESTAMP"]) / 1e6) for e in self.records(after)]

    def output_by_run(self, after):
        """The daemon's records since `after` by run of the unit, in the
        order in which the runs began: [(invocation ID, [(message, journal
        time in s, whether it is a card)])]. Every start, a restart by
        Restart= too, is a run of its own; a PID would not tell two boots'
        runs apart."""
        runs = {}
        for e in self.records(after):
            runs.setdefault(e.get("_SYSTEMD_INVOCATION_ID", ""), []).append(
                (field(e, "MESSAGE").decode("utf-8", "replace"),
                 int(e["__REALTIME_TIMESTAMP"]) / 1e6, e.get("MESSAGE_ID") == CARD_ID))
        return list(runs.items())

    def log_messages(self, after):
        """The daemon's log lines since `after`: every record but the cards.
        A record that came through the output stream instead (a failed
        native send) carries the logger's time prefix, which is taken off."""
        return [log_message(m) if e.get("_TRANSPORT") == "stdout" and log_message(m) else m
                for e in self.records(after) if e.get("MESSAGE_ID") != CARD_ID
                for m in [field(e, "MESSAGE").decode("utf-8", "replace")]]

    def wait_log(self, after, message, deadline=DEADLINE):
        wait_until(f"the log line {message!r}",
                   lambda: message in self.log_messages(after), deadline)

    def wait_running(self, after, old_pid=None):
        """The unit active with a main process other than `old_pid`, whose
        start-up has got as far as following the journal. Returns its PID."""
        def running():
            props = self.show("ActiveState", "MainPID")
            pid = props["MainPID"]
            return props["ActiveState"] == "active" and pid not in ("0", old_pid) and pid
        pid = wait_until("the unit to run a new main process", running)
        self.wait_log(after, RUNNING)
        return pid

    def failed_start(self):
        """Once a start has failed: the unit waiting to try again (Restart=)
        or given up. Returns its Result, ExecMainStatus and NRestarts."""
        def failed():
            props = self.show("ActiveState", "SubState", "Result", "ExecMainStatus", "NRestarts")
            waiting = props["SubState"] == "auto-restart" or props["ActiveState"] == "failed"
            return waiting and props["Result"] != "success" and props
        return wait_until("the start to have failed", failed)

    def as_daemon(self, *argv):
        """Runs argv as the unit's main process would run it: in its mount
        namespace (its sandbox) and its user namespace, as its user and
        group. Returns the finished process, whatever its status."""
        pid = self.show("MainPID")["MainPID"]
        status = self.run("cat", f"/proc/{pid}/status").stdout
        uid, gid = (re.search(rf"^{name}:\s+(\d+)", status, re.M)[1] for name in ("Uid", "Gid"))
        return self.run("nsenter", "-t", pid, "-m", "-U", "-S", uid, "-G", gid, "--", *argv,
                        check=False)

    def processes(self, comm):
        out = self.run("/bin/sh", "-c", "cat /proc/[0-9]*/comm 2>/dev/null", check=False).stdout
        return [name for name in out.split() if name == comm]

    def systemd_says(self, after, pattern):
        """systemd's own messages about the unit since `after` that match."""
        return [field(e, "MESSAGE").decode("utf-8", "replace")
                for e in self.entries(after, _PID="1", UNIT=self.unit)
                if re.search(pattern, field(e, "MESSAGE").decode("utf-8", "replace"))]


def first_seen_alert(records, event):
    """Whether a login is to have a new-source alert: not root's (root's
    alert carries the mark instead) and its summary says that its source
    network was never seen for the user."""
    summary = next((r for r in records if r.get("MESSAGE_ID") == SUMMARY_ID), None)
    return (not event.is_root and summary is not None
            and summary.get("TARNWICK_FIRST_SEEN") == "1")


def check_login_records(records, event, sshd_cursor, known_rule=None):
    """The priority, message id and TARNWICK_ fields of a login's records:
    card and summary at notice (5), the root-login alert and its root line
    at alert (1), or notice when a rule of the known sources names the login
    (`known_rule`, "FILE:LINE", which its records then carry), a new-source
    alert at warning (4) for a user's first login from a network, the
    login's fields on all but the root line."""
    fields = {"TARNWICK_USER": event.username, "TARNWICK_METHOD": event.method,
              "TARNWICK_SOURCE_IP": event.source_ip, "TARNWICK_SOURCE_PORT": event.port,
              "TARNWICK_SSH_IDENTIFIER": event.service, "TARNWICK_SSH_PID": event.pid,
              "TARNWICK_SSH_HOSTNAME": event.hostname,
              "TARNWICK_SSH_CURSOR": sshd_cursor.encode(),
              "TARNWICK_KNOWN_RULE": known_rule.encode() if known_rule else None}
    alert = "5" if known_rule else "1"
    kinds = {CARD_ID: "5", SUMMARY_ID: "5", ROOT_ALERT_ID: alert, NEW_SOURCE_ALERT_ID: "4"}
    seen = []
    for record in records:
        message_id = record.get("MESSAGE_ID")
        message = field(record, "MESSAGE").decode("utf-8", "replace")
        if message == ROOT_LOGIN_LINE:
            seen.append("root line")
            if record.get("PRIORITY") != alert or message_id is not None:
                raise AssertionError(f"the root line's record: {record}")
            continue
        if message_id not in kinds:
            raise AssertionError(f"a record of the login with id {message_id!r}: {message!r}")
        seen.append(message_id)
        if record.get("PRIORITY") != kinds[message_id]:
            raise AssertionError(f"priority {record.get('PRIORITY')} for {message!r}")
        for name, value in fields.items():
            if field(record, name) != value:
                raise AssertionError(f"{name}={field(record, name)!r} in {message!r}, "
                                     f"expected {value!r}")
    expected = [CARD_ID, SUMMARY_ID] + ([ROOT_ALERT_ID, "root line"] if event.is_root else [])
    if first_seen_alert(records, event):
        expected.append(NEW_SOURCE_ALERT_ID)
    if sorted(seen) != sorted(expected):
        raise AssertionError(f"the login's records are {seen}, expected {expected}")


def check_configuration(guest, state):
    """/etc/tarnwick and its known-sources root's (0755, 0644) and read-only
    to the guest's running unit: as its main process, in its sandbox, a new
    file there and a line added to the file both fail, while a new file in
    its state directory `state` does not (so the way of trying works)."""
    modes = guest.run("stat", "-c", "%U:%G %a %n", CONFIGURATION, KNOWN_SOURCES).stdout
    if modes.splitlines() != [f"root:root 755 {CONFIGURATION}", f"root:root 644 {KNOWN_SOURCES}"]:
        raise AssertionError(f"owners and modes: {modes}")
    probe = ".write-probe"
    tries = {where: guest.as_daemon(*argv) for where, argv in (
        ("a new file in " + CONFIGURATION, ("touch", f"{CONFIGURATION}/{probe}")),
        ("a line added to " + KNOWN_SOURCES, ("/bin/sh", "-c", f"echo >>{KNOWN_SOURCES}")),
        ("a new file in " + state, ("touch", f"{state}/{probe}")))}
    guest.run("rm", "-f", f"{CONFIGURATION}/{probe}", f"{state}/{probe}")
    said = {where: (t.returncode, t.stderr.strip()) for where, t in tries.items()}
    written = [where for where, (status, _) in said.items() if status == 0]
    if written != ["a new file in " + state]:
        raise AssertionError(f"as the daemon, written: {written}; all tries: {said}")
    settings = guest.show("Environment", "ReadOnlyPaths", "ConfigurationDirectory")
    print(f"  {guest.unit}: {settings}; {modes.strip().replace(chr(10), ', ')}; as the daemon: {said}")


def reload_known_sources(guest, text, rules=None, problems=()):
    """`text` written as the known sources, as root does, then the
    operator's `tarnwick --check` and `systemctl reload` of the guest's unit.
    With `problems` ("FILE:LINE: WHAT" each) both fail: the check names each,
    and the reload too, in the unit's journal, without sending the daemon its
    signal (it says nothing of the file). Else both pass: the check says
    `rules` rules, and the daemon that it read them."""
    guest.put(KNOWN_SOURCES, text.encode())
    check = guest.run("tarnwick", "--check", check=False)
    before = guest.cursor()
    reload = guest.run("systemctl", "reload", guest.unit, check=False)
    said = guest.log_messages(before)
    if problems:
        named = "".join(p + "\n" for p in problems)
        if (check.returncode, check.stdout, check.stderr) != (1, "", named):
            raise AssertionError(f"tarnwick --check on {text!r}: status {check.returncode}, "
                                 f"{check.stdout!r}, {check.stderr!r}")
        if reload.returncode == 0 or not set(problems) <= set(said) \
                or any(m.startswith("已知来源") for m in said):
            raise AssertionError(f"systemctl reload with {text!r}: status {reload.returncode}, "
                                 f"the unit's lines {said}")
    else:
        counted = f"{KNOWN_SOURCES}: {rules} rule{'' if rules == 1 else 's'}\n"
        if (check.returncode, check.stdout, check.stderr) != (0, counted, ""):
            raise AssertionError(f"tarnwick --check on {text!r}: status {check.returncode}, "
                                 f"{check.stdout!r}, {check.stderr!r}")
        if reload.returncode != 0:
            raise AssertionError(f"systemctl reload failed: {reload.stderr}")
        guest.wait_log(before, f"已知来源: {KNOWN_SOURCES}, {rules}条规则")
    shown = repr(text) if len(text) < 80 else f"a file of {len(text.splitlines())} lines"
    print(f"  {shown}: tarnwick --check {check.returncode}, systemctl reload {reload.returncode}"
          + (f" ({reload.stderr.strip()!r})" if reload.returncode else ""))


class PackageOnGuest:
    """The package's first steps in a guest, which every test of a booted
    system takes: logins made possible, the package installed, and a login
    checked end to end."""

    def __init__(self, guest, deb, workdir):
        self.guest = guest
        self.deb = deb
        self.workdir = workdir
        self.key = os.path.join(workdir, "id_ed25519")
        self.password = secrets.token_urlsafe(12)
        self.files = []  # what the package installed, but folders

    def prepare_logins(self):
        subprocess.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "svc",
                        "-f", self.key], check=True)
        with open(self.key + ".pub", "rb") as f:
            public = f.read()
        self.guest.run("mkdir", "-m", "0700", "-p", "/root/.ssh")
        self.guest.put("/root/.ssh/authorized_keys", public, 0o600)
        self.guest.run("useradd", "-m", "-s", "/bin/sh", TEST_USER)
        self.guest.run("chpasswd", input=f"{TEST_USER}:{self.password}\n")
        wait_until("sshd to run in the guest",
                   lambda: self.guest.run("systemctl", "is-active", "ssh.service",
                                          check=False).stdout.strip() == "active")

    def install(self):
        before = self.guest.cursor()
        self.guest.put("/root/" + os.path.basename(self.deb), open(self.deb, "rb").read())
        self.guest.run(*APT, "install", "/root/" + os.path.basename(self.deb), timeout=300)
        enabled = self.guest.run("systemctl", "is-enabled", UNIT, check=False).stdout.strip()
        if enabled != "enabled":
            raise AssertionError(f"after install the unit is {enabled!r}, not enabled")
        self.guest.wait_running(before)
        props = self.guest.show("User", "DynamicUser", "SupplementaryGroups")
        print(f"  running: {props}")
        self.files = [p for p in self.guest.run("dpkg-query", "-L", "tarnwick").stdout.split()
                      if self.guest.run("test", "-d", p, check=False).returncode != 0]

    def _ssh(self, user, method):
        cmd = ssh_command(method, self.key, self.password)
        result = subprocess.run([*cmd, f"{user}@{self.guest.box.address}", "true"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
        if result.returncode != 0:
            raise AssertionError(f"ssh {method} {user}@{self.guest.box.address} failed: "
                                 f"{result.stderr!r}")

    def login(self, user, method, known_rule=None):
        """One login over the veth; the daemon must show it in the journal,
        card, summary and for root the alert, within LOGIN_LATENCY; a login
        that the rule `known_rule` ("FILE:LINE") of the known sources names
        with its records marked so (check_login_records)."""
        before = self.guest.cursor()
        self._ssh(user, method)
        source = self.guest.box.network.gateway
        prefix = f"Accepted {method} for {user} from {source} port "

        def accepted():
            return [e for e in self.guest.entries(before, _TRANSPORT="syslog")
                    if field(e, "MESSAGE").decode().startswith(prefix)]
        (entry,) = wait_until(f"sshd's entry {prefix!r}", accepted)
        if field(entry, "_UID") != b"0":
            raise AssertionError(f"sshd's entry is not from root: {entry}")
        event = event_from_entry(entry, user, method, source, None)
        # The card, the summary and, for root, the alert and its root line,
        # for a user's first login from a network the new-source alert: one
        # record each.
        def complete():
            found = self.guest.records(before)
            expected = 2 + (2 if event.is_root else 0) + first_seen_alert(found, event)
            return any(r.get("MESSAGE_ID") == SUMMARY_ID for r in found) \
                and len(found) >= expected and found
        records = wait_until(f"the daemon's records for {prefix!r}", complete)
        output = [(field(e, "MESSAGE").decode("utf-8", "replace"),
                   int(e["__REALTIME_TIMESTAMP"]) / 1e6) for e in records]
        log = [m for e, (m, _) in zip(records, output) if e.get("MESSAGE_ID") != CARD_ID]
        cards = [m for e, (m, _) in zip(records, output) if e.get("MESSAGE_ID") == CARD_ID]
        if len(cards) != 1:
            raise AssertionError(f"{len(cards)} card records for {prefix!r}: {output}")
        (shown,) = split_cards((cards[0] + "\n").encode())
        want = (event.hostname, event.username, event.method, event.source_ip,
                event.port, event.service, event.pid, event.message)
        if shown.groups()[1:] != want:
            raise AssertionError(f"the card shows {shown.groups()[1:]}, expected {want}")
        if event.hostname != self.guest.box.hostname.encode():
            raise AssertionError(f"sshd's entry names the host {event.hostname!r}")
        check_login_records(records, event, entry["__CURSOR"], known_rule)
        # The summary comes from the follower, the alert and the root line
        # from the alert handler: the two threads' lines may interleave.
        summary = summary_line(event).decode()
        alert_prefix = "[告警] 类型: SSH_ROOT_LOGIN | 级别: HIGH | "
        new_prefix = "[告警] 类型: SSH_NEW_SOURCE | 级别: MEDIUM | "
        handled = [alert_prefix, ROOT_LOGIN_LINE] if event.is_root else []
        if first_seen_alert(records, event):
            handled = [new_prefix]
        got = [next((p for p in (alert_prefix, new_prefix) if line.startswith(p)), line)
               for line in log]
        if got.count(summary) != 1 or [line for line in got if line != summary] != handled:
            raise AssertionError(f"log lines {log}, expected {[summary, *handled]} "
                                 f"(the summary anywhere among them)")
        alerts = [line for line in log if line.startswith(alert_prefix)]
        if alerts and f" | 消息: 检测到来自{source}的root登录 | " not in alerts[0]:
            raise AssertionError(f"the alert names another source: {alerts[0]}")
        latency = max(t for _, t in output) - int(entry["__REALTIME_TIMESTAMP"]) / 1e6
        print(f"  {user} by {method}: {len(output)} records in the journal "
              f"{latency * 1000:.0f} ms after sshd's entry")
        if latency > LOGIN_LATENCY:
            raise AssertionError(f"the daemon's lines came {latency:.3f} s after sshd's entry")


def run_steps(box, workdir, steps, checks=(), keep=()):
    """Runs `steps` in order, printing each with its time as it passes, then
    `checks`, each on its own: a failed check is printed and the others still
    run. Any failure also copies the guest's journal, and the output of each
    (file name, command) of `keep`, into `workdir` for whoever reads it."""
    def run(name, step):
        started = time.monotonic()
        step()
        print(f"ok: {name} ({time.monotonic() - started:.1f} s)", flush=True)
    try:
        for name, step in steps:
            run(name, step)
        failed = []
        for name, step in checks:
            try:
                run(name, step)
            except AssertionError as error:
                print(f"FAILED: {name}: {error}", flush=True)
                failed.append(name)
        if failed:
            raise AssertionError(f"{len(failed)} of {len(checks)} checks failed: "
                                 f"{', '.join(failed)}")
    except BaseException:
        for name, argv in (("guest-journal.txt", ("journalctl", "-o", "short-precise")),
                           *keep):
            with open(os.path.join(workdir, name), "w") as f:
                f.write(box.run(*argv, check=False).stdout)
        raise
