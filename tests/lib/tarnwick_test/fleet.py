"""A fleet on one private bridge: the collector's receiver
(systemd-journal-remote) and the hosts' uploaders (systemd-journal-upload),
set up with the commands of docs/operations.md as written, but for the
names and addresses that the page says to replace. The fleet and collector
tests share them."""

import contextlib
import json
import os
import re
import time

from . import container, docs
from .wait import wait_until

REMOTE = "/var/log/journal/remote"
PORT = 19532
# The page's blocks, by a line of each: the collector's receiver (plain
# HTTP on the socket unit's port: the tests' bridge is private) with its
# allow-list, and a host's uploader.
COLLECTOR_SETUP = "--listen-http=-3"
HOST_SETUP = "URL=http://collector.example"
# The page's example allow-list, replaced by the fleet's addresses.
DOC_HOSTS = "192.0.2.11, 192.0.2.12, 192.0.2.13"
# How long the uploaders wait between attempts while the collector is down
# (the page's drop-in): after the collector is back, what the hosts logged
# meanwhile comes within about this.
UPLOAD_RETRY = 5
UPLOAD_STATE = "/var/lib/private/systemd/journal-upload/state"
RECEIVER_UNITS = ("systemd-journal-remote.socket", "systemd-journal-remote.service")


def listen(box, addresses):
    """The page's commands for the collector `box`: the receiver, and the
    allow-list of `addresses`."""
    block = docs.shell_block(COLLECTOR_SETUP)
    docs.run_in(box, docs.substituted(block, {DOC_HOSTS: ", ".join(addresses)}))


def start_receiver(box):
    box.run("systemctl", "start", RECEIVER_UNITS[0])


def stop_receiver(box):
    """The collector down: nothing listens on its port any more."""
    box.run("systemctl", "stop", *RECEIVER_UNITS)


def point_uploader(box, collector_address):
    """The page's commands for a host: its uploader pointed at the
    collector, retrying every UPLOAD_RETRY seconds, never giving up."""
    block = docs.shell_block(HOST_SETUP)
    docs.run_in(box, docs.substituted(block, {"collector.example": collector_address}))
    retry = box.run("systemctl", "show", "-P", "RestartUSec",
                    "systemd-journal-upload.service").stdout.strip()
    if retry != f"{UPLOAD_RETRY}s":
        raise AssertionError(f"{box.hostname}'s uploader restarts after {retry}")


def acknowledged(box, cursor):
    """Once the uploader of `box` has nothing left to send (its saved cursor
    is the journal's last, as `cursor()` gives it): the entry at that
    cursor, the last one the collector acknowledged. Once restarted, the
    uploader sends that entry again (Debian 12 and 13)."""
    def done():
        state = box.run("cat", UPLOAD_STATE, check=False).stdout
        saved = re.search(r"^LAST_CURSOR=(\S+)$", state, re.M)
        return saved and saved[1] == cursor() and saved[1]
    saved = wait_until(f"{box.hostname}'s uploader to be done", done)
    out = box.run("journalctl", "-q", "-o", "json", f"--cursor={saved}").stdout
    return json.loads(out.splitlines()[0])


def verbose_entries(text):
    """The entries of `journalctl -o verbose` output: each a dict of its
    fields (values as text), with "" for the header line."""
    entries = []
    for line in text.splitlines():
        if not line[:1].isspace():
            entries.append({"": line})
        elif entries and "=" in line:
            name, value = line.strip().split("=", 1)
            entries[-1][name] = value
    return entries


def keep_journals(boxes, workdir, collector):
    """Each guest's journal, and the files that the collector `collector`
    (a host name) received, in the work directory, for the diagnosis of a
    failure."""
    for box in boxes:
        if box.pid is None:
            continue
        with open(os.path.join(workdir, f"journal-{box.hostname}.txt"), "w") as f:
            f.write(box.run("journalctl", "-o", "short-precise", check=False).stdout)
            if box.hostname == collector:
                f.write(box.run("journalctl", "-o", "short-precise", "-D", REMOTE,
                                check=False).stdout)


@contextlib.contextmanager
def booted(root, names, workdir, collector, pool):
    """Containers of `root`, one for each of `names` (the host names; the
    collector `collector` among them), on a private bridge of their own,
    booted together through `pool`. Yields the bridge, the containers in
    the order of `names` and the exit stack that stops them, where a test
    adds what must go before; on a failure each guest's journal is kept in
    `workdir` first."""
    with container.Bridge() as lan, contextlib.ExitStack() as stack:
        boxes = [container.Container(root, hostname=name, network=lan,
                                     log=os.path.join(workdir, f"nspawn-{name}.log"))
                 for name in names]
        for box in boxes:
            stack.callback(box.stop)

        def keep_journals_on_failure(failure, *_):
            if failure is not None:
                keep_journals(boxes, workdir, collector)
        stack.push(keep_journals_on_failure)
        started = time.monotonic()
        list(pool.map(lambda box: box.boot(), boxes))
        print(f"booted {', '.join(names)} on {lan.name} ({lan.subnet}) in "
              f"{time.monotonic() - started:.1f} s", flush=True)
        yield lan, boxes, stack
