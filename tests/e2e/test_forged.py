#!/usr/bin/python3
"""Text that a client chooses and sshd logs as root, inside messages of its
own: a user name and a banner line that read as an accepted root login. The
client runs as nobody and never authenticates; the real login after it marks
the point up to which the daemon has read, and is all that it may show. The
same scenario runs against the other release's OpenSSH in tests/e2e_newer."""

from tarnwick_test import environment, scenarios


class Forged(environment.TestCase):

    def test_crafted_user_name_and_banner_line_show_nothing(self):
        scenarios.crafted_text_shows_nothing(self)


if __name__ == "__main__":
    environment.main(lambda env: env.start())
