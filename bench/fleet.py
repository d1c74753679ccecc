#!/usr/bin/python3
"""Fleet benchmark: tarnwick --directory on a collector's folder of remote
journals, beside `journalctl -f -D` on the same folder, and against
journalctl printing every entry of the folder's files at once.

Each of N simulated hosts (200) is one systemd-journal-remote writing the
export stream it is handed into DIR/remote-HOST.journal, as the collector's
journal-remote does for each host's journal-upload; the hosts' clocks differ
by up to ±15 minutes. The entries go out interleaved (a random order of the
hosts in each round), at a steady rate, in two cases:
- all logins: 50 logins per host at 200/s, one fifth of them root;
- a mix: 500 entries per host at 2,000/s, 1 % of them logins (one fifth of
  those root) among other programs' lines (cron, systemd, nginx, postfix,
  the kernel).
During each run: a rotation of some hosts' files (journald's way: the writer
stops, its file is archived under its archived name and a new one begun), an
outage of some hosts' writers after which each sends its last entry again,
as journal-upload does, a vacuum of the archived files, and a restart of
tarnwick (SIGINT, then a new start on the same $STATE_DIRECTORY).

Printed per case: logins missed and doubled by tarnwick (and by journalctl
-f -D, which follows the folder beside it with the same matches); the time
from handing the entry to its host's writer to tarnwick's card, p50, p99 and
max (over logins written while a tarnwick ran); tarnwick's CPU per entry
written and per login; the anchor: the CPU per entry of `journalctl -D DIR
-o export` printing every entry of the folder's files once the run is over
(to a pipe, as tarnwick's output goes; median of three passes), and the
ratio of tarnwick's figure to it; journalctl -f -D's CPU per entry written;
tarnwick's peak RssAnon and open descriptors. Then two cases of a
collector's life: a restart between uploads and their re-sends (each host
sends its logins of before the restart again, as journal-upload sends what
the collector had not acknowledged; half of them while tarnwick is down,
half right after its start): logins missed and shown more than once; and a
host joining with 10,000 past logins in its first upload: how long its
writer took, how long until the card of its login after them (tarnwick
has read its whole past then), tarnwick's CPU meanwhile, the lines that say
its past was learned (one), and the cards and alerts of its past (none) and
of its login after it joined. Then a scaling probe over all
logins: hosts × logins per second, raised until the latency, a miss,
tarnwick's CPU or the writers give out.

Run as root: PYTHONPATH=tests/lib bench/fleet.py --daemon build/tarnwick
[--hosts 200] [--logins 50] [--rate 200] [--mix | --no-mix] [--mix-entries 500] [--mix-rate 2000]
[--resend | --no-resend] [--joining | --no-joining] [--probe | --no-probe]
Prints figures only; it asserts nothing about them.
"""

import argparse
import os
import random
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter, defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from burst import ExportCounter, cpu_ns, percentile, rss_anon_kib  # noqa: E402
from tarnwick_test.collector import Host, export  # noqa: E402
from tarnwick_test.daemon import Daemon  # noqa: E402
from tarnwick_test.journal import SUPPRESSED_MESSAGE_ID  # noqa: E402
from tarnwick_test.namespaces import enter_namespace  # noqa: E402
from tarnwick_test.tools import JOURNALCTL  # noqa: E402

# The daemon's own matches, given to journalctl too.
MATCHES = ["_TRANSPORT=syslog", "_UID=0", "SYSLOG_IDENTIFIER=sshd", "SYSLOG_IDENTIFIER=sshd-session",
           "+", "_UID=0", "_TRANSPORT=driver", f"MESSAGE_ID={SUPPRESSED_MESSAGE_ID}"]
CARD_MESSAGE = "消息: ".encode()
SKEW = 15 * 60  # seconds a host's clock may be off, either way
MIX_LOGIN_EVERY = 100  # in the mix, one entry in this many is a login

# Other programs' lines in the mix: identifier, transport, _UID, unit, message
# ({n} an entry's number). None of them is sshd's.
OTHER_PROGRAMS = [
    ("CRON", "syslog", 0, "cron.service",
     "(root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)"),
    ("systemd", "journal", 0, "init.scope", "Started session-{n}.scope - Session {n} of User deploy."),
    ("nginx", "stdout", 33, "nginx.service",
     '198.18.{a}.{b} - - "GET /api/v1/items/{n} HTTP/1.1" 200 {size} "-" "Mozilla/5.0"'),
    ("postfix/smtpd", "syslog", 107, "postfix@-.service", "connect from unknown[198.18.{a}.{b}]"),
    ("kernel", "kernel", 0, None,
     "[UFW BLOCK] IN=eth0 OUT= SRC=198.18.{a}.{b} DST=10.0.0.2 LEN=44 PROTO=TCP SPT={size} DPT=23"),
    ("systemd", "journal", 0, "init.scope", "logrotate.service: Deactivated successfully."),
]


def other_fields(host, n):
    """The fields of the n-th other program's entry of the mix on `host`."""
    identifier, transport, uid, unit, text = OTHER_PROGRAMS[n % len(OTHER_PROGRAMS)]
    message = text.format(n=n, a=n % 200, b=n % 250 + 1, size=1024 + n % 60000)
    fields = host.fields(message, 100 + n % 30000, identifier=identifier, _TRANSPORT=transport,
                         _UID=uid, _GID=uid, _SYSTEMD_UNIT=unit,
                         _SYSTEMD_CGROUP=f"/system.slice/{unit}")
    if unit is None:  # the kernel's entries come from no process or unit
        for name in ("SYSLOG_PID", "_PID", "_UID", "_GID", "_COMM", "_EXE", "_CAP_EFFECTIVE",
                     "_SYSTEMD_CGROUP", "_SYSTEMD_UNIT", "_SYSTEMD_SLICE"):
            del fields[name]
    return fields


def print_all(directory):
    """journalctl printing every entry of the folder's files at once, in the
    export format, to a pipe: the entries it printed and the CPU it took (ns)."""
    out_r, out_w = os.pipe()
    proc = subprocess.Popen([JOURNALCTL, "-q", "--no-pager", "-o", "export", "-D", directory],
                            stdin=subprocess.DEVNULL, stdout=out_w, stderr=subprocess.DEVNULL)
    os.close(out_w)
    counter = ExportCounter(out_r)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    counter.join()
    os.close(out_r)
    return counter.entries, (usage.ru_utime + usage.ru_stime) * 1e9


class MessageCounter(threading.Thread):
    """Counts each MESSAGE of journalctl's export output, keeping only the counts."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.messages = Counter()
        self.lock = threading.Lock()
        self.start()

    def run(self):
        carry = b""
        while chunk := os.read(self.fd, 1 << 20):
            lines = (carry + chunk).split(b"\n")
            carry = lines.pop()
            with self.lock:
                self.messages.update(line[8:] for line in lines if line.startswith(b"MESSAGE="))


class Sampler(threading.Thread):
    """Peak RssAnon and descriptors of whichever tarnwick runs now."""

    def __init__(self):
        super().__init__(daemon=True)
        self.pid = None
        self.rss_kib = 0
        self.fds = 0
        self.done = threading.Event()
        self.start()

    def run(self):
        while not self.done.wait(0.1):
            pid = self.pid
            if pid is None:
                continue
            try:
                self.rss_kib = max(self.rss_kib, rss_anon_kib(pid))
                self.fds = max(self.fds, len(os.listdir(f"/proc/{pid}/fd")))
            except OSError:
                pass


def thread_ns(pid):
    """Time on a CPU of each thread of the process, by thread id."""
    times = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            times[task] = int(f.read().split()[0])
    return times


def card_times(daemon):
    """Each card's message and when the test read its message line."""
    data, times = daemon.stdout.data, daemon.stdout.line_times()
    return [(line[len(CARD_MESSAGE):], at) for line, at in zip(data.split(b"\n"), times)
            if line.startswith(CARD_MESSAGE)]


class Fleet:
    """The collector's folder, its hosts and their writers, tarnwick and
    journalctl on it."""

    def __init__(self, binary, hosts, seed):
        self.rng = random.Random(seed)
        # On disk, as a collector's /var/log/journal/remote is.
        self.workdir = tempfile.mkdtemp(prefix="tarnwick-fleet-", dir="/var/tmp")
        self.directory = os.path.join(self.workdir, "remote")
        self.state = os.path.join(self.workdir, "state")
        os.mkdir(self.directory)
        os.mkdir(self.state, 0o700)
        self.binary = binary
        self.hosts = [Host(self.directory, f"10.{i // 200}.{i % 200}.2", f"node-{i}",
                           skew=self.rng.uniform(-SKEW, SKEW)) for i in range(hosts)]
        for host in self.hosts:
            host.start()
        # One login each before the start, which tarnwick does not show.
        for host in self.hosts:
            host.login("root", send=host.send)
        for host in self.hosts:
            host.wait_written()
        out_r, out_w = os.pipe()
        self.journalctl = subprocess.Popen(
            [JOURNALCTL, "-f", "-n", "0", "-q", "-o", "export", "--no-pager", "-D",
             self.directory, *MATCHES], stdin=subprocess.DEVNULL, stdout=out_w,
            stderr=subprocess.DEVNULL)
        os.close(out_w)
        self.exported = MessageCounter(out_r)
        self.sampler = Sampler()
        self.runs = []  # every tarnwick run, and the CPU it had used at its stop
        self.cpu = {}
        self.start_daemon()
        self.written = []  # (message, host index, when handed over, written while down)
        self.entries = 0  # entries handed to the writers since the start
        self.down = False

    def start_daemon(self):
        daemon = Daemon(self.binary, self.workdir, tz="UTC", args=("--directory", self.directory),
                        extra_env={"STATE_DIRECTORY": self.state})
        self.runs.append(daemon)
        daemon.wait_running()
        self.sampler.pid = daemon.pid
        return daemon

    def stop_daemon(self):
        daemon = self.runs[-1]
        self.cpu[daemon.pid] = cpu_ns(daemon.pid)
        self.sampler.pid = None
        daemon.signal(signal.SIGINT)
        daemon.wait_exit(60)

    def restart(self):
        """A restart of tarnwick in a thread of its own while the logins go on."""
        def run():
            self.down = True
            self.stop_daemon()
            time.sleep(1.0)
            self.start_daemon()
            self.down = False
        thread = threading.Thread(target=run)
        thread.start()
        return thread

    def login(self, index, user):
        host = self.hosts[index]
        handed = time.monotonic()
        event = host.login(user, send=host.send)
        self.written.append((event.message, index, handed, self.down))
        self.entries += 1

    def other(self, index, n):
        """The n-th other program's entry, on host `index`."""
        host = self.hosts[index]
        host.last = export(other_fields(host, n))
        host.send(host.last)
        self.entries += 1

    def rotate(self, indices):
        for i in indices:
            self.hosts[i].rotate_by_rename()

    def outage(self, indices):
        """Each writer stops and starts again, then gets its last entry once more."""
        for i in indices:
            host = self.hosts[i]
            host.stop()
            host.start()
            host.send(host.last)
            self.entries += 1

    def vacuum(self):
        subprocess.run([JOURNALCTL, "-q", "-D", self.directory, "--vacuum-files=1"], check=True,
                       capture_output=True)

    def drain(self, timeout=60):
        """Until tarnwick shows every login, or nothing new came for 5 s."""
        want = {m for m, *_ in self.written}
        deadline, last, last_change = time.monotonic() + timeout, -1, time.monotonic()
        while time.monotonic() < deadline:
            shown = {m for d in self.runs for m, _ in card_times(d)}
            if want <= shown:
                break
            if len(shown) != last:
                last, last_change = len(shown), time.monotonic()
            elif time.monotonic() - last_change > 5:
                break
            time.sleep(0.1)
        time.sleep(1.0)  # journalctl and the daemon are idle again

    def results(self):
        cpu = sum(self.cpu[d.pid] if d.pid in self.cpu else cpu_ns(d.pid) for d in self.runs)
        jcpu = cpu_ns(self.journalctl.pid)
        shown = defaultdict(list)
        for daemon in self.runs:
            for message, at in card_times(daemon):
                shown[message].append(at)
        with self.exported.lock:
            exported = Counter(self.exported.messages)
        live = [shown[m][0] - handed for m, _, handed, down in self.written if shown[m] and not down]
        return {
            "logins": len(self.written),
            "entries": self.entries,
            "missed": sum(not shown[m] for m, *_ in self.written),
            "doubled": sum(len(shown[m]) > 1 for m, *_ in self.written),
            "journalctl_missed": sum(exported[m] == 0 for m, *_ in self.written),
            "journalctl_doubled": sum(exported[m] > 1 for m, *_ in self.written),
            "p50_ms": percentile(live, 0.5) * 1e3,
            "p99_ms": percentile(live, 0.99) * 1e3,
            "max_ms": max(live, default=float("nan")) * 1e3,
            "held": sum(seconds > 1.0 for seconds in live),
            "live": len(live),
            "cpu_us_per_entry": cpu / 1e3 / self.entries,
            "cpu_us_per_login": cpu / 1e3 / len(self.written),
            "journalctl_us_per_entry": jcpu / 1e3 / self.entries,
            "rss_kib": self.sampler.rss_kib,
            "fds": self.sampler.fds,
        }

    def close(self):
        self.sampler.done.set()
        for daemon in self.runs:
            daemon.kill()
        self.journalctl.kill()
        self.journalctl.wait()
        for host in self.hosts:
            host.kill()
        shutil.rmtree(self.workdir, ignore_errors=True)


def paced(fleet, order, rate, events=None, login_every=1):
    """Hands the entries of `order` (host indices) to the writers at `rate`
    per second: one in `login_every` a login (one in five of those root), the
    others other programs' lines; events maps a position in `order` to a
    function run there. Returns the rate achieved."""
    events = events or {}
    started = time.monotonic()
    for k, index in enumerate(order):
        if k in events:
            events[k]()
        ahead = started + k / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        if k % login_every == 0:
            fleet.login(index, "root" if k // login_every % 5 == 0 else "deploy")
        else:
            fleet.other(index, k)
    return len(order) / (time.monotonic() - started)


def fleet_run(args, per_host, rate, login_every):
    """One run of `per_host` entries on each host, at `rate` per second, one
    in `login_every` a login, with the rotation, outage, restart and vacuum."""
    fleet = Fleet(args.daemon, args.hosts, args.seed)
    try:
        n = args.hosts
        order = [i for _ in range(per_host) for i in fleet.rng.sample(range(n), n)]
        total = len(order)
        restart = []
        churn = fleet.rng.sample(range(n), 20)
        events = {
            total * 3 // 10: lambda: fleet.rotate(churn[:10]),
            total * 4 // 10: lambda: fleet.outage(churn[10:]),
            total // 2: lambda: restart.append(fleet.restart()),
            total * 7 // 10: fleet.vacuum,
        }
        achieved = paced(fleet, order, rate, events, login_every)
        for thread in restart:
            thread.join()
        fleet.drain()
        result = fleet.results()
        result["rate"] = achieved
        passes = [print_all(fleet.directory) for _ in range(3)]
        printed = result["printed"] = passes[0][0]
        result["print_all_us_per_entry"] = statistics.median(ns for _, ns in passes) / 1e3 / printed
        return result
    finally:
        fleet.close()


def resend_across_restart(args, per_host=5):
    """`per_host` logins on every host, tarnwick stopped, then every host
    sends those logins again, as journal-upload sends what a collector that
    went down had not acknowledged: half of the hosts while tarnwick is
    down, the others right after its new start; then as many new logins.
    Each login must be shown once."""
    fleet = Fleet(args.daemon, args.hosts, args.seed)
    try:
        n = args.hosts

        def round_of_logins():
            order = [i for _ in range(per_host) for i in fleet.rng.sample(range(n), n)]
            paced(fleet, order, args.rate)
            fleet.drain()
        round_of_logins()
        fleet.stop_daemon()
        halves = (fleet.hosts[:n // 2], fleet.hosts[n // 2:])
        for host in halves[0]:
            host.resend(logins=per_host)
        fleet.start_daemon()
        for host in halves[1]:
            host.resend(logins=per_host)
        fleet.entries += n * per_host
        round_of_logins()
        r = fleet.results()
    finally:
        fleet.close()
    print(f"\n== a restart between uploads and their re-sends: {n} hosts, {r['logins']} logins; "
          f"each host sent its {per_host} logins before the restart again ({len(halves[0])} hosts "
          f"while tarnwick was down, {len(halves[1])} right after its start)")
    print(f"{'logins missed':40} {r['missed']:>12}")
    print(f"{'logins shown more than once':40} {r['doubled']:>12}")


def joining_host(args, past=10000):
    """A host that joins a running collector with `past` logins of an hour
    before in its first upload (one in five root), then logs in once: its
    past is to be learned without a card or an alert, in one line, and its
    login after it joined shown and alerted."""
    fleet = Fleet(args.daemon, args.hosts, args.seed)
    try:
        daemon = fleet.runs[-1]
        host = Host(fleet.directory, "10.250.0.2", "joining")
        fleet.hosts.append(host)
        host.start()
        hour_ago = host.now_usec(late=3600)
        data = []
        messages = {host.login("root" if i % 5 == 0 else "deploy", usec=hour_ago + i * 1000,
                               send=data.append).message for i in range(past)}
        cpu0 = cpu_ns(daemon.pid)
        handed = time.monotonic()
        host.send(b"".join(data), past)
        host.wait_written()
        written = time.monotonic() - handed
        # Its card comes once tarnwick has read the whole past before it.
        after = host.login("root", send=host.send)
        host.wait_written()
        daemon.stdout.wait_for(lambda d: after.message in d, timeout=600)
        through = next(at for m, at in card_times(daemon) if m == after.message) - handed
        cpu = cpu_ns(daemon.pid) - cpu0
        time.sleep(1.0)  # its alert line
        cards = [m for m, _ in card_times(daemon)]
        log = daemon.stderr.data.split(b"\n")
        alerts = [raw for raw in log if "[告警]".encode() in raw]
        said = sum(f"主机{host.name}加入前的{past}次SSH登录".encode() in raw for raw in log)
        past_cards = sum(m in messages for m in cards)
        past_alerts = sum(any(m in raw for m in messages) for raw in alerts)
        after_alerts = sum(after.message in raw for raw in alerts)
    finally:
        fleet.close()
    print(f"\n== a host joining with {past} past logins ({past // 5} root) in its first upload, "
          f"beside {args.hosts} hosts, then a login")
    print(f"{'written by its writer (s)':40} {written:>12.2f}")
    print(f"{'hand-over -> the card of its login (s)':40} {through:>12.2f}   (the whole past read "
          f"before it)")
    print(f"{'tarnwick CPU meanwhile (ms)':40} {cpu / 1e6:>12.1f}   "
          f"({cpu / 1e3 / past:.1f} us per past login)")
    print(f"{'lines saying its past was learned':40} {said:>12}")
    print(f"{'cards / alerts of its past':40} {past_cards:>6} / {past_alerts}")
    print(f"{'its login after it joined: cards/alerts':40} {cards.count(after.message):>6} / "
          f"{after_alerts}")


def report(case, r, hosts):
    print(f"== {case}: {hosts} hosts, {r['logins']} logins in {r['entries']} entries written (with "
          f"the re-sends) at {r['rate']:.0f} entries/s; clocks within ±{SKEW // 60} min")
    print(f"{'':40} {'tarnwick':>12} {'journalctl -o export':>21} {'journalctl -f -D':>18}")
    print(f"{'logins missed':40} {r['missed']:>12} {'':>21} {r['journalctl_missed']:>18}")
    print(f"{'logins shown more than once':40} {r['doubled']:>12} {'':>21} "
          f"{r['journalctl_doubled']:>18}")
    print(f"{'entries printed (all, once the run ends)':40} {'':>12} {r['printed']:>21}")
    print(f"{'CPU per entry (us)':40} {r['cpu_us_per_entry']:>12.1f} "
          f"{r['print_all_us_per_entry']:>21.1f} {r['journalctl_us_per_entry']:>18.1f}")
    print(f"{'CPU per login (us)':40} {r['cpu_us_per_login']:>12.1f}")
    print(f"{'CPU per entry, tarnwick / journalctl':40} "
          f"{r['cpu_us_per_entry'] / r['print_all_us_per_entry']:>12.2f}   (against printing every "
          f"entry at once)")
    print(f"{'write -> card p50 (ms)':40} {r['p50_ms']:>12.1f}")
    print(f"{'write -> card p99 (ms)':40} {r['p99_ms']:>12.1f}")
    print(f"{'write -> card max (ms)':40} {r['max_ms']:>12.1f}   (over {r['live']} logins "
          f"written while a tarnwick ran)")
    print(f"{'write -> card later than 1 s':40} {r['held']:>12}")
    print(f"{'peak RssAnon (KiB)':40} {r['rss_kib']:>12}")
    print(f"{'peak open descriptors':40} {r['fds']:>12}")


def probe(args):
    """Hosts × logins/s raised until the p99 passes 250 ms, a login is
    missed, tarnwick takes 90 % of a core, or the writers fall behind."""
    print(f"\n== scaling probe: {args.probe_seconds:g} s of logins per step, no restart")
    print(f"{'hosts':>6} {'target/s':>9} {'achieved/s':>11} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'missed':>7} {'tarnwick % core':>16} {'busiest thread':>15} {'idle % core':>12} {'writers % core':>15} "
          f"{'this script % core':>19}")
    for hosts in args.probe_hosts:
        rate = args.probe_start
        while True:
            fleet = Fleet(args.daemon, hosts, args.seed)
            try:
                # tarnwick with every host quiet, then under the load.
                idle0 = cpu_ns(fleet.runs[-1].pid)
                time.sleep(3)
                idle = (cpu_ns(fleet.runs[-1].pid) - idle0) / 1e9 / 3 * 100
                writers0 = sum(cpu_ns(h.proc.pid) for h in fleet.hosts)
                cpu0 = cpu_ns(fleet.runs[-1].pid)
                threads0 = thread_ns(fleet.runs[-1].pid)
                own0 = cpu_ns(os.getpid())
                count = int(rate * args.probe_seconds)
                order = [fleet.rng.randrange(hosts) for _ in range(count)]
                started = time.monotonic()
                achieved = paced(fleet, order, rate)
                fleet.drain(timeout=30)
                elapsed = time.monotonic() - started
                core = (cpu_ns(fleet.runs[-1].pid) - cpu0) / 1e9 / elapsed * 100
                threads1 = thread_ns(fleet.runs[-1].pid)
                busiest = max(t - threads0.get(k, 0) for k, t in threads1.items()) / 1e9 \
                    / elapsed * 100
                writers = (sum(cpu_ns(h.proc.pid) for h in fleet.hosts) - writers0) / 1e9 \
                    / elapsed * 100
                # The logins' sender and the readers of tarnwick's output share
                # this one Python process: at 100 % it is the harness that limits.
                own = (cpu_ns(os.getpid()) - own0) / 1e9 / elapsed * 100
                r = fleet.results()
            finally:
                fleet.close()
            print(f"{hosts:>6} {rate:>9} {achieved:>11.0f} {r['p50_ms']:>8.1f} "
                  f"{r['p99_ms']:>8.1f} {r['missed']:>7} {core:>16.1f} {busiest:>15.1f} {idle:>12.1f} "
                  f"{writers:>15.1f} {own:>19.1f}", flush=True)
            limits = [what for what, hit in (
                ("p99 over 250 ms", r["p99_ms"] > 250), ("logins missed", r["missed"] > 0),
                ("tarnwick at 90 % of a core", core > 90),
                ("a thread of tarnwick at 90 % of a core", busiest > 90),
                ("the writers fell behind", achieved < 0.9 * rate)) if hit]
            if limits or rate >= args.probe_max:
                print(f"{hosts} hosts: stopped at {rate}/s: {', '.join(limits) or 'the top rate'}")
                break
            rate *= 2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--hosts", type=int, default=200)
    parser.add_argument("--logins", type=int, default=50, help="per host")
    parser.add_argument("--rate", type=int, default=200, help="logins per second, all hosts")
    parser.add_argument("--mix", action=argparse.BooleanOptionalAction, default=True,
                        help="also the mix: 1 %% logins among other programs' lines")
    parser.add_argument("--mix-entries", type=int, default=500, help="entries per host in the mix")
    parser.add_argument("--mix-rate", type=int, default=2000,
                        help="entries per second in the mix, all hosts")
    parser.add_argument("--seed", type=int, default=31)
    parser.add_argument("--resend", action=argparse.BooleanOptionalAction, default=True,
                        help="also a restart between uploads and their re-sends")
    parser.add_argument("--joining", action=argparse.BooleanOptionalAction, default=True,
                        help="also a host joining with 10,000 past logins")
    parser.add_argument("--probe", action=argparse.BooleanOptionalAction, default=True)
    parser.add_argument("--probe-hosts", type=int, nargs="+", default=[200, 500])
    parser.add_argument("--probe-start", type=int, default=250)
    parser.add_argument("--probe-max", type=int, default=16000)
    parser.add_argument("--probe-seconds", type=float, default=5)
    args = parser.parse_args()
    args.daemon = os.path.abspath(args.daemon)
    enter_namespace()
    # A pipe to each host's writer.
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    report("all logins", fleet_run(args, args.logins, args.rate, 1), args.hosts)
    if args.mix:
        report("a mix, 1 % logins", fleet_run(args, args.mix_entries, args.mix_rate, MIX_LOGIN_EVERY),
               args.hosts)
    if args.resend:
        resend_across_restart(args)
    if args.joining:
        joining_host(args)
    if args.probe:
        probe(args)


if __name__ == "__main__":
    main()
