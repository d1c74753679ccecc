"""cgroups made by the tests: a unit's cgroup below a scenario's own slice
(journald rate-limits only senders whose cgroup names a unit), and the
cgroups that systemd-nspawn runs in. Every name made here is unique to its
run, so runs side by side never share one."""

import os
import signal
import sys

from .wait import Timeout, wait_until

# The environment variable that names the scenario's own slice in the
# machine's cgroup2 tree (set by namespaces.run_in_namespace).
SLICE_ENV = "TARNWICK_E2E_CGROUP_SLICE"


def cgroup2_mount():
    """Where this machine's cgroup2 tree is mounted: /sys/fs/cgroup on a
    unified host, /sys/fs/cgroup/unified on a hybrid one."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            mount_fields, fs_fields = line.split(" - ", 1)
            if fs_fields.split()[0] == "cgroup2":
                return mount_fields.split()[4]
    raise AssertionError("no cgroup2 file system is mounted on this machine")


def unit_cgroup(unit):
    """A fresh cgroup <cgroup2 tree>/<the scenario's slice>/<unit>. journald
    takes a sender's unit from its cgroup path (slices skipped) and
    rate-limits only senders that have a unit. The slice is unique to the
    scenario run; it is removed once the scenario's namespaces are gone."""
    path = os.path.join(cgroup2_mount(), os.environ[SLICE_ENV], unit)
    os.makedirs(path)
    return path


def in_cgroup(path):
    """A wrapper that moves itself into the cgroup at `path` and then execs
    the command, so that the command's process id is the one moved."""
    return ("/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', path)


def remove_tree(path, deadline=10.0):
    """Kills whatever still runs in the cgroup tree at `path` and removes the
    tree, deepest cgroup first; a killed process may take a moment to leave.
    Raises Timeout when the tree is still there at the deadline."""
    def removed():
        if not os.path.isdir(path):
            return True
        folders = sorted((f for f, _, _ in os.walk(path)), key=len, reverse=True)
        for folder in folders:
            try:
                with open(os.path.join(folder, "cgroup.procs")) as f:
                    pids = [int(p) for p in f.read().split()]
            except OSError:
                pids = []
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        try:
            for folder in folders:
                os.rmdir(folder)
        except OSError:
            return False
        return True
    wait_until(f"the cgroup {path} to be removed", removed, deadline)


def remove_slice(name):
    """Removes the scenario slice `name` and the cgroups in it, if the run
    made any. The namespaces' processes have all ended by now; a failure to
    remove is reported, not raised: the scenario's verdict stands."""
    try:
        path = os.path.join(cgroup2_mount(), name)
    except AssertionError:
        return
    try:
        remove_tree(path, deadline=20.0)
    except Timeout as error:
        print(f"cannot remove the cgroup {path}: {error}", file=sys.stderr)
