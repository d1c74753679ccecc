"""A file system root, seen from the scenario's namespaces through two
mappings: the command prefix that runs a program of that root, and the path
at which a file of that root is seen here. This machine's own root has an
empty prefix and maps every path to itself; another release's cached root
runs its programs under chroot(8) and is seen below its own path. journald,
sshd and the daemon take one of these, so the same code runs against both."""

import glob
import os
import re
import subprocess
import tempfile

from . import namespaces
from .namespaces import MS_BIND, MS_RDONLY, MS_REC, MS_REMOUNT
from .tools import CHROOT


class RootFS:
    """The root at `path`: "/" is this machine's own."""

    def __init__(self, path="/"):
        self.path = os.path.abspath(path)

    @property
    def is_here(self):
        return self.path == "/"

    def command(self, *argv):
        """argv run with this root's programs."""
        return list(argv) if self.is_here else [CHROOT, self.path, *argv]

    def inside(self, path):
        """The path at which the namespace sees this root's `path`."""
        return path if self.is_here else self.path + path

    def run(self, *argv, check=True, **kwargs):
        kwargs.setdefault("capture_output", True)
        result = subprocess.run(self.command(*argv), stdin=subprocess.DEVNULL, **kwargs)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} in {self.path} failed with "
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

    def mount_overlay(self):
        """Shows the root at its own path through an overlay whose writable
        layer lives in memory: whatever a scenario changes there is its own
        and goes away with the namespaces, and the cache on disk stays as it
        was built. Binds the namespace's /dev, /run and /sys into it, so that
        every program of the root talks to the namespace's /dev/log and
        journald's sockets, and shares the namespace's /run/e2e files."""
        if self.is_here:
            raise AssertionError("this machine's own root is not overlaid")
        if any(c in self.path for c in ",:"):
            raise AssertionError(f"overlayfs cannot take {self.path!r} as a lower directory")
        layer = tempfile.mkdtemp(prefix="root-layer-", dir="/run")
        namespaces.mount("tmpfs", layer, "tmpfs", 0, "mode=0755")
        os.mkdir(layer + "/upper")
        os.mkdir(layer + "/work")
        namespaces.mount("overlay", self.path, "overlay", 0,
                         f"lowerdir={self.path},upperdir={layer}/upper,workdir={layer}/work")
        # The overlay holds on to its layer; the namespace's /run, which the
        # root shares, need not show it.
        namespaces.umount(layer)
        os.rmdir(layer)
        for name in ("dev", "run"):
            namespaces.mount("/" + name, self.inside("/" + name), None, MS_BIND | MS_REC)
        namespaces.mount("proc", self.inside("/proc"), "proc")
        # journald looks up its cgroup under /sys/fs/cgroup; nothing writes there.
        namespaces.mount("/sys", self.inside("/sys"), None, MS_BIND | MS_REC)
        namespaces.mount(None, self.inside("/sys"), None, MS_BIND | MS_REMOUNT | MS_RDONLY)
        return self


HERE = RootFS("/")
