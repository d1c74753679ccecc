#!/usr/bin/python3
"""How the daemon ends: by a termination signal, by a broken standard output,
and at once when it may not read the journal. The orderly shutdown on SIGINT
and the start without libsystemd are in test_smoke.py."""

import glob
import os
import secrets
import signal
import subprocess

from tarnwick_test import environment
from tarnwick_test.checks import fails_at_once
from tarnwick_test.journal import send_syslog
from tarnwick_test.oracle import JOURNAL_UNREADABLE, MONITOR_STARTED, STARTUP_LINES
from tarnwick_test.tools import PRLIMIT
from tarnwick_test.users import AS_NOBODY, as_user

ROOT_LINE = "Accepted publickey for root from 203.0.113.66 port 22 ssh2"


class Lifecycle(environment.TestCase):

    def test_sigterm_ends_the_process_without_the_shutdown_sequence(self):
        daemon = self.env.daemon()
        daemon.wait_running()
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(), -signal.SIGTERM)
        out = daemon.observed()
        out.check_lifecycle(stopped=False)
        out.check_events([])

    def test_next_login_ends_the_process_when_stdout_has_no_reader(self):
        daemon = self.env.daemon(stdout_closed=True)
        daemon.wait_running()
        send_syslog(self.env.journald, ROOT_LINE)
        self.assertEqual(daemon.wait_exit(), -signal.SIGPIPE)
        out = daemon.observed()
        out.check_lifecycle(stopped=False)
        out.check_events([])  # the first card line was the last thing it tried

    def test_fails_at_once_when_the_journal_is_not_readable(self):
        files = [os.path.join(d, f) for d, _, names in os.walk("/run/log/journal")
                 for f in names]
        self.assertTrue(files)
        for path in files:
            self.assertFalse(os.stat(path).st_mode & 0o004, f"{path} is readable by all")

        fails_at_once(self.env.daemon(wrapper=AS_NOBODY), JOURNAL_UNREADABLE)

    def test_fails_at_once_when_only_a_user_journal_is_readable(self):
        # With persistent storage a user's own entries go to a user-UID.journal
        # that journald lets that user read; sshd's entries never go there.
        journald = self.env.journald
        self.addCleanup(lambda: (journald.wipe(), journald.start()))
        journald.wipe()
        journald.start("persistent")
        journald.journalctl("--flush")
        uid = 1000
        send_syslog(journald, "a line of user 1000", identifier="e2e-user", uid=uid)
        user_files = glob.glob(f"/var/log/journal/*/user-{uid}.journal")
        self.assertEqual(len(user_files), 1, os.listdir("/var/log/journal"))
        user = as_user(uid)
        readable = lambda path: subprocess.run([*user, "test", "-r", path]).returncode == 0
        self.assertTrue(readable(user_files[0]))
        system_files = glob.glob("/var/log/journal/*/system*.journal")
        self.assertTrue(system_files)
        for path in system_files:
            self.assertFalse(readable(path), f"{path} is readable by uid {uid}")

        fails_at_once(self.env.daemon(wrapper=user), JOURNAL_UNREADABLE)

    def test_fails_at_once_when_a_task_cannot_start(self):
        # A user of its own, so that only the daemon's threads count against
        # its process limit: one lets no thread start, two only the first.
        uid = 200000 + secrets.randbelow(100000)
        cases = ((1, "启动告警处理任务失败: resource temporarily unavailable"),
                 (2, "启动SSH监控任务失败: resource temporarily unavailable"))
        for processes, fatal in cases:
            with self.subTest(processes=processes):
                daemon = self.env.daemon(
                    wrapper=(PRLIMIT, f"--nproc={processes}", *as_user(uid)))
                fails_at_once(daemon, fatal, before=STARTUP_LINES[:4])

    def test_fails_when_the_interrupt_cannot_be_caught(self):
        shim = os.environ.get("TARNWICK_E2E_FAIL_LIBC")
        if not shim:
            self.skipTest("TARNWICK_E2E_FAIL_LIBC names no built libe2e_fail_libc.so")
        cases = (("pthread_sigmask", [], "屏蔽中断信号失败: invalid argument"),
                 ("sigwait", STARTUP_LINES + [MONITOR_STARTED],
                  "等待中断信号失败: invalid argument"))
        for function, before, fatal in cases:
            with self.subTest(function=function):
                # A sanitizer runtime would rather come first; the shim is alone.
                daemon = self.env.daemon(extra_env={
                    "LD_PRELOAD": shim, "TARNWICK_E2E_FAIL": function,
                    "ASAN_OPTIONS": "verify_asan_link_order=0"})
                self.assertEqual(daemon.wait_exit(), 1)
                messages = daemon.observed().messages()
                self.assertEqual(messages[-1:], [fatal])
                self.assertEqual(sorted(messages), sorted(before + [fatal]))
                self.assertEqual(daemon.stdout.data, b"")


if __name__ == "__main__":
    environment.main(lambda env: env.start(with_sshd=False))
