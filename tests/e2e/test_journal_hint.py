#!/usr/bin/python3
"""What scripts/run.sh says before it starts the daemon on a machine whose
journal the daemon cannot follow: no journal at all, or journal files that
the user may not read. It runs as the user would run it, beside the daemon's
own fatal line, which stays as it was."""

import grp
import os
import subprocess

from tarnwick_test import environment
from tarnwick_test.checks import fails_at_once
from tarnwick_test.oracle import JOURNAL_UNREADABLE
from tarnwick_test.users import AS_NOBODY, NOBODY_UID, as_user
from tarnwick_test.wait import DEADLINE

HINT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                    "journal_hint.sh")
NO_JOURNAL = "run.sh: this machine has no systemd journal"
DEMO = "bash scripts/demo.sh"
GROUP = "usermod -a -G systemd-journal "


def hint(wrapper=()):
    """The hint's standard error, run under `wrapper`; its status must be 0.
    The script comes on standard input, so that any user may run it."""
    with open(HINT, "rb") as script:
        result = subprocess.run([*wrapper, "/bin/bash", "-s"], stdin=script,
                                capture_output=True, timeout=DEADLINE)
    if result.returncode != 0 or result.stdout:
        raise AssertionError(f"the hint exited with {result.returncode}, "
                             f"stdout {result.stdout!r}")
    return result.stderr.decode()


class JournalHint(environment.TestCase):

    def test_no_journal_then_unreadable_files_then_readable_ones(self):
        # The namespace starts with empty journal folders and no journald.
        said = hint()
        self.assertEqual(said.count("\n"), 2, said)
        self.assertTrue(said.startswith(NO_JOURNAL), said)
        self.assertIn(DEMO, said)
        fails_at_once(self.env.daemon(), JOURNAL_UNREADABLE)

        # As systemd-tmpfiles leaves it on a booted machine: the journal's
        # files belong to the group systemd-journal, which may read them.
        journal_gid = grp.getgrnam("systemd-journal").gr_gid
        os.makedirs("/run/log/journal")
        os.chown("/run/log/journal", 0, journal_gid)
        os.chmod("/run/log/journal", 0o2755)
        self.env.journald.start()
        member = as_user(NOBODY_UID, groups=[journal_gid])
        for name, wrapper, expected in (("nobody", AS_NOBODY, GROUP + "nobody"),
                                        ("nobody in systemd-journal", member, None),
                                        ("root", (), None)):
            with self.subTest(name):
                said = hint(wrapper)
                if expected is None:
                    self.assertEqual(said, "")
                else:
                    self.assertEqual(said.count("\n"), 2, said)
                    self.assertIn(expected, said)
                    self.assertNotIn(DEMO, said)


if __name__ == "__main__":
    environment.main()
