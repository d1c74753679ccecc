#!/usr/bin/python3
"""What a login costs when the daemon's output is the journal, as under its
service: the native path (each card and line one record, $JOURNAL_STREAM
set) against the stream path (the same bytes on journald's stream socket,
one entry per line, as before). In private namespaces, a private journald
takes root logins as sshd's syslog lines, back to back; per login, the CPU
of the daemon and of journald (schedstat of all their threads) and the
entries that journald stored for it. Medians of --runs runs, in turn.

Run as root: PYTHONPATH=tests/lib bench/records.py --daemon build/tarnwick [--runs 3] [--logins 2000]
Prints figures only; it asserts nothing about them.
"""

import argparse
import os
import socket
import statistics
import subprocess
import tempfile
import time

from tarnwick_test.journal import Journald, start_syslog_burst
from tarnwick_test.namespaces import enter_namespace
from tarnwick_test.oracle import ROOT_LOGIN_LINE, RUNNING
from tarnwick_test.wait import wait_until


def cpu_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def stream_to_journald():
    stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stream.connect("/run/systemd/journal/stdout")
    stream.sendall(b"tarnwick\n\n6\n0\n0\n0\n0\n")
    stream.shutdown(socket.SHUT_RD)
    return stream


def entries(journald):
    """The daemon's entries so far, each message on a line of its own (a
    card record spans ten)."""
    return journald.journalctl("-q", "-o", "cat", "SYSLOG_IDENTIFIER=tarnwick")


def count(journald):
    return int(journald.journalctl("-q", "-o", "export", "SYSLOG_IDENTIFIER=tarnwick")
               .count(b"\n__CURSOR="))


def root_lines(journald):
    return entries(journald).count(ROOT_LOGIN_LINE.encode())


def one_run(binary, journald, workdir, native, logins):
    stream = stream_to_journald()
    env = {"PATH": "/usr/bin:/bin", "LANG": "C", "TZ": "UTC"}
    if native:
        st = os.fstat(stream.fileno())
        env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
    before = count(journald)
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=stream.fileno(),
                            stderr=stream.fileno())
    stream.close()
    # The last line of the start-up, prefixed or not; an earlier run's last is its exit line.
    wait_until("the daemon running",
               lambda: entries(journald).endswith(RUNNING.encode() + b"\n"))
    roots_before = root_lines(journald)
    daemon0, journald0 = cpu_ns(proc.pid), cpu_ns(journald.proc.pid)
    messages = [f"Accepted publickey for root from 192.0.2.{i % 250} port {1024 + i} ssh2".encode()
                for i in range(logins)]
    sender = start_syslog_burst(workdir, messages)
    sender.wait()
    wait_until(f"{logins} root lines", lambda: root_lines(journald) - roots_before >= logins,
               deadline=120, interval=0.2)
    daemon_ns, journald_ns = cpu_ns(proc.pid) - daemon0, cpu_ns(journald.proc.pid) - journald0
    stored = count(journald) - before
    proc.send_signal(2)
    proc.wait(30)
    # journald's CPU includes storing the sshd lines themselves, the same in both paths.
    return daemon_ns / logins / 1000, journald_ns / logins / 1000, stored / logins


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--logins", type=int, default=2000)
    args = parser.parse_args()
    binary = os.path.abspath(args.daemon)
    enter_namespace()
    workdir = tempfile.mkdtemp(prefix="records-", dir="/run")
    journald = Journald(workdir)
    journald.start()
    results = {"stream": [], "native": []}
    for _ in range(args.runs):
        for name in results:
            results[name].append(one_run(binary, journald, workdir, name == "native", args.logins))
    print(f"{args.logins} root logins per run, {args.runs} runs, medians (all runs):")
    for name, runs in results.items():
        daemon, jd, stored = (statistics.median(r[i] for r in runs) for i in range(3))
        print(f"  {name:6}: daemon {daemon:6.1f} µs/login ({', '.join(f'{r[0]:.1f}' for r in runs)}), "
              f"journald {jd:6.1f} µs/login ({', '.join(f'{r[1]:.1f}' for r in runs)}), "
              f"{stored:.0f} entries/login, together {daemon + jd:6.1f} µs")


if __name__ == "__main__":
    main()
