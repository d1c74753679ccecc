#!/usr/bin/python3
"""The Debian package as an operator runs it: installed with apt in a booted
system (a cached root of roots.py with its own systemd as PID 1, see
container.py) and driven through systemctl, over SSH logins from this
machine, to its removal and purge.

    test_service.py --root ROOT --deb PACKAGE --recipe debian12-system

ROOT must be a complete root of the recipe with the package's dependencies
(roots.py build RECIPE ROOT --depends-of PACKAGE). The steps run in order in
one container; each waits for what it checks with a deadline. Exit status 77
(skipped, with the reason) when there is no such root because the mirror
could not be reached, or when this machine cannot boot containers.
"""

import json
import os
import re
import secrets
import subprocess
import sys
import time

_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(_TESTS, "e2e"))
sys.path.insert(0, os.path.join(_TESTS, "roots"))
import container  # noqa: E402
import harness  # noqa: E402
import roots  # noqa: E402

UNIT = "tarnwick.service"
HOSTNAME = "tarnwick-svc"
# What may pass between sshd's journal entry and the daemon's last line for
# the login, by the journal's own clock.
LOGIN_LATENCY = 1.0
DEADLINE = harness.DEADLINE
DROP_IN = "/etc/systemd/system/tarnwick.service.d/test.conf"
# Offline: the guest has no package lists and no route beyond this machine,
# so everything comes from the .deb and the root. (--no-download would say so
# too, but apt cannot install a .deb file with it.)
APT = ("/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q")


def wait_until(what, probe, deadline=DEADLINE):
    """Calls probe() until it returns something truthy and returns that;
    fails with `what` and the last value when the deadline passes."""
    end = time.monotonic() + deadline
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"{deadline:.0f} s passed waiting for {what}; last: {value!r}")
        time.sleep(0.05)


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


class Guest:
    """The booted container, seen through systemctl and journalctl."""

    def __init__(self, box):
        self.box = box

    def run(self, *argv, **kwargs):
        return self.box.run(*argv, **kwargs)

    def put(self, path, data, mode=0o644):
        self.box.run("/bin/sh", "-c", 'umask 077; cat >"$1"; chmod "$2" "$1"', "sh", path,
                     f"{mode:o}", input=data, text=False)

    def show(self, *properties):
        out = self.run("systemctl", "show", UNIT, *[f"--property={p}" for p in properties]).stdout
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

    def output(self, after):
        """The daemon's own lines (stdout and stderr, as the journal took
        them) since the cursor `after`: (message, journal time in s)."""
        return [(harness.field(e, "MESSAGE").decode("utf-8", "replace"),
                 int(e["__REALTIME_TIMESTAMP"]) / 1e6)
                for e in self.entries(after, _SYSTEMD_UNIT=UNIT, _TRANSPORT="stdout")]

    def log_messages(self, after):
        """The daemon's log lines since `after`, without the time prefix."""
        return [m[20:] for m, _ in self.output(after)
                if re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", m)]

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
        self.wait_log(after, harness.RUNNING)
        return pid

    def processes(self, comm):
        out = self.run("/bin/sh", "-c", "cat /proc/[0-9]*/comm 2>/dev/null", check=False).stdout
        return [name for name in out.split() if name == comm]

    def systemd_says(self, after, pattern):
        """systemd's own messages about the unit since `after` that match."""
        return [harness.field(e, "MESSAGE").decode("utf-8", "replace")
                for e in self.entries(after, _PID="1", UNIT=UNIT)
                if re.search(pattern, harness.field(e, "MESSAGE").decode("utf-8", "replace"))]


class Service:
    """The steps, in the order in which an operator takes them."""

    def __init__(self, guest, deb, workdir):
        self.guest = guest
        self.deb = deb
        self.workdir = workdir
        self.key = os.path.join(workdir, "id_ed25519")
        self.password = secrets.token_urlsafe(12)
        self.files = []  # what the package installed, but folders

    def prepare_logins(self):
        subprocess.run([harness.SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "svc",
                        "-f", self.key], check=True)
        with open(self.key + ".pub", "rb") as f:
            public = f.read()
        self.guest.run("mkdir", "-m", "0700", "-p", "/root/.ssh")
        self.guest.put("/root/.ssh/authorized_keys", public, 0o600)
        self.guest.run("useradd", "-m", "-s", "/bin/sh", harness.TEST_USER)
        self.guest.run("chpasswd", input=f"{harness.TEST_USER}:{self.password}\n")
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

    def security(self):
        out = self.guest.run("systemd-analyze", "security", "--no-pager", UNIT,
                             check=False).stdout
        score = [line.strip() for line in out.splitlines() if "Overall exposure level" in line]
        if not score:
            raise AssertionError(f"systemd-analyze security gave no exposure level:\n{out}")
        print(f"  systemd-analyze security (live): {score[0]}")

    def _ssh(self, user, method):
        cmd = harness.ssh_command(method, self.key, self.password)
        result = subprocess.run([*cmd, f"{user}@{self.guest.box.address}", "true"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
        if result.returncode != 0:
            raise AssertionError(f"ssh {method} {user}@{self.guest.box.address} failed: "
                                 f"{result.stderr!r}")

    def login(self, user, method):
        """One login over the veth; the daemon must show it in the journal,
        card, summary and for root the alert, within LOGIN_LATENCY."""
        before = self.guest.cursor()
        self._ssh(user, method)
        source = self.guest.box.network.gateway
        prefix = f"Accepted {method} for {user} from {source} port "

        def accepted():
            return [e for e in self.guest.entries(before, _TRANSPORT="syslog")
                    if harness.field(e, "MESSAGE").decode().startswith(prefix)]
        (entry,) = wait_until(f"sshd's entry {prefix!r}", accepted)
        if harness.field(entry, "_UID") != b"0":
            raise AssertionError(f"sshd's entry is not from root: {entry}")
        event = harness.event_from_entry(entry, user, method, source, None)
        expected_lines = 10 + 1 + (2 if event.is_root else 0)
        output = wait_until(f"the daemon's {expected_lines} lines for {prefix!r}",
                            lambda: (lines := self.guest.output(before))
                            and len(lines) >= expected_lines and lines)

        log = [m[20:] for m, _ in output if re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", m)]
        card = "".join(m + "\n" for m, _ in output
                       if not re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", m))
        (shown,) = harness.split_cards(card.encode())
        want = (event.hostname, event.username, event.method, event.source_ip,
                event.port, event.service, event.pid, event.message)
        if shown.groups()[1:] != want:
            raise AssertionError(f"the card shows {shown.groups()[1:]}, expected {want}")
        if event.hostname != self.guest.box.hostname.encode():
            raise AssertionError(f"sshd's entry names the host {event.hostname!r}")
        # The summary comes from the follower, the alert and the root line
        # from the alert handler: the two threads' lines may interleave.
        summary = harness.summary_line(event).decode()
        alert_prefix = "[告警] 类型: SSH_ROOT_LOGIN | 级别: HIGH | "
        handled = [alert_prefix, harness.ROOT_LOGIN_LINE] if event.is_root else []
        got = [line if not line.startswith("[告警]") else line[:len(alert_prefix)]
               for line in log]
        if got.count(summary) != 1 or [line for line in got if line != summary] != handled:
            raise AssertionError(f"log lines {log}, expected {[summary, *handled]} "
                                 f"(the summary anywhere among them)")
        alerts = [line for line in log if line.startswith(alert_prefix)]
        if alerts and f" | 消息: 检测到来自{source}的root登录 | " not in alerts[0]:
            raise AssertionError(f"the alert names another source: {alerts[0]}")
        latency = max(t for _, t in output) - int(entry["__REALTIME_TIMESTAMP"]) / 1e6
        print(f"  {user} by {method}: {len(output)} lines in the journal "
              f"{latency * 1000:.0f} ms after sshd's entry")
        if latency > LOGIN_LATENCY:
            raise AssertionError(f"the daemon's lines came {latency:.3f} s after sshd's entry")

    def stop_in_order(self):
        before = self.guest.cursor()
        self.guest.run("systemctl", "stop", UNIT, timeout=120)
        self.assert_stopped_in_order(before)

    def assert_stopped_in_order(self, before):
        log = self.guest.log_messages(before)
        shutdown = [m for m in log if m in harness.SHUTDOWN_LINES]
        if shutdown != harness.SHUTDOWN_LINES:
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
        journal: the fatal line and status 1. The drop-in goes afterwards."""
        self.drop_in(b"[Service]\nSupplementaryGroups=\n")
        before = self.guest.cursor()
        self.guest.run("systemctl", "restart", UNIT)
        self.guest.wait_log(before, harness.JOURNAL_UNREADABLE)
        wait_until("systemd to record exit status 1",
                   lambda: self.guest.systemd_says(before, r"status=1/FAILURE"))
        props = self.guest.show("ExecMainCode", "ExecMainStatus")
        if props["ExecMainStatus"] != "1":
            raise AssertionError(f"after the fatal line: {props}")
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
        shutdown = [m for m in self.guest.log_messages(before) if m in harness.SHUTDOWN_LINES]
        if shutdown != harness.SHUTDOWN_LINES:
            raise AssertionError(f"the upgrade did not stop the old daemon in order: {shutdown}")

    def remove(self):
        before = self.guest.cursor()
        self.guest.run(*APT, "remove", "tarnwick", timeout=300)
        self.assert_stopped_in_order(before)
        left = self.guest.processes("tarnwick")
        if left:
            raise AssertionError(f"processes left after remove: {left}")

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
        if left:
            raise AssertionError(f"left after purge: {left}")
        units = self.guest.run("systemctl", "list-unit-files", "--no-legend", UNIT,
                               check=False).stdout.strip()
        if units:
            raise AssertionError(f"systemd still knows {units!r}")


def main():
    args, root = container.test_root(
        __doc__, [name for name in roots.RECIPES if name.endswith("-system")])
    started = time.monotonic()
    what = f"{os.path.basename(sys.argv[0])} {args.recipe}"
    with container.test_workdir("service", what) as workdir:
        with container.Container(root, hostname=HOSTNAME,
                                 log=os.path.join(workdir, "nspawn.log")) as box:
            print(f"booted {args.recipe} as {box.machine} ({box.address}) in "
                  f"{time.monotonic() - started:.1f} s", flush=True)
            service = Service(Guest(box), os.path.abspath(args.deb), workdir)
            steps = [
                ("logins prepared", service.prepare_logins),
                ("installed: enabled and running", service.install),
                ("security recorded", service.security),
                ("root login by key shown", lambda: service.login("root", "publickey")),
                ("user login by password shown",
                 lambda: service.login(harness.TEST_USER, "password")),
                ("stopped in order", service.stop_in_order),
                ("restarted", service.restart),
                ("back after kill -9", lambda: service.killed_and_back("KILL")),
                ("back after SIGPIPE", service.sigpipe_and_back),
                ("unreadable journal: fatal line, status 1", service.journal_unreadable),
                ("upgraded and restarted", service.upgrade),
                ("removed: stopped, no process left", service.remove),
                ("purged: nothing left", service.purge),
            ]
            try:
                for name, step in steps:
                    step_started = time.monotonic()
                    step()
                    print(f"ok: {name} ({time.monotonic() - step_started:.1f} s)", flush=True)
            except BaseException:
                with open(os.path.join(workdir, "guest-journal.txt"), "w") as f:
                    f.write(box.run("journalctl", "-o", "short-precise", check=False).stdout)
                raise


if __name__ == "__main__":
    main()
