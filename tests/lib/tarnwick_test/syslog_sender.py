#!/usr/bin/python3
"""Sends syslog lines to /dev/log as one process, whose id is the _PID of
every entry it makes (facility auth, level info, as sshd logs):

    syslog_sender.py IDENTIFIER FILE   the lines of FILE, back to back
    syslog_sender.py IDENTIFIER -      the first line of standard input; then
                                       waits for the end of standard input

The second form keeps the sender alive until journald has stored the line:
journald looks up a sender's cgroup when it takes the line in. Run by path,
so it needs nothing but the standard library."""

import os
import socket
import sys


def send(identifier, path):
    if path == "-":
        messages = [sys.stdin.buffer.readline().rstrip(b"\n")]
    else:
        with open(path, "rb") as f:
            messages = f.read().split(b"\n")
    head = f"<38>{identifier}[{os.getpid()}]: ".encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.connect("/dev/log")
        for message in messages:
            s.send(head + message)  # blocks while journald's queue is full
    if path == "-":
        sys.stdin.buffer.read()


if __name__ == "__main__":
    send(*sys.argv[1:3])
