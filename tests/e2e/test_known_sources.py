#!/usr/bin/python3
"""Known sources and sources never seen, with the daemon run as systemd runs
the service ($JOURNAL_STREAM, $CONFIGURATION_DIRECTORY): a login that a rule
of the operator's file names keeps its card, summary and alert line, and
its records say which rule; a root login with another key than the rule's,
or from a source no rule names, stays an alert; a line that is no rule is
one warning and the others apply."""

import json
import os
import subprocess

from tarnwick_test import environment, oracle
from tarnwick_test.oracle import ROOT_ALERT_ID, SUMMARY_ID, field
from tarnwick_test.prompt_sender import PromptSender
from tarnwick_test.service_run import ServiceRun
from tarnwick_test.times import Window
from tarnwick_test.tools import SSH_KEYGEN
from tarnwick_test.users import TEST_USER

OTHER_KEY = "SHA256:" + "A" * 43


def fingerprint(public_key):
    """The key's fingerprint as sshd logs it ("SHA256:...")."""
    out = subprocess.run([SSH_KEYGEN, "-l", "-f", public_key], capture_output=True, text=True,
                         check=True).stdout
    return out.split()[1]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class KnownSources(environment.TestCase):

    def configuration(self, name, text):
        """A configuration directory of its own holding `text` as known-sources."""
        directory = os.path.join(self.env.workdir, name)
        os.makedirs(directory)
        write(os.path.join(directory, "known-sources"), text)
        return directory, os.path.join(directory, "known-sources")

    def running(self, directory):
        run = ServiceRun(self.env, extra_env={"CONFIGURATION_DIRECTORY": directory})
        self.addCleanup(run.kill)
        run.wait_message(lambda m: m is not None and m.endswith(oracle.RUNNING.encode()),
                         "the daemon running")
        return run

    def wait_summaries(self, run, events):
        for event in events:
            summary = oracle.summary_line(event)
            run.wait_message(lambda m, s=summary: m == s, f"the summary of {event.message!r}")

    def test_a_known_login_is_a_notice_naming_its_rule_and_the_others_stay_alerts(self):
        key = fingerprint(self.env.sshd.client_key + ".pub")
        directory, path = self.configuration("conf-known", (
            "# the bastion, with its key\n"
            f"root 127.0.0.1 {key}\n"
            "root 10.0.0.300\n"
            f"{TEST_USER}   127.0.0.0/8   # the office\n"))
        run = self.running(directory)
        known = self.env.sshd.login("root", "127.0.0.1")
        unknown = self.env.sshd.login("root", "::1")
        user = self.env.sshd.login(TEST_USER, "127.0.0.1", "password")
        # The bastion's address, another key: as sshd logs it, from root.
        sender = PromptSender("sshd")
        self.addCleanup(sender.close)
        mismatch_line = f"Accepted publickey for root from 127.0.0.1 port 40001 ssh2: ED25519 {OTHER_KEY}"
        sender.send(mismatch_line)
        entry = self.env.journald.wait_message(mismatch_line)
        mismatch = oracle.event_from_accepted(entry, Window.starting_now())
        self.wait_summaries(run, (known, unknown, user, mismatch))
        run.stop()

        records = run.records()
        messages = [field(r, "MESSAGE") for r in records]
        self.assertIn(f"已知来源文件中的行无效, 已忽略: {path}:3: not an address: 10.0.0.300".encode(),
                      messages)
        warning = records[messages.index(
            f"已知来源文件中的行无效, 已忽略: {path}:3: not an address: 10.0.0.300".encode())]
        self.assertEqual(field(warning, "PRIORITY"), b"4")
        self.assertIn(f"已知来源: {path}, 2条规则".encode(), messages)

        alerts = {field(r, "TARNWICK_SOURCE_PORT"): (i, r) for i, r in enumerate(records)
                  if field(r, "MESSAGE_ID") == ROOT_ALERT_ID.encode()}
        self.assertEqual(len(alerts), 3)
        for event, rule in ((known, f"{path}:2"), (unknown, None), (mismatch, None)):
            index, alert = alerts[event.port]
            name = event.message.decode()
            # The alert line's bytes are those of any root login.
            self.assertTrue(oracle.root_alert_pattern(event, rb".*?").fullmatch(
                field(alert, "MESSAGE")), name)
            self.assertEqual(field(alert, "TARNWICK_KNOWN_RULE"),
                             rule.encode() if rule else None, name)
            priority = b"5" if rule else b"1"
            self.assertEqual(field(alert, "PRIORITY"), priority, name)
            root_line = records[index + 1]
            self.assertEqual(field(root_line, "MESSAGE"), oracle.ROOT_LOGIN_LINE.encode())
            self.assertEqual(field(root_line, "PRIORITY"), priority, name)
        summaries = {field(r, "TARNWICK_SOURCE_PORT"): r for r in records
                     if field(r, "MESSAGE_ID") == SUMMARY_ID.encode()}
        self.assertEqual(field(summaries[user.port], "TARNWICK_KNOWN_RULE"), f"{path}:4".encode())
        self.assertEqual(field(summaries[known.port], "TARNWICK_KNOWN_RULE"), f"{path}:2".encode())

        # What `journalctl -p alert` shows: the two root logins not known.
        out = self.env.journald.journalctl("-o", "json", "-p", "alert", "SYSLOG_IDENTIFIER=tarnwick")
        urgent = [json.loads(line) for line in out.splitlines() if line.strip()]
        self.assertEqual([field(r, "TARNWICK_SOURCE_PORT") for r in urgent
                          if field(r, "MESSAGE_ID") == ROOT_ALERT_ID.encode()],
                         [unknown.port, mismatch.port])

    def test_an_unreadable_file_is_one_warning_and_the_logins_stay_alerts(self):
        directory, path = self.configuration("conf-unreadable", "")
        os.unlink(path)
        os.mkdir(path)
        run = self.running(directory)
        login = self.env.sshd.login("root", "127.0.0.1")
        self.wait_summaries(run, (login,))
        run.stop()
        messages = [field(r, "MESSAGE") for r in run.records()]
        said = [m for m in messages if m.startswith("读取已知来源文件失败".encode())]
        self.assertEqual(said, [f"读取已知来源文件失败, 没有已知来源: not a regular file: {path}"
                                .encode()])
        alert = next(r for r in run.records() if field(r, "MESSAGE_ID") == ROOT_ALERT_ID.encode())
        self.assertEqual(field(alert, "PRIORITY"), b"1")


if __name__ == "__main__":
    environment.main(lambda env: env.start())
