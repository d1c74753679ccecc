#!/usr/bin/python3
"""Soak: 1,000,000 sshd lines through a private journald that rotates its
files along the way (by size and by `journalctl --rotate`), followed by
tarnwick. Prints what was seen, RssAnon and open descriptors over the run;
fails when a login is lost or a descriptor leaks.

Run as root: PYTHONPATH=tests/lib bench/soak.py --daemon build/tarnwick [--lines 1000000]
"""

import argparse
import glob
import os
import socket
import subprocess
import sys
import threading
import time

from burst import line, rss_anon_kib
from tarnwick_test.journal import Journald
from tarnwick_test.namespaces import enter_namespace
from tarnwick_test.oracle import CARD_BOTTOM, ROOT_LOGIN_LINE
from tarnwick_test.tools import JOURNALCTL

CARD_END = (CARD_BOTTOM + "\n").encode()
SUMMARY = "SSH登录事件: ".encode()
ROOT = (ROOT_LOGIN_LINE + "\n").encode()


class Counter(threading.Thread):
    """Counts needles in a pipe's bytes as they arrive, keeping none of them."""

    def __init__(self, fd, needles):
        super().__init__(daemon=True)
        self.fd, self.needles = fd, needles
        self.counts = {n: 0 for n in needles}
        self.cond = threading.Condition()
        self.start()

    def run(self):
        keep = max(len(n) for n in self.needles) - 1
        carry = b""
        while chunk := os.read(self.fd, 1 << 20):
            data = carry + chunk
            with self.cond:
                for n in self.needles:
                    # Only matches that end in the new bytes, so none counts twice.
                    self.counts[n] += data.count(n) - carry.count(n)
                self.cond.notify_all()
            carry = data[-keep:]

    def wait(self, needle, n, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: self.counts[needle] >= n, timeout)


def open_fds(pid):
    """(open descriptors, those whose file has been deleted)."""
    links = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            links.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return len(links), sum(link.endswith(" (deleted)") for link in links)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--rotate-every", type=int, default=100_000)
    args = parser.parse_args()
    enter_namespace()
    workdir = "/run/soak"
    os.mkdir(workdir)
    # Small files, so that journald also rotates and vacuums by itself.
    journald = Journald(workdir, runtime_max=("96M", "16M"))
    journald.start("volatile")

    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    proc = subprocess.Popen([os.path.abspath(args.daemon)], env={"PATH": "/usr/bin:/bin", "LANG": "C",
                            "TZ": "UTC"}, stdin=subprocess.DEVNULL, stdout=out_w, stderr=err_w)
    os.close(out_w)
    os.close(err_w)
    stdout = Counter(out_r, [CARD_END])
    stderr = Counter(err_r, [SUMMARY, ROOT, "按Ctrl+C退出...".encode()])
    if not stderr.wait("按Ctrl+C退出...".encode(), 1, 20):
        sys.exit("tarnwick did not start")
    fds_before = open_fds(proc.pid)
    rss = []
    rotations = 0
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.connect("/dev/log")
    started = time.monotonic()
    for i in range(args.lines):
        sock.send(f"<38>sshd[{1000 + i % 30000}]: {line(i)}".encode())
        if (i + 1) % args.rotate_every == 0:
            subprocess.run([JOURNALCTL, "--rotate"], check=True)
            rotations += 1
            rss.append((i + 1, rss_anon_kib(proc.pid)))
    sent = time.monotonic()
    accepted = (args.lines + 9) // 10
    roots = (args.lines + 99) // 100
    complete = (stdout.wait(CARD_END, accepted, 120) and stderr.wait(SUMMARY, accepted, 60)
                and stderr.wait(ROOT, roots, 60))
    done = time.monotonic()
    time.sleep(0.5)
    fds_after = open_fds(proc.pid)
    files = glob.glob("/run/log/journal/*/*.journal")
    proc.send_signal(2)
    status = proc.wait(10)

    print(f"lines sent            {args.lines} in {sent - started:.1f} s "
          f"({args.lines / (sent - started):.0f}/s); all shown {done - sent:.2f} s after the last")
    print(f"cards                 {stdout.counts[CARD_END]} of {accepted}")
    print(f"summary lines         {stderr.counts[SUMMARY]} of {accepted}")
    print(f"root lines            {stderr.counts[ROOT]} of {roots}")
    print(f"rotations             {rotations} by journalctl --rotate, journal files left {len(files)}")
    print("RssAnon (KiB)         " + ", ".join(f"{n // 1000}k: {kib}" for n, kib in rss))
    print(f"open descriptors      {fds_before[0]} before, {fds_after[0]} after "
          f"(on deleted files: {fds_before[1]} before, {fds_after[1]} after; "
          f"journal files present: {len(files)})")
    print(f"exit status           {status}")
    # Descriptors may grow with the journal files present, one for each file
    # and handle (the reader's, and its probe without matches, which looks for
    # entries deleted unread), and an inotify descriptor each; one kept on a
    # file that is gone is a leak.
    ok = (complete and fds_after[1] == 0 and fds_after[0] <= fds_before[0] + 2 * (len(files) + 1)
          and status == 0)
    print("soak: " + ("passed" if ok else "FAILED"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
