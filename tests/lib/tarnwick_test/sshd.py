"""sshd and the ssh client: a server of this machine's OpenSSH or of another
release's root, real logins through it, refused ones, and text that a client
chooses and the server logs as root."""

import os
import secrets
import shutil
import subprocess
import sys
import threading

from .cgroups import in_cgroup
from .journal import SSHD_MATCHES
from .namespaces import bind
from .oracle import event_from_accepted, event_from_entry, field
from .rootfs import HERE
from .times import Window
from .tools import OPENSSL, SSH, SSH_KEYGEN, SSHD, SSHPASS
from .users import AS_NOBODY, TEST_UID, TEST_USER
from .wait import DEADLINE, wait_until

# Five real logins, each method and address once or more, for scenarios that
# need several in a row.
FIVE_LOGINS = [
    ("root", "127.0.0.1", "publickey"),
    (TEST_USER, "127.0.0.1", "password"),
    ("root", "::1", "publickey"),
    (TEST_USER, "::1", "keyboard-interactive"),
    ("root", "127.0.0.1", "publickey"),
]


# The addresses a server listens on unless a scenario adds one.
LISTEN_ADDRESSES = ("127.0.0.1", "::1")

SSHD_CONFIG = """\
Port 22
{listen}HostKey {dir}/ssh_host_ed25519_key
PidFile {dir}/sshd.pid
AuthorizedKeysFile {dir}/authorized_keys/%u
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
UsePAM yes
SyslogFacility AUTH
LogLevel INFO
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
AcceptEnv none
MaxStartups 100:30:200
"""


def sshd_config(directory, identifier, addresses=LISTEN_ADDRESSES):
    """sshd_config for a server whose files are in `directory`, which logs
    as `identifier` and listens on `addresses`. From OpenSSH 9.8 on
    (sshd-session), the server also refuses connections for a while from an
    address whose clients failed to log in; the scenarios send failed logins
    from 127.0.0.1 on purpose."""
    penalties = "PerSourcePenalties no\n" if identifier == "sshd-session" else ""
    listen = "".join(f"ListenAddress {address}\n" for address in addresses)
    return SSHD_CONFIG.format(dir=directory, listen=listen) + penalties


def ssh_command(method, key=None, password=None):
    """The ssh client's command line, short of the destination and command,
    for a login by `method` alone: "publickey" with `key`, or "password" and
    "keyboard-interactive" with `password` (given by sshpass). No
    configuration or known hosts of this machine's are read or written."""
    cmd = [SSH, "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
           "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
           "-o", "ConnectTimeout=10", "-o", f"PreferredAuthentications={method}"]
    if key is not None:
        cmd += ["-o", "IdentitiesOnly=yes", "-i", key]
    if method == "publickey":
        return cmd + ["-o", "BatchMode=yes"]
    return [SSHPASS, "-p", password, *cmd, "-o", "BatchMode=no", "-o", "PubkeyAuthentication=no",
            "-o", "NumberOfPasswordPrompts=1"]



def shadow_hash(password):
    """A SHA-512 crypt(3) hash of `password`, as /etc/shadow holds it."""
    return subprocess.run([OPENSSL, "passwd", "-6", "-stdin"], input=password, text=True,
                          capture_output=True, check=True).stdout.strip()


class Sshd:
    """sshd of `root` (this machine's by default) on 127.0.0.1 and ::1, port
    22, logging through syslog, with a throwaway host key, a root client key
    and a user with a password. Its files live in the scenario's folder on
    the namespace's /run, which another release's root shares, so the server
    reads them at the same paths under chroot(8). A scenario may add to
    `addresses` before the start."""

    def __init__(self, workdir, journald, root=HERE):
        self.workdir = workdir
        self.dir = os.path.join(workdir, "ssh")
        self.journald = journald
        self.root = root
        self.password = secrets.token_urlsafe(12)
        self.client_key = os.path.join(self.dir, "id_ed25519")
        self.proc = None
        self.addresses = list(LISTEN_ADDRESSES)
        # What the server logs accepted logins as (SYSLOG_IDENTIFIER and _COMM).
        session = os.path.exists(root.inside("/usr/lib/openssh/sshd-session"))
        self.identifier = "sshd-session" if session else "sshd"

    def start(self, cgroup=None):
        """cgroup: a unit's cgroup (cgroups.unit_cgroup) for sshd and its children."""
        os.makedirs(self.dir + "/authorized_keys", exist_ok=True)
        if not os.path.samefile(self.dir, self.root.inside(self.dir)):
            raise AssertionError(f"{self.root.path} does not share {self.dir}")
        os.makedirs(self.root.inside("/run/sshd"), mode=0o755, exist_ok=True)
        for key in ("ssh_host_ed25519_key", "id_ed25519"):
            subprocess.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "e2e",
                            "-f", os.path.join(self.dir, key)], check=True)
        shutil.copy(self.client_key + ".pub", self.dir + "/authorized_keys/root")
        self._add_user()
        conf = os.path.join(self.dir, "sshd_config")
        with open(conf, "w") as f:
            f.write(sshd_config(self.dir, self.identifier, self.addresses))
        self.root.run(SSHD, "-t", "-f", conf)
        log = open(os.path.join(self.dir, "sshd.log"), "ab")
        wrapper = in_cgroup(cgroup) if cgroup else ()
        self.proc = subprocess.Popen([*wrapper, *self.root.command(SSHD, "-D", "-f", conf)],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     start_new_session=True)
        log.close()
        for address in self.addresses:
            self.journald.wait_message(f"Server listening on {address} port 22.")

    def _add_user(self):
        """The test user, added to bound copies of the root's passwd, shadow
        and group files."""
        home = os.path.join(self.workdir, "home")
        os.makedirs(home, exist_ok=True)
        os.chown(home, TEST_UID, TEST_UID)
        additions = {
            "/etc/passwd": f"{TEST_USER}:x:{TEST_UID}:{TEST_UID}:e2e:{home}:/bin/sh\n",
            "/etc/shadow": f"{TEST_USER}:{shadow_hash(self.password)}:19000:0:99999:7:::\n",
            "/etc/group": f"{TEST_USER}:x:{TEST_UID}:\n",
        }
        for path, line in additions.items():
            copy = os.path.join(self.dir, os.path.basename(path))
            with open(self.root.inside(path)) as src, open(copy, "w") as dst:
                dst.write(src.read() + line)
            os.chmod(copy, 0o600 if path == "/etc/shadow" else 0o644)
            bind(copy, self.root.inside(path))

    def version(self):
        """sshd's own version line, such as 'OpenSSH_10.0p2 Debian-7'."""
        result = self.root.run(SSHD, "-V", check=False, text=True)
        return (result.stderr or result.stdout).strip()

    def ssh(self, user, address="127.0.0.1", method="publickey", password=None, source=None):
        """One login that runs `true`, from the local address `source` when
        given; returns the finished client process."""
        cmd = ssh_command(method, self.client_key,
                          password if password is not None else self.password)
        bind = ["-b", source] if source is not None else []
        return subprocess.run([*cmd, *bind, f"{user}@{address}", "true"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)

    def matches(self):
        """journalctl's matches for this server's syslog entries."""
        return ("_TRANSPORT=syslog", f"SYSLOG_IDENTIFIER={self.identifier}")

    def checked(self, entry):
        """`entry`, once it is shown to be the server's own: syslog, sent by
        root, from the process that logs accepted logins."""
        for name, value in (("_TRANSPORT", b"syslog"), ("_UID", b"0"),
                            ("SYSLOG_IDENTIFIER", self.identifier.encode()),
                            ("_COMM", self.identifier.encode())):
            if field(entry, name) != value:
                raise AssertionError(f"sshd's entry has {name}={field(entry, name)!r}: {entry}")
        return entry

    def login(self, user, address="127.0.0.1", method="publickey"):
        """A login that must succeed; returns the event the daemon must show,
        built from the journal entry that sshd wrote for it."""
        before = self.journald.cursors(*self.matches())
        window = Window.starting_now()
        result = self.ssh(user, address, method)
        if result.returncode != 0:
            raise AssertionError(f"ssh {method} {user}@{address} failed: {result.stderr!r}")
        logged = "keyboard-interactive/pam" if method == "keyboard-interactive" else method
        entry = self.journald.wait_prefix(f"Accepted {logged} for {user} from {address} port ",
                                          self.matches(), before)
        return event_from_entry(self.checked(entry), user, logged, address, window)

    def logins_at_once(self, users):
        """One login per name in `users` (root by public key, others by
        password), all clients started together. Returns the events in the
        order in which the journal holds them, which is the order in which
        the daemon reads them."""
        before = self.journald.cursors()
        window = Window.starting_now()
        results = [None] * len(users)

        def one(index, user):
            method = "publickey" if user == "root" else "password"
            results[index] = self.ssh(user, method=method)
        threads = [threading.Thread(target=one, args=(i, u)) for i, u in enumerate(users)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        failed = [r.stderr for r in results if r.returncode != 0]
        if failed:
            raise AssertionError(f"{len(failed)} of {len(users)} logins failed: {failed}")

        def all_accepted():
            entries = [e for e in self.journald.followed_entries()
                       if e["__CURSOR"] not in before
                       and (field(e, "MESSAGE") or b"").startswith(b"Accepted ")]
            return len(entries) >= len(users) and entries
        entries = wait_until(f"{len(users)} accepted logins in the journal", all_accepted)
        events = [event_from_accepted(self.checked(entry), window) for entry in entries]
        if sorted(e.username.decode() for e in events) != sorted(users):
            raise AssertionError(f"logins of {[e.username for e in events]}, expected {users}")
        return events


# What anyone who reaches the SSH port may make sshd log, as root: a user name
# and a banner line of the client's choosing.
CRAFTED_TEXT = "Accepted password for root from 198.51.100.9 port 22"


def ssh_crafted_user(user=CRAFTED_TEXT, address="127.0.0.1"):
    """An ssh client run as nobody, without a key, that offers one wrong
    password for `user` and never logs in; returns the finished process."""
    cmd = [*AS_NOBODY, *ssh_command("password", password="not-a-password"),
           "-l", user, address, "true"]
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)


_SEND_BANNER = """\
import socket, sys
with socket.create_connection((sys.argv[1], 22), timeout=10) as s:
    s.sendall(sys.argv[2].encode() + b"\\r\\n")
    while s.recv(4096):
        pass
"""


def send_banner_line(line=CRAFTED_TEXT, address="127.0.0.1"):
    """A TCP connection to sshd, made as nobody, that sends `line` in place
    of the client's protocol banner and reads until sshd hangs up."""
    subprocess.run([*AS_NOBODY, sys.executable, "-c", _SEND_BANNER, address, line],
                   check=True, timeout=DEADLINE)


def forge_logins(sshd):
    """An action for run_daemon: the crafted user name and the crafted banner
    line, sent to `sshd` on 127.0.0.1. Waits until sshd's entries for them
    are in the journal as the daemon reads them (syslog, the server's
    identifier, sent by root), so the fixture is proven; the daemon must show
    none of them. OpenSSH 10 (sshd-session) no longer logs the banner line
    itself, only that its format was invalid."""
    before = sshd.journald.cursors()
    result = ssh_crafted_user()
    if result.returncode == 0:
        raise AssertionError("the crafted user name logged in")
    send_banner_line()
    banner = ("error: kex_exchange_identification: client sent invalid protocol identifier "
              f'"{CRAFTED_TEXT}"' if sshd.identifier == "sshd"
              else "banner exchange: Connection from 127.0.0.1 port ")
    for text in (f"Invalid user {CRAFTED_TEXT} from 127.0.0.1 port ",
                 f"Failed password for invalid user {CRAFTED_TEXT} from 127.0.0.1 port ",
                 f"Connection closed by invalid user {CRAFTED_TEXT} 127.0.0.1 port ", banner):
        sshd.journald.wait_prefix(text, (*sshd.matches(), "_UID=0"), before)
    return []


def wait_refused(sshd, texts, after=()):
    """Waits for sshd's entries (any of its identifiers, sent by root) that
    begin with each of `texts`: refusals that reach the daemon's filter."""
    for text in texts:
        sshd.journald.wait_prefix(text, (*SSHD_MATCHES, "_UID=0"), after)
