#!/usr/bin/python3
"""A Debian 13 (trixie) root for the scenarios that need software newer than
this machine's: OpenSSH 10, which logs accepted logins from sshd-session, and
libsystemd 257.

Run as a program it builds the root once with debootstrap and caches it:

    debian13.py build DIR

DIR is complete once DIR/.tarnwick-root holds the recipe it was built from;
a missing or incomplete DIR is built again in DIR.partial and moved into
place at the end. When the Debian mirror of this machine's apt sources cannot
be reached, the build ends with exit status 77 (skipped) and leaves the reason
in DIR.unavailable, where the scenarios find it.

Imported by a scenario, it lays a private, writable layer over the cached
root inside the harness's namespaces (so scenarios never change the cache and
can run side by side), binds the namespace's /dev and /run into it and runs
the root's own programs there with chroot(8).
"""

import fcntl
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

SUITE = "trixie"
PACKAGES = ("openssh-server", "systemd", "tzdata")
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
RECIPE = {"suite": SUITE, "variant": "minbase", "include": list(PACKAGES), "version": 1}
STAMP = ".tarnwick-root"
REQUIRED = ("usr/sbin/sshd", "usr/lib/openssh/sshd-session", "usr/lib/systemd/systemd-journald",
            "usr/bin/journalctl", "usr/bin/logger", "usr/bin/ldd", "usr/bin/env",
            "usr/share/zoneinfo/Asia/Shanghai", "etc/machine-id")
SKIPPED = 77
CHROOT = "/usr/sbin/chroot"
ROOT_ENV = "TARNWICK_DEBIAN13_ROOT"
MS_RDONLY, MS_REMOUNT, MS_BIND, MS_REC = 1, 32, 4096, 16384


# ---------------------------------------------------------------------------
# Building the cached root (runs on the machine itself, not in a namespace)

def _deb822_stanzas(text):
    for block in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0].isspace() and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        yield fields


def debian_mirror():
    """The Debian archive that this machine's apt sources use for its own
    release, or None."""
    codename = None
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                codename = line.split("=", 1)[1].strip().strip('"')
    entries = []  # (uri, suites, components)
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for st in _deb822_stanzas(f.read()):
                if (st.get("enabled", "yes").lower() == "no"
                        or "deb" not in st.get("types", "").split()):
                    continue
                for uri in st.get("uris", "").split():
                    entries.append((uri, st.get("suites", "").split(),
                                    st.get("components", "").split()))
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                words = re.sub(r"\[[^\]]*\]", " ", line.split("#", 1)[0]).split()
                if len(words) >= 3 and words[0] == "deb":
                    entries.append((words[1], [words[2]], words[3:]))
    for uri, suites, components in entries:
        if codename in suites and "main" in components and uri.startswith(("http://", "https://")):
            return uri.rstrip("/")
    return None


def _mirror_problem(mirror):
    """Why the mirror cannot serve the suite, or None."""
    if mirror is None:
        return "no Debian mirror for this machine's release in its apt sources"
    url = f"{mirror}/dists/{SUITE}/InRelease"
    try:
        with urllib.request.urlopen(url, timeout=20) as response:
            if b"Codename: " + SUITE.encode() not in response.read(4096):
                return f"{url} does not describe {SUITE}"
    except (urllib.error.URLError, OSError) as err:
        return f"the Debian mirror cannot be reached ({url}: {err})"
    return None


def root_problem(path):
    """Why `path` is not a complete root of the current recipe, or None."""
    try:
        with open(os.path.join(path, STAMP)) as f:
            stamp = json.load(f)
    except (OSError, ValueError):
        return f"{path} has not been built (no {STAMP})"
    if stamp.get("recipe") != RECIPE:
        return f"{path} was built from another recipe"
    missing = [name for name in REQUIRED if not os.path.lexists(os.path.join(path, name))]
    if not glob.glob(os.path.join(path, "usr/lib/*/libsystemd.so.0")):
        missing.append("libsystemd.so.0")
    if missing:
        return f"{path} lacks {', '.join(missing)}"
    return None


def _remove(path):
    """Removes a half-built root, refusing to if anything is mounted below it."""
    if not os.path.lexists(path):
        return
    real = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].replace("\\040", " ")
            if point == real or point.startswith(real + "/"):
                raise SystemExit(f"refusing to remove {path}: {point} is mounted")
    shutil.rmtree(path)


def _package_versions(path):
    out = subprocess.run([CHROOT, path, "dpkg-query", "-W", "-f", "${Package} ${Version}\\n",
                          "openssh-server", "libsystemd0", "systemd"],
                         capture_output=True, text=True, check=True).stdout
    return dict(line.split(" ", 1) for line in out.splitlines())


def build(path):
    path = os.path.abspath(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    unavailable = path + ".unavailable"
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        problem = root_problem(path)
        if problem is None:
            print(f"cached: {path}")
            return 0
        print(problem)
        if os.path.exists(unavailable):
            os.remove(unavailable)
        if os.geteuid() != 0:
            print("SKIPPED: debootstrap needs root")
            return SKIPPED
        debootstrap = shutil.which("debootstrap")
        if debootstrap is None:
            print("debootstrap is not installed (scripts/deps.sh installs it)", file=sys.stderr)
            return 1
        mirror = debian_mirror()
        reason = _mirror_problem(mirror)
        if reason is not None:
            with open(unavailable, "w") as f:
                f.write(reason + "\n")
            print(f"SKIPPED: {reason}")
            return SKIPPED
        partial = path + ".partial"
        _remove(partial)
        _remove(path)
        started = time.monotonic()
        log_path = path + ".debootstrap.log"
        # A mount namespace of its own, so that what debootstrap mounts in the
        # new root goes away with it even when it is interrupted.
        with open(log_path, "w") as log:
            status = subprocess.run(
                [harness.UNSHARE, "--mount", "--propagation", "private", "--fork", debootstrap,
                 "--variant=minbase", "--include=" + ",".join(PACKAGES), "--keyring=" + KEYRING,
                 SUITE, partial, mirror], stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT).returncode
        if status != 0:
            with open(log_path, errors="replace") as f:
                tail = f.read()[-3000:]
            print(tail, file=sys.stderr)
            if re.search(r"Couldn't download|Failed getting release|Could not resolve|"
                         r"Temporary failure|Connection (refused|timed out)", tail):
                reason = f"debootstrap could not fetch from the Debian mirror (see {log_path})"
                with open(unavailable, "w") as f:
                    f.write(reason + "\n")
                print(f"SKIPPED: {reason}")
                return SKIPPED
            print(f"debootstrap failed with status {status}; log: {log_path}", file=sys.stderr)
            return 1
        versions = _package_versions(partial)
        with open(os.path.join(partial, STAMP), "w") as f:
            json.dump({"recipe": RECIPE, "packages": versions,
                       "built": time.strftime("%Y-%m-%dT%H:%M:%S%z")}, f, indent=1)
        problem = root_problem(partial)
        if problem is not None:
            print(f"the new root is incomplete: {problem}", file=sys.stderr)
            return 1
        os.rename(partial, path)
        size = subprocess.run(["du", "-sm", path], capture_output=True,
                              text=True).stdout.split()[0]
        print(f"built {path} in {time.monotonic() - started:.0f} s, {size} MB: {versions}")
        return 0


# ---------------------------------------------------------------------------
# Using the root inside a scenario's namespaces

def cached_root_or_skip():
    """The cached root that the scenario was pointed at; ends the scenario as
    skipped, with the reason, when there is none. Call before harness.main."""
    path = os.environ.get(ROOT_ENV)
    if not path:
        print(f"SKIPPED: {ROOT_ENV} does not name a Debian 13 root", file=sys.stderr)
        sys.exit(SKIPPED)
    problem = root_problem(path)
    if problem is not None:
        try:
            with open(path + ".unavailable") as f:
                problem = f.read().strip()
        except OSError:
            pass
        print(f"SKIPPED: no Debian 13 root: {problem}", file=sys.stderr)
        sys.exit(SKIPPED)
    if os.geteuid() == 0 and not os.access(CHROOT, os.X_OK):
        print(f"cannot run: {CHROOT} is missing", file=sys.stderr)
        sys.exit(1)
    return os.path.abspath(path)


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

    def package_version(self, package):
        return self.run("dpkg-query", "-W", "-f", "${Version}", package, text=True).stdout

    def libsystemd(self):
        """The real file of the root's libsystemd.so.0, as the namespace sees it."""
        (link,) = glob.glob(self.inside("/usr/lib/*/libsystemd.so.0"))
        return os.path.realpath(link)


def upstream_version(debian_version):
    """(major, minor) of a Debian version: '1:10.0p1-7' gives (10, 0), '257.13-1' (257, 13)."""
    match = re.match(r"(?:\d+:)?(\d+)(?:\.(\d+))?", debian_version)
    return int(match[1]), int(match[2] or 0)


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
    passwd, shadow and group). It logs accepted logins from sshd-session."""

    INNER = "/e2e-ssh"

    def __init__(self, workdir, journald, root):
        super().__init__(workdir, journald)
        self.root = root
        self.log = os.path.join(workdir, "sshd.log")
        self.dir = root.inside(self.INNER)
        self.client_key = os.path.join(self.dir, "id_ed25519")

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
            f.write(harness.SSHD_CONFIG.format(dir=self.INNER))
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
            "/etc/shadow": f"{user}:{_sha512_crypt(self.password)}:19000:0:99999:7:::\n",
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
                            ("SYSLOG_IDENTIFIER", b"sshd-session"), ("_COMM", b"sshd-session")):
            if harness.field(entry, name) != value:
                raise AssertionError(f"sshd's entry has {name}={harness.field(entry, name)!r}: "
                                     f"{entry}")
        return entry

    def login(self, user, address="127.0.0.1", method="publickey"):
        """A login that must succeed; returns the event that the daemon must
        show, built from sshd-session's journal entry for it."""
        matches = ("_TRANSPORT=syslog", "SYSLOG_IDENTIFIER=sshd-session")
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


def _sha512_crypt(password):
    import crypt
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))


def install_daemon(root, binary):
    """Copies the daemon into the root, with the shared libraries that it
    needs and the root lacks (Abseil of Debian 12) in a folder of its own.
    Returns the daemon's path in the root and the wrapper that runs it there,
    for harness.Daemon, and the names of the libraries copied. libsystemd is
    never among them: the daemon loads the root's."""
    inner_bin, inner_lib = "/opt/tarnwick/bin/tarnwick", "/opt/tarnwick/lib"
    os.makedirs(root.inside(os.path.dirname(inner_bin)))
    os.makedirs(root.inside(inner_lib))
    shutil.copy2(binary, root.inside(inner_bin))
    env = ("/usr/bin/env", f"LD_LIBRARY_PATH={inner_lib}")

    def missing():
        out = root.run(*env, "ldd", inner_bin, text=True).stdout
        return re.findall(r"^\s*(\S+) => not found", out, re.M)

    here = dict(re.findall(r"^\s*(\S+) => (/\S+)",
                           subprocess.run(["ldd", binary], capture_output=True, text=True,
                                          check=True).stdout, re.M))
    needed = []
    # Each round copies what the loader misses; libraries that the copied
    # ones need show up only in the next round.
    while lacking := missing():
        for name in lacking:
            if name not in here or name in needed:
                raise AssertionError(f"the daemon needs {name}, which cannot come from here")
            shutil.copy(os.path.realpath(here[name]), root.inside(f"{inner_lib}/{name}"))
            needed.append(name)
    if any("libsystemd" in name for name in needed):
        raise AssertionError("libsystemd must come from the root")
    return inner_bin, (CHROOT, root.path, *env), needed


if __name__ == "__main__":
    if sys.argv[1:2] == ["build"] and len(sys.argv) == 3:
        sys.exit(build(sys.argv[2]))
    print(f"usage: {sys.argv[0]} build DIR", file=sys.stderr)
    sys.exit(2)
