#!/usr/bin/python3
"""A catch-up of many logins under journald's default limits, in a booted
system with the package installed: every record of the daemon is kept.

    test_catch_up.py --root ROOT --deb PACKAGE --recipe debian12-system

While the daemon is stopped, LOGINS root logins go to the journal as sshd's
syslog lines (logger as root, which journald does not rate-limit: it is in
no unit); then the daemon starts and catches up on them, writing a card, a
summary, an alert and a root line for each, back to back. journald's own
limits are its defaults. Counted by MESSAGE_ID (and the root line by its
text) among the records of that run of the unit, after its saved position
has passed the last login:

  1. with journald's default limit for the unit too (a drop-in sets the
     unit's LogRateLimit* to 0, which means journald.conf's default, as a
     unit without them has), started once the unit has been quiet for
     journald's interval: records are lost, so the catch-up goes over that
     limit here (unless the machine is so slow that the catch-up outlasts
     the interval, which is said);
  2. the unit as shipped: every card, summary, alert and root line, each
     exactly LOGINS times, and no notice from journald of messages dropped
     from tarnwick.service.

Exit status 77 (skipped, with the reason) when there is no such root because
the mirror could not be reached, or when this machine cannot boot
containers.
"""

import collections
import json
import os
import re
import time

from tarnwick_test import container, roots
from tarnwick_test.guest import UNIT, Guest, PackageOnGuest, run_steps
from tarnwick_test.journal import SUPPRESSED_MESSAGE_ID
from tarnwick_test.oracle import CARD_ID, ROOT_ALERT_ID, ROOT_LOGIN_LINE, SUMMARY_ID, field
from tarnwick_test.wait import wait_until

HOSTNAME = "tarnwick-catchup"
# journald's default limit is 10,000 messages of a group of priorities in
# 30 s, scaled up with the space left to the journal: by at most 15/4 for a
# journal in /run, whose RuntimeMaxUse= is at most 4 GiB (32,500 in these
# containers). The catch-up's 2 × LOGINS records at notice (card, summary)
# and as many at alert (alert, root line) go over it in either group.
LOGINS = 20_000
DEFAULT_LIMITS = ("/etc/systemd/system/tarnwick.service.d/default-rate-limit.conf",
                  b"[Service]\nLogRateLimitIntervalSec=0\nLogRateLimitBurst=0\n")
# journald.conf's RateLimitIntervalSec= by default.
DEFAULT_INTERVAL = 30.0
POSITION = "/var/lib/tarnwick/position"
# What the daemon writes for each login, and how the count names it.
KINDS = (("cards", CARD_ID), ("summaries", SUMMARY_ID), ("root alerts", ROOT_ALERT_ID),
         ("root lines", None))
# The catch-up may take this long (a few seconds when the machine is idle).
CATCH_UP_DEADLINE = 240.0
# Counts that have not changed for this long, once the saved position has
# passed the last login, are final.
SETTLED = 2.0


def login_line(number):
    return (f"Accepted publickey for root from 203.0.113.{number % 250 + 1} "
            f"port {number % 50000 + 10000} ssh2")


class CatchUp(PackageOnGuest):

    def journal(self, *argv, timeout=120):
        """The journal's entries that journalctl gives for argv, as JSON."""
        out = self.guest.run("journalctl", "-q", "-o", "json", *argv, timeout=timeout).stdout
        return [json.loads(line) for line in out.splitlines()]

    def stored_logins(self, after):
        """sshd's lines since the cursor `after`, with _UID=0, by syslog."""
        return [e for e in self.journal(f"--after-cursor={after}",
                                        "--output-fields=MESSAGE,SYSLOG_IDENTIFIER,_UID,_TRANSPORT")
                if e.get("SYSLOG_IDENTIFIER") == "sshd" and e.get("_UID") == "0"
                and e.get("_TRANSPORT") == "syslog"]

    def counts(self, invocation):
        """How many records of each kind the run `invocation` of the unit
        wrote, and when (journal time, in s) each was stored."""
        counts, times = collections.Counter(), []
        for e in self.journal(f"_SYSTEMD_INVOCATION_ID={invocation}",
                              "--output-fields=MESSAGE_ID,MESSAGE,PRIORITY", timeout=240):
            message_id = e.get("MESSAGE_ID")
            for kind, wanted in KINDS:
                if wanted is not None and message_id == wanted:
                    counts[kind] += 1
                elif (wanted is None and message_id is None and e.get("PRIORITY") == "1"
                      and field(e, "MESSAGE") == ROOT_LOGIN_LINE.encode()):
                    counts[kind] += 1
            times.append(int(e["__REALTIME_TIMESTAMP"]) / 1e6)
        return counts, times

    def saved_realtime(self):
        """The journal time (µs) of the entry of the saved position, or 0."""
        text = self.guest.run("cat", POSITION, check=False).stdout
        found = re.search(r"^realtime=(\d+)$", text, re.M)
        return int(found[1]) if found else 0

    def last_record(self):
        """The journal time (s) of the unit's newest record, or 0."""
        newest = self.journal("-n", "1", f"_SYSTEMD_UNIT={UNIT}", "--output-fields=MESSAGE")
        return int(newest[0]["__REALTIME_TIMESTAMP"]) / 1e6 if newest else 0.0

    def catch_up(self, first, quiet=0.0):
        """Stops the daemon, makes LOGINS root logins (ports from `first` on)
        while it is down and starts it, once the unit has written nothing for
        `quiet` seconds. Returns the counts of its run once it has caught up
        and the time from its first record to its last."""
        self.guest.run("systemctl", "stop", UNIT, timeout=120)
        before = self.guest.cursor()
        lines = "".join(login_line(first + n) + "\n" for n in range(LOGINS))
        self.guest.put("/root/logins.txt", lines.encode())
        started = time.monotonic()
        self.guest.run("logger", "-t", "sshd", "-p", "auth.info", "-f", "/root/logins.txt",
                       timeout=120)
        stored = self.stored_logins(before)
        if len(stored) != LOGINS:
            raise AssertionError(f"journald stored {len(stored)} of the {LOGINS} logins sent")
        last = max(int(e["__REALTIME_TIMESTAMP"]) for e in stored)
        print(f"  {LOGINS} logins stored in {time.monotonic() - started:.1f} s while the "
              f"daemon was stopped", flush=True)
        time.sleep(max(0.0, self.last_record() + quiet - time.time()))
        started = time.monotonic()
        self.guest.run("systemctl", "start", UNIT)
        invocation = self.guest.show("InvocationID")["InvocationID"]
        wait_until("the saved position to pass the last login",
                   lambda: self.saved_realtime() >= last, CATCH_UP_DEADLINE, interval=0.5)
        counts, times = self.counts(invocation)
        while True:
            time.sleep(SETTLED)
            later, times = self.counts(invocation)
            if later == counts:
                break
            counts = later
        per_second = collections.Counter(int(t) for t in times)
        took = time.monotonic() - started
        peak = max(per_second.values(), default=0)
        span = max(times) - min(times) if times else 0.0
        print(f"  caught up in {took:.1f} s, its records stored over {span:.1f} s: "
              + ", ".join(f"{counts[kind]} {kind}" for kind, _ in KINDS)
              + f" of {LOGINS} each; at most {peak} records stored in one second", flush=True)
        return counts, span

    def lost(self, counts):
        return {kind: LOGINS - counts[kind] for kind, _ in KINDS if counts[kind] != LOGINS}

    def with_default_limit(self):
        self.guest.run("mkdir", "-p", os.path.dirname(DEFAULT_LIMITS[0]))
        self.guest.put(DEFAULT_LIMITS[0], DEFAULT_LIMITS[1])
        self.guest.run("systemctl", "daemon-reload")
        # The run starts journald's interval afresh: the unit quiet for longer.
        counts, span = self.catch_up(0, quiet=DEFAULT_INTERVAL + 1)
        lost = self.lost(counts)
        print(f"  under journald's default limit for the unit, lost: {lost}")
        if span >= DEFAULT_INTERVAL:
            # Spread over more than one interval, the records may all have
            # passed: a machine that slow shows nothing here.
            print(f"  the catch-up took longer than journald's interval "
                  f"({DEFAULT_INTERVAL:.0f} s): no loss to be shown")
        elif not lost:
            raise AssertionError(f"under journald's default limit for the unit the catch-up "
                                 f"of {LOGINS} logins kept every record: it does not go over "
                                 f"the limit here, and shows nothing")
        self.guest.run("rm", DEFAULT_LIMITS[0])
        self.guest.run("systemctl", "daemon-reload")

    def as_shipped(self):
        counts, _ = self.catch_up(LOGINS)
        # journald tells of what it dropped from a group of priorities with
        # the group's next record after the interval: for the cards and
        # summaries, the stop's lines a second later. (Its notices of what the
        # first catch-up lost came with this one's first records.)
        after = self.guest.cursor()
        time.sleep(1.5)
        self.guest.run("systemctl", "stop", UNIT, timeout=120)
        notices = [field(e, "MESSAGE").decode("utf-8", "replace")
                   for e in self.journal(f"--after-cursor={after}",
                                         "--output-fields=MESSAGE,MESSAGE_ID,_TRANSPORT")
                   if e.get("MESSAGE_ID") == SUPPRESSED_MESSAGE_ID
                   and e.get("_TRANSPORT") == "driver"]
        dropped = [n for n in notices if UNIT in n]
        lost = self.lost(counts)
        if lost or dropped:
            raise AssertionError(f"the unit as shipped lost {lost or 'nothing'}; journald's "
                                 f"notices: {dropped}")


def main():
    args, root = container.test_root(
        __doc__, [name for name in roots.RECIPES if name.endswith("-system")])
    with container.booted("catch-up", args, root, HOSTNAME) as (workdir, box):
        catch_up = CatchUp(Guest(box), os.path.abspath(args.deb), workdir)
        steps = [
            ("logins prepared", catch_up.prepare_logins),
            ("installed: enabled and running", catch_up.install),
            # The saved position of a run that showed a login: the catch-ups
            # go on after it.
            ("a root login shown", lambda: catch_up.login("root", "publickey")),
            ("under journald's default limit for the unit: records lost within its interval",
             catch_up.with_default_limit),
            ("the unit as shipped: every record kept", catch_up.as_shipped),
        ]
        run_steps(box, workdir, steps)


if __name__ == "__main__":
    main()
