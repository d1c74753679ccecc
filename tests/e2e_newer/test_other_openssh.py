#!/usr/bin/python3
"""Real logins through the other release's OpenSSH. From OpenSSH 9.8 on
(Debian 13) a per-connection sshd-session process logs the accepted logins
(SYSLOG_IDENTIFIER=sshd-session); before it (Debian 12) sshd itself does.
The root's sshd runs inside that root and logs to this machine's journald
in the private namespaces; the daemon under test is this machine's build,
following that journald."""

import other_release
from other_release import harness

ROOT = other_release.cached_root_or_skip()


class OtherOpenSSH(harness.TestCase):

    def test_root_by_public_key_raises_the_alert(self):
        out = self.run_daemon([self.login("root", "127.0.0.1", "publickey"),
                               self.login("root", "::1", "publickey")])
        # The card's service line names the process that logged the login,
        # with its process id (both checked against the journal entry).
        service = self.env.sshd.identifier.encode()
        self.assertEqual([(c["ip"], c["service"]) for c in out.cards],
                         [(b"127.0.0.1", service), (b"::1", service)])

    def test_user_by_password_after_a_wrong_password(self):
        sshd, journald = self.env.sshd, self.env.journald

        def wrong_password():
            result = sshd.ssh(harness.TEST_USER, method="password", password="not-the-password")
            self.assertNotEqual(result.returncode, 0, "a wrong password logged in")
            # The refusal reaches the daemon's filter and passes its keyword test.
            text = f"Failed password for {harness.TEST_USER} from 127.0.0.1 port ".encode()
            journald.wait_entry(lambda e: (harness.field(e, "MESSAGE") or b"").startswith(text),
                                text, ("_TRANSPORT=syslog", f"SYSLOG_IDENTIFIER={sshd.identifier}",
                                       "_UID=0"))
            return []

        # The login after the refusal marks the point up to which the daemon has read.
        out = self.run_daemon([wrong_password,
                               self.login(harness.TEST_USER, "127.0.0.1", "password")])
        self.assertEqual(out.cards[0]["user"], harness.TEST_USER.encode())
        self.assertEqual(out.cards[0]["service"], sshd.identifier.encode())

    def test_crafted_user_name_and_banner_line_show_nothing(self):
        # A client running as nobody, never authenticated, makes the server
        # log its chosen user name as root; only the real login after it is
        # shown. OpenSSH 10 (sshd-session) no longer logs the banner line itself.
        sshd = self.env.sshd
        self.run_daemon([lambda: harness.forge_logins(self.env.journald, sshd.identifier,
                                                      banner_logged=sshd.identifier == "sshd"),
                         self.login("root", "127.0.0.1", "publickey")])


def setup(env):
    root = other_release.Root(ROOT).mount()
    here = other_release.package_version_here("openssh-server")
    there = root.package_version("openssh-server")
    if there == here:
        raise AssertionError(f"the root's OpenSSH {there} is this machine's")
    env.journald.start()
    env.sshd = other_release.RootSshd(env.workdir, env.journald, root)
    env.sshd.start()
    print(f"sshd of {root.release()}: {env.sshd.version()}, logging as {env.sshd.identifier}")


if __name__ == "__main__":
    harness.main(setup)
