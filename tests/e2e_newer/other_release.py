#!/usr/bin/python3
"""The other Debian release's root, for the scenarios that need another
release's OpenSSH and libsystemd than this machine's: Debian 13 (OpenSSH 10,
which logs accepted logins from sshd-session, and libsystemd 257) on a
Debian 12 machine, Debian 12 (OpenSSH 9.2 and libsystemd 252) on a Debian 13
one.

The root is built and cached by tests/roots/roots.py (recipe "other-e2e").
Imported by a scenario, this module lays a private, writable layer over the
cached root inside the harness's namespaces (so scenarios never change the
cache and can run side by side), binds the namespace's /dev and /run into it and runs
the root's own programs there with chroot(8).
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(_TESTS, "e2e"))
sys.path.insert(0, os.path.join(_TESTS, "roots"))
import harness  # noqa: E402
import roots  # noqa: E402

CHROOT = roots.CHROOT
ROOT_ENV = "TARNWICK_OTHER_ROOT"
MS_RDONLY, MS_REMOUNT, MS_BIND, MS_REC = 1, 32, 4096, 16384
upstream_version = roots.upstream_version


def cached_root_or_skip():
    """The cached root that the scenario was pointed at; ends the scenario as
    skipped, with the reason, when there is none. Call before harness.main."""
    name = roots.other_e2e_recipe()
    if name is None:
        print(f"SKIPPED: no other release is set up beside {roots.this_release()}",
              file=sys.stderr)
        sys.exit(roots.SKIPPED)
    return roots.cached_root_or_skip(ROOT_ENV, roots.RECIPES[name], f"root of {name}")


def package_version_here(package):
    """The version of `package` installed on this machine."""
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                          capture_output=True, text=True, check=True).stdout


class Root:
    """The cached root, seen inside the namespaces at its own path through an
    overlay whose writable layer lives in memory: whatever a scenario changes
    there is its own and goes away with the namespaces, and the cache on disk
    stays as it was built."""

    def __init__(self, cache):
        self.path = cache
        if any(c in cache for c in ",:"):
            raise AssertionError(f"overlayfs cannot take {cache!r} as a lower directory")

    def mount(self):
        layer = tempfile.mkdtemp(prefix="debian13-layer-", dir="/run")
        harness.mount("tmpfs", layer, "tmpfs", 0, "mode=0755")
        os.mkdir(layer + "/upper")
        os.mkdir(layer + "/work")
        harness.mount("overlay", self.path, "overlay", 0,
                      f"lowerdir={self.path},upperdir={layer}/upper,workdir={layer}/work")
        # The overlay holds on to its layer; the namespace's /run, which the
        # root shares, need not show it.
        harness.umount(layer)
        os.rmdir(layer)
        # The namespace's own /dev and /run: its /dev/log and journald's
        # sockets are the ones that every program of the root talks to.
        for name in ("dev", "run"):
            harness.mount("/" + name, self.inside("/" + name), None, MS_BIND | MS_REC)
        harness.mount("proc", self.inside("/proc"), "proc")
        # journald looks up its cgroup under /sys/fs/cgroup; nothing writes there.
        harness.mount("/sys", self.inside("/sys"), None, MS_BIND | MS_REC)
        harness.mount(None, self.inside("/sys"), None, MS_BIND | MS_REMOUNT | MS_RDONLY)
        return self

    def inside(self, path):
        """The namespace's path of the root's `path`."""
        return self.path + path

    def command(self, *argv):
        return [CHROOT, self.path, *argv]

    def run(self, *argv, check=True, **kwargs):
        kwargs.setdefault("capture_output", True)
        result = subprocess.run(self.command(*argv), stdin=subprocess.DEVNULL, **kwargs)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} in the root failed with "
                                 f"{result.returncode}: {result.stderr!r}")
        return result

    def release(self):
        """The root's Debian release, such as 'Debian GNU/Linux 13 (trixie)'."""
        with open(self.inside("/etc/os-release")) as f:
            return re.search(r'^PRETTY_NAME="?([^"\n]*)', f.read(), re.M)[1]

    def package_version(self, package):
        return self.run("dpkg-query", "-W", "-f", "${Version}", package, text=True).stdout

    def libsystemd(self):
        """The real file of the root's libsystemd.so.0, as the namespace sees it."""
        (link,) = glob.glob(self.inside("/usr/lib/*/libsystemd.so.0"))
        return os.path.realpath(link)


class RootJournald(harness.Journald):
    """The root's own systemd-journald, with the root's journald.conf, read
    back with the root's journalctl."""

    def __init__(self, workdir, root):
        super().__init__(workdir)
        self.root = root

    def start(self, storage="volatile"):
        with open(self.root.inside("/etc/systemd/journald.conf"), "w") as f:
            f.write(harness.journald_conf(storage))
        self.storage = storage
        log = open(os.path.join(self.workdir, "journald.log"), "ab")
        self.proc = subprocess.Popen(self.root.command("/usr/lib/systemd/systemd-journald"),
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     start_new_session=True)
        log.close()
        self.wait_ready()

    def wait_ready(self):
        token = "probe-" + os.urandom(6).hex()
        deadline = time.monotonic() + harness.DEADLINE
        sent = False
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"the root's systemd-journald exited with "
                                     f"{self.proc.returncode}")
            if not sent and harness._accepts_datagrams("/dev/log"):
                self.root.run("logger", "-t", "e2e-probe", token)
                sent = True
            if sent and token.encode() in self.journalctl("-q", "-o", "cat", "-t", "e2e-probe"):
                return
            time.sleep(0.01)
        raise AssertionError("the root's systemd-journald did not take a probe entry in time")

    def wipe(self):
        if self.proc is not None:
            self.stop()
        for path in (glob.glob(self.root.inside("/run/log/journal/*"))
                     + glob.glob(self.root.inside("/var/log/journal/*"))):
            shutil.rmtree(path)
        flushed = self.root.inside("/run/systemd/journal/flushed")
        if os.path.exists(flushed):
            os.remove(flushed)

    def journalctl(self, *args):
        result = self.root.run("journalctl", "--no-pager", *args, check=False)
        if result.returncode != 0:
            raise AssertionError(f"journalctl {' '.join(args)} in the root failed: "
                                 f"{result.stderr!r}")
        return result.stdout

    def logger(self, message, identifier):
        """One syslog line sent as root with the root's logger(1); returns the
        event that the daemon must show for it."""
        window = harness.Window.starting_now()
        self.root.run("logger", "-t", identifier, message)
        entry = self.wait_message(message)
        match = re.search(r"Accepted (\S+) for (\S+) from (\S+) port", message)
        user, method, ip = match.group(2, 1, 3)
        return harness.event_from_entry(entry, user, method, ip, window)


class RootSshd(harness.Sshd):
    """The root's sshd, run inside the root with the harness's throwaway
    configuration, host key, client key and user (added to the root's own
    passwd, shadow and group). It logs accepted logins as `identifier`:
    sshd-session from OpenSSH 9.8 on, sshd before."""

    INNER = "/e2e-ssh"

    def __init__(self, workdir, journald, root):
        super().__init__(workdir, journald)
        self.root = root
        self.log = os.path.join(workdir, "sshd.log")
        self.dir = root.inside(self.INNER)
        self.client_key = os.path.join(self.dir, "id_ed25519")
        session = os.path.exists(root.inside("/usr/lib/openssh/sshd-session"))
        self.identifier = "sshd-session" if session else "sshd"

    def start(self):
        os.makedirs(self.dir + "/authorized_keys")
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for key in ("ssh_host_ed25519_key", "id_ed25519"):
            subprocess.run([harness.SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "e2e",
                            "-f", os.path.join(self.dir, key)], check=True)
        shutil.copy(self.client_key + ".pub", self.dir + "/authorized_keys/root")
        self._add_user()
        conf = self.INNER + "/sshd_config"
        with open(self.root.inside(conf), "w") as f:
            f.write(harness.sshd_config(self.INNER, self.identifier))
        self.root.run("/usr/sbin/sshd", "-t", "-f", conf)
        log = open(self.log, "ab")
        self.proc = subprocess.Popen(self.root.command("/usr/sbin/sshd", "-D", "-f", conf),
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     start_new_session=True)
        log.close()
        for address in ("127.0.0.1", "::1"):
            self.journald.wait_message(f"Server listening on {address} port 22.")

    def _add_user(self):
        user, uid, home = harness.TEST_USER, harness.TEST_UID, f"/home/{harness.TEST_USER}"
        os.makedirs(self.root.inside(home))
        os.chown(self.root.inside(home), uid, uid)
        additions = {
            "/etc/passwd": f"{user}:x:{uid}:{uid}:e2e:{home}:/bin/sh\n",
            "/etc/shadow": f"{user}:{harness.shadow_hash(self.password)}:19000:0:99999:7:::\n",
            "/etc/group": f"{user}:x:{uid}:\n",
        }
        for path, line in additions.items():
            with open(self.root.inside(path), "a") as f:
                f.write(line)

    def version(self):
        """sshd's own version line, such as 'OpenSSH_10.0p2 Debian-7'."""
        result = self.root.run("/usr/sbin/sshd", "-V", check=False, text=True)
        return (result.stderr or result.stdout).strip()

    def accepted_entries(self, before, prefix=b"Accepted "):
        return [e for e in self.journald.followed_entries()
                if e["__CURSOR"] not in before
                and (harness.field(e, "MESSAGE") or b"").startswith(prefix)]

    def _checked(self, entry):
        for name, value in (("_TRANSPORT", b"syslog"), ("_UID", b"0"),
                            ("SYSLOG_IDENTIFIER", self.identifier.encode()),
                            ("_COMM", self.identifier.encode())):
            if harness.field(entry, name) != value:
                raise AssertionError(f"sshd's entry has {name}={harness.field(entry, name)!r}: "
                                     f"{entry}")
        return entry

    def login(self, user, address="127.0.0.1", method="publickey"):
        """A login that must succeed; returns the event that the daemon must
        show, built from sshd's journal entry for it."""
        matches = ("_TRANSPORT=syslog", f"SYSLOG_IDENTIFIER={self.identifier}")
        before = self.journald.cursors(*matches)
        window = harness.Window.starting_now()
        result = self.ssh(user, address, method)
        if result.returncode != 0:
            raise AssertionError(f"ssh {method} {user}@{address} failed: {result.stderr!r}")
        prefix = f"Accepted {method} for {user} from {address} port ".encode()
        entry = self.journald.wait_entry(
            lambda e: (harness.field(e, "MESSAGE") or b"").startswith(prefix), prefix,
            matches, before)
        return harness.event_from_entry(self._checked(entry), user, method, address, window)

    def logins_at_once(self, users):
        """One login per name in `users` (root by public key, others by
        password), all clients started together. Returns the events in the
        order in which the journal holds them, which is the order in which
        the daemon reads them."""
        before = self.journald.cursors()
        window = harness.Window.starting_now()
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
        deadline = time.monotonic() + harness.DEADLINE
        while len(entries := self.accepted_entries(before)) < len(users):
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(entries)} accepted logins in the journal, "
                                     f"expected {len(users)}")
            time.sleep(0.02)
        events = []
        for entry in entries:
            match = re.match(rb"Accepted (\S+) for (\S+) from (\S+) port",
                             harness.field(entry, "MESSAGE"))
            events.append(harness.event_from_entry(self._checked(entry), match[2].decode(),
                                                   match[1].decode(), match[3].decode(), window))
        if sorted(e.username.decode() for e in events) != sorted(users):
            raise AssertionError(f"logins of {[e.username for e in events]}, expected {users}")
        return events


def install_daemon(root, binary, workdir):
    """Makes the daemon load the root's libsystemd and no other. Where the
    root's C and C++ runtimes can run it (a newer root), the daemon is copied
    into the root and runs there, with the shared libraries that it needs and
    the root lacks (this machine's Abseil) in a folder of its own. Where they
    cannot (an older root, whose runtimes lack versions that the binary
    needs), it runs here, and the loader finds the root's libsystemd first.
    Returns the daemon's path and the wrapper that runs it, for
    harness.Daemon, and the names of the libraries copied into the root."""
    inner_bin, inner_lib = "/opt/tarnwick/bin/tarnwick", "/opt/tarnwick/lib"
    os.makedirs(root.inside(os.path.dirname(inner_bin)))
    os.makedirs(root.inside(inner_lib))
    shutil.copy2(binary, root.inside(inner_bin))
    env = ("/usr/bin/env", f"LD_LIBRARY_PATH={inner_lib}")

    def ldd():
        result = root.run(*env, "ldd", inner_bin, text=True, check=False)
        return result.stdout + result.stderr

    here = dict(re.findall(r"^\s*(\S+) => (/\S+)",
                           subprocess.run(["ldd", binary], capture_output=True, text=True,
                                          check=True).stdout, re.M))
    needed = []
    # Each round copies what the loader misses; libraries that the copied
    # ones need show up only in the next round.
    while lacking := re.findall(r"^\s*(\S+) => not found", ldd(), re.M):
        for name in lacking:
            if name not in here or name in needed:
                raise AssertionError(f"the daemon needs {name}, which cannot come from here")
            shutil.copy(os.path.realpath(here[name]), root.inside(f"{inner_lib}/{name}"))
            needed.append(name)
    if any("libsystemd" in name for name in needed):
        raise AssertionError("libsystemd must come from the root")
    if re.search(r"version `[^']+' not found", ldd()):
        shutil.rmtree(root.inside("/opt/tarnwick"))
        preferred = os.path.join(workdir, "root-libsystemd")
        os.mkdir(preferred)
        os.symlink(root.libsystemd(), os.path.join(preferred, "libsystemd.so.0"))
        return binary, ("/usr/bin/env", f"LD_LIBRARY_PATH={preferred}"), []
    return inner_bin, (CHROOT, root.path, *env), needed
