#!/usr/bin/python3
"""What known sources and the sources seen cost a login, as under the
service: the daemon's output the journal ($JOURNAL_STREAM) and its position
kept ($STATE_DIRECTORY), without known sources and sources seen (no
$CONFIGURATION_DIRECTORY, the service as it was) against 1,000 rules in
known-sources and 100,000 pairs in seen-sources. In private
namespaces a private journald takes logins of normal users as sshd's syslog
lines, back to back, from 1,000 (user, address) pairs that are all seen and
none known, so that no login raises an alert; per login, the CPU of the
daemon (schedstat of all its threads). Medians of --runs runs, in turn.
Then the sources seen at their bound: the same 100,000 pairs, and logins
from --new-pairs pairs never seen and not known, each one an alert and a
pair to keep; per login, the daemon's CPU and the bytes it wrote (wchar of
/proc/PID/io: the records it sent, the position and the sources seen),
counted until every new pair is in the file.

Run as root: PYTHONPATH=tests/lib bench/known_cost.py --daemon build/tarnwick [--runs 5] [--new-pairs 5000]
Prints figures only; it asserts nothing about them.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from records import cpu_ns, entries, stream_to_journald  # noqa: E402
from tarnwick_test.journal import Journald, start_syslog_burst  # noqa: E402
from tarnwick_test.namespaces import enter_namespace  # noqa: E402
from tarnwick_test.oracle import RUNNING  # noqa: E402
from tarnwick_test.wait import wait_until  # noqa: E402

RULES = 1000
PAIRS = 100_000
NEW_PAIRS = 62_500
KEY = "SHA256:uRk1o4hX2Tz0Yd9Vq3mW5nB7cE8fG6hJ1kL2pO3iU4y"


def rules():
    """1,000 rules of every kind, none of which holds the logins."""
    lines = ["# generated"]
    for i in range(RULES):
        a, b = 10 + i // 250, i % 250
        lines.append([f"root 172.{a}.{b}.1 {KEY}", f"* 172.{a}.{b}.0/24",
                      f"deploy{i} 10.{b}.0.0/16", f"* 2001:db8:{i:x}::/48",
                      f"user{i} 172.31.{b}.128/25"][i % 5])
    return "\n".join(lines) + "\n"


def logins():
    """(user, address) of the 1,000 pairs the logins come from."""
    return [(f"user{i % 50}", f"198.51.{i // 50}.{i % 250}") for i in range(1000)]


def seen():
    """100,000 pairs, the logins' own last (the most recently seen)."""
    own = sorted({f"{user} 198.51.{address.split('.')[2]}.0/24" for user, address in logins()})
    others = [f"u{i % 997} 203.{i // 65536 % 256}.{i // 256 % 256}.0/24"
              for i in range(PAIRS - len(own))]
    return "\n".join(others + own) + "\n"


def summaries(journald):
    return entries(journald).count("SSH登录事件: ".encode())


def start_daemon(binary, journald, workdir, with_sources):
    """The daemon as under the service, running; with its state directory."""
    stream = stream_to_journald()
    st = os.fstat(stream.fileno())
    env = {"PATH": "/usr/bin:/bin", "LANG": "C", "TZ": "UTC",
           "JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"}
    state = tempfile.mkdtemp(dir=workdir)
    env["STATE_DIRECTORY"] = state
    if with_sources:
        config = tempfile.mkdtemp(dir=workdir)
        with open(os.path.join(config, "known-sources"), "w") as f:
            f.write(rules())
        with open(os.path.join(state, "seen-sources"), "w") as f:
            f.write(seen())
        env["CONFIGURATION_DIRECTORY"] = config
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=stream.fileno(),
                            stderr=stream.fileno())
    stream.close()
    wait_until("the daemon running",
               lambda: entries(journald).endswith(RUNNING.encode() + b"\n"))
    return proc, state


def send_logins(workdir, pairs, count):
    messages = [f"Accepted password for {pairs[i % len(pairs)][0]} from "
                f"{pairs[i % len(pairs)][1]} port {1024 + i} ssh2".encode() for i in range(count)]
    start_syslog_burst(workdir, messages).wait()


def stop(proc):
    proc.send_signal(2)
    proc.wait(30)


def one_run(binary, journald, workdir, with_sources, count):
    proc, _ = start_daemon(binary, journald, workdir, with_sources)
    before = summaries(journald)
    daemon0 = cpu_ns(proc.pid)
    send_logins(workdir, logins(), count)
    wait_until(f"{count} summaries", lambda: summaries(journald) - before >= count,
               deadline=120, interval=0.2)
    daemon_ns = cpu_ns(proc.pid) - daemon0
    with open(f"/proc/{proc.pid}/status") as f:
        rss_kib = next(int(line.split()[1]) for line in f if line.startswith("RssAnon:"))
    alerts = entries(journald).count("[告警]".encode())
    stop(proc)
    return daemon_ns / count / 1000, rss_kib, alerts


def new_pairs():
    """(user, address) pairs of networks never seen for their user, none known."""
    return [(f"new{i % 50}", f"10.{i // 250 % 250}.{i % 250}.7") for i in range(NEW_PAIRS)]


def bytes_written(pid):
    with open(f"/proc/{pid}/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("wchar:"))


def kept(state, pairs):
    """Whether the sources seen hold every pair of `pairs`."""
    try:
        with open(os.path.join(state, "seen-sources")) as f:
            lines = set(f.read().splitlines())
    except FileNotFoundError:
        return False
    return all(f"{user} {address.rsplit('.', 1)[0]}.0/24" in lines for user, address in pairs)


def new_pairs_run(binary, journald, workdir, count):
    """Per login from a new pair at the bound: µs of CPU, bytes written; and
    the file's size at the end."""
    proc, state = start_daemon(binary, journald, workdir, True)
    daemon0, written0 = cpu_ns(proc.pid), bytes_written(proc.pid)
    pairs = new_pairs()[:count]
    send_logins(workdir, pairs, count)
    wait_until("every new pair kept", lambda: kept(state, pairs), deadline=600, interval=0.5)
    daemon_ns, written = cpu_ns(proc.pid) - daemon0, bytes_written(proc.pid) - written0
    stop(proc)
    return daemon_ns / count / 1000, written / count, os.path.getsize(os.path.join(state, "seen-sources"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--logins", type=int, default=4000)
    parser.add_argument("--new-pairs", type=int, default=5000)
    args = parser.parse_args()
    binary = os.path.abspath(args.daemon)
    enter_namespace()
    workdir = tempfile.mkdtemp(prefix="known-cost-", dir="/run")
    journald = Journald(workdir)
    journald.start()
    results = {"none": [], "1,000 rules, 100,000 pairs": []}
    rss = {name: [] for name in results}
    alerts = 0
    for _ in range(args.runs):
        for name in results:
            cpu, kib, alerts = one_run(binary, journald, workdir, name != "none", args.logins)
            results[name].append(cpu)
            rss[name].append(kib)
    print(f"{args.logins} user logins per run, {args.runs} runs, daemon CPU per login, "
          f"medians (all runs); alert lines in the journal at the end: {alerts}")
    base = statistics.median(results["none"])
    for name, runs in results.items():
        median = statistics.median(runs)
        print(f"  {name:27}: {median:6.2f} µs/login ({', '.join(f'{r:.2f}' for r in runs)}), "
              f"{(median / base - 1) * 100:+.1f} %, RssAnon {statistics.median(rss[name])} KiB")
    new = [new_pairs_run(binary, journald, workdir, args.new_pairs) for _ in range(args.runs)]
    print(f"{args.new_pairs} user logins per run from pairs never seen, at {PAIRS:,} pairs, "
          f"{args.runs} runs, medians (all runs)")
    cpu, written, size = zip(*new)
    print(f"  daemon CPU per login: {statistics.median(cpu):9.2f} µs "
          f"({', '.join(f'{r:.2f}' for r in cpu)})")
    print(f"  bytes written per login: {statistics.median(written):9.0f} "
          f"({', '.join(f'{r:.0f}' for r in written)}), "
          f"{statistics.median(written) * args.new_pairs / 2**20:.1f} MiB a run")
    print(f"  seen-sources at the end: {statistics.median(size):,.0f} bytes")


if __name__ == "__main__":
    main()
