#!/usr/bin/python3
"""The daemon built on this machine, loading the other release's libsystemd,
against that root's own systemd-journald and sshd. On libsystemd 257
(Debian 13) a reader that has only sought the tail sees none of the entries
that come after it, where 252 (Debian 12) gives the last old entry again; the
daemon's start position must give each new login once and no old one on
both, so each release's machine checks it against the other's."""

import glob
import os
import re

import other_release
from other_release import harness

ROOT = other_release.cached_root_or_skip()
OLD_LAST = "Accepted publickey for root from 192.0.2.9 port 2222 ssh2"


class OtherLibsystemd(harness.TestCase):

    def start_daemon(self):
        """The daemon with the root's libsystemd, once its follower has started: the
        logins that follow come while it still pauses at start-up."""
        daemon = harness.Daemon(DAEMON, self.env.workdir, wrapper=WRAPPER)
        self.env.daemons.append(daemon)
        daemon.wait_line(harness.MONITOR_STARTED)
        return daemon

    def finish(self, daemon, events):
        daemon.wait_handled(events)
        # It read the journal through the root's libsystemd and no other. The
        # maps show a file of the root by a path of the layer it lies in, so
        # the file's name tells: it carries the library's version.
        with open(f"/proc/{daemon.pid}/maps") as f:
            loaded = {os.path.basename(line.split(None, 5)[5].strip()) for line in f
                      if re.search(r"/libsystemd[^/]*\.so", line)}
        self.assertEqual(loaded, {os.path.basename(self.env.root.libsystemd())})
        self.assertStopsCleanly(daemon)
        out = daemon.observed()
        out.check_prefixes()
        out.check_lifecycle(stopped=True)
        out.check_events(events)

    def test_journal_without_logins_then_five_at_once(self):
        journald = self.env.journald
        journald.wipe()
        journald.start()
        self.assertEqual(journald.followed_entries(), [],
                         "the journal must hold nothing the daemon follows")
        daemon = self.start_daemon()
        events = self.env.sshd.logins_at_once(["root", harness.TEST_USER, "root", "root",
                                               harness.TEST_USER])
        self.finish(daemon, events)

    def test_old_logins_stay_unreported_new_ones_come_once_also_after_rotation(self):
        journald, sshd = self.env.journald, self.env.sshd
        before = journald.cursors()
        sshd.login("root")
        sshd.login(harness.TEST_USER, method="password")
        # sshd logs the end of a session after the client has gone;
        # wait for it, so that nothing old comes in after the daemon started.
        for user in ("root", harness.TEST_USER):
            journald.wait_message(f"pam_unix(sshd:session): session closed for user {user}",
                                  after=before)
        # The last entry that the daemon follows is an accepted login, so that
        # a reader that gives the last old entry again would show it.
        journald.logger(OLD_LAST, sshd.identifier)
        last = journald.followed_entries()[-1]
        self.assertEqual(harness.field(last, "MESSAGE"), OLD_LAST.encode())

        daemon = self.start_daemon()
        events = sshd.logins_at_once(["root", "root", harness.TEST_USER, "root", "root"])
        daemon.wait_handled(events)

        archived = self.archived_files()
        self.env.root.run("journalctl", "--rotate")
        self.assertGreater(self.archived_files(), archived, "journalctl --rotate archived nothing")
        events.append(sshd.login("root", "::1"))
        self.finish(daemon, events)

    def archived_files(self):
        return len(glob.glob(self.env.root.inside("/run/log/journal/*/system@*.journal")))


def setup(env):
    global DAEMON, WRAPPER
    env.root = root = other_release.Root(ROOT).mount()
    version = root.package_version("libsystemd0")
    (here,) = glob.glob("/usr/lib/*/libsystemd.so.0")
    if os.path.basename(os.path.realpath(here)) == os.path.basename(root.libsystemd()):
        raise AssertionError(f"the root's libsystemd {version} has the file name of this "
                             f"machine's, {os.path.realpath(here)}")
    env.journald = other_release.RootJournald(env.workdir, root)
    env.journald.start()
    env.sshd = other_release.RootSshd(env.workdir, env.journald, root)
    env.sshd.start()
    DAEMON, WRAPPER, copied = other_release.install_daemon(root, env.binary, env.workdir)
    where = "in the root" if DAEMON != env.binary else "on this machine"
    print(f"libsystemd of {root.release()}: {version} ({os.path.basename(root.libsystemd())}); "
          f"the daemon runs {where}; libraries of this machine beside it in the root: "
          f"{' '.join(copied) or 'none'}")


if __name__ == "__main__":
    harness.main(setup)
