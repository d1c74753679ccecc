#!/usr/bin/python3
"""Text that a client chooses and sshd logs as root, inside messages of its
own: a user name and a banner line that read as an accepted root login. The
client runs as nobody and never authenticates; the real login after it marks
the point up to which the daemon has read, and is all that it may show."""

import harness


class Forged(harness.TestCase):

    def test_crafted_user_name_and_banner_line_show_nothing(self):
        # OpenSSH 10 (sshd-session) no longer logs the banner line itself.
        sshd = self.env.sshd
        self.run_daemon([lambda: harness.forge_logins(self.env.journald, sshd.identifier,
                                                      banner_logged=sshd.identifier == "sshd"),
                         self.login("root", "127.0.0.1", "publickey")])


if __name__ == "__main__":
    harness.main(lambda env: env.start())
