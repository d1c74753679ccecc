#!/usr/bin/python3
"""The demo, run as scripts/demo.sh runs it but stopping by itself
(--seconds): two whole cards, root's then the normal user's, one root alert
and status 0. Its own namespaces are the demo's business; this script only
starts it and reads what it wrote."""

import os
import subprocess
import sys
import unittest

from tarnwick_test.environment import exit_unless_host_can_run
from tarnwick_test.oracle import ROOT_LOGIN_LINE, SHUTDOWN_LINES, log_message, split_cards
from tarnwick_test.users import TEST_USER
from tarnwick_test.wait import DEADLINE

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo.py")
BINARY = None  # set from --daemon


class Demo(unittest.TestCase):

    def test_two_cards_one_root_alert_and_status_0(self):
        result = subprocess.run([sys.executable, DEMO, "--daemon", BINARY, "--seconds", "1"],
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=4 * DEADLINE)
        err = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 0, err)
        cards = split_cards(result.stdout)
        self.assertEqual([(c["user"], c["method"], c["ip"]) for c in cards],
                         [(b"root", b"publickey", b"127.0.0.1"),
                          (TEST_USER.encode(), b"password", b"::1")])
        daemon_lines = [message for line in err.splitlines()
                        if (message := log_message(line)) is not None]
        alerts = [line for line in daemon_lines if line.startswith("[告警] ")]
        self.assertEqual(len(alerts), 1, err)
        self.assertIn("类型: SSH_ROOT_LOGIN | 级别: HIGH", alerts[0])
        self.assertIn("消息: 检测到来自127.0.0.1的root登录", alerts[0])
        self.assertEqual(daemon_lines.count(ROOT_LOGIN_LINE), 1, err)
        self.assertEqual(daemon_lines[-len(SHUTDOWN_LINES):], SHUTDOWN_LINES, err)
        self.assertTrue(err.endswith("--- demo: tarnwick exited with status 0\n"), err[-500:])


if __name__ == "__main__":
    exit_unless_host_can_run()
    args = sys.argv[1:]
    if args[:1] != ["--daemon"] or len(args) < 2:
        sys.exit(f"usage: {sys.argv[0]} --daemon PATH [unittest args]")
    BINARY = os.path.abspath(args[1])
    unittest.main(argv=[sys.argv[0], *args[2:]], verbosity=2)
