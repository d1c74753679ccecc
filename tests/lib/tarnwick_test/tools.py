"""The programs that the tests run on this machine, and their Debian packages."""

import os

UNSHARE = "/usr/bin/unshare"
JOURNALD = "/usr/lib/systemd/systemd-journald"
JOURNALCTL = "/usr/bin/journalctl"
LOGGER = "/usr/bin/logger"
SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
SSHPASS = "/usr/bin/sshpass"
SETPRIV = "/usr/bin/setpriv"
OPENSSL = "/usr/bin/openssl"
PRLIMIT = "/usr/bin/prlimit"
CHROOT = "/usr/sbin/chroot"
JOURNAL_REMOTE = "/lib/systemd/systemd-journal-remote"
IP = "/usr/sbin/ip"

# What the end-to-end scenarios need.
SCENARIO_TOOLS = {
    UNSHARE: "util-linux",
    JOURNALD: "systemd",
    JOURNALCTL: "systemd",
    LOGGER: "bsdutils",
    SSHD: "openssh-server",
    SSH: "openssh-client",
    SSH_KEYGEN: "openssh-client",
    SSHPASS: "sshpass",
    SETPRIV: "util-linux",
    OPENSSL: "openssl",
    PRLIMIT: "util-linux",
    IP: "iproute2",
}

# What the tests of a collector's directory need besides.
COLLECTOR_TOOLS = {JOURNAL_REMOTE: "systemd-journal-remote"}


def missing(tools):
    """The tools of {path: package} that this machine lacks, as text, or None."""
    absent = [f"{path} (Debian package {pkg})" for path, pkg in tools.items()
              if not os.access(path, os.X_OK)]
    return ", ".join(absent) if absent else None
