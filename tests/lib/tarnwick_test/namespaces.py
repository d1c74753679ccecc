"""Private namespaces for a scenario script, and the mounts made in them.

A scenario script runs itself again under unshare(1) as PID 1 of new mount,
network, UTS and PID namespaces. There it mounts a private /run, /var/log,
/var/log/journal and /dev and brings up the loopback interface; nothing
outside the namespaces changes, scripts can run side by side, and when PID 1
exits the kernel kills whatever is left in them.
"""

import ctypes
import fcntl
import os
import secrets
import signal
import socket
import struct
import subprocess
import sys

from . import cgroups, tools

HOSTNAME = "tarnwick-e2e"

# A link-local address put on an interface of the scenario's namespace (see
# add_link_local), and its zone as sshd logs it: the interface's name.
LINK_LOCAL_ADDRESS = "fe80::b4aa:5bff:fef1:ef5"
LINK_LOCAL_INTERFACE = "tw-ll0"

_IN_NAMESPACE = "TARNWICK_E2E_NAMESPACE"

_libc = ctypes.CDLL(None, use_errno=True)
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_char_p]
MS_RDONLY = 1
MS_REMOUNT = 32
MS_BIND = 4096
MS_MOVE = 8192
MS_REC = 16384
MNT_DETACH = 2


def mount(source, target, fstype=None, flags=0, data=None):
    def enc(value):
        return None if value is None else os.fsencode(value)
    if _libc.mount(enc(source), enc(target), enc(fstype), flags, enc(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {source} on {target}: {os.strerror(err)}")


def umount(target):
    """Detaches the mount at `target` (lazily, as umount -l)."""
    if _libc.umount2(os.fsencode(target), MNT_DETACH) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"umount {target}: {os.strerror(err)}")


def bind(source, target):
    mount(source, target, None, MS_BIND)


def _bring_up_loopback():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, ifreq))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


def _private_dev():
    """Replaces /dev with a tmpfs that holds only what the services need."""
    stage = "/run/e2e-dev"
    os.mkdir(stage)
    mount("tmpfs", stage, "tmpfs", 0, "mode=0755")
    for name in ("null", "zero", "random", "urandom", "tty"):
        node = os.path.join(stage, name)
        open(node, "w").close()
        bind("/dev/" + name, node)
    os.mkdir(stage + "/pts")
    mount("devpts", stage + "/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620")
    os.symlink("pts/ptmx", stage + "/ptmx")
    os.mkdir(stage + "/shm")
    mount("tmpfs", stage + "/shm", "tmpfs", 0, "mode=1777")
    os.symlink("/run/systemd/journal/dev-log", stage + "/log")
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, os.path.join(stage, name))
    mount(stage, "/dev", None, MS_MOVE)
    os.rmdir(stage)


def setup_namespace():
    """Runs as PID 1 of the fresh namespaces, before anything else starts."""
    mount("tmpfs", "/run", "tmpfs", 0, "mode=0755")
    mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755")
    os.mkdir("/var/log/journal")
    mount("tmpfs", "/var/log/journal", "tmpfs", 0, "mode=0755")
    _private_dev()
    socket.sethostname(HOSTNAME)
    _bring_up_loopback()


def add_link_local():
    """Puts LINK_LOCAL_ADDRESS on one end of a new veth pair of the scenario's
    network namespace, both ends up, with no address of their own and no wait
    for duplicate address detection. A client of this machine that connects
    to it comes from that same address; returns it as sshd logs it, with its
    zone ("fe80::...%tw-ll0")."""
    peer = LINK_LOCAL_INTERFACE[:-1] + "1"
    subprocess.run([tools.IP, "link", "add", LINK_LOCAL_INTERFACE, "type", "veth",
                    "peer", "name", peer], check=True)
    for name in (LINK_LOCAL_INTERFACE, peer):
        subprocess.run([tools.IP, "link", "set", name, "addrgenmode", "none"], check=True)
        subprocess.run([tools.IP, "link", "set", name, "up"], check=True)
    subprocess.run([tools.IP, "-6", "addr", "add", f"{LINK_LOCAL_ADDRESS}/64",
                    "dev", LINK_LOCAL_INTERFACE, "nodad"], check=True)
    return f"{LINK_LOCAL_ADDRESS}%{LINK_LOCAL_INTERFACE}"


def in_namespace():
    return os.getpid() == 1 and os.environ.get(_IN_NAMESPACE) == "1"


def run_in_namespace(argv):
    """Runs argv under unshare(1) as PID 1 of new namespaces and returns its
    exit status. --kill-child takes the namespaces down whenever unshare
    ends; unshare itself ignores SIGTERM, so a SIGTERM or SIGHUP sent here
    kills it. An interrupt from the terminal reaches the namespace's own
    processes, which shut down by themselves. The cgroup slice that the run
    may make (cgroups.unit_cgroup) is removed once the namespaces are gone."""
    slice_name = f"tarnwick-e2e-{secrets.token_hex(6)}.slice"
    env = dict(os.environ, **{_IN_NAMESPACE: "1", cgroups.SLICE_ENV: slice_name})
    proc = subprocess.Popen([tools.UNSHARE, "--mount", "--net", "--uts", "--pid", "--fork",
                             "--mount-proc", "--propagation", "private",
                             "--kill-child=SIGKILL", sys.executable, *argv], env=env)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda *_: proc.kill())
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    status = proc.wait()
    cgroups.remove_slice(slice_name)
    return status if status >= 0 else 128 - status


def check_host():
    """Returns a reason why this machine cannot run the scenarios, or None."""
    if os.geteuid() != 0:
        return "the end-to-end tests need root (they create namespaces and mounts)"
    absent = tools.missing(tools.SCENARIO_TOOLS)
    return f"missing tools: {absent}" if absent else None


def enter_namespace():
    """For scripts that are not scenario scripts (benchmarks): re-executes the
    script as PID 1 of fresh namespaces and exits with its status; inside
    them, sets the namespace up and returns."""
    if not in_namespace():
        reason = check_host()
        if reason:
            sys.exit(f"cannot run: {reason}")
        sys.exit(run_in_namespace([os.path.abspath(sys.argv[0]), *sys.argv[1:]]))
    setup_namespace()
