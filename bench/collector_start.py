#!/usr/bin/python3
"""Collector start benchmark: how long tarnwick-collector.service takes to
be ready (READY=1) with a folder of many hosts' journal files.

    PYTHONPATH=tests/lib bench/collector_start.py --root ROOT --deb PACKAGE [--hosts 10000]
        [--daemon BINARY] [--files DIR]

ROOT is the fleet test's root of a release ("-fleet" recipe, with the
package's dependencies: build/debian12-fleet-root after `ctest -L
collector`). One container boots from it as the collector, with the
package installed. HOSTS journal files, one per host as systemd-journal-remote
names them (remote-ADDRESS.journal, each written by a journal-remote of its
own from two logins an hour and half an hour old; sparse, as a file's
unwritten space takes no blocks), are made on this machine and copied into
the collector's /var/log/journal/remote, owned and moded as the receiver
leaves them. Then, with the unit's start timeout lifted by a drop-in so that
the whole start is measured:
- a first start (no state: every host's past read for the sources seen);
- a restart (stop, start: a saved position for every host).
Printed for each: from the main process's start to READY, by systemd's
timestamps (ExecMainStartTimestampMonotonic to ActiveEnterTimestampMonotonic),
the wall time of `systemctl start`, the daemon's memory at READY (VmHWM,
RssAnon, RssFile: the containers' cgroups have no memory controller, so the
unit's MemoryMax is not in force there and is printed beside them) and its
descriptors. The container's files are in memory (its writable layer); with
--daemon BINARY the same two starts follow outside the container, the binary
run on the folder made here with its files dropped from the page cache first
(as after a boot): exec to READY=1 on a notify socket of the script's own;
the restart also in a memory cgroup (v1, page cache counted, as MemoryMax=
counts it) of each of --memory-max MiB (64 and 256: the unit's limit of
before and now), or how it ended there.
Prints figures only; it asserts nothing about them.
"""

import argparse
import concurrent.futures
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from tarnwick_test import container
from tarnwick_test.collector import Host
from tarnwick_test.fleet import REMOTE
from tarnwick_test.notify import NotifySocket
from tarnwick_test.wait import wait_until

UNIT = "tarnwick-collector.service"
MEMORY_CGROUPS = "/sys/fs/cgroup/memory"
# The unit's start measured whole, whatever TimeoutStartSec= the package has.
DROP_IN = f"/etc/systemd/system/{UNIT}.d/bench-start.conf"


def make_files(directory, hosts):
    """One journal file per host, written by systemd-journal-remote, made
    sparse; returns the seconds it took."""
    def make(i):
        host = Host(directory, f"198.18.{i // 250}.{i % 250 + 1}", f"node-{i}")
        host.start()
        host.login("root", late=3600)
        host.login("deploy", late=1800)
        host.stop()
        subprocess.run(["fallocate", "--dig-holes", host.path], check=True)
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        list(pool.map(make, range(hosts)))
    return time.monotonic() - started


def usec(box, prop):
    return int(box.run("systemctl", "show", "-P", prop, UNIT).stdout.strip())


def measured_start(box, what):
    """Starts the unit and prints how long it took to be ready, and what it
    held then."""
    started = time.monotonic()
    box.run("systemctl", "start", UNIT, timeout=3600)
    wall = time.monotonic() - started
    ready = (usec(box, "ActiveEnterTimestampMonotonic")
             - usec(box, "ExecMainStartTimestampMonotonic")) / 1e6
    pid = box.run("systemctl", "show", "-P", "MainPID", UNIT).stdout.strip()
    status = dict(line.split(":", 1) for line in box.run("cat", f"/proc/{pid}/status").stdout
                  .splitlines())
    memory = ", ".join(f"{k} {int(status[k].split()[0]) / 1024:.1f} MiB"
                       for k in ("VmHWM", "RssAnon", "RssFile"))
    limit = int(box.run("systemctl", "show", "-P", "MemoryMax", UNIT).stdout.strip())
    fds = box.run("sh", "-c", f"ls /proc/{pid}/fd | wc -l").stdout.strip()
    state = box.run("systemctl", "show", "-P", "ActiveState,SubState,Result,NRestarts",
                    UNIT).stdout.split()
    print(f"== {what}: main process start -> READY {ready:.2f} s (systemctl start {wall:.2f} s); "
          f"at READY {memory} (the unit's MemoryMax {limit / 2**20:.0f} MiB); {fds} descriptors; "
          f"state {' '.join(state)}", flush=True)


def evict(directory):
    """Drops the files' pages from the page cache, as after a boot."""
    for name in os.listdir(directory):
        fd = os.open(os.path.join(directory, name), os.O_RDONLY)
        try:
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def memory_cgroup(limit_mib):
    """A cgroup of the (v1) memory controller of our own, limited to
    `limit_mib` MiB as the unit's MemoryMax= limits it, page cache counted;
    None where this machine has no such controller."""
    if limit_mib is None or not os.path.isdir(MEMORY_CGROUPS):
        return None
    path = os.path.join(MEMORY_CGROUPS, "tarnwick-collector-start-" + secrets.token_hex(4))
    os.mkdir(path)
    with open(os.path.join(path, "memory.limit_in_bytes"), "w") as f:
        f.write(str(limit_mib << 20))
    return path


def cold_start(binary, directory, state, what, limit_mib=None):
    """The daemon itself on `directory`, its files not in the page cache,
    in a memory cgroup of `limit_mib` MiB when given: from its exec to
    READY=1 on a socket of ours, and its memory then; or how it ended."""
    evict(directory)
    cgroup = memory_cgroup(limit_mib)
    with tempfile.TemporaryDirectory() as sockets:
        notify = NotifySocket(sockets)
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "STATE_DIRECTORY": state,
               "NOTIFY_SOCKET": notify.address}

        def enter():
            if cgroup:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))
        started = time.monotonic()
        daemon = subprocess.Popen([binary, "--directory", directory], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, preexec_fn=enter)
        try:
            wait_until("READY=1 or the daemon's end", lambda: daemon.poll() is not None or any(
                data == b"READY=1" for _, data in notify.messages()), 3600)
            if daemon.poll() is None:
                ready = next(at for at, data in notify.messages() if data == b"READY=1") - started
                with open(f"/proc/{daemon.pid}/status") as f:
                    status = dict(line.split(":", 1) for line in f.read().splitlines())
                outcome = (f"exec -> READY {ready:.2f} s; at READY RssAnon "
                           f"{int(status['RssAnon'].split()[0]) / 1024:.1f} MiB")
            else:
                outcome = (f"ended before READY, status {daemon.returncode} after "
                           f"{time.monotonic() - started:.2f} s")
        finally:
            if daemon.poll() is None:
                daemon.send_signal(signal.SIGINT)
            daemon.wait(600)
            notify.close()
        if cgroup:
            with open(os.path.join(cgroup, "memory.max_usage_in_bytes")) as f:
                peak = int(f.read()) / 2**20
            os.rmdir(cgroup)
            outcome += f"; in {limit_mib} MiB of memory (page cache counted), peak {peak:.1f} MiB"
    print(f"== {what}, its files not in the page cache: {outcome}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--deb", required=True)
    parser.add_argument("--hosts", type=int, default=10000)
    parser.add_argument("--daemon", help="also this binary itself, outside the container, on "
                        "the same files out of the page cache")
    parser.add_argument("--memory-max", type=int, nargs="*", default=[64, 256],
                        help="with --daemon, restarts also in a memory cgroup of each of these "
                        "MiB, as the unit's MemoryMax= (the package's before and now)")
    parser.add_argument("--files", help="a folder of hosts' files made by an earlier run, kept "
                        "and used again (made there when empty)")
    args = parser.parse_args()
    container.check_machine()
    if not os.path.isfile(os.path.join(args.root, ".tarnwick-root")):
        sys.exit(f"no built root at {args.root}")
    root = args.root
    made = args.files or tempfile.mkdtemp(prefix="tarnwick-collector-start-", dir="/var/tmp")
    try:
        os.makedirs(made, exist_ok=True)
        took = 0.0 if os.listdir(made) else make_files(made, args.hosts)
        args.hosts = len(os.listdir(made))
        size = int(subprocess.run(["du", "-sk", made], capture_output=True, text=True,
                                  check=True).stdout.split()[0])
        print(f"{args.hosts} hosts' files made in {took:.1f} s, {size / 1024:.0f} MiB on disk",
              flush=True)
        with container.Container(root, hostname="collector") as box:
            deb = "/root/" + os.path.basename(args.deb)
            with open(args.deb, "rb") as f:
                box.run("sh", "-c", f"cat >{deb}", input=f.read(), text=False)
            box.run("apt-get", "install", "-y", "-q", deb, timeout=300)
            print(f"{box.run('sh', '-c', 'grep PRETTY /etc/os-release').stdout.strip()}, "
                  f"systemd {box.run('systemctl', '--version').stdout.split()[1]}", flush=True)
            guest_remote = f"/proc/{box.pid}/root{REMOTE}"
            os.makedirs(guest_remote, exist_ok=True)
            subprocess.run(f"cp --sparse=always {made}/*.journal {guest_remote}/", shell=True,
                           check=True)
            box.run("sh", "-c", f"chown -R systemd-journal-remote:systemd-journal-remote {REMOTE}"
                    f" && chmod 0640 {REMOTE}/*.journal && chmod 0755 {REMOTE}")
            box.run("mkdir", "-p", os.path.dirname(DROP_IN))
            box.run("sh", "-c", f"printf '[Service]\\nTimeoutStartSec=infinity\\n' >{DROP_IN}")
            box.run("systemctl", "daemon-reload")
            measured_start(box, f"first start, {args.hosts} hosts, no state")
            box.run("systemctl", "stop", UNIT, timeout=600)
            kept = box.run("sh", "-c", "ls /var/lib/private/tarnwick-collector/hosts | wc -l")
            measured_start(box, f"restart, {kept.stdout.strip()} saved positions")
            box.run("systemctl", "stop", UNIT, timeout=600)
        if args.daemon:
            state = tempfile.mkdtemp(prefix="tarnwick-collector-state-", dir="/var/tmp")
            try:
                cold_start(args.daemon, made, state, f"{args.daemon}: first start, no state")
                kept = len(os.listdir(os.path.join(state, "hosts")))
                for limit in (None, *args.memory_max):
                    cold_start(args.daemon, made, state, f"{args.daemon}: restart, {kept} saved "
                               f"positions", limit)
            finally:
                shutil.rmtree(state, ignore_errors=True)
    finally:
        if not args.files:
            shutil.rmtree(made, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
