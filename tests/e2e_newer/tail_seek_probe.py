#!/usr/bin/python3
"""Measures where libsystemd's reader stands after a tail seek, on this
machine's libsystemd and on the root of the other release, each against its
own journald in private namespaces. Prints what each sequence of calls returned;
it checks nothing and is not one of the scenarios.

    PYTHONPATH=tests/lib tail_seek_probe.py PROBE [ROOT]

PROBE is the built tail_seek_probe, ROOT the other release's cached root
(without it only this machine's libsystemd is measured).
"""

import os
import shutil
import subprocess
import sys
import tempfile

from tarnwick_test import namespaces
from tarnwick_test.journal import Journald
from tarnwick_test.rootfs import RootFS
from tarnwick_test.tools import LOGGER

SEQUENCES = {
    # "+" writes three new entries; "start" is the daemon's own start:
    # previous, and seek_head when previous finds nothing. A follower loop
    # calls process whenever next gives 0, so "drain" is followed by process
    # and a further drain where that matters.
    "new entries after the first next": ["seek_tail", "next", "process", "+",
                                         "drain", "process", "drain", "+", "drain"],
    "new entries before the first next": ["seek_tail", "+", "drain", "process", "drain",
                                          "+", "drain"],
    "daemon's start, new entries after the first next": ["seek_tail", "start", "next", "process",
                                                         "+", "drain", "process", "drain"],
    "daemon's start, new entries before the first next": ["seek_tail", "start", "+", "drain",
                                                          "process", "drain"],
}


class Probe:
    def __init__(self, command, match):
        self.proc = subprocess.Popen([*command, match], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.library = self.proc.stdout.readline().strip()

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        lines = []
        while True:
            line = self.proc.stdout.readline().rstrip("\n")
            lines.append(line)
            if not line.startswith("drain ") or line == "drain 0" or command != "drain":
                return lines

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait(10)


def measure(name, journald, send, probe_command):
    print(f"== {name}")
    counter = [0]

    def write(tag, n, identifier):
        for _ in range(n):
            counter[0] += 1
            message = f"{tag}-{counter[0]}"
            send(identifier, message)
            journald.wait_message(message)

    write("old", 2, "tailprobe")
    for title, steps in SEQUENCES.items():
        for identifier, what in (("tailprobe", "old entries match"),
                                 (f"tailprobe-none-{counter[0]}", "nothing matches yet")):
            probe = Probe(probe_command, f"SYSLOG_IDENTIFIER={identifier}")
            answers = []
            for step in steps:
                if step == "+":
                    write("new", 3, identifier)
                    answers.append("[3 new]")
                elif step == "start":
                    answers += probe.ask("previous")
                    if answers[-1] == "previous 0":
                        answers += probe.ask("seek_head")
                else:
                    answers += probe.ask(step)
            probe.close()
            print(f"  {title}; {what}:\n    " + " | ".join(answers))
            write("old", 1, "tailprobe")  # the next case starts after an old entry again
    print(f"  ({probe.library})")


def in_namespace(probe, root_cache):
    namespaces.setup_namespace()
    workdir = tempfile.mkdtemp(prefix="tail-seek-probe-")
    try:
        journald = Journald(workdir)
        journald.start()
        version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libsystemd0"],
                                 capture_output=True, text=True).stdout
        measure(f"this machine, libsystemd {version}", journald,
                lambda ident, msg: subprocess.run([LOGGER, "-t", ident, msg], check=True),
                [probe])
        journald.wipe()
        if root_cache:
            root = RootFS(root_cache).mount_overlay()
            shutil.copy(probe, root.inside("/tail_seek_probe"))
            journald = Journald(workdir, root)
            journald.start()
            measure(f"{root.release()} root, libsystemd {root.package_version('libsystemd0')}",
                    journald, lambda ident, msg: root.run("logger", "-t", ident, msg),
                    root.command("/tail_seek_probe"))
    except BaseException:
        print(f"folder kept: {workdir}", file=sys.stderr)
        raise
    shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    if namespaces.in_namespace():
        in_namespace(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
        sys.exit(0)
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(namespaces.run_in_namespace([os.path.abspath(__file__), *sys.argv[1:]]))
