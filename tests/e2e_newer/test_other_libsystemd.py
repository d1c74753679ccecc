#!/usr/bin/python3
"""The daemon built on this machine, loading the other release's libsystemd,
against that root's own systemd-journald and sshd. On libsystemd 257
(Debian 13) a reader that has only sought the tail sees none of the entries
that come after it, where 252 (Debian 12) gives the last old entry again; the
daemon's start position must give each new login once and no old one on
both, so each release's machine checks it against the other's. The
scenarios are those of tests/e2e/test_history.py."""

import glob
import os

from tarnwick_test import environment, other_release, scenarios
from tarnwick_test.journal import Journald
from tarnwick_test.sshd import Sshd

ROOT = other_release.cached_root_or_skip()


class OtherLibsystemd(environment.TestCase):

    def test_empty_journal(self):
        scenarios.only_new_logins(self, old_logins=False)

    def test_journal_with_old_logins_then_a_rotation(self):
        scenarios.only_new_logins(self, old_logins=True)


def setup(env):
    env.root = root = ROOT.mount_overlay()
    version = root.package_version("libsystemd0")
    (here,) = glob.glob("/usr/lib/*/libsystemd.so.0")
    if os.path.basename(os.path.realpath(here)) == os.path.basename(root.libsystemd()):
        raise AssertionError(f"the root's libsystemd {version} has the file name of this "
                             f"machine's, {os.path.realpath(here)}")
    env.journald = Journald(env.workdir, root)
    env.journald.start()
    env.sshd = Sshd(env.workdir, env.journald, root)
    env.sshd.start()
    built = env.binary
    env.binary, env.launcher, copied = other_release.install_daemon(root, built, env.workdir)
    env.libsystemd = root.libsystemd()
    where = "in the root" if env.binary != built else "on this machine"
    print(f"libsystemd of {root.release()}: {version} ({os.path.basename(root.libsystemd())}); "
          f"the daemon runs {where}; libraries of this machine beside it in the root: "
          f"{' '.join(copied) or 'none'}")


if __name__ == "__main__":
    environment.main(setup)
