"""Debian roots for the tests that need a whole other system: another Debian
release's OpenSSH, libsystemd and toolchain, or a real systemd booted as PID 1
in a container. Every such root is built here, once, with debootstrap from the
Debian mirror of this machine's apt sources, and cached in the build tree.

    python3 -m tarnwick_test.roots build RECIPE DIR [--depends-of DEB]

builds the root of RECIPE (a name in RECIPES, or "other-e2e": the
end-to-end root of the other release, see OTHER_E2E) in DIR, with the
run-time dependencies of the package DEB added when it is given. DIR is
complete once DIR/.tarnwick-root holds the recipe it was built from; a missing, incomplete
or outdated DIR is built again in DIR.partial and moved into place at the end.
When the mirror cannot be reached, the build ends with exit status 77
(skipped) and leaves the reason in DIR.unavailable, where the tests that use
the root find it (`cached_root_or_skip`).

Tests never change a cached root: they lay a private writable layer over it
inside namespaces of their own.
"""

import dataclasses
import fcntl
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.request

SKIPPED = 77
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
UNSHARE = "/usr/bin/unshare"
CHROOT = "/usr/sbin/chroot"
STAMP = ".tarnwick-root"


@dataclasses.dataclass(frozen=True)
class Recipe:
    """What goes into a root: the release, the packages on top of minbase,
    and the files whose presence proves that the root is complete. `version`
    is raised whenever the root must be built anew for the same packages."""
    suite: str
    include: tuple
    required: tuple
    version: int = 1

    def stamp(self):
        return {"suite": self.suite, "variant": "minbase", "include": list(self.include),
                "version": self.version}


# The end-to-end scenarios' root: another release's journald, sshd and libsystemd.
_E2E_INCLUDE = ("openssh-server", "systemd", "tzdata")
_E2E_REQUIRED = ("usr/sbin/sshd", "usr/lib/systemd/systemd-journald", "usr/bin/journalctl",
                 "usr/bin/logger", "usr/bin/ldd", "usr/bin/env",
                 "usr/share/zoneinfo/Asia/Shanghai", "etc/machine-id")

# A system that boots: systemd as PID 1 in a container, with D-Bus and an SSH
# server. The package under test adds its own run-time dependencies
# (`with_depends_of`), so that it installs there without a mirror.
_SYSTEM_INCLUDE = ("systemd", "dbus", "openssh-server")
_SYSTEM_REQUIRED = ("usr/lib/systemd/systemd", "usr/bin/systemctl", "usr/bin/dbus-daemon",
                    "usr/sbin/sshd", "usr/bin/apt-get", "usr/sbin/useradd", "usr/sbin/chpasswd")

# Many hosts on one link: the system above with systemd's journal upload and
# its receiving end, and nftables for the collector's allow-list. One root
# serves both the hosts (uploader, SSH server, the package) and the
# collector, which boots it without the package.
_FLEET_INCLUDE = _SYSTEM_INCLUDE + ("systemd-journal-remote", "nftables")
_FLEET_REQUIRED = _SYSTEM_REQUIRED + ("usr/lib/systemd/systemd-journal-remote",
                                      "usr/lib/systemd/systemd-journal-upload", "usr/sbin/nft")

# What building the Debian package takes, on top of minbase; the package's
# Build-Depends are among it. debootstrap does not resolve virtual packages:
# perl-openssl-defaults provides lintian's perl-openssl-abi-3.
_BUILD_INCLUDE = ("build-essential", "debhelper", "cmake", "ninja-build", "pkgconf",
                  "libabsl-dev", "lintian", "perl-openssl-defaults")
_BUILD_REQUIRED = ("usr/bin/dpkg-buildpackage", "usr/bin/dh", "usr/bin/cmake", "usr/bin/lintian",
                   "usr/bin/g++")

RECIPES = {
    "debian13-e2e": Recipe("trixie", _E2E_INCLUDE,
                           _E2E_REQUIRED + ("usr/lib/openssh/sshd-session",)),
    "debian12-e2e": Recipe("bookworm", _E2E_INCLUDE, _E2E_REQUIRED),
    "debian12-system": Recipe("bookworm", _SYSTEM_INCLUDE, _SYSTEM_REQUIRED),
    "debian13-system": Recipe("trixie", _SYSTEM_INCLUDE,
                              _SYSTEM_REQUIRED + ("usr/lib/openssh/sshd-session",)),
    # systemd.pc, which names the unit directory, is in systemd-dev from
    # Debian 13 on and in systemd itself before.
    "debian12-build": Recipe("bookworm", _BUILD_INCLUDE + ("systemd",), _BUILD_REQUIRED),
    "debian13-build": Recipe("trixie", _BUILD_INCLUDE + ("systemd-dev",), _BUILD_REQUIRED),
    # A bare Debian 13 for the whole test command, as a new user starts from
    # it: the test command's own scripts/deps.sh installs the rest.
    "debian13-test": Recipe("trixie", (), ("usr/bin/apt-get", "usr/bin/dpkg-query",
                                          "usr/bin/bash", "etc/debian_version")),
    "debian12-fleet": Recipe("bookworm", _FLEET_INCLUDE, _FLEET_REQUIRED),
    "debian13-fleet": Recipe("trixie", _FLEET_INCLUDE,
                             _FLEET_REQUIRED + ("usr/lib/openssh/sshd-session",)),
}

# Alerts delivered by rsyslog: the system above with Debian's rsyslog (its
# imjournal, ommail and omprog), an SMTP sink to mail to (aiosmtpd), apprise
# to push with and systemd's journal receiver, whose files stand for a
# collector's. python3-cffi-backend provides the virtual packages that
# apprise's python3-cryptography depends on, which debootstrap does not
# resolve.
_DELIVERY_INCLUDE = _SYSTEM_INCLUDE + ("rsyslog", "python3-aiosmtpd", "apprise",
                                       "python3-cffi-backend", "systemd-journal-remote")
_DELIVERY_REQUIRED = _SYSTEM_REQUIRED + ("usr/sbin/rsyslogd",
                                         "usr/lib/python3/dist-packages/aiosmtpd/__init__.py",
                                         "usr/bin/apprise",
                                         "usr/lib/systemd/systemd-journal-remote")
RECIPES.update({
    "debian12-delivery": Recipe("bookworm", _DELIVERY_INCLUDE, _DELIVERY_REQUIRED),
    "debian13-delivery": Recipe("trixie", _DELIVERY_INCLUDE,
                                _DELIVERY_REQUIRED + ("usr/lib/openssh/sshd-session",)),
})


# The end-to-end root of "the other release": the scenarios that need another
# release's OpenSSH and libsystemd than this machine's use the newer release
# on a Debian 12 machine and the older one on a Debian 13 machine.
OTHER_E2E = {"bookworm": "debian13-e2e", "trixie": "debian12-e2e"}


def package_depends(deb):
    """The names of the packages that the .deb `deb` depends on, first
    alternatives only, without versions."""
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], check=True,
                             capture_output=True, text=True).stdout
    return tuple(sorted({d.split("|")[0].split("(")[0].strip()
                         for d in depends.split(",") if d.strip()}))


def with_depends_of(recipe, deb):
    """`recipe` with the run-time dependencies of the package `deb` added."""
    extra = tuple(p for p in package_depends(deb) if p not in recipe.include)
    return dataclasses.replace(recipe, include=recipe.include + extra)


# ---------------------------------------------------------------------------
# Building a cached root (runs on the machine itself, not in a namespace)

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


def this_release():
    """The codename of this machine's Debian release, such as 'bookworm'."""
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return None


def other_e2e_recipe():
    """The name of the other release's end-to-end recipe for this machine,
    or None when there is none for its release."""
    return OTHER_E2E.get(this_release())


def debian_mirror():
    """The Debian archive that this machine's apt sources use for its own
    release, or None."""
    codename = this_release()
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


def _mirror_problem(mirror, suite):
    """Why the mirror cannot serve the suite, or None."""
    if mirror is None:
        return "no Debian mirror for this machine's release in its apt sources"
    url = f"{mirror}/dists/{suite}/InRelease"
    try:
        with urllib.request.urlopen(url, timeout=20) as response:
            if b"Codename: " + suite.encode() not in response.read(4096):
                return f"{url} does not describe {suite}"
    except (urllib.error.URLError, OSError) as err:
        return f"the Debian mirror cannot be reached ({url}: {err})"
    return None


def root_problem(path, recipe):
    """Why `path` is not a complete root of `recipe`, or None."""
    try:
        with open(os.path.join(path, STAMP)) as f:
            stamp = json.load(f)
    except (OSError, ValueError):
        return f"{path} has not been built (no {STAMP})"
    if stamp.get("recipe") != recipe.stamp():
        return f"{path} was built from another recipe"
    missing = [name for name in recipe.required if not os.path.lexists(os.path.join(path, name))]
    if "systemd" in recipe.include and not glob.glob(os.path.join(path, "usr/lib/*/libsystemd.so.0")):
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


def _package_versions(path, packages):
    if not packages:
        return {}
    out = subprocess.run([CHROOT, path, "dpkg-query", "-W", "-f", "${Package} ${Version}\\n",
                          *packages], capture_output=True, text=True).stdout
    return dict(line.split(" ", 1) for line in out.splitlines())


def _unavailable(path, reason):
    with open(path + ".unavailable", "w") as f:
        f.write(reason + "\n")
    print(f"SKIPPED: {reason}")
    return SKIPPED


def build(path, recipe):
    """Builds the root of `recipe` in `path` unless it is there already.
    Returns 0, SKIPPED (the reason left beside it) or 1."""
    path = os.path.abspath(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        problem = root_problem(path, recipe)
        if problem is None:
            print(f"cached: {path}")
            return 0
        print(problem)
        if os.path.exists(path + ".unavailable"):
            os.remove(path + ".unavailable")
        if os.geteuid() != 0:
            print("SKIPPED: debootstrap needs root")
            return SKIPPED
        debootstrap = shutil.which("debootstrap")
        if debootstrap is None:
            print("debootstrap is not installed (scripts/deps.sh installs it)", file=sys.stderr)
            return 1
        mirror = debian_mirror()
        reason = _mirror_problem(mirror, recipe.suite)
        if reason is not None:
            return _unavailable(path, reason)
        partial = path + ".partial"
        _remove(partial)
        _remove(path)
        started = time.monotonic()
        log_path = path + ".debootstrap.log"
        # A mount namespace of its own, so that what debootstrap mounts in the
        # new root goes away with it even when it is interrupted.
        with open(log_path, "w") as log:
            status = subprocess.run(
                [UNSHARE, "--mount", "--propagation", "private", "--fork", debootstrap,
                 "--variant=minbase",
                 *(["--include=" + ",".join(recipe.include)] if recipe.include else []),
                 "--keyring=" + KEYRING, recipe.suite, partial, mirror],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT).returncode
        if status != 0:
            with open(log_path, errors="replace") as f:
                tail = f.read()[-3000:]
            print(tail, file=sys.stderr)
            if re.search(r"Couldn't download|Failed getting release|Could not resolve|"
                         r"Temporary failure|Connection (refused|timed out)", tail):
                return _unavailable(
                    path, f"debootstrap could not fetch from the Debian mirror (see {log_path})")
            print(f"debootstrap failed with status {status}; log: {log_path}", file=sys.stderr)
            return 1
        versions = _package_versions(partial, recipe.include)
        with open(os.path.join(partial, STAMP), "w") as f:
            json.dump({"recipe": recipe.stamp(), "packages": versions,
                       "built": time.strftime("%Y-%m-%dT%H:%M:%S%z")}, f, indent=1)
        problem = root_problem(partial, recipe)
        if problem is not None:
            print(f"the new root is incomplete: {problem}", file=sys.stderr)
            return 1
        os.rename(partial, path)
        size = subprocess.run(["du", "-sm", path], capture_output=True,
                              text=True).stdout.split()[0]
        print(f"built {path} in {time.monotonic() - started:.0f} s, {size} MB: {versions}")
        return 0


# ---------------------------------------------------------------------------
# Using a cached root

def cached_root_or_skip(env_name, recipe, what):
    """The cached root of `recipe` that the environment variable `env_name`
    names; ends the test as skipped, with the reason, when there is none.
    `what` names the root in that reason."""
    path = os.environ.get(env_name)
    if not path:
        print(f"SKIPPED: {env_name} does not name {what}", file=sys.stderr)
        sys.exit(SKIPPED)
    problem = root_problem(path, recipe)
    if problem is not None:
        try:
            with open(path + ".unavailable") as f:
                problem = f.read().strip()
        except OSError:
            pass
        print(f"SKIPPED: no {what}: {problem}", file=sys.stderr)
        sys.exit(SKIPPED)
    if os.geteuid() == 0 and not os.access(CHROOT, os.X_OK):
        print(f"cannot run: {CHROOT} is missing", file=sys.stderr)
        sys.exit(1)
    return os.path.abspath(path)


def upstream_version(debian_version):
    """(major, minor) of a Debian version: '1:10.0p1-7' gives (10, 0), '257.13-1' (257, 13)."""
    match = re.match(r"(?:\d+:)?(\d+)(?:\.(\d+))?", debian_version)
    return int(match[1]), int(match[2] or 0)


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "build" and args[1] == "other-e2e":
        name = other_e2e_recipe()
        if name is None:
            print(f"SKIPPED: no other release is set up beside {this_release()}")
            sys.exit(SKIPPED)
        args[1] = name
    if len(args) in (3, 5) and args[0] == "build" and args[1] in RECIPES:
        recipe = RECIPES[args[1]]
        if len(args) == 5 and args[3] == "--depends-of":
            recipe = with_depends_of(recipe, args[4])
        if len(args) == 3 or args[3] == "--depends-of":
            sys.exit(build(args[2], recipe))
    print(f"usage: python3 -m tarnwick_test.roots build {{{'|'.join([*RECIPES, 'other-e2e'])}}} DIR "
          "[--depends-of DEB]",
          file=sys.stderr)
    sys.exit(2)
