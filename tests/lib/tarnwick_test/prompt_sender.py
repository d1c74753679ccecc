"""A syslog sender that stays up and sends each line the moment the test
hands it over, as root and as one process (the _PID of every entry it makes;
facility auth, level info, as sshd logs). For a line that must reach journald
at a moment the test chooses, closer than a new logger(1) or sender process
could make it:

    sender = PromptSender("sshd")
    sender.send("Accepted ...")   # returns once journald's socket took it
    sender.close()
"""

import subprocess
import sys

from .wait import DEADLINE

_SENDER = """\
import os, socket, sys
head = ("<38>" + sys.argv[1] + "[" + str(os.getpid()) + "]: ").encode()
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.connect("/dev/log")
for line in sys.stdin.buffer:
    s.send(head + line.rstrip(b"\\n"))
    sys.stdout.buffer.write(b"sent\\n")
    sys.stdout.buffer.flush()
"""


class PromptSender:

    def __init__(self, identifier="sshd"):
        self.proc = subprocess.Popen([sys.executable, "-c", _SENDER, identifier],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    @property
    def pid(self):
        return self.proc.pid

    def send(self, message):
        self.proc.stdin.write(message.encode() + b"\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline() != b"sent\n":
            raise AssertionError(f"the sender of {message!r} failed")

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        if self.proc.wait(DEADLINE) != 0:
            raise AssertionError("the prompt sender failed")
