#!/usr/bin/python3
"""Real logins through the other release's OpenSSH. From OpenSSH 9.8 on
(Debian 13) a per-connection sshd-session process logs the accepted logins
(SYSLOG_IDENTIFIER=sshd-session); before it (Debian 12) sshd itself does.
The root's sshd runs inside that root and logs to this machine's journald
in the private namespaces; the daemon under test is this machine's build,
following that journald. The scenarios are those that tests/e2e runs
against this machine's OpenSSH."""

from tarnwick_test import environment, other_release, scenarios
from tarnwick_test.sshd import Sshd

ROOT = other_release.cached_root_or_skip()


class OtherOpenSSH(environment.TestCase):

    def test_root_by_public_key_over_ipv4_and_ipv6(self):
        scenarios.root_by_key_over_ipv4_and_ipv6(self)

    def test_refused_logins_show_nothing(self):
        scenarios.refused_logins_show_nothing(self)

    def test_crafted_user_name_and_banner_line_show_nothing(self):
        scenarios.crafted_text_shows_nothing(self)

    def test_a_login_after_a_run_of_failures_alerts_once_a_run(self):
        scenarios.login_after_failures(self)


def setup(env):
    root = ROOT.mount_overlay()
    here = other_release.package_version_here("openssh-server")
    there = root.package_version("openssh-server")
    if there == here:
        raise AssertionError(f"the root's OpenSSH {there} is this machine's")
    env.journald.start()
    env.sshd = Sshd(env.workdir, env.journald, root)
    env.sshd.start()
    print(f"sshd of {root.release()}: {env.sshd.version()}, logging as {env.sshd.identifier}")


if __name__ == "__main__":
    environment.main(setup)
