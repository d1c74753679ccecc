#!/usr/bin/python3
"""Burst benchmark: tarnwick beside `journalctl -f -o export`, following the
same private journal, while 100,000 sshd lines arrive as fast as journald
takes them; then tarnwick's idle CPU and its send-to-card latency.

Run as root: PYTHONPATH=tests/lib bench/burst.py --daemon build/tarnwick [--runs 3] [--lines 100000]
[--rotate-every N]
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
from tarnwick_test.oracle import CARD_BOTTOM, ROOT_LOGIN_LINE
from tarnwick_test.tools import JOURNALCTL

# The daemon's own matches: sshd's syslog entries, or journald's notices of dropped lines.
MATCHES = ["_TRANSPORT=syslog", "SYSLOG_IDENTIFIER=sshd", "SYSLOG_IDENTIFIER=sshd-session",
           "_UID=0", "+", "_UID=0", "_TRANSPORT=driver",
           f"MESSAGE_ID={SUPPRESSED_MESSAGE_ID}"]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def cpu_ns(pid):
    """Time on a CPU of all the process's threads, in nanoseconds (first field
    of schedstat): far finer than the clock ticks of /proc/PID/stat."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def rss_anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def line(i):
    """The i-th line of the burst: 90 % failed passwords, 9 % accepted
    logins of normal users, 1 % root logins."""
    if i % 100 == 0:
        return f"Accepted publickey for root from 192.0.2.{i % 250} port {1024 + i % 60000} ssh2"
    if i % 10 == 0:
        return f"Accepted password for user{i % 997} from 198.51.100.{i % 250} port {1024 + i % 60000} ssh2"
    return (f"Failed password for invalid user guest{i % 991} from 203.0.113.{i % 250} "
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


def one_run(binary, lines, idle_seconds, spaced, rotate_every):
    workdir = tempfile.mkdtemp(prefix="tarnwick-bench-")
    journald = Journald(workdir)
    journald.start("volatile")
    daemon = Daemon(binary, workdir, tz="UTC")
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
    cpu0 = {p: cpu_seconds(p) for p in sampler.pids}
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.connect("/dev/log")
    started = time.monotonic()
    for i in range(lines):
        if i == lines // 10:
            sampler.mark.set()
        sock.send(f"<38>sshd[{1000 + i % 30000}]: {line(i)}".encode())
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
    cpu1 = {p: cpu_seconds(p) for p in sampler.pids}
    sampler.done.set()
    sampler.join()

    result = {"send_rate": lines / (last_send - started)}
    for name, pid in (("tarnwick", daemon.pid), ("journalctl", journalctl.pid)):
        cpu = cpu1[pid] - cpu0[pid]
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
    c0, f0 = cpu_ns(daemon.pid), cpu_ns(floor.pid)
    t0 = time.monotonic()
    time.sleep(idle_seconds)
    elapsed = time.monotonic() - t0
    result["idle_percent"] = (cpu_ns(daemon.pid) - c0) / 1e9 / elapsed * 100
    result["floor_percent"] = (cpu_ns(floor.pid) - f0) / 1e9 / elapsed * 100
    floor.kill()

    # Latency from send to card, over logins spaced at uneven gaps so that
    # they fall at every phase of the polling cadence.
    latencies = []
    for n in range(spaced):
        cards = daemon.stdout.data.count(CARD_BOTTOM.encode() + b"\n")
        seen = len(daemon.stdout.line_times())
        sent = time.monotonic()
        sock.send(f"<38>sshd[4242]: Accepted password for spaced{n} from 192.0.2.1 port 22 ssh2".encode())
        daemon.wait_cards(cards + 1, timeout=10)
        # The card's first line is the first line feed after those seen before.
        latencies.append((daemon.stdout.line_times()[seen] - sent) * 1e3)
        time.sleep(0.023 + (n * 37 % 100) / 1000)
    latencies.sort()
    result["latency_p50_ms"] = latencies[len(latencies) // 2]
    result["latency_p99_ms"] = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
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
        ("tarnwick lag after last send (ms)", ("tarnwick", "lag_ms"), "{:.0f}"),
        ("journalctl lag after last send (ms)", ("journalctl", "lag_ms"), "{:.0f}"),
        ("tarnwick peak RssAnon at 10k (KiB)", ("tarnwick", "rss_10k_kib"), "{:.0f}"),
        ("tarnwick peak RssAnon at 100k (KiB)", ("tarnwick", "rss_all_kib"), "{:.0f}"),
        ("journalctl peak RssAnon at 10k (KiB)", ("journalctl", "rss_10k_kib"), "{:.0f}"),
        ("journalctl peak RssAnon at 100k (KiB)", ("journalctl", "rss_all_kib"), "{:.0f}"),
        ("tarnwick idle CPU (% of a core)", ("idle_percent",), "{:.3f}"),
        ("bare 10 Hz sleep loop (% of a core)", ("floor_percent",), "{:.3f}"),
        ("send-to-card latency p50 (ms)", ("latency_p50_ms",), "{:.1f}"),
        ("send-to-card latency p99 (ms)", ("latency_p99_ms",), "{:.1f}"),
    ]
    print(f"{'figure':40} {'median':>10}   runs")
    for label, path, fmt in rows:
        m, values = med(path)
        print(f"{label:40} {fmt.format(m):>10}   " + " ".join(fmt.format(v) for v in values))
    ratios = [r["tarnwick"]["us_per_entry"] / r["journalctl"]["us_per_entry"] for r in runs]
    print(f"{'CPU per entry, tarnwick / journalctl':40} {statistics.median(ratios):>10.3f}   "
          + " ".join(f"{x:.3f}" for x in ratios))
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
                        help="journalctl --rotate after every N lines sent (0: never)")
    args = parser.parse_args()
    args.lines = args.lines // 10 * 10 + 1  # end on an accepted login
    enter_namespace()
    runs = []
    for n in range(args.runs):
        runs.append(one_run(os.path.abspath(args.daemon), args.lines, args.idle_seconds, args.spaced,
                            args.rotate_every))
        print(f"run {n + 1} of {args.runs} done", file=sys.stderr)
    report(runs)


if __name__ == "__main__":
    main()
