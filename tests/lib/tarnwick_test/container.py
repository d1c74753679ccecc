"""A cached root (roots, a "*-system" recipe) booted as a container with
its own systemd as PID 1, for the tests that need a whole running system.

    with Container(root, hostname="web1") as host:      # a veth of its own
        host.run("systemctl", "is-active", "ssh")
        subprocess.run(["ssh", f"root@{host.address}", ...])

    with Bridge() as lan:                                # several on one link
        hosts = [Container(root, hostname=f"host{i}", network=lan) for i in (1, 2, 3)]

systemd-nspawn boots the root with a writable layer in memory over it
(--volatile=overlay), so the cache is never changed and several containers
can boot the same root. A container given a folder of its own (persistent=)
keeps its writable layer there instead, as an overlay over the root mounted
in a mount namespace of nspawn's own, so that what the guest wrote survives a
reboot (Container.reboot) as it would on a disk. nspawn runs in a cgroup of its own, made for it in
both hierarchies of this machine's hybrid cgroup layout and removed
afterwards, since no systemd on the machine gives it a unit. Commands run in
the guest through nsenter(1) into the namespaces of the guest's PID 1, which
is found as nspawn's own child (other containers may run on the machine).

The network is IPv4 only on the links made here: with a veth, a point-to-point
pair of addresses on it; with a bridge, a /24 of the bridge's own. Addresses
are taken from 198.18.0.0/15, the range set aside for network tests, and
checked against the addresses already on this machine.
"""

import argparse
import contextlib
import ipaddress
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from . import cgroups, roots
from .wait import wait_until

NSPAWN = "/usr/bin/systemd-nspawn"
NSENTER = "/usr/bin/nsenter"
UNSHARE = "/usr/bin/unshare"
IP = "/usr/sbin/ip"
CGROUP_HIERARCHIES = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd")
TEST_NETWORKS = ipaddress.ip_network("198.18.0.0/15")
BOOT_DEADLINE = 120.0
STOP_DEADLINE = 60.0
# nspawn's exit status when the guest rebooted: the guest asks for a new boot,
# which nspawn leaves to whoever started it.
REBOOTED = 133


class Unavailable(Exception):
    """This machine cannot boot containers; the message says why."""


def test_root(description, recipes, more_arguments=None):
    """The command line of a test that boots containers from a cached root
    with the package installed: --root ROOT --deb PACKAGE --recipe RECIPE,
    RECIPE one of `recipes`, and whatever `more_arguments(parser)` adds.
    Returns (the parsed arguments, the root's path).
    Ends the test as skipped (exit 77, with the reason) when this machine
    cannot boot containers or the root could not be built."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--root", required=True)
    parser.add_argument("--deb", required=True)
    parser.add_argument("--recipe", required=True, choices=sorted(recipes))
    if more_arguments is not None:
        more_arguments(parser)
    args = parser.parse_args()
    if not os.path.isfile(args.deb):
        sys.exit(f"no package to test: {args.deb}")
    try:
        check_machine()
    except Unavailable as reason:
        print(f"SKIPPED: {reason}", file=sys.stderr)
        sys.exit(roots.SKIPPED)
    recipe = roots.with_depends_of(roots.RECIPES[args.recipe], args.deb)
    env_name = "TARNWICK_CONTAINER_ROOT"
    os.environ[env_name] = args.root
    return args, roots.cached_root_or_skip(env_name, recipe, f"{args.recipe} root")


@contextlib.contextmanager
def test_workdir(name, what):
    """A fresh folder for the files of one container test, `name` in its
    path. On the way out says whether `what` passed and how long it took;
    removes the folder when it passed and keeps it, saying where, when not."""
    started = time.monotonic()
    workdir = tempfile.mkdtemp(prefix=f"tarnwick-{name}-")
    ok = False
    try:
        yield workdir
        ok = True
    finally:
        print(f"{what}: {'passed' if ok else 'FAILED'} in {time.monotonic() - started:.1f} s",
              file=sys.stderr)
        if ok:
            shutil.rmtree(workdir)
        else:
            print(f"files kept in {workdir}", file=sys.stderr)


@contextlib.contextmanager
def booted(name, args, root, hostname, keep_writes=False, what=""):
    """A container test's folder (test_workdir, `name` in its path) and the
    root of its command line (test_root) booted in it as `hostname`,
    printed as it comes up: yields (folder, container). With `keep_writes`
    the guest's writes go to the folder and outlive a reboot. `what` is
    added to the test's name in the pass or fail line."""
    started = time.monotonic()
    what = f"{os.path.basename(sys.argv[0])} {args.recipe}" + (f" {what}" if what else "")
    with test_workdir(name, what) as workdir:
        persistent = os.path.join(workdir, "layer") if keep_writes else None
        with Container(root, hostname=hostname, persistent=persistent,
                       log=os.path.join(workdir, "nspawn.log")) as box:
            print(f"booted {args.recipe} as {box.machine} ({box.address}) in "
                  f"{time.monotonic() - started:.1f} s", flush=True)
            yield workdir, box


def check_machine():
    """Raises Unavailable when nspawn, nsenter or the cgroup hierarchies that
    it is run from are missing."""
    for path, package in ((NSPAWN, "systemd-container"), (NSENTER, "util-linux"),
                          (IP, "iproute2")):
        if not os.access(path, os.X_OK):
            raise Unavailable(f"{path} is missing (Debian package {package})")
    if os.geteuid() != 0:
        raise Unavailable("booting a container needs root")
    for hierarchy in CGROUP_HIERARCHIES:
        if not os.path.isfile(os.path.join(hierarchy, "cgroup.procs")):
            raise Unavailable(f"no cgroup hierarchy at {hierarchy}")


def _ip(*args):
    subprocess.run([IP, *args], check=True, capture_output=True)


def _free_subnet(prefix):
    """A random subnet of TEST_NETWORKS, of length `prefix`, that no address
    or route of this machine touches."""
    used = subprocess.run([IP, "-4", "-o", "route", "show", "table", "all"], capture_output=True,
                          text=True, check=True).stdout
    used += subprocess.run([IP, "-4", "-o", "addr", "show"], capture_output=True, text=True,
                           check=True).stdout
    taken = []
    for word in used.split():
        try:
            network = ipaddress.ip_network(word, strict=False)
        except ValueError:
            continue
        if network.overlaps(TEST_NETWORKS):
            taken.append(network)
    subnets = list(TEST_NETWORKS.subnets(new_prefix=prefix))
    for _ in range(64):
        subnet = subnets[secrets.randbelow(len(subnets))]
        if not any(subnet.overlaps(t) for t in taken):
            return subnet
    raise RuntimeError(f"no free /{prefix} in {TEST_NETWORKS}")


class Veth:
    """The container's own veth pair (nspawn's --network-veth): this machine
    sees the guest at `address`, the guest sees this machine at `gateway`."""

    def __init__(self):
        self.subnet = None
        self.gateway = self.address = None

    def nspawn_args(self):
        return ["--network-veth"]

    def configure(self, container):
        self.subnet = _free_subnet(30)
        self.gateway, self.address = (str(a) for a in self.subnet.hosts())
        outside = container.host_interface
        _ip("addr", "add", self.gateway, "peer", self.address, "dev", outside)
        _ip("link", "set", outside, "up")
        container.net_ip("addr", "add", self.address, "peer", self.gateway, "dev", "host0")
        container.net_ip("link", "set", "host0", "up")
        return self.address


class Bridge:
    """A private bridge of this machine with a /24 of its own, for several
    containers on one link (network=bridge). Create it with `with Bridge()`;
    it is deleted at the end. Containers on it may boot side by side, from
    threads of their own."""

    def __init__(self):
        self.name = "br-tw" + secrets.token_hex(4)
        self.subnet = None
        self.gateway = None
        self._lock = threading.Lock()
        self._next = 2  # guarded by _lock

    def __enter__(self):
        self.subnet = _free_subnet(24)
        self.gateway = str(self.subnet.network_address + 1)
        _ip("link", "add", self.name, "type", "bridge")
        _ip("addr", "add", f"{self.gateway}/24", "dev", self.name)
        _ip("link", "set", self.name, "up")
        return self

    def __exit__(self, *exc):
        subprocess.run([IP, "link", "delete", self.name], capture_output=True)

    def nspawn_args(self):
        return [f"--network-bridge={self.name}"]

    def configure(self, container):
        with self._lock:
            address = str(self.subnet.network_address + self._next)
            self._next += 1
        container.net_ip("addr", "add", f"{address}/24", "dev", "host0")
        container.net_ip("link", "set", "host0", "up")
        _ip("link", "set", container.host_interface, "up")
        return address


class Container:
    """One booted guest. `network` is a Veth (the default, one per container)
    or a Bridge; `hostname` is the guest's host name (default: the machine
    name). Use it with `with`, or call boot() and stop(). With `persistent`,
    an empty or missing folder, the guest's writes are kept there across
    reboot()."""

    def __init__(self, root, hostname=None, network=None, log=None, persistent=None):
        self.root = root
        self.persistent = persistent
        # nspawn names the host side of the veth "ve-" + machine name, and
        # interface names hold 15 characters.
        self.machine = "tw-" + secrets.token_hex(4)
        self.hostname = hostname or self.machine
        self.network = network if network is not None else Veth()
        self.log = log or os.devnull
        self.cgroups = [os.path.join(h, "tarnwick-" + self.machine) for h in CGROUP_HIERARCHIES]
        self.nspawn = None
        self._files = None
        self.pid = None
        self.address = None

    def __enter__(self):
        try:
            self.boot()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def host_interface(self):
        return "ve-" + self.machine if isinstance(self.network, Veth) else "vb-" + self.machine

    def boot(self, deadline=BOOT_DEADLINE):
        """Boots the guest and waits until its systemd has finished starting
        up and its network has its address."""
        check_machine()
        for cgroup in self.cgroups:
            os.mkdir(cgroup)
        # The guest's systemd takes its host name from /etc/hostname.
        self._files = tempfile.mkdtemp(prefix=f"tarnwick-{self.machine}-")
        with open(os.path.join(self._files, "hostname"), "w") as f:
            f.write(self.hostname + "\n")
        if self.persistent is None:
            tree, layer, mount = self.root, ["--volatile=overlay"], ""
        else:
            tree, layer, mount = self._persistent_layer()
        argv = [NSPAWN, "-D", tree, *layer, f"--machine={self.machine}",
                f"--hostname={self.hostname}", f"--bind-ro={self._files}/hostname:/etc/hostname",
                "--register=no", "--keep-unit",
                "--console=read-only", *self.network.nspawn_args(), "-b"]
        # The shell moves itself into the new cgroups, then becomes nspawn.
        enter = "; ".join(f"echo $$ >{c}/cgroup.procs" for c in self.cgroups)
        shell = ["/bin/sh", "-c", enter + mount + '; exec "$@"', "sh", *argv]
        if mount:
            # unshare(1) without --fork becomes the shell: the process that
            # is nspawn in the end is still the one started here.
            shell = [UNSHARE, "--mount", "--propagation", "private", *shell]
        with open(self.log, "ab") as log:
            self.nspawn = subprocess.Popen(shell, stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=log, start_new_session=True)
        end = time.monotonic() + deadline
        self.pid = self._wait_guest_pid1(end)

        # "offline" until the guest's PID 1 has become systemd and opened
        # its control socket; then --wait waits for the start-up to end.
        def settled():
            state = self.run("systemctl", "is-system-running", "--wait", check=False,
                             timeout=max(1.0, end - time.monotonic())).stdout.strip()
            return state not in ("offline", "") and state
        state = wait_until("the guest's systemd to answer", settled,
                           max(0.0, end - time.monotonic()), interval=0.1)
        if state not in ("running", "degraded"):
            raise AssertionError(f"the guest's systemd is {state!r} after booting")
        if state == "degraded":
            failed = self.run("systemctl", "--failed", "--no-legend", "--plain").stdout
            print(f"{self.hostname}: booted degraded; failed units:\n{failed}", flush=True)
        self.address = self.network.configure(self)

    def _persistent_layer(self):
        """(the tree to boot, nspawn's layer arguments, the shell's mount
        command): the root under the writable layer kept in `persistent`,
        mounted where only nspawn's mount namespace sees it. The journal is
        the guest's alone, whatever this machine keeps under the guest's
        machine ID."""
        folders = {name: os.path.join(self.persistent, name) for name in ("upper", "work", "tree")}
        for folder in folders.values():
            os.makedirs(folder, exist_ok=True)
        options = f"lowerdir={self.root},upperdir={folders['upper']},workdir={folders['work']}"
        if any(c in options for c in " '\\"):
            raise ValueError(f"cannot mount an overlay with {options!r}")
        return (folders["tree"], ["--link-journal=no"],
                f" && mount -t overlay overlay -o '{options}' {folders['tree']}")

    def reboot(self, deadline=BOOT_DEADLINE):
        """Reboots the guest: its systemd shuts down and nspawn ends with
        REBOOTED, then the guest boots again from the same layer, with a new
        veth (network.configure picks its addresses anew) and the same machine
        and host name. Needs `persistent`: a layer in memory would be gone."""
        if self.persistent is None:
            raise ValueError("a container without a persistent layer cannot reboot")
        self.run("systemctl", "reboot")
        try:
            status = self.nspawn.wait(deadline)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.hostname} still runs {deadline:.0f} s after "
                                 f"systemctl reboot (log: {self.log})") from None
        if status != REBOOTED:
            raise AssertionError(f"systemd-nspawn ended with {status}, not {REBOOTED}, when "
                                 f"{self.hostname} rebooted (log: {self.log})")
        self._released()
        self.boot(deadline)

    def _released(self):
        """What an ended nspawn leaves: its cgroups, the files made for it,
        the host side of its veth if nspawn did not delete it itself."""
        for cgroup in self.cgroups:
            cgroups.remove_tree(cgroup)
        if self._files is not None:
            shutil.rmtree(self._files)
            self._files = None
        if isinstance(self.network, Veth):
            subprocess.run([IP, "link", "delete", self.host_interface], capture_output=True)
        self.pid = self.address = None

    def _wait_guest_pid1(self, end):
        """nspawn's child in another PID namespace, where it is PID 1."""
        own = os.readlink("/proc/self/ns/pid")
        children = f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children"

        def guest_pid1():
            if self.nspawn.poll() is not None:
                raise AssertionError(f"systemd-nspawn exited with {self.nspawn.returncode} "
                                     f"while booting (log: {self.log})")
            try:
                with open(children) as f:
                    pids = f.read().split()
                for pid in pids:
                    with open(f"/proc/{pid}/status") as f:
                        nspid = [l.split()[1:] for l in f if l.startswith("NSpid:")][0]
                    if os.readlink(f"/proc/{pid}/ns/pid") != own and nspid[-1] == "1":
                        return int(pid)
            except (OSError, IndexError):
                pass
            return None
        return wait_until(f"the guest's PID 1 (log: {self.log})", guest_pid1,
                          max(0.0, end - time.monotonic()))

    def command(self, *argv):
        return [NSENTER, "-t", str(self.pid), "-a", "-r", "-w", *argv]

    def run(self, *argv, check=True, input=None, timeout=60.0, text=True):
        """Runs argv in the guest; returns the finished process."""
        result = subprocess.run(self.command(*argv), input=input, capture_output=True,
                                text=text, timeout=timeout,
                                stdin=None if input is not None else subprocess.DEVNULL)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} in {self.hostname} failed with "
                                 f"{result.returncode}: {result.stdout}{result.stderr}")
        return result

    def net_ip(self, *args):
        """This machine's ip(8) in the guest's network namespace."""
        subprocess.run([NSENTER, "-t", str(self.pid), "-n", IP, *args], check=True,
                       capture_output=True)

    def stop(self, deadline=STOP_DEADLINE):
        """Shuts the guest down in order (SIGTERM to nspawn asks its systemd
        to power off), kills what is left after the deadline and removes the
        cgroups."""
        if self.nspawn is not None and self.nspawn.poll() is None:
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(deadline)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        self._released()

