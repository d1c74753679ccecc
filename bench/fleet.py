#!/usr/bin/python3
"""Fleet benchmark: tarnwick --directory on a collector's folder of remote
journals, beside `journalctl -f -D` on the same folder.

Each of N simulated hosts (200) is one systemd-journal-remote writing the
export stream it is handed into DIR/remote-HOST.journal, as the collector's
journal-remote does for each host's journal-upload; the hosts' clocks differ
by up to ±15 minutes. 50 logins per host go out interleaved (a random order
of the hosts in each round, one fifth of them root), at a steady rate. During
the run: a rotation of some hosts' files (journald's way: the writer stops,
its file is archived under its archived name and a new one begun), an outage
of some hosts' writers after which each sends its last entry again, as
journal-upload does, a vacuum of the archived files, and a restart of
tarnwick (SIGINT, then a new start on the same $STATE_DIRECTORY).

Printed: logins missed and doubled by tarnwick (and by journalctl); the time
from handing the entry to its host's writer to tarnwick's card, p50 and p99
(over logins written while a tarnwick ran); CPU per entry written, tarnwick
against journalctl; tarnwick's peak RssAnon and open descriptors. Then a
scaling probe: hosts × logins per second, raised until the latency, a miss,
tarnwick's CPU or the writers give out.

Run as root: PYTHONPATH=tests/lib bench/fleet.py --daemon build/tarnwick
[--hosts 200] [--logins 50] [--rate 200] [--probe | --no-probe]
Prints figures only; it asserts nothing about them.
"""

import argparse
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter, defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from burst import cpu_ns, rss_anon_kib  # noqa: E402
from tarnwick_test.collector import Host  # noqa: E402
from tarnwick_test.daemon import Daemon  # noqa: E402
from tarnwick_test.journal import SUPPRESSED_MESSAGE_ID  # noqa: E402
from tarnwick_test.namespaces import enter_namespace  # noqa: E402
from tarnwick_test.tools import JOURNALCTL  # noqa: E402

# The daemon's own matches, given to journalctl too.
MATCHES = ["_TRANSPORT=syslog", "SYSLOG_IDENTIFIER=sshd", "SYSLOG_IDENTIFIER=sshd-session",
           "_UID=0", "+", "_UID=0", "_TRANSPORT=driver", f"MESSAGE_ID={SUPPRESSED_MESSAGE_ID}"]
CARD_MESSAGE = "消息: ".encode()
SKEW = 15 * 60  # seconds a host's clock may be off, either way


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


class ExportCounter(threading.Thread):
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
        self.exported = ExportCounter(out_r)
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
            "live": len(live),
            "cpu_us_per_entry": cpu / 1e3 / self.entries,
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


def paced(fleet, order, rate, events=None):
    """Hands the logins of `order` (host indices) to the writers at `rate` per
    second, one in five root; events maps a position in `order` to a function
    run there. Returns the rate achieved."""
    events = events or {}
    started = time.monotonic()
    for k, index in enumerate(order):
        if k in events:
            events[k]()
        ahead = started + k / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        fleet.login(index, "root" if k % 5 == 0 else "deploy")
    return len(order) / (time.monotonic() - started)


def fleet_run(args):
    fleet = Fleet(args.daemon, args.hosts, args.seed)
    try:
        n = args.hosts
        order = [i for _ in range(args.logins) for i in fleet.rng.sample(range(n), n)]
        total = len(order)
        restart = []
        churn = fleet.rng.sample(range(n), 20)
        events = {
            total * 3 // 10: lambda: fleet.rotate(churn[:10]),
            total * 4 // 10: lambda: fleet.outage(churn[10:]),
            total // 2: lambda: restart.append(fleet.restart()),
            total * 7 // 10: fleet.vacuum,
        }
        rate = paced(fleet, order, args.rate, events)
        for thread in restart:
            thread.join()
        fleet.drain()
        result = fleet.results()
        result["rate"] = rate
        return result
    finally:
        fleet.close()


def report(r, hosts):
    print(f"{hosts} hosts, {r['logins']} logins at {r['rate']:.0f}/s, {r['entries']} entries "
          f"written (with the re-sends); clocks within ±{SKEW // 60} min")
    print(f"{'':40} {'tarnwick':>12} {'journalctl -f -D':>18}")
    print(f"{'logins missed':40} {r['missed']:>12} {r['journalctl_missed']:>18}")
    print(f"{'logins shown more than once':40} {r['doubled']:>12} {r['journalctl_doubled']:>18}")
    print(f"{'CPU per entry written (us)':40} {r['cpu_us_per_entry']:>12.1f} "
          f"{r['journalctl_us_per_entry']:>18.1f}")
    print(f"{'CPU per entry, tarnwick / journalctl':40} "
          f"{r['cpu_us_per_entry'] / r['journalctl_us_per_entry']:>12.2f}")
    print(f"{'write -> card p50 (ms)':40} {r['p50_ms']:>12.1f}")
    print(f"{'write -> card p99 (ms)':40} {r['p99_ms']:>12.1f}   (over {r['live']} logins "
          f"written while a tarnwick ran)")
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
    parser.add_argument("--seed", type=int, default=31)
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
    report(fleet_run(args), args.hosts)
    if args.probe:
        probe(args)


if __name__ == "__main__":
    main()
