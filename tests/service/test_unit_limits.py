#!/usr/bin/python3
"""The unit's limits in a booted system with the package installed.

    test_unit_limits.py --root ROOT --deb PACKAGE --recipe debian12-system

  - the running unit has its MemoryMax= and TasksMax= and, where the
    guest's cgroup tree has those controllers, its cgroup has them and the
    daemon uses a small part of them after a login;
  - a daemon that fails at every start (a drop-in that takes the
    systemd-journal group away) is started again and again for longer than
    MIN_RETRYING before systemd gives up with start-limit-hit, and
    `journalctl -u tarnwick -p err..err`, as docs/operations.md gives it,
    shows why (the fatal line) and nothing of the root alert made before
    (priority 1, which `-p err` would list too); with the drop-in gone and
    `systemctl reset-failed` it runs again.

Exit status 77 (skipped, with the reason) when there is no such root because
the mirror could not be reached, or when this machine cannot boot
containers.
"""

import os
import time

from tarnwick_test import container, roots
from tarnwick_test.guest import Guest, PackageOnGuest, UNIT, run_steps
from tarnwick_test.oracle import ALERT_PREFIX, JOURNAL_UNREADABLE, ROOT_LOGIN_LINE
from tarnwick_test.wait import wait_until

HOSTNAME = "tarnwick-limits"
DROP_IN = "/etc/systemd/system/tarnwick.service.d/no-journal.conf"
# systemd's defaults (five starts within 10 s, 100 ms apart) give up within
# a second; the unit must keep trying for longer than this.
MIN_RETRYING = 5.0
ERR_QUERY = ("journalctl", "-u", "tarnwick", "-p", "err..err")


class Limits(PackageOnGuest):

    def limits(self):
        props = self.guest.show("MemoryMax", "TasksMax", "MemoryCurrent", "TasksCurrent",
                                "ControlGroup")
        print(f"  {props}")
        memory_max, tasks_max = int(props["MemoryMax"]), int(props["TasksMax"])
        if memory_max != 64 << 20 or tasks_max != 16:
            raise AssertionError(f"the unit's limits: {props}")
        # Where the guest's cgroup tree has the controllers (not in a
        # container on a machine whose memory and pids controllers are in
        # its cgroup v1 hierarchies), the kernel's own view of the limits
        # and what the daemon uses of them.
        cgroup = f"/sys/fs/cgroup{props['ControlGroup']}"
        controllers = self.guest.run("cat", f"{cgroup}/cgroup.controllers",
                                     check=False).stdout.split()
        if not {"memory", "pids"} <= set(controllers):
            print(f"  the guest's cgroup has the controllers {controllers}: the limits are "
                  f"set on the unit, not enforced here")
            return
        for name, want in (("memory.max", memory_max), ("pids.max", tasks_max)):
            got = self.guest.run("cat", f"{cgroup}/{name}").stdout.strip()
            if got != str(want):
                raise AssertionError(f"{name} of {cgroup} is {got}, not {want}")
        used = int(props["MemoryCurrent"])
        tasks = int(props["TasksCurrent"])
        if not 0 < used < memory_max // 4 or not 0 < tasks <= tasks_max // 2:
            raise AssertionError(f"the daemon uses {used} bytes and {tasks} tasks")

    def retried_then_given_up(self):
        self.guest.run("mkdir", "-p", os.path.dirname(DROP_IN))
        self.guest.put(DROP_IN, b"[Service]\nSupplementaryGroups=\n")
        self.guest.run("systemctl", "daemon-reload")
        before = self.guest.cursor()
        started = time.monotonic()
        self.guest.run("systemctl", "restart", UNIT, check=False)

        def given_up():
            props = self.guest.show("ActiveState", "Result", "NRestarts")
            return (props["ActiveState"] == "failed"
                    and self.guest.systemd_says(before, "repeated too quickly") and props)
        props = wait_until("systemd to give up on the unit", given_up, 120)
        retrying = time.monotonic() - started
        print(f"  given up after {retrying:.1f} s (\"Start request repeated too quickly\"): "
              f"{props}")
        if retrying < MIN_RETRYING or int(props["NRestarts"]) < 2:
            raise AssertionError(f"systemd gave up after {retrying:.1f} s: {props}")
        # The whole boot, the root login's alert before the failures too.
        why = self.guest.run(*ERR_QUERY, "-q", "--no-pager", "-o", "cat").stdout.splitlines()
        print(f"  {' '.join(ERR_QUERY)}: {len(why)} lines, the first {why[:1]}")
        if JOURNAL_UNREADABLE not in why:
            raise AssertionError(f"{' '.join(ERR_QUERY)} does not say why: {why}")
        alerts = [line for line in why if line.startswith(ALERT_PREFIX) or line == ROOT_LOGIN_LINE]
        if alerts:
            raise AssertionError(f"{' '.join(ERR_QUERY)} lists alerts: {alerts}")
        self.guest.run("rm", DROP_IN)
        self.guest.run("systemctl", "daemon-reload")
        self.guest.run("systemctl", "reset-failed", UNIT)
        before = self.guest.cursor()
        self.guest.run("systemctl", "start", UNIT)
        self.guest.wait_running(before)


def main():
    args, root = container.test_root(
        __doc__, [name for name in roots.RECIPES if name.endswith("-system")])
    with container.booted("limits", args, root, HOSTNAME) as (workdir, box):
        limits = Limits(Guest(box), os.path.abspath(args.deb), workdir)
        steps = [
            ("logins prepared", limits.prepare_logins),
            ("installed: enabled and running", limits.install),
            ("a root login shown", lambda: limits.login("root", "publickey")),
            ("memory and task limits set (and held where the guest can)", limits.limits),
            ("failing at start: retried, then given up, and why", limits.retried_then_given_up),
        ]
        run_steps(box, workdir, steps)


if __name__ == "__main__":
    main()
