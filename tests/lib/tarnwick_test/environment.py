"""A scenario script's plumbing: its namespaces, its services, the TestCase
whose every daemon is killed when the test ends, and main().

    script --daemon PATH [--keep] [unittest args]

runs the script's tests as PID 1 of fresh namespaces (see namespaces), with
the scenario's files on the namespace's own /run; they are copied out when
a test fails, or with --keep."""

import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

from . import namespaces
from .checks import shown_after_stop
from .daemon import Daemon, accessible_binary
from .journal import Journald
from .rootfs import HERE
from .sshd import Sshd

WORKDIR = "/run/e2e"


class Environment:
    """The namespace's services, shared by the tests of one scenario script.
    By default everything is this machine's; a setup may put another
    release's journald and sshd in their place (journal.Journald and
    sshd.Sshd of that root) and the daemon with that root's libsystemd:
    `launcher` runs before any wrapper of the daemon, `libsystemd` names the
    file the daemon must load."""

    def __init__(self, daemon_binary, workdir):
        self.binary = daemon_binary
        self.workdir = workdir
        self.root = HERE
        self.launcher = ()
        self.libsystemd = HERE.libsystemd()
        self.journald = Journald(workdir)
        self.sshd = Sshd(workdir, self.journald)
        self.daemons = []
        self.runs = 0
        self.link_local = None

    def start(self, storage="volatile", with_sshd=True, link_local=False):
        """link_local: sshd listens on a link-local address as well, which
        becomes `self.link_local` (namespaces.add_link_local)."""
        self.journald.start(storage)
        if link_local:
            self.link_local = namespaces.add_link_local()
            self.sshd.addresses.append(self.link_local)
        if with_sshd:
            self.sshd.start()

    def daemon(self, binary=None, wrapper=(), **kwargs):
        """A new run of the daemon (of `binary`, this environment's by
        default); see daemon.Daemon for the rest."""
        wrapper = (*self.launcher, *wrapper)
        daemon = Daemon(binary or self.binary, self.workdir, wrapper=wrapper, **kwargs)
        self.daemons.append(daemon)
        return daemon

    def kill_daemons(self):
        """Kills the daemons still running and keeps what each one wrote."""
        for daemon in self.daemons:
            daemon.kill()
            self.runs += 1
            for stream in (daemon.stdout, daemon.stderr):
                if stream is not None:
                    with open(os.path.join(self.workdir, f"daemon{self.runs}.{stream.name}"),
                              "wb") as f:
                        f.write(stream.data)
        self.daemons.clear()


ENV = None  # set by main() inside the namespace


class TestCase(unittest.TestCase):
    """Every daemon that a test starts is killed when the test ends."""

    def setUp(self):
        self.env = ENV
        self.addCleanup(self.env.kill_daemons)

    def assertShown(self, daemon, events):
        """Waits until the daemon has shown `events`, stops it with SIGINT and
        checks both streams byte for byte: exactly these logins, in order."""
        daemon.wait_handled(events)
        return shown_after_stop(daemon, events)

    def run_daemon(self, actions):
        """Starts the daemon, runs each action once it is running (each gives
        the logins it expects the daemon to show) and checks both streams."""
        daemon = self.env.daemon()
        daemon.wait_running()
        return self.assertShown(daemon, [event for action in actions for event in action()])

    def login(self, *args):
        """An action for run_daemon: one real login through the scenario's sshd."""
        return lambda: [self.env.sshd.login(*args)]


def exit_unless_host_can_run():
    """Ends the script when this machine cannot run scenarios: skipped (77)
    when not root, failed otherwise."""
    reason = namespaces.check_host()
    if reason:
        print(f"cannot run: {reason}", file=sys.stderr)
        sys.exit(77 if os.geteuid() != 0 else 1)


def main(setup=None):
    """Entry point of a scenario script: `script --daemon PATH [unittest args]`.
    setup(env), when given, starts the scenario's services."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default=os.environ.get("TARNWICK_BINARY"),
                        help="the tarnwick binary under test")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scenario folder even when every test passes")
    args, rest = parser.parse_known_args()
    if not namespaces.in_namespace():
        exit_unless_host_can_run()
        if not args.daemon or not os.access(args.daemon, os.X_OK):
            print(f"no daemon binary to test: {args.daemon!r} (--daemon PATH)", file=sys.stderr)
            sys.exit(1)
        sys.exit(namespaces.run_in_namespace([os.path.abspath(sys.argv[0]), *sys.argv[1:]]))

    global ENV
    started = time.monotonic()
    namespaces.setup_namespace()
    # The scenario's files live on the namespace's own /run, so nothing
    # outside can touch them and they vanish with the namespace.
    os.mkdir(WORKDIR, 0o755)
    ENV = Environment(accessible_binary(os.path.abspath(args.daemon), WORKDIR), WORKDIR)
    ok = False
    try:
        if setup is not None:
            setup(ENV)
        program = unittest.main(module="__main__", argv=[sys.argv[0], *rest], exit=False,
                                verbosity=2)
        ok = program.result.wasSuccessful() and program.result.testsRun > 0
    finally:
        ENV.kill_daemons()
        if not ok or args.keep:
            print(f"scenario files kept in {_keep(WORKDIR)}", file=sys.stderr)
        print(f"{os.path.basename(sys.argv[0])}: {'passed' if ok else 'FAILED'} "
              f"in {time.monotonic() - started:.1f} s", file=sys.stderr)
    sys.exit(0 if ok else 1)


def _keep(workdir):
    """Copies the scenario's files and journals to a new folder of the host."""
    kept = tempfile.mkdtemp(prefix="tarnwick-e2e-")
    for source, name in ((workdir, "scenario"), ("/run/log/journal", "run-journal"),
                         ("/var/log/journal", "var-journal")):
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(kept, name), symlinks=True)
    return kept
