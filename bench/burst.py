#!/usr/bin/python3
"""Burst benchmark: tarnwick beside `journalctl -f -o export`, following the
same private journal, while 100,000 sshd lines arrive as fast as journald
takes them; then tarnwick's idle CPU and wake-ups, and its send-to-card
latency over logins at uneven gaps, pooled over the runs.

With --rotate-every N the journal is rotated (`journalctl --rotate`) after
every N lines of the burst and before one spaced login in 20, so that the lag
and the latency are those of a follower that must also find new files.

Run as root: PYTHONPATH=tests/lib bench/burst.py --daemon build/tarnwick [--runs 3] [--lines 100000]
[--rotate-every N] [--rules] [--distinct-failures]
Prints figures only; it asserts nothing about them.
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from tarnwick_test.daemon import Daemon
from tarnwick_test.journal import SUPPRESSED_MESSAGE_ID, Journald
from tarnwick_test.namespaces import enter_namespace
from tarnwick_test.oracle import CARD_BOTTOM, CARD_TOP, ROOT_LOGIN_LINE
from tarnwick_test.tools import JOURNALCTL

# The daemon's own matches: sshd's syslog entries, or journald's notices of dropped lines.
MATCHES = ["_TRANSPORT=syslog", "_UID=0", "SYSLOG_IDENTIFIER=sshd", "SYSLOG_IDENTIFIER=sshd-session",
           "+", "_UID=0", "_TRANSPORT=driver", f"MESSAGE_ID={SUPPRESSED_MESSAGE_ID}"]
ROTATE_SPACED = 20  # with rotations, one spaced login in this many follows a rotation
SLOW_MS = 100  # a send-to-card latency above this is counted as slow
# Above this a card was held back, not merely slow: a login that a look inside
# journald's append hid until a later entry came.
LATE_MS = 1000
CARD_WAIT_S = 10  # how long a spaced login's card is waited for before the next login is sent


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def schedstat(pid):
    """Summed over all the process's threads: time on a CPU in nanoseconds
    (far finer than the clock ticks of /proc/PID/stat) and the times a thread
    was put on a CPU (its wake-ups, when it mostly sleeps)."""
    ns = slices = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            fields = f.read().split()
        ns += int(fields[0])
        slices += int(fields[2])
    return ns, slices


def cpu_ns(pid):
    return schedstat(pid)[0]


def rss_anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def spaced_user(n):
    """The user line of the card of the n-th spaced login."""
    return f"用户: spaced{n}\n".encode()


def card_time(data, times, user_line):
    """When the first line of the card that holds `user_line` came (times:
    each line feed's arrival), or infinity if no card holds it."""
    at = data.find(user_line)
    if at < 0:
        return float("inf")
    return times[data.count(b"\n", 0, data.rfind(CARD_TOP.encode(), 0, at))]


def line(i, distinct_failures=False):
    """The i-th line of the burst: 90 % failed passwords, 9 % accepted
    logins of normal users, 1 % root logins. With `distinct_failures` each
    failure comes from an address, and a /24, of its own."""
    if i % 100 == 0:
        return f"Accepted publickey for root from 192.0.2.{i % 250} port {1024 + i % 60000} ssh2"
    if i % 10 == 0:
        return f"Accepted password for user{i % 997} from 198.51.100.{i % 250} port {1024 + i % 60000} ssh2"
    source = (f"{11 + i // 65536}.{i // 256 % 256}.{i % 256}.1" if distinct_failures
              else f"203.0.113.{i % 250}")
    return (f"Failed password for invalid user guest{i % 991} from {source} "
            f"port {1024 + i % 60000} ssh2")


class ExportCounter(threading.Thread):
    """Counts the entries of journalctl's export output as it arrives,
    keeping none of it, and notes when the last bytes came."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.entries = 0
        self.last_arrival = None
        self.cond = threading.Condition()
        self.start()

    def run(self):
        carry = b"\n"  # the stream starts at a line start
        while chunk := os.read(self.fd, 1 << 20):
            data = carry + chunk
            with self.cond:
                self.entries += data.count(b"\n__CURSOR=")
                self.last_arrival = time.monotonic()
                self.cond.notify_all()
            carry = data[-10:]

    def wait_entries(self, n, timeout, settle=3.0):
        """Until n entries are out, or none has come for `settle` seconds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.entries < n and time.monotonic() < deadline:
                before = self.entries
                self.cond.wait(settle)
                if self.entries == before:
                    break
            return self.entries


class Sampler(threading.Thread):
    """Peak RssAnon of each process, split at the moment `mark` is set."""

    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids = pids
        self.before_mark = {p: 0 for p in pids}
        self.overall = {p: 0 for p in pids}
        self.mark = threading.Event()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            for p in self.pids:
                kib = rss_anon_kib(p)
                self.overall[p] = max(self.overall[p], kib)
                if not self.mark.is_set():
                    self.before_mark[p] = max(self.before_mark[p], kib)
            time.sleep(0.01)


def one_run(binary, lines, idle_seconds, spaced, rotate_every, rules=False,
            distinct_failures=False):
    workdir = tempfile.mkdtemp(prefix="tarnwick-bench-")
    journald = Journald(workdir)
    journald.start("volatile")
    extra_env = {}
    if rules:
        # A configuration directory with no files: the rules under their defaults.
        extra_env["CONFIGURATION_DIRECTORY"] = os.path.join(workdir, "configuration")
        os.makedirs(extra_env["CONFIGURATION_DIRECTORY"])
    daemon = Daemon(binary, workdir, tz="UTC", extra_env=extra_env)
    out_r, out_w = os.pipe()
    journalctl = subprocess.Popen([JOURNALCTL, "-f", "-n", "0", "-o", "export", *MATCHES],
                                  stdout=out_w, stderr=subprocess.DEVNULL)
    os.close(out_w)
    exported = ExportCounter(out_r)
    daemon.wait_running()

    accepted = sum(1 for i in range(lines) if i % 10 == 0)
    roots = sum(1 for i in range(lines) if i % 100 == 0)
    sampler = Sampler([daemon.pid, journalctl.pid])
    sampler.start()
    cpu0 = {p: cpu_ns(p) for p in sampler.pids}
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.connect("/dev/log")
    started = time.monotonic()
    for i in range(lines):
        if i == lines // 10:
            sampler.mark.set()
        sock.send(f"<38>sshd[{1000 + i % 30000}]: {line(i, distinct_failures)}".encode())
        if rotate_every and (i + 1) % rotate_every == 0:
            subprocess.run([JOURNALCTL, "--rotate"], check=True)
    last_send = time.monotonic()
    # The last line is an accepted login (lines is a multiple of 10 plus one).
    daemon.wait_stderr_count("SSH登录事件: ", accepted, timeout=120)
    daemon.wait_stderr_count(ROOT_LOGIN_LINE, roots, timeout=120)
    daemon.wait_cards(accepted, timeout=120)
    exported_entries = exported.wait_entries(lines, timeout=120)
    ended = {daemon.pid: max(daemon.stdout.line_times()[-1], daemon.stderr.line_times()[-1]),
             journalctl.pid: exported.last_arrival}
    time.sleep(0.5)  # both readers are idle again: what they spent is the burst's
    cpu1 = {p: cpu_ns(p) for p in sampler.pids}
    sampler.done.set()
    sampler.join()

    result = {"send_rate": lines / (last_send - started)}
    for name, pid in (("tarnwick", daemon.pid), ("journalctl", journalctl.pid)):
        cpu = (cpu1[pid] - cpu0[pid]) / 1e9
        result[name] = {
            "cpu_s": cpu,
            "us_per_entry": cpu / lines * 1e6,
            "lag_ms": (ended[pid] - last_send) * 1e3,
            "rss_10k_kib": sampler.before_mark[pid],
            "rss_all_kib": sampler.overall[pid],
        }
    data = daemon.stdout.data
    result["tarnwick"]["cards"] = data.count(CARD_BOTTOM.encode() + b"\n")
    result["tarnwick"]["summaries"] = daemon.stderr.data.count("SSH登录事件: ".encode())
    result["tarnwick"]["root_lines"] = daemon.stderr.data.count(ROOT_LOGIN_LINE.encode())
    result["expected"] = {"accepted": accepted, "root": roots, "lines": lines}
    result["journalctl"]["entries"] = exported_entries
    journalctl.kill()

    # Idle: a quiet journal, polled ten times a second; beside it, a process
    # that only sleeps in the same 100 ms steps, for the cost of the wake-ups.
    floor = subprocess.Popen([os.path.join(os.path.dirname(binary), "bench", "sleep_floor")])
    time.sleep(0.2)
    before = {p: schedstat(p) for p in (daemon.pid, floor.pid)}
    t0 = time.monotonic()
    time.sleep(idle_seconds)
    elapsed = time.monotonic() - t0
    for name, pid in (("idle", daemon.pid), ("floor", floor.pid)):
        ns, slices = schedstat(pid)
        result[f"{name}_percent"] = (ns - before[pid][0]) / 1e9 / elapsed * 100
        result[f"{name}_wakeups"] = (slices - before[pid][1]) / elapsed
    floor.kill()

    # Latency from send to card, over logins spaced at uneven gaps so that
    # they fall at every phase of the polling cadence. A card that has not
    # come after CARD_WAIT_S is counted late and the series goes on: such a
    # login may show only once a later entry comes, and its latency is taken
    # then; one never shown counts as infinite.
    sent, late = [], 0
    for n in range(spaced):
        if rotate_every and n % ROTATE_SPACED == ROTATE_SPACED - 1:
            subprocess.run([JOURNALCTL, "--rotate"], check=True)
        start = len(daemon.stdout.data)
        sent.append(time.monotonic())
        sock.send(f"<38>sshd[4242]: Accepted password for spaced{n} from 192.0.2.1 port 22 ssh2".encode())
        try:
            daemon.stdout.wait_for(lambda data: data.find(spaced_user(n), start) >= 0, CARD_WAIT_S)
        except AssertionError:
            late += 1
        time.sleep(0.023 + (n * 37 % 100) / 1000)
    data, times = daemon.stdout.data, daemon.stdout.line_times()
    latencies = [(card_time(data, times, spaced_user(n)) - at) * 1e3 for n, at in enumerate(sent)]
    result["latencies_ms"] = latencies
    result["latency_late"] = late
    result["latency_p50_ms"] = percentile(latencies, 0.5)
    result["latency_p99_ms"] = percentile(latencies, 0.99)
    result["latency_max_ms"] = max(latencies)
    result["latency_slow"] = sum(ms > SLOW_MS for ms in latencies)
    result["latency_held"] = sum(ms > LATE_MS for ms in latencies)
    sock.close()
    daemon.interrupt()
    journald.stop()
    journald.wipe()
    return result


def report(runs):
    def med(path):
        values = []
        for r in runs:
            v = r
            for key in path:
                v = v[key]
            values.append(v)
        return statistics.median(values), values

    rows = [
        ("send rate (lines/s)", ("send_rate",), "{:.0f}"),
        ("tarnwick CPU over burst (s)", ("tarnwick", "cpu_s"), "{:.3f}"),
        ("journalctl CPU over burst (s)", ("journalctl", "cpu_s"), "{:.3f}"),
        ("tarnwick CPU per entry (us)", ("tarnwick", "us_per_entry"), "{:.2f}"),
        ("journalctl CPU per entry (us)", ("journalctl", "us_per_entry"), "{:.2f}"),
        ("tarnwick lag after the last entry (ms)", ("tarnwick", "lag_ms"), "{:.0f}"),
        ("journalctl lag after the last entry (ms)", ("journalctl", "lag_ms"), "{:.0f}"),
        ("tarnwick peak RssAnon at 10k (KiB)", ("tarnwick", "rss_10k_kib"), "{:.0f}"),
        ("tarnwick peak RssAnon at 100k (KiB)", ("tarnwick", "rss_all_kib"), "{:.0f}"),
        ("journalctl peak RssAnon at 10k (KiB)", ("journalctl", "rss_10k_kib"), "{:.0f}"),
        ("journalctl peak RssAnon at 100k (KiB)", ("journalctl", "rss_all_kib"), "{:.0f}"),
        ("tarnwick idle CPU (% of a core)", ("idle_percent",), "{:.3f}"),
        ("bare 10 Hz sleep loop (% of a core)", ("floor_percent",), "{:.3f}"),
        ("tarnwick idle wake-ups per second", ("idle_wakeups",), "{:.1f}"),
        ("bare 10 Hz sleep loop wake-ups per second", ("floor_wakeups",), "{:.1f}"),
        ("send-to-card latency p50 (ms)", ("latency_p50_ms",), "{:.1f}"),
        ("send-to-card latency p99 (ms)", ("latency_p99_ms",), "{:.1f}"),
        ("send-to-card latency max (ms)", ("latency_max_ms",), "{:.1f}"),
        (f"send-to-card samples above {SLOW_MS} ms", ("latency_slow",), "{:.0f}"),
        (f"send-to-card samples above {LATE_MS} ms", ("latency_held",), "{:.0f}"),
        (f"spaced logins not shown within {CARD_WAIT_S} s", ("latency_late",), "{:.0f}"),
    ]
    print(f"{'figure':42} {'median':>10}   runs")
    for label, path, fmt in rows:
        m, values = med(path)
        print(f"{label:42} {fmt.format(m):>10}   " + " ".join(fmt.format(v) for v in values))
    ratios = [r["tarnwick"]["us_per_entry"] / r["journalctl"]["us_per_entry"] for r in runs]
    print(f"{'CPU per entry, tarnwick / journalctl':42} {statistics.median(ratios):>10.3f}   "
          + " ".join(f"{x:.3f}" for x in ratios))
    pooled = [ms for r in runs for ms in r["latencies_ms"]]
    print(f"send-to-card latency pooled over {len(runs)} runs ({len(pooled)} logins): "
          f"p50 {percentile(pooled, 0.5):.1f} ms, p99 {percentile(pooled, 0.99):.1f} ms, "
          f"max {max(pooled):.1f} ms, {sum(ms > SLOW_MS for ms in pooled)} above {SLOW_MS} ms, "
          f"{sum(ms > LATE_MS for ms in pooled)} above {LATE_MS} ms, "
          f"{sum(r['latency_late'] for r in runs)} not shown within {CARD_WAIT_S} s")
    for i, r in enumerate(runs):
        t, e = r["tarnwick"], r["expected"]
        print(f"run {i + 1}: cards {t['cards']}/{e['accepted']}, summaries {t['summaries']}/"
              f"{e['accepted']}, root lines {t['root_lines']}/{e['root']}; journalctl exported "
              f"{r['journalctl']['entries']}/{e['lines']} entries")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--lines", type=int, default=100_000)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--spaced", type=int, default=200)
    parser.add_argument("--rotate-every", type=int, default=0,
                        help="journalctl --rotate after every N lines of the burst and before one "
                             f"spaced login in {ROTATE_SPACED} (0: never)")
    parser.add_argument("--rules", action="store_true",
                        help="run the daemon as the service does with a configuration directory "
                             "($CONFIGURATION_DIRECTORY, no files in it): its rules under their "
                             "defaults")
    parser.add_argument("--distinct-failures", action="store_true",
                        help="each failed password from an address and a /24 of its own")
    args = parser.parse_args()
    args.lines = args.lines // 10 * 10 + 1  # end on an accepted login
    enter_namespace()
    runs = []
    for n in range(args.runs):
        runs.append(one_run(os.path.abspath(args.daemon), args.lines, args.idle_seconds, args.spaced,
                            args.rotate_every, args.rules, args.distinct_failures))
        print(f"run {n + 1} of {args.runs} done", file=sys.stderr)
    report(runs)


if __name__ == "__main__":
    main()
