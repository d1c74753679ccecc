"""The other Debian release's root, for the scenarios that need another
release's OpenSSH and libsystemd than this machine's: Debian 13 (OpenSSH 10,
which logs accepted logins from sshd-session, and libsystemd 257) on a
Debian 12 machine, Debian 12 (OpenSSH 9.2 and libsystemd 252) on a Debian 13
one.

The root is built and cached by roots.py (recipe "other-e2e"). A scenario
lays a private, writable layer over it in its namespaces (rootfs.RootFS
.mount_overlay) and runs that root's journald and sshd through the root's
command prefix (journal.Journald, sshd.Sshd), and the daemon with the root's
libsystemd (install_daemon)."""

import os
import re
import shutil
import subprocess
import sys

from . import roots
from .rootfs import RootFS

ROOT_ENV = "TARNWICK_OTHER_ROOT"


def cached_root_or_skip():
    """The cached root that the scenario was pointed at, not yet mounted;
    ends the scenario as skipped, with the reason, when there is none. Call
    before environment.main."""
    name = roots.other_e2e_recipe()
    if name is None:
        print(f"SKIPPED: no other release is set up beside {roots.this_release()}",
              file=sys.stderr)
        sys.exit(roots.SKIPPED)
    return RootFS(roots.cached_root_or_skip(ROOT_ENV, roots.RECIPES[name], f"root of {name}"))


def package_version_here(package):
    """The version of `package` installed on this machine."""
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                          capture_output=True, text=True, check=True).stdout


def install_daemon(root, binary, workdir):
    """Makes the daemon load the root's libsystemd and no other. Where the
    root's C and C++ runtimes can run it (a newer root), the daemon is copied
    into the root and runs there, with the shared libraries that it needs and
    the root lacks (this machine's Abseil) in a folder of its own. Where they
    cannot (an older root, whose runtimes lack versions that the binary
    needs), it runs here, and the loader finds the root's libsystemd first.
    Returns the daemon's path and the launcher that runs it (see
    environment.Environment), and the names of the libraries copied into the
    root."""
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
    return inner_bin, tuple(root.command(*env)), needed
