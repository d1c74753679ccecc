#!/usr/bin/python3
"""The daemon on a collector's directory (`--directory DIR`), whose journal
files systemd-journal-remote writes from the export streams of the hosts, as
it does for their journal-uploads: every host's logins are shown once however
their times sort against other hosts', a host whose clock is ten minutes
behind or ahead, an upload that comes 30 s late, two hosts writing at the
same moment, the entry an uploader sends again after an outage; a host whose
file appears after the start (also one moved in, with nothing written after
it), an empty file and one that cannot be read, a host in a folder named by
a machine id, files rotated and vacuumed, a file replaced under its name,
the directory removed and made anew, and a directory that is not there at
the start; and a restart with $STATE_DIRECTORY loses and doubles nothing for
any host, also when the uploaders send again what the first run showed.

Beside each run, `journalctl -f -D DIR` follows the same directory; how many
of the logins it showed is printed, not checked."""

import os
import secrets
import shutil
import subprocess
import sys
import time
from collections import Counter

from tarnwick_test import environment, tools
from tarnwick_test.capture import Stream
from tarnwick_test.collector import Host
from tarnwick_test.namespaces import mount, umount
from tarnwick_test.oracle import (ALERT_PREFIX, MONITOR_STARTED, ROOT_LOGIN_LINE,
                                  SHUTDOWN_LINES, STARTUP_LINES, SUMMARY_PREFIX, Observed,
                                  root_alert_pattern, summary_line)
from tarnwick_test.stored import card_second

MINUTES = 60


class Collector:
    """One case's collector directory, on a small file system of its own (on
    which journal-remote rotates a file at 512 KiB), its hosts, the daemon on
    it and `journalctl -f -D` beside it."""

    def __init__(self, test):
        self.test = test
        self.env = test.env
        self.directory = os.path.join(self.env.workdir, "remote-" + secrets.token_hex(4))
        os.mkdir(self.directory)
        mount("tmpfs", self.directory, "tmpfs", 0, "size=24m,mode=0755")
        test.addCleanup(umount, self.directory)
        self.hosts = []
        self.daemon = None
        self.follower = None
        test.addCleanup(self.close)

    def host(self, name, hostname, skew=0, folder=None):
        """A host writing to its file from now on (in the subfolder `folder`
        of the directory, when given)."""
        directory = self.directory
        if folder:
            directory = os.path.join(self.directory, folder)
            os.makedirs(directory, exist_ok=True)
        host = Host(directory, name, hostname, skew)
        host.start()
        self.hosts.append(host)
        return host

    def start(self, state=None):
        """Each host so far logs one root login, which the daemon must not
        show (it follows a host it finds on its start from its newest entry),
        then the daemon and journalctl start on the directory."""
        for host in self.hosts:
            host.login("root")
        out_r, out_w = os.pipe()
        self.follower = subprocess.Popen(
            [tools.JOURNALCTL, "-f", "-n", "0", "-q", "-o", "cat", "--no-pager",
             "-D", self.directory], stdin=subprocess.DEVNULL, stdout=out_w,
            stderr=subprocess.DEVNULL)
        os.close(out_w)
        self.followed = Stream("journalctl", out_r)
        return self.start_daemon(state)

    def start_daemon(self, state=None):
        extra = {"STATE_DIRECTORY": state} if state else {}
        self.daemon = self.env.daemon(args=("--directory", self.directory), extra_env=extra)
        self.daemon.wait_running()
        return self.daemon

    def journalctl(self, *args):
        subprocess.run([tools.JOURNALCTL, "-q", "-D", self.directory, *args], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)

    def finish(self, events, warnings=0):
        """One more login on every host (once it is shown, whatever that host
        wrote before it has been read), then the daemon is stopped and its
        output checked: `events` and those logins, `warnings` other lines."""
        events = events + [host.login("root") for host in self.hosts if host.proc]
        shown = self.stop_and_check(events, warnings)
        self.note(events)
        return shown

    def stop_and_check(self, events, warnings=0):
        self.daemon.wait_handled(events)
        status = self.daemon.interrupt()
        self.test.assertEqual(status, 0, "exit status after SIGINT")
        return check_shown(self.daemon, events, warnings)

    def note(self, events):
        """Prints how many of `events` journalctl -f -D showed, and how many
        it showed more than once."""
        last = events[-1].message
        try:
            self.followed.wait_for(lambda data: last in data, timeout=2)
        except AssertionError:
            pass
        lines = Counter(self.followed.data.split(b"\n"))
        seen = sum(lines[e.message] > 0 for e in events)
        doubled = sum(lines[e.message] > 1 for e in events)
        print(f"\n  journalctl -f -D: {seen}/{len(events)} logins shown, {doubled} more than once",
              end=" ... ", file=sys.stderr, flush=True)

    def close(self):
        for host in self.hosts:
            host.kill()
        if self.follower is not None:
            self.follower.kill()
            self.follower.wait()


def check_shown(daemon, events, warnings=0):
    """Both streams of a run stopped in order: every log prefix, the start-up
    and shutdown lines, one card and one summary line for each of `events`
    and none else, each host's cards in the order its file holds them (hosts
    may come in any order between them); for each root login one alert line
    with its fields and the root line; `warnings` lines besides. A card's
    time is the second of the entry's time or one during the run."""
    out = Observed(daemon)
    out.check_prefixes()
    out.check_lifecycle(stopped=True)

    def key(e):
        return (e.hostname, e.username, e.method, e.source_ip, e.port, e.service, e.pid,
                e.message)
    cards = [card.groups()[1:] for card in out.cards]
    for host in {e.hostname for e in events} | {card[0] for card in cards}:
        got = [card for card in cards if card[0] == host]
        want = [key(e) for e in events if e.hostname == host]
        if got != want:
            raise AssertionError(f"host {host!r}: {len(got)} cards, expected {len(want)}; "
                                 f"doubled: {[c[7] for c, n in Counter(got).items() if n > 1]}; "
                                 f"missing: {[w[7] for w in want if w not in got]}")
    by_message = {e.message: e for e in events}
    for card in out.cards:
        event = by_message[card["message"]]
        seconds = out.zone.seconds_of(card["time"].decode(), "%Y-%m-%d %H:%M:%S")
        if card["time"].decode() != card_second(out.zone, event.usec) and not (
                seconds and daemon.window.wall_lo // 10**9 <= seconds <= out.now.wall_lo // 10**9):
            raise AssertionError(f"card of {event.message!r} shows {card['time']!r}, neither "
                                 f"the entry's time nor one of the run")

    summaries = [line.message for line in out.lines
                 if line.message.startswith(SUMMARY_PREFIX.encode())]
    if Counter(summaries) != Counter(summary_line(e) for e in events):
        raise AssertionError(f"{len(summaries)} summary lines for {len(events)} logins")

    roots = [e for e in events if e.is_root]
    alerts = [line.message for line in out.lines if line.message.startswith(ALERT_PREFIX.encode())]
    for event in roots:
        matching = [a for a in alerts if root_alert_pattern(event, rb".+?").fullmatch(a)]
        if len(matching) != 1:
            raise AssertionError(f"{len(matching)} alert lines for {event.message!r}")
    root_lines = sum(line.message == ROOT_LOGIN_LINE.encode() for line in out.lines)
    if (len(alerts), root_lines) != (len(roots), len(roots)):
        raise AssertionError(f"{len(alerts)} alert lines and {root_lines} root lines for "
                             f"{len(roots)} root logins")

    lifecycle = {*STARTUP_LINES, *SHUTDOWN_LINES, MONITOR_STARTED}
    other = [m for m in out.messages() if m not in lifecycle and m != ROOT_LOGIN_LINE
             and not m.startswith((SUMMARY_PREFIX, ALERT_PREFIX))]
    if len(other) != warnings:
        raise AssertionError(f"{len(other)} other log lines, expected {warnings}: {other}")
    return out


# The cases: each sets up its hosts, starts the daemon (Collector.start) and
# returns the logins it must show and how many warnings it may write.

def clocks_apart(c):
    hosts = [c.host("10.0.0.2", "web-1"), c.host("10.0.0.3", "web-2", skew=-10 * MINUTES),
             c.host("10.0.0.4", "web-3", skew=10 * MINUTES)]
    c.start()
    return [host.login("root" if (i + n) % 2 else "deploy")
            for n in range(4) for i, host in enumerate(hosts)], 0


def uploads_late(c):
    a, b, late = c.host("10.0.0.2", "web-1"), c.host("10.0.0.3", "web-2"), c.host("10.0.0.4",
                                                                                   "web-3")
    c.start()
    events = []
    for _ in range(3):
        events += [a.login(), b.login("deploy"), late.login(late=30)]
    return events, 0


def same_moment(c):
    a, b = c.host("10.0.0.2", "web-1"), c.host("10.0.0.3", "web-2")
    c.start()
    events = []
    for _ in range(5):
        usec = a.now_usec()
        events += [a.login(usec=usec, send=a.send), b.login(usec=usec, send=b.send)]
        a.wait_written()
        b.wait_written()
    return events, 0


def sent_again_after_an_outage(c):
    hosts = [c.host("10.0.0.2", "web-1"), c.host("10.0.0.3", "web-2", skew=-10 * MINUTES)]
    c.start()
    events = [host.login() for host in hosts]
    for host in hosts:
        host.stop()
        host.start()
        host.resend()
    return events + [host.login() for host in hosts], 0


def host_new_after_the_start(c):
    # The new host's file comes into the directory with three logins in it
    # already; it was written in a folder beside it that the daemon does not
    # follow (only folders named by a machine id are).
    a = c.host("10.0.0.2", "web-1")
    c.start()
    events = [a.login()]
    new = c.host("10.0.0.9", "db-1", skew=-10 * MINUTES, folder="staging")
    new.join()
    events += [new.login() for _ in range(3)]
    new.move_to(c.directory)
    return events + [a.login(), new.login()], 0


def host_moved_in_and_nothing_written_after(c):
    # As an operator's `mv` or journal-remote's rotation does: the move alone
    # must bring the host's logins, with nothing written to any file after it.
    a = c.host("10.0.0.2", "web-1")
    c.start()
    events = [a.login()]
    c.daemon.wait_handled(events)
    new = c.host("10.0.0.9", "db-1", folder="staging")
    new.join()
    events += [new.login() for _ in range(2)]
    new.move_to(c.directory, restart=False)
    c.daemon.wait_handled(events)
    new.start()
    return events + [a.login(), new.login()], 0


def empty_and_unreadable_files(c):
    a = c.host("10.0.0.2", "web-1")
    with open(os.path.join(c.directory, "remote-10.0.0.8.journal"), "wb") as f:
        f.write(os.urandom(64 * 1024))
    open(os.path.join(c.directory, "remote-10.0.0.9.journal"), "wb").close()
    c.start()
    events = [a.login()]
    filled = c.host("10.0.0.9", "db-1")  # journal-remote makes a journal of the empty file
    filled.join()
    return events + [filled.login(), a.login()], 1


def host_in_a_machine_folder(c):
    a = c.host("10.0.0.2", "web-1")
    b = c.host("10.0.0.3", "web-2", skew=10 * MINUTES, folder=secrets.token_hex(16))
    c.start()
    return [a.login(), b.login(), a.login(), b.login()], 0


def rotated_and_vacuumed(c):
    a, b = c.host("10.0.0.2", "web-1"), c.host("10.0.0.3", "web-2", skew=10 * MINUTES)
    c.start()
    events = [a.login(), b.login()]
    a.fill_until_rotated()
    events += [a.login(), b.login()]
    a.fill_until_rotated()
    events.append(a.login())
    # Once the daemon has read them, the vacuum takes both archived files
    # (it counts the active ones among the files it leaves).
    c.daemon.wait_handled(events)
    archived = a.archived()
    c.journalctl("--vacuum-files=1")
    if any(map(os.path.exists, archived)):
        raise AssertionError(f"the vacuum left some of {archived}: the case is not made")
    return events + [a.login(), b.login()], 0


def file_replaced_under_its_name(c):
    # Another file moved over a host's file: the same name, another file.
    a = c.host("10.0.0.2", "web-1")
    c.start()
    events = [a.login()]
    c.daemon.wait_handled(events)
    a.stop()
    staging = os.path.join(c.directory, "staging")  # beside it, on the same file system
    os.makedirs(staging, exist_ok=True)
    other = Host(staging, "10.0.0.2", "web-1b")
    other.start()
    other.join()
    events += [other.login() for _ in range(2)]
    other.stop()
    os.rename(other.path, a.path)
    c.daemon.wait_handled(events)
    a.start()
    return events + [a.login()], 0


def directory_made_anew(c):
    # rm -r DIR; mkdir DIR: the watch of the old directory is gone with it.
    c.directory = os.path.join(c.directory, "remote")
    os.mkdir(c.directory)
    a = c.host("10.0.0.2", "web-1")
    c.start()
    events = [a.login()]
    c.daemon.wait_handled(events)
    a.stop()
    shutil.rmtree(c.directory)
    # A while without it, as between an operator's two commands: the
    # daemon has looked and found nothing to watch by then.
    time.sleep(1.5)
    os.mkdir(c.directory)
    b = c.host("10.0.0.3", "web-2")
    b.join()
    return events + [b.login() for _ in range(2)], 0


def directory_not_there_at_the_start(c):
    # The receiver makes its directory at the first upload: the daemon
    # waits for it (one line), and follows it once it is there.
    c.directory = os.path.join(c.directory, "remote")
    c.start()
    os.mkdir(c.directory)
    a = c.host("10.0.0.2", "web-1")
    a.join()
    return [a.login() for _ in range(2)], 1


def host_joins_with_its_past(c):
    # A host pointed at a running collector uploads its journal of before:
    # logins of two hours and of half an hour ago, learned, not alerted, and
    # one line that says so; what it logs after it joined is shown.
    a = c.host("10.0.0.2", "web-1")
    c.start()
    events = [a.login()]
    new = c.host("10.0.0.9", "db-1")
    for late in (7200, 1800, 1800):
        new.login(late=late)
    return events + [new.login(), a.login()], 1


CASES = [clocks_apart, uploads_late, same_moment, sent_again_after_an_outage,
         host_new_after_the_start, host_moved_in_and_nothing_written_after,
         empty_and_unreadable_files, host_in_a_machine_folder, rotated_and_vacuumed,
         file_replaced_under_its_name, directory_made_anew, directory_not_there_at_the_start,
         host_joins_with_its_past]


class CollectorDirectory(environment.TestCase):

    def test_every_hosts_logins_once(self):
        for case in CASES:
            with self.subTest(case.__name__):
                print(f"\n  {case.__name__}:", end="", file=sys.stderr, flush=True)
                c = Collector(self)
                events, warnings = case(c)
                c.finish(events, warnings)

    def test_restart_with_a_state_directory_loses_and_doubles_nothing(self):
        # Logins on hosts whose clocks differ while the daemon is stopped, one
        # of them in a file rotated meanwhile: shown once after the start,
        # and nothing of the first run again.
        c = Collector(self)
        hosts = [c.host("10.0.0.2", "web-1"), c.host("10.0.0.3", "web-2", skew=-10 * MINUTES),
                 c.host("10.0.0.4", "web-3", skew=10 * MINUTES)]
        state = os.path.join(self.env.workdir, "state-" + secrets.token_hex(4))
        os.mkdir(state, 0o700)
        c.start(state)
        c.stop_and_check([host.login(user) for user in ("root", "deploy") for host in hosts])
        # The collector went down before it acknowledged them: each uploader
        # sends both logins again once it is back.
        for host in hosts:
            host.stop()
            host.start()
            host.resend(logins=2)
        down = [host.login(user) for user in ("root", "deploy") for host in hosts]
        hosts[1].fill_until_rotated()
        down.append(hosts[1].login())
        c.start_daemon(state)
        c.finish(down + [host.login("deploy") for host in hosts])


def setup(env):
    missing = tools.missing(tools.COLLECTOR_TOOLS)
    if missing:
        raise AssertionError(f"missing: {missing}")


if __name__ == "__main__":
    environment.main(setup)
