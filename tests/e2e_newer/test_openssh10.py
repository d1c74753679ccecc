#!/usr/bin/python3
"""Real logins through OpenSSH 10, whose per-connection sshd-session process
logs the accepted logins (SYSLOG_IDENTIFIER=sshd-session, not sshd). The
sshd of the Debian 13 root runs inside that root and logs to this machine's
journald in the private namespaces; the daemon under test is this machine's
build, following that journald."""

import debian13
from debian13 import harness

ROOT = debian13.cached_root_or_skip()


class OpenSSH10(harness.TestCase):

    def test_root_by_public_key_raises_the_alert(self):
        out = self.run_daemon([self.login("root", "127.0.0.1", "publickey"),
                               self.login("root", "::1", "publickey")])
        # The card's service line names the session process that logged the
        # login, with its process id (both checked against the journal entry).
        self.assertEqual([(c[5], c[7]) for c in out.cards],
                         [(b"127.0.0.1", b"sshd-session"), (b"::1", b"sshd-session")])

    def test_user_by_password_after_a_wrong_password(self):
        sshd, journald = self.env.sshd, self.env.journald

        def wrong_password():
            result = sshd.ssh(harness.TEST_USER, method="password", password="not-the-password")
            self.assertNotEqual(result.returncode, 0, "a wrong password logged in")
            # The refusal reaches the daemon's filter and passes its keyword test.
            text = f"Failed password for {harness.TEST_USER} from 127.0.0.1 port ".encode()
            journald.wait_entry(lambda e: (harness.field(e, "MESSAGE") or b"").startswith(text),
                                text, ("_TRANSPORT=syslog", "SYSLOG_IDENTIFIER=sshd-session",
                                       "_UID=0"))
            return []

        # The login after the refusal marks the point up to which the daemon has read.
        out = self.run_daemon([wrong_password,
                               self.login(harness.TEST_USER, "127.0.0.1", "password")])
        self.assertEqual(out.cards[0][3], harness.TEST_USER.encode())
        self.assertEqual(out.cards[0][7], b"sshd-session")

    def test_crafted_user_name_and_banner_line_show_nothing(self):
        # A client running as nobody, never authenticated, makes sshd-session
        # log its chosen user name as root; only the real login after it is
        # shown.
        self.run_daemon([lambda: harness.forge_logins(self.env.journald, "sshd-session",
                                                      banner_logged=False),
                         self.login("root", "127.0.0.1", "publickey")])


def setup(env):
    root = debian13.Root(ROOT).mount()
    version = root.package_version("openssh-server")
    if debian13.upstream_version(version) < (9, 8):
        raise AssertionError(f"the root's OpenSSH {version} predates sshd-session")
    env.journald.start()
    env.sshd = debian13.RootSshd(env.workdir, env.journald, root)
    env.sshd.start()
    print(f"sshd of the root: {env.sshd.version()}")


if __name__ == "__main__":
    harness.main(setup)
