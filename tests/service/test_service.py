#!/usr/bin/python3
"""The Debian package as an operator runs it: installed with apt in a booted
system (a cached root of tarnwick_test.roots with its own systemd as PID 1,
see tarnwick_test.container) and driven through systemctl, over SSH logins
from this machine, to its removal and purge.

    test_service.py --root ROOT --deb PACKAGE --recipe debian12-system

ROOT must be a complete root of the recipe with the package's dependencies
(python3 -m tarnwick_test.roots build RECIPE ROOT --depends-of PACKAGE). The
steps run in order in one container; each waits for what it checks with a
deadline. Running the guest's unit, it also holds its exposure to the figure
that the README states. Exit status 77
(skipped, with the reason) when there is no such root because the mirror
could not be reached, or when this machine cannot boot containers.
"""

import os
import re
import subprocess
import sys
import time

from tarnwick_test import container, roots
from tarnwick_test.guest import APT, ROOT_ALERT_ID, UNIT, Guest, PackageOnGuest
from tarnwick_test.oracle import JOURNAL_UNREADABLE, SHUTDOWN_LINES
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import wait_until

HOSTNAME = "tarnwick-svc"
DROP_IN = "/etc/systemd/system/tarnwick.service.d/test.conf"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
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
        shows exactly the root alert and its root line, and `journalctl -x`
        explains the alert from the package's catalog."""
        urgent = self.guest.run("journalctl", "-q", "-u", UNIT, "-p", "alert",
                                "-o", "cat").stdout.splitlines()
        source = self.guest.box.network.gateway
        if (len(urgent) != 2 or not urgent[0].startswith("[告警] 类型: SSH_ROOT_LOGIN | ")
                or urgent[1] != "ROOT用户登入"):
            raise AssertionError(f"journalctl -u {UNIT} -p alert gives {urgent}")
        explained = self.guest.run("journalctl", "-q", "-x", "-u", UNIT,
                                   f"MESSAGE_ID={ROOT_ALERT_ID}").stdout
        for text in (f"root logged in over SSH from {source}", "journalctl --cursor='s="):
            if text not in explained:
                raise AssertionError(f"journalctl -x does not explain the alert with {text!r}:"
                                     f"\n{explained}")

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
        journal: the fatal line and status 1, and, since it never said it
        was ready, the start fails. The drop-in goes afterwards."""
        self.drop_in(b"[Service]\nSupplementaryGroups=\n")
        before = self.guest.cursor()
        started = self.guest.run("systemctl", "restart", UNIT, check=False)
        if started.returncode == 0:
            raise AssertionError("systemctl restart succeeded with the journal unreadable")
        self.guest.wait_log(before, JOURNAL_UNREADABLE)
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
        shutdown = [m for m in self.guest.log_messages(before) if m in SHUTDOWN_LINES]
        if shutdown != SHUTDOWN_LINES:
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
                ("exposure as documented", service.security),
                ("root login by key shown", lambda: service.login("root", "publickey")),
                ("user login by password shown",
                 lambda: service.login(TEST_USER, "password")),
                ("alerts by priority, explained by the catalog", service.operator_queries),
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
