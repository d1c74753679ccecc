#!/usr/bin/python3
"""The Debian package as an operator gets it: its contents and dependencies,
its systemd unit, and the unpacked binary run as the unit runs it, as an
unprivileged user against a private journald, with and without the groups
that the unit gives it.

  TARNWICK_DEB=PATH test_package.py --daemon BINARY   (the .deb that build_deb.py built)

The package is unpacked with dpkg-deb -x into the scenario's folder; the
machine's package database is left alone. How the unit behaves under a
running systemd (stop, restarts, its exposure) is tests/service's."""

import grp
import os
import re
import signal
import subprocess
import sys

from tarnwick_test import environment
from tarnwick_test.checks import fails_at_once, shown_after_stop
from tarnwick_test.journal import send_syslog
from tarnwick_test.oracle import JOURNAL_UNREADABLE
from tarnwick_test.users import NOBODY_UID, as_user

DEB = os.path.abspath(os.environ.get("TARNWICK_DEB", ""))
PREFIX = "usr"
# Where this release's systemd looks for packaged units, without the leading "/".
UNIT_DIR = subprocess.run(["pkg-config", "--variable=systemdsystemunitdir", "systemd"],
                          capture_output=True, text=True).stdout.strip().strip("/")
PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")
# The units the package ships: the daemon over the local journal, and over a
# collector's remote journals.
UNITS = ("tarnwick.service", "tarnwick-collector.service")
# What the build configures in the template: CMake's values for the package.
CONFIGURED = {"CMAKE_INSTALL_FULL_BINDIR": f"/{PREFIX}/bin"}
ROOT_LINE = "Accepted publickey for root from 203.0.113.66 port 22 ssh2"


def unpacked(env):
    root = os.path.join(env.workdir, "pkgroot")
    if not os.path.isdir(root):
        subprocess.run(["dpkg-deb", "-x", DEB, root], check=True)
    return root


def packaged_unit(env, name="tarnwick.service"):
    with open(os.path.join(unpacked(env), f"{UNIT_DIR}/{name}")) as f:
        return f.read()


def service_settings(unit):
    """The [Service] settings of a unit file as systemd reads them: a
    setting given more than once adds to the list, an empty one clears it."""
    settings, section = {}, None
    for line in unit.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, value = (part.strip() for part in line.split("=", 1))
            settings[key] = settings.get(key, []) + [value] if value else []
    return settings


class Package(environment.TestCase):

    def test_contents_and_dependencies(self):
        root = unpacked(self.env)
        for path in (f"{PREFIX}/bin/tarnwick", *(f"{UNIT_DIR}/{unit}" for unit in UNITS),
                     f"{PREFIX}/share/man/man8/tarnwick.8.gz",
                     f"{PREFIX}/share/doc/tarnwick/copyright",
                     f"{PREFIX}/share/doc/tarnwick/examples/rsyslog-tarnwick-alerts.conf",
                     # The operator's documents, which the man page and the
                     # example point to.
                     f"{PREFIX}/share/doc/tarnwick/README.md.gz",
                     f"{PREFIX}/share/doc/tarnwick/operations.md.gz",
                     f"{PREFIX}/share/doc/tarnwick/delivery.md.gz"):
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        # The operator's known sources as shipped, root's, a conffile: the
        # directory and the file as dpkg makes them (tests/service checks
        # them on a running system, read-only to the daemon).
        with open(os.path.join(root, "etc/tarnwick/known-sources")) as shipped, \
                open(os.path.join(PACKAGING, "known-sources")) as source:
            self.assertEqual(shipped.read(), source.read())
        listing = subprocess.run(["dpkg-deb", "-c", DEB], check=True, capture_output=True,
                                 text=True).stdout
        entries = {line.split()[-1]: line.split()[:2] for line in listing.splitlines()}
        self.assertEqual(entries["./etc/tarnwick/"], ["drwxr-xr-x", "root/root"])
        self.assertEqual(entries["./etc/tarnwick/known-sources"], ["-rw-r--r--", "root/root"])
        conffiles = subprocess.run(["dpkg-deb", "-I", DEB, "conffiles"], check=True,
                                   capture_output=True, text=True).stdout.split()
        self.assertEqual(conffiles, ["/etc/tarnwick/known-sources"])
        depends = subprocess.run(["dpkg-deb", "-f", DEB, "Depends"], check=True,
                                 capture_output=True, text=True).stdout
        names = {d.strip().split()[0] for d in depends.split(",")}
        # libsystemd is loaded at run time, so it is named by hand; every
        # library that the binary links must be covered by the rest.
        self.assertIn("libsystemd0", names, depends)
        binary = os.path.join(root, f"{PREFIX}/bin/tarnwick")
        linked = re.findall(r"=> (/\S+)", subprocess.run(
            ["ldd", binary], check=True, capture_output=True, text=True).stdout)
        self.assertTrue(linked)
        for library in linked:
            owner = subprocess.run(["dpkg-query", "-S", library], capture_output=True,
                                   text=True).stdout or subprocess.run(
                ["dpkg-query", "-S", os.path.realpath(library)], capture_output=True,
                text=True, check=True).stdout
            package = owner.split(":")[0]
            self.assertIn(package, names, f"{library} comes from {package}; Depends: {depends}")
        readelf = subprocess.run(["readelf", "-d", "--wide", binary], check=True,
                                 capture_output=True, text=True).stdout
        self.assertRegex(readelf, r"\(FLAGS\)\s+BIND_NOW", "not linked with -z now")
        self.assertNotIn("libsystemd", readelf)

    def test_units_are_the_configured_templates(self):
        # The package ships the units that the build configures from the
        # templates, with every variable given a value of the package's.
        for unit in UNITS:
            with self.subTest(unit=unit):
                with open(os.path.join(PACKAGING, unit + ".in")) as f:
                    template = f.read()
                names = set(re.findall(r"@(\w+)@", template))
                self.assertLessEqual(names, set(CONFIGURED), "variables this test does not know")
                configured = re.sub(r"@(\w+)@", lambda m: CONFIGURED[m[1]], template)
                self.assertEqual(packaged_unit(self.env, unit), configured)

    def test_units_verify(self):
        root = unpacked(self.env)
        for name in UNITS:
            with self.subTest(unit=name):
                unit = packaged_unit(self.env, name)
                # systemd-analyze looks for the binary and the man page on
                # this machine, so a copy of the unit names the unpacked ones.
                copy = os.path.join(self.env.workdir, name)
                with open(copy, "w") as f:
                    f.write(unit.replace(f"=/{PREFIX}/bin/", f"={root}/{PREFIX}/bin/"))
                env = dict(os.environ, MANPATH=os.path.join(root, f"{PREFIX}/share/man"))
                verify = subprocess.run(["systemd-analyze", "verify", copy], env=env,
                                        capture_output=True, text=True)
                self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
                self.assertEqual(verify.stderr.strip(), "")
                # Offline, without the running system's view; the figure
                # that the README states is the live one, which
                # tests/service holds it to.
                security = subprocess.run(["systemd-analyze", "security", "--offline=true", copy],
                                          capture_output=True, text=True)
                score = [l for l in security.stdout.splitlines()
                         if "Overall exposure level" in l]
                self.assertTrue(score, security.stdout + security.stderr)
                print(f"{name}: {score[0].strip()}", file=sys.stderr)

    def test_collector_unit_is_hardened_as_the_local_one(self):
        # A setting added to one unit's sandbox or limits and not to the
        # other's shows here: the two differ only in what they read and with
        # which group, and where they keep their state. Both read the known
        # sources of /etc/tarnwick, read-only, and reload them alike: the
        # file checked, then SIGHUP.
        local, collector = (service_settings(packaged_unit(self.env, unit)) for unit in UNITS)
        differ = {"ExecStart", "StateDirectory", "SupplementaryGroups"}
        self.assertEqual({k: v for k, v in collector.items() if k not in differ},
                         {k: v for k, v in local.items() if k not in differ})
        self.assertEqual(collector["ExecStart"],
                         [f"/{PREFIX}/bin/tarnwick --directory /var/log/journal/remote"])
        self.assertEqual(collector["StateDirectory"], ["tarnwick-collector"])
        self.assertEqual(collector["SupplementaryGroups"], ["systemd-journal-remote"])
        self.assertEqual(collector["ExecReload"],
                         [f"/{PREFIX}/bin/tarnwick --check", "/bin/kill -HUP $MAINPID"])
        self.assertEqual(collector["Environment"], ["CONFIGURATION_DIRECTORY=/etc/tarnwick"])
        self.assertEqual(collector["ReadOnlyPaths"], ["-/etc/tarnwick"])
        self.assertNotIn("ConfigurationDirectory", collector)

    def test_unit_runs_the_binary_as_an_unprivileged_user_in_its_groups(self):
        # The unit's ExecStart, SupplementaryGroups and KillSignal, taken as
        # the unit gives them: the packaged binary, run as an unprivileged
        # user, reads the journal only with the unit's groups, and stops in
        # order on the unit's stop signal.
        settings = service_settings(packaged_unit(self.env))
        (exec_start,) = settings["ExecStart"]
        binary = os.path.join(unpacked(self.env), exec_start.lstrip("/"))
        groups = [grp.getgrnam(name).gr_gid
                  for value in settings.get("SupplementaryGroups", []) for name in value.split()]
        self.assertTrue(groups, "the unit gives the daemon no group")
        (kill_signal,) = settings["KillSignal"]
        # What a booted system does for the journal: the systemd-journal
        # group and its ACLs on the journal directories and files.
        subprocess.run(["systemd-tmpfiles", "--create", "--prefix", "/run/log/journal",
                        "--prefix", "/var/log/journal"], check=True)

        outsider = self.env.daemon(binary=binary, wrapper=as_user(NOBODY_UID))
        fails_at_once(outsider, JOURNAL_UNREADABLE)

        member = self.env.daemon(binary=binary, wrapper=as_user(NOBODY_UID, groups))
        member.wait_running()
        login = send_syslog(self.env.journald, ROOT_LINE)
        member.wait_handled([login])
        shown_after_stop(member, [login], signum=signal.Signals[kill_signal])

if __name__ == "__main__":
    if not os.path.isfile(DEB):
        sys.exit(f"no package to test: TARNWICK_DEB={DEB!r}")
    environment.main(lambda env: env.start(with_sshd=False))
