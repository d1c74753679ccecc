#!/usr/bin/python3
"""The daemon started as systemd starts a service whose output goes to the
journal: standard output and error on one stream connection to journald,
$JOURNAL_STREAM naming it. Each line and each card is then one journal
record of its own with a priority, a message id and the login's fields;
when journald's native socket cannot be reached, every line still arrives
through the stream."""

import json
import re

from tarnwick_test import environment, oracle
from tarnwick_test.users import TEST_USER
from tarnwick_test.oracle import CARD_ID, ROOT_ALERT_ID, SUMMARY_ID, field
from tarnwick_test.service_run import ServiceRun
from tarnwick_test.tools import UNSHARE

NATIVE_SOCKET = "/run/systemd/journal/socket"
IDENTIFIER = "tarnwick"


class JournalRecords(environment.TestCase):

    def run_with_two_logins(self, wrapper=()):
        run = ServiceRun(self.env, wrapper)
        self.addCleanup(run.kill)
        run.wait_message(lambda m: m is not None and m.endswith(oracle.RUNNING.encode()),
                         "the daemon running")
        root = self.env.sshd.login("root")
        user = self.env.sshd.login(TEST_USER, "127.0.0.1", "password")
        for event in (root, user):
            summary = oracle.summary_line(event)
            run.wait_message(lambda m, s=summary: m is not None and m.endswith(s),
                             f"the summary line of {event.username!r}")
        run.stop()
        return run, root, user

    def sshd_cursor(self, event):
        entries = self.env.journald.entries(*self.env.sshd.matches())
        return next(e["__CURSOR"] for e in entries if field(e, "MESSAGE") == event.message)

    def test_one_record_per_line_and_card_with_priority_id_and_fields(self):
        run, root, user = self.run_with_two_logins()
        records = run.records()
        by_message = {}
        for record in records:
            by_message.setdefault(field(record, "MESSAGE"), []).append(record)
        # Every record is native: no logger prefix, no line of a card alone.
        for record in records:
            message = field(record, "MESSAGE")
            self.assertNotEqual(field(record, "_TRANSPORT"), b"stdout", message)
            self.assertIsNone(oracle.LOG_LINE.fullmatch(message), message)
            self.assertNotIn(message, (oracle.CARD_TOP.encode(), oracle.CARD_BOTTOM.encode()))
        for line in oracle.STARTUP_LINES + oracle.SHUTDOWN_LINES:
            self.assertIn(line.encode(), by_message, line)
            self.assertEqual(field(by_message[line.encode()][0], "PRIORITY"), b"6")

        for event in (root, user):
            name = event.username.decode()
            fields = {
                "TARNWICK_USER": event.username, "TARNWICK_METHOD": event.method,
                "TARNWICK_SOURCE_IP": event.source_ip, "TARNWICK_SOURCE_PORT": event.port,
                "TARNWICK_SSH_IDENTIFIER": event.service, "TARNWICK_SSH_PID": event.pid,
                "TARNWICK_SSH_HOSTNAME": event.hostname,
                "TARNWICK_SSH_CURSOR": self.sshd_cursor(event).encode(),
            }
            cards = [r for r in records if field(r, "MESSAGE_ID") == CARD_ID.encode()
                     and field(r, "TARNWICK_USER") == event.username]
            self.assertEqual(len(cards), 1, name)
            card = cards[0]
            # The card's bytes as the terminal shows them, less the last line feed.
            (shown,) = oracle.split_cards(field(card, "MESSAGE") + b"\n")
            self.assertEqual((shown["host"], shown["user"], shown["method"], shown["ip"],
                              shown["port"], shown["service"], shown["pid"], shown["message"]),
                             (event.hostname, event.username, event.method, event.source_ip,
                              event.port, event.service, event.pid, event.message))
            summaries = by_message[oracle.summary_line(event)]
            self.assertEqual(len(summaries), 1, name)
            for record, priority in ((card, b"5"), (summaries[0], b"5")):
                self.assertEqual(field(record, "PRIORITY"), priority)
                for key, value in fields.items():
                    self.assertEqual(field(record, key), value, f"{name} {key}")
            self.assertEqual(field(summaries[0], "MESSAGE_ID"), SUMMARY_ID.encode())

        alerts = [r for r in records if field(r, "MESSAGE_ID") == ROOT_ALERT_ID.encode()]
        self.assertEqual(len(alerts), 1)
        alert = field(alerts[0], "MESSAGE")
        self.assertTrue(alert.startswith("[告警] 类型: SSH_ROOT_LOGIN | 级别: HIGH | 时间: ".encode()),
                        alert)
        self.assertTrue(alert.endswith(b" Message:" + root.message + b"}"), alert)
        self.assertEqual(field(alerts[0], "PRIORITY"), b"1")
        self.assertEqual(field(alerts[0], "TARNWICK_ALERT_TYPE"), b"SSH_ROOT_LOGIN")
        self.assertEqual(field(alerts[0], "TARNWICK_USER"), b"root")

        # The operator's query: exactly the alert and its root line.
        out = self.env.journald.journalctl("-o", "json", "-p", "alert",
                                           f"SYSLOG_IDENTIFIER={IDENTIFIER}")
        urgent = [field(json.loads(line), "MESSAGE") for line in out.splitlines() if line.strip()]
        self.assertEqual(urgent, [alert, oracle.ROOT_LOGIN_LINE.encode()])

    def test_every_line_reaches_the_journal_through_the_stream_without_the_native_socket(self):
        # The daemon alone finds journald's native socket replaced by a file
        # that takes no connection.
        wrapper = (UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c",
                   f"mount --bind /dev/null {NATIVE_SOCKET} && exec \"$0\"")
        run, root, user = self.run_with_two_logins(wrapper)
        stream = [field(r, "MESSAGE") for r in run.records()
                  if field(r, "_TRANSPORT") == b"stdout"]
        self.assertTrue(all(field(r, "_TRANSPORT") == b"stdout" for r in run.records()))
        # Log lines keep the logger's prefix there, as on a terminal.
        logged = [oracle.LOG_LINE.fullmatch(m)[2] for m in stream if oracle.LOG_LINE.fullmatch(m)]
        said = [m for m in logged if m.startswith("向journald发送日志失败".encode())]
        self.assertEqual(said, ["向journald发送日志失败, 改为写入输出流: failed to send to the "
                                "journal: connection refused".encode()])
        for line in oracle.STARTUP_LINES + oracle.SHUTDOWN_LINES:
            self.assertIn(line.encode(), [m.rstrip(b"\n") for m in logged], line)
        for event in (root, user):
            self.assertEqual(logged.count(oracle.summary_line(event)), 1)
            self.assertEqual(stream.count(b"\xe7\x94\xa8\xe6\x88\xb7: " + event.username), 1)
        self.assertEqual(logged.count(oracle.ROOT_LOGIN_LINE.encode()), 1)
        self.assertEqual(stream.count(oracle.CARD_TOP.encode()), 2)
        self.assertEqual(len([m for m in logged if re.match(rb"\[\xe5\x91\x8a\xe8\xad\xa6\] ", m)]),
                         1)


if __name__ == "__main__":
    environment.main(lambda env: env.start())
