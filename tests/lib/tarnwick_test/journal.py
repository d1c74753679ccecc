"""systemd-journald of the scenario's own, started by hand in its namespaces
from this machine's root or another release's, read back with that root's
journalctl; and the senders of syslog lines that it takes in."""

import glob
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys

from . import oracle
from .cgroups import in_cgroup
from .namespaces import bind
from .oracle import field
from .rootfs import HERE
from .times import Window
from .tools import JOURNALCTL, JOURNALD, LOGGER
from .users import as_user
from .wait import DEADLINE, wait_until

# How sshd's syslog lines reach the journal: from sshd itself, or, since
# OpenSSH 9.8, from its per-connection sshd-session process.
SSHD_MATCHES = ("_TRANSPORT=syslog", "SYSLOG_IDENTIFIER=sshd", "SYSLOG_IDENTIFIER=sshd-session")

# journald's notice that it dropped a unit's lines over its rate limit.
SUPPRESSED_MESSAGE_ID = "a596d6fe7bfa4994828e72309e95d61e"

SYSLOG_SENDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syslog_sender.py")

JOURNALD_CONF = """\
[Journal]
Storage={storage}
RateLimitIntervalSec={interval}
RateLimitBurst={burst}
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
RuntimeMaxUse={runtime_use}
RuntimeMaxFileSize={runtime_file}
SystemMaxUse=512M
SystemMaxFileSize=256M
"""


def journald_conf(storage, rate_limit=(0, 0), runtime_max=("512M", "256M")):
    """journald.conf for `storage`; rate_limit is RateLimitIntervalSec and
    RateLimitBurst (none by default), runtime_max RuntimeMaxUse and
    RuntimeMaxFileSize."""
    return JOURNALD_CONF.format(storage=storage, interval=rate_limit[0], burst=rate_limit[1],
                                runtime_use=runtime_max[0], runtime_file=runtime_max[1])


def _accepts_datagrams(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        try:
            s.connect(path)
        except OSError:
            return False
    return True


class Journald:
    """A systemd-journald of the namespace's own, started by hand: the one of
    `root` (this machine's by default), with a journald.conf of the test's
    bound over that root's, and read back with that root's journalctl."""

    def __init__(self, workdir, root=HERE, runtime_max=("512M", "256M")):
        self.workdir = workdir
        self.root = root
        self.runtime_max = runtime_max
        self.conf = os.path.join(workdir, "journald.conf")
        self.proc = None
        self.storage = None
        self.rate_limit = None
        self._bound = False

    def start(self, storage="volatile", rate_limit=(0, 0)):
        if (storage, rate_limit) != (self.storage, self.rate_limit):
            with open(self.conf, "w") as f:
                f.write(journald_conf(storage, rate_limit, self.runtime_max))
            self.storage, self.rate_limit = storage, rate_limit
        if not self._bound:
            bind(self.conf, self.root.inside("/etc/systemd/journald.conf"))
            self._bound = True
        log = open(os.path.join(self.workdir, "journald.log"), "ab")
        self.proc = subprocess.Popen(self.root.command(JOURNALD), stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log, start_new_session=True)
        log.close()
        self.wait_ready()

    def wait_ready(self):
        """Until a probe entry comes back through journalctl."""
        token = "probe-" + secrets.token_hex(6)
        sent = []

        def probe_back():
            if self.proc.poll() is not None:
                raise AssertionError(f"systemd-journald of {self.root.path} exited with "
                                     f"{self.proc.returncode}")
            # logger(1) says nothing when /dev/log is not there yet, so the
            # probe goes out only once journald's socket takes datagrams.
            if not sent and _accepts_datagrams("/dev/log"):
                subprocess.run([LOGGER, "-t", "e2e-probe", token], check=True)
                sent.append(token)
            # Without a journal file yet, journalctl may fail: not ready either.
            return sent and token.encode() in subprocess.run(
                self.root.command(JOURNALCTL, "-q", "--no-pager", "-o", "cat", "-t", "e2e-probe"),
                stdin=subprocess.DEVNULL, capture_output=True).stdout
        wait_until("systemd-journald to take a probe entry", probe_back, interval=0.01)

    def stop(self, signum=signal.SIGTERM):
        self.proc.send_signal(signum)
        self.proc.wait(DEADLINE)
        self.proc = None

    def wipe(self):
        """Stops journald and removes every journal file and flag it left."""
        if self.proc is not None:
            self.stop()
        for path in (glob.glob(self.root.inside("/run/log/journal/*"))
                     + glob.glob(self.root.inside("/var/log/journal/*"))):
            shutil.rmtree(path)
        flushed = self.root.inside("/run/systemd/journal/flushed")
        if os.path.exists(flushed):
            os.remove(flushed)

    def journal_files(self, pattern):
        """The journal files of the runtime journal that `pattern` names,
        such as "system@*.journal"."""
        return glob.glob(self.root.inside(f"/run/log/journal/*/{pattern}"))

    def journalctl(self, *args):
        result = subprocess.run(self.root.command(JOURNALCTL, "--no-pager", *args),
                                stdin=subprocess.DEVNULL, capture_output=True)
        if result.returncode != 0:
            raise AssertionError(f"journalctl {' '.join(args)} failed: {result.stderr!r}")
        return result.stdout

    def entries(self, *matches):
        out = self.journalctl("-o", "json", *matches)
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def followed_entries(self):
        """The entries that the daemon follows, in journal order: sshd's
        syslog entries sent by root (journalctl ORs matches on one field),
        and journald's notices of dropped lines."""
        return self.entries(*SSHD_MATCHES, "_UID=0", "+", "_UID=0",
                            "_TRANSPORT=driver", f"MESSAGE_ID={SUPPRESSED_MESSAGE_ID}")

    def cursors(self, *matches):
        return {entry["__CURSOR"] for entry in self.entries(*matches)}

    def wait_entry(self, predicate, what, matches=(), after=()):
        """The first entry among those that `matches` select for which
        predicate(entry) holds and whose cursor is not in `after`, waiting
        for journald to store it."""
        def found():
            return next((entry for entry in self.entries(*matches)
                         if entry["__CURSOR"] not in after and predicate(entry)), None)
        return wait_until(f"a journal entry for {what}", found, interval=0.02)

    def wait_message(self, message, after=()):
        return self.wait_entry(lambda entry: True, repr(message),
                               matches=(f"MESSAGE={message}",), after=after)

    def wait_prefix(self, prefix, matches, after=()):
        """The first entry among `matches` whose message starts with `prefix`."""
        return self.wait_entry(
            lambda e: (field(e, "MESSAGE") or b"").startswith(prefix.encode()), repr(prefix),
            matches, after)


def send_syslog(journald, message, identifier="sshd", uid=0, cgroup=None):
    """Sends one syslog line with logger(1) as `uid`, or as root from the
    cgroup `cgroup`; returns the event the daemon must show for it, were it
    accepted."""
    before = journald.cursors(f"MESSAGE={message}")
    window = Window.starting_now()
    if cgroup:
        # journald looks up a sender's cgroup when it takes the line in, and
        # logger(1) may be gone by then; this sender waits until it is stored.
        assert uid == 0
        sender = subprocess.Popen([*in_cgroup(cgroup), sys.executable, SYSLOG_SENDER,
                                   identifier, "-"], stdin=subprocess.PIPE)
        sender.stdin.write(message.encode() + b"\n")
        sender.stdin.flush()
        entry = journald.wait_message(message, after=before)
        sender.stdin.close()
        if sender.wait(DEADLINE) != 0:
            raise AssertionError(f"the sender of {message!r} failed")
    else:
        cmd = [LOGGER, "-t", identifier, message]
        if uid != 0:
            cmd = [*as_user(uid), *cmd]
        subprocess.run(cmd, check=True)
        entry = journald.wait_message(message, after=before)
    if field(entry, "_UID") != str(uid).encode():
        raise AssertionError(f"logger's entry has _UID={field(entry, '_UID')!r}")
    user, method, ip = oracle.accepted(message) or ("", "", "")
    return oracle.event_from_entry(entry, user, method, ip, window)


def start_syslog_burst(workdir, messages, identifier="sshd", cgroup=None):
    """Starts a process that writes `messages` to /dev/log as syslog
    datagrams, back to back, as root, from `cgroup` when given. The process
    id is the entries' _PID."""
    path = os.path.join(workdir, "burst.txt")
    with open(path, "wb") as f:
        f.write(b"\n".join(messages))
    wrapper = in_cgroup(cgroup) if cgroup else ()
    return subprocess.Popen([*wrapper, sys.executable, SYSLOG_SENDER, identifier, path])
