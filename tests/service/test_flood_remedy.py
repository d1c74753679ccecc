#!/usr/bin/python3
"""The remedy for journald dropping the SSH server's lines, run as
docs/operations.md gives it, in a booted system with the package installed.

    test_flood_remedy.py --root ROOT --deb PACKAGE --recipe debian12-system

journald's limit is lowered in the guest (RATE_LIMIT), so that a flood of
FLOOD failed password logins over ssh from this machine goes over it. Then,
in one container:

  1. without the remedy, the flood and, once journald's interval is over,
     a root login: journald drops lines of ssh.service, and tarnwick gives
     the SSH_LOG_SUPPRESSED alert for ssh.service (so the flood is one that
     journald limits);
  2. the page's block of commands for the remedy, run as written; the same
     flood and a root login: journald kept every "Failed password" line of
     the flood, wrote no notice of dropped lines about ssh.service, tarnwick
     gave no SSH_LOG_SUPPRESSED alert, and the root login is reported.

Exit status 77 (skipped, with the reason) when there is no such root because
the mirror could not be reached, or when this machine cannot boot
containers.
"""

import concurrent.futures
import os
import subprocess
import time

from tarnwick_test import container, docs, roots
from tarnwick_test.guest import Guest, PackageOnGuest, run_steps
from tarnwick_test.journal import SUPPRESSED_MESSAGE_ID
from tarnwick_test.oracle import ROOT_ALERT_ID, SUPPRESSED_ALERT_ID, field
from tarnwick_test.sshd import ssh_command
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import DEADLINE, wait_until

HOSTNAME = "tarnwick-flood"
# journald's own limit in the guest, far below the default, so that a flood
# that a test can make in seconds goes over it. (journald scales the burst up
# with the free space of the journal's file system, by a few times.)
INTERVAL = 10
RATE_LIMIT = ("/etc/systemd/journald.conf.d/flood-test.conf",
              f"[Journal]\nRateLimitIntervalSec={INTERVAL}s\nRateLimitBurst=5\n")
# The flood: connections, each one wrong password, so many at once. Fewer
# at once than sshd's MaxStartups (10), which would refuse some.
FLOOD = 64
AT_ONCE = 8
# OpenSSH 9.8 and later shut out an address after failed logins for a while
# (PerSourcePenalties); the flood and the root login come from one address,
# this machine's, where a real flood comes from many.
NO_PENALTIES = ("/etc/ssh/sshd_config.d/flood-test.conf", "PerSourcePenalties no\n")
REMEDY_MARK = "LogRateLimitBurst="


class Flood(PackageOnGuest):

    def lower_rate_limit(self):
        self.guest.run("mkdir", "-p", os.path.dirname(RATE_LIMIT[0]))
        self.guest.put(RATE_LIMIT[0], RATE_LIMIT[1].encode())
        self.guest.run("systemctl", "restart", "systemd-journald.service")
        known = self.guest.run("/usr/sbin/sshd", "-T").stdout
        if "persourcepenalties" in known.lower():
            self.guest.put(NO_PENALTIES[0], NO_PENALTIES[1].encode())
            self.guest.run("systemctl", "restart", "ssh.service")
        self.wait_ssh()

    def wait_ssh(self):
        wait_until("sshd to run in the guest",
                   lambda: self.guest.run("systemctl", "is-active", "ssh.service",
                                          check=False).stdout.strip() == "active")

    def flood(self):
        """FLOOD failed password logins, AT_ONCE at a time. Returns how many
        reached the password check (ssh said "Permission denied")."""
        cmd = ssh_command("password", None, "not-" + self.password)
        target = f"{TEST_USER}@{self.guest.box.address}"

        def attempt(_):
            result = subprocess.run([*cmd, target, "true"], stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=DEADLINE)
            if result.returncode == 0:
                raise AssertionError(f"a wrong password logged in: {target}")
            return b"Permission denied" in result.stderr
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            denied = sum(pool.map(attempt, range(FLOOD)))
        print(f"  flood: {FLOOD} failed logins, {denied} of them refused at the password, "
              f"in {time.monotonic() - started:.1f} s", flush=True)
        if denied < FLOOD // 2:
            raise AssertionError(f"only {denied} of {FLOOD} flood logins got to the password")
        return denied

    def root_login_after_interval(self, before):
        """Once journald's interval is over, a root login by key: returns the
        daemon's root-login alert for it (waited for)."""
        time.sleep(INTERVAL + 1)
        self._ssh("root", "publickey")
        source = self.guest.box.network.gateway
        prefix = f"Accepted publickey for root from {source} port "
        (accepted,) = wait_until(
            f"sshd's entry {prefix!r}",
            lambda: [e for e in self.guest.entries(before, _TRANSPORT="syslog")
                     if field(e, "MESSAGE").decode("utf-8", "replace").startswith(prefix)])
        port = field(accepted, "MESSAGE").split(b" port ")[1].split()[0]

        def alert():
            return [r for r in self.guest.records(before)
                    if r.get("MESSAGE_ID") == ROOT_ALERT_ID
                    and field(r, "TARNWICK_SOURCE_PORT") == port
                    and field(r, "TARNWICK_SSH_PID") == field(accepted, "_PID")]
        (found,) = wait_until("the daemon's root-login alert", alert)
        return found

    def notices(self, before):
        """journald's notices of dropped lines about ssh.service since `before`."""
        return [e for e in self.guest.entries(before, _TRANSPORT="driver",
                                              MESSAGE_ID=SUPPRESSED_MESSAGE_ID)
                if "ssh.service" in field(e, "MESSAGE").decode("utf-8", "replace")]

    def suppressed_alerts(self, before):
        return [r for r in self.guest.records(before)
                if r.get("MESSAGE_ID") == SUPPRESSED_ALERT_ID]

    def failed_lines(self, before):
        prefix = f"Failed password for {TEST_USER} from {self.guest.box.network.gateway} "
        return [e for e in self.guest.entries(before, _TRANSPORT="syslog")
                if field(e, "MESSAGE").decode("utf-8", "replace").startswith(prefix)]

    def without_remedy(self):
        before = self.guest.cursor()
        denied = self.flood()
        self.root_login_after_interval(before)
        alerts = wait_until("the SSH_LOG_SUPPRESSED alert", lambda: self.suppressed_alerts(before))
        units = {field(a, "TARNWICK_DROPPED_UNIT") for a in alerts}
        if units != {b"ssh.service"}:
            raise AssertionError(f"SSH_LOG_SUPPRESSED alerts for {units}: {alerts}")
        kept = len(self.failed_lines(before))
        dropped = sum(int(field(a, "TARNWICK_DROPPED_COUNT") or b"0") for a in alerts)
        print(f"  without the remedy: {kept} of {denied} 'Failed password' lines kept; "
              f"{len(alerts)} SSH_LOG_SUPPRESSED alert(s), {dropped} lines dropped", flush=True)
        if kept >= denied:
            raise AssertionError(f"journald kept all {kept} 'Failed password' lines")

    def remedy(self):
        block = docs.shell_block(REMEDY_MARK)
        print("  the remedy, as docs/operations.md gives it:\n"
              + "".join(f"    {line}\n" for line in block.splitlines()), end="", flush=True)
        docs.run_in(self.guest.box, block)
        self.wait_ssh()

    def with_remedy(self):
        before = self.guest.cursor()
        denied = self.flood()
        self.root_login_after_interval(before)
        # The alert would have come with journald's notice, which comes
        # before the root login's lines: both are in the journal by now.
        notices = self.notices(before)
        alerts = self.suppressed_alerts(before)
        kept = len(self.failed_lines(before))
        print(f"  with the remedy: {kept} of {denied} 'Failed password' lines kept; "
              f"{len(notices)} notice(s) of dropped lines, {len(alerts)} alert(s); "
              f"the root login reported", flush=True)
        if notices or alerts:
            raise AssertionError(f"with the remedy, journald's notices {notices}, "
                                 f"tarnwick's alerts {alerts}")
        if kept != denied:
            raise AssertionError(f"with the remedy journald kept {kept} of {denied} "
                                 f"'Failed password' lines")


def main():
    args, root = container.test_root(
        __doc__, [name for name in roots.RECIPES if name.endswith("-system")])
    with container.booted("flood", args, root, HOSTNAME) as (workdir, box):
        flood = Flood(Guest(box), os.path.abspath(args.deb), workdir)
        steps = [
            ("logins prepared", flood.prepare_logins),
            ("installed: enabled and running", flood.install),
            ("journald's limit lowered", flood.lower_rate_limit),
            ("without the remedy: lines dropped, SSH_LOG_SUPPRESSED", flood.without_remedy),
            ("the remedy applied as documented", flood.remedy),
            ("with the remedy: nothing dropped, no alert, root reported", flood.with_remedy),
        ]
        run_steps(box, workdir, steps)


if __name__ == "__main__":
    main()
