#!/usr/bin/python3
"""The Debian package as an operator gets it: its contents and dependencies,
its systemd unit, and the unpacked binary run as an unprivileged user against
a private journald, with and without the systemd-journal group.

  TARNWICK_DEB=PATH test_package.py --daemon BINARY   (the .deb that build_deb.py built)

The package is unpacked with dpkg-deb -x into the scenario's folder; the
machine's package database is left alone."""

import grp
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

DEB = os.path.abspath(os.environ.get("TARNWICK_DEB", ""))
PREFIX = "usr"
# Where this release's systemd looks for packaged units, without the leading "/".
UNIT_DIR = subprocess.run(["pkg-config", "--variable=systemdsystemunitdir", "systemd"],
                          capture_output=True, text=True).stdout.strip().strip("/")
ROOT_LINE = "Accepted publickey for root from 203.0.113.66 port 22 ssh2"


def unpacked(env):
    root = os.path.join(env.workdir, "pkgroot")
    if not os.path.isdir(root):
        subprocess.run(["dpkg-deb", "-x", DEB, root], check=True)
    return root


class Package(harness.TestCase):

    def test_contents_and_dependencies(self):
        root = unpacked(self.env)
        for path in (f"{PREFIX}/bin/tarnwick", f"{UNIT_DIR}/tarnwick.service",
                     f"{PREFIX}/share/man/man8/tarnwick.8.gz",
                     f"{PREFIX}/share/doc/tarnwick/copyright"):
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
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

    def test_unit_verifies(self):
        root = unpacked(self.env)
        with open(os.path.join(root, f"{UNIT_DIR}/tarnwick.service")) as f:
            unit = f.read()
        for line in (f"ExecStart=/{PREFIX}/bin/tarnwick", "KillSignal=SIGINT", "Restart=on-failure",
                     "RestartForceExitStatus=SIGPIPE",
                     "DynamicUser=yes", "SupplementaryGroups=systemd-journal",
                     "NoNewPrivileges=yes", "ProtectSystem=strict", "CapabilityBoundingSet=\n",
                     "RestrictAddressFamilies=AF_UNIX", "MemoryDenyWriteExecute=yes",
                     "SystemCallFilter=@system-service"):
            self.assertIn(line, unit)
        # systemd-analyze looks for the binary and the man page on this
        # machine, so a copy of the unit names the unpacked ones.
        copy = os.path.join(self.env.workdir, "tarnwick.service")
        with open(copy, "w") as f:
            f.write(unit.replace(f"ExecStart=/{PREFIX}/", f"ExecStart={root}/{PREFIX}/"))
        env = dict(os.environ, MANPATH=os.path.join(root, f"{PREFIX}/share/man"))
        verify = subprocess.run(["systemd-analyze", "verify", copy], env=env,
                                capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertEqual(verify.stderr.strip(), "")
        security = subprocess.run(["systemd-analyze", "security", "--offline=true", copy],
                                  capture_output=True, text=True)
        score = [l for l in security.stdout.splitlines() if "Overall exposure level" in l]
        self.assertTrue(score, security.stdout + security.stderr)
        print(score[0].strip(), file=sys.stderr)

    def test_unprivileged_user_needs_the_journal_group(self):
        binary = os.path.join(unpacked(self.env), f"{PREFIX}/bin/tarnwick")
        # What a booted system does for the journal: the systemd-journal
        # group and its ACLs on the journal directories and files.
        subprocess.run(["systemd-tmpfiles", "--create", "--prefix", "/run/log/journal",
                        "--prefix", "/var/log/journal"], check=True)
        journal_gid = grp.getgrnam("systemd-journal").gr_gid
        as_user = (harness.SETPRIV, f"--reuid={harness.NOBODY_UID}",
                   f"--regid={harness.NOBODY_UID}", "--clear-groups", "--")
        as_member = (harness.SETPRIV, f"--reuid={harness.NOBODY_UID}",
                     f"--regid={harness.NOBODY_UID}", f"--groups={journal_gid}", "--")

        outsider = harness.Daemon(binary, self.env.workdir, wrapper=as_user)
        self.env.daemons.append(outsider)
        self.assertEqual(outsider.wait_exit(), 1)
        outsider.observed().check_fatal(harness.JOURNAL_UNREADABLE)

        member = harness.Daemon(binary, self.env.workdir, wrapper=as_member)
        self.env.daemons.append(member)
        member.wait_running()
        login = harness.send_syslog(self.env.journald, ROOT_LINE)
        self.assertShown(member, [login])


if __name__ == "__main__":
    if not os.path.isfile(DEB):
        sys.exit(f"no package to test: TARNWICK_DEB={DEB!r}")
    harness.main(lambda env: env.start(with_sshd=False))
