#!/usr/bin/python3
"""Known sources and sources never seen, with the daemon run as systemd runs
the service ($JOURNAL_STREAM, $CONFIGURATION_DIRECTORY, $STATE_DIRECTORY): a
login that a rule of the operator's file names keeps its card, summary and
alert line, and its records say which rule; a root login with another key
than the rule's, or from a source no rule names, stays an alert; a line
that is no rule is one warning and the others apply. A first start learns
the sources of the logins in the journal without alerting; after it, a
user's login from a network never seen is an SSH_NEW_SOURCE alert (for
root, the root alert marked), once, also across a restart. A link-local
source, logged with its zone, is known and learned without it. SIGHUP
re-reads the file under the service and takes it whole, or, when a line is
no rule or the file cannot be read, keeps the rules in effect and says so in
one line; in a terminal it ends the daemon, as always."""

import ipaddress
import json
import os
import signal
import subprocess

from tarnwick_test import environment, oracle
from tarnwick_test.oracle import NEW_SOURCE_ALERT_ID, ROOT_ALERT_ID, SUMMARY_ID, field
from tarnwick_test.prompt_sender import PromptSender
from tarnwick_test.journal_stream import ServiceRun
from tarnwick_test.times import Window
from tarnwick_test.tools import SSH_KEYGEN
from tarnwick_test.users import TEST_USER

OTHER_KEY = "SHA256:" + "A" * 43


def fingerprint(public_key):
    """The key's fingerprint as sshd logs it ("SHA256:...")."""
    out = subprocess.run([SSH_KEYGEN, "-l", "-f", public_key], capture_output=True, text=True,
                         check=True).stdout
    return out.split()[1]


def network(address):
    """The network a source is learned as: its /24 for IPv4, its /64 for IPv6,
    whatever the zone of a link-local one."""
    ip = ipaddress.ip_address(address.split("%")[0])
    return str(ipaddress.ip_network(f"{ip}/{24 if ip.version == 4 else 64}", strict=False))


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

    def running(self, directory, state=None):
        extra = {"CONFIGURATION_DIRECTORY": directory}
        if state is not None:
            extra["STATE_DIRECTORY"] = state
        run = ServiceRun(self.env, extra_env=extra)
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
            f"{TEST_USER}   127.0.0.0/8   # the office\n"
            "root 198.18.0.7\n"
            "root 2001:db8::7\n"))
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
        # A rule of an address alone is that one host, not its network.
        alone = {address: self.sent_login(f"Accepted password for root from {address} port "
                                          f"{40002 + i} ssh2")
                 for i, address in enumerate(("198.18.0.7", "198.18.0.8", "2001:db8::7",
                                              "2001:db8::8"))}
        self.wait_summaries(run, (known, unknown, user, mismatch, *alone.values()))
        run.stop()

        records = run.records()
        messages = [field(r, "MESSAGE") for r in records]
        bad_line = f"已知来源文件中的行无效, 已忽略: {path}:3: not an address: 10 bytes".encode()
        self.assertIn(bad_line, messages)
        warning = records[messages.index(bad_line)]
        self.assertEqual(field(warning, "PRIORITY"), b"4")
        self.assertIn(f"已知来源: {path}, 4条规则".encode(), messages)

        alerts = {field(r, "TARNWICK_SOURCE_PORT"): (i, r) for i, r in enumerate(records)
                  if field(r, "MESSAGE_ID") == ROOT_ALERT_ID.encode()}
        self.assertEqual(len(alerts), 7)
        for event, rule in ((known, f"{path}:2"), (unknown, None), (mismatch, None),
                            (alone["198.18.0.7"], f"{path}:5"), (alone["198.18.0.8"], None),
                            (alone["2001:db8::7"], f"{path}:6"), (alone["2001:db8::8"], None)):
            index, alert = alerts[event.port]
            name = event.message.decode()
            # The alert line's bytes are those of any root login.
            self.assertTrue(oracle.root_alert_pattern(event, rb".*?").fullmatch(
                field(alert, "MESSAGE")), name)
            self.assertEqual(field(alert, "TARNWICK_KNOWN_RULE"),
                             rule.encode() if rule else None, name)
            priority = b"5" if rule else b"1"
            self.assertEqual(field(alert, "PRIORITY"), priority, name)
            # Its root line: the alert handler writes it next, though a
            # summary of the follower's may come between.
            root_line = next(r for r in records[index + 1:]
                             if field(r, "MESSAGE") == oracle.ROOT_LOGIN_LINE.encode())
            self.assertEqual(field(root_line, "PRIORITY"), priority, name)
        summaries = {field(r, "TARNWICK_SOURCE_PORT"): r for r in records
                     if field(r, "MESSAGE_ID") == SUMMARY_ID.encode()}
        self.assertEqual(field(summaries[user.port], "TARNWICK_KNOWN_RULE"), f"{path}:4".encode())
        self.assertEqual(field(summaries[known.port], "TARNWICK_KNOWN_RULE"), f"{path}:2".encode())

        # What `journalctl -p alert` shows: the two root logins not known.
        out = self.env.journald.journalctl("-o", "json", "-p", "alert", "SYSLOG_IDENTIFIER=tarnwick")
        urgent = [json.loads(line) for line in out.splitlines() if line.strip()]
        urgent = [r for r in urgent if r["__CURSOR"] not in run.before]  # this run's
        self.assertEqual([field(r, "TARNWICK_SOURCE_PORT") for r in urgent
                          if field(r, "MESSAGE_ID") == ROOT_ALERT_ID.encode()],
                         [unknown.port, mismatch.port, alone["198.18.0.8"].port,
                          alone["2001:db8::8"].port])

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

    def sent_login(self, line):
        """A login as sshd logs it, sent as root; its event, once stored."""
        if not hasattr(self, "sender"):
            self.sender = PromptSender("sshd")
            self.addCleanup(self.sender.close)
        self.sender.send(line)
        return oracle.event_from_accepted(self.env.journald.wait_message(line),
                                          Window.starting_now())

    def journal_pairs(self):
        """The (user, network) pairs of the accepted logins in the journal."""
        pairs = set()
        for entry in self.env.journald.entries(*self.env.sshd.matches(), "+", "_TRANSPORT=syslog",
                                               "SYSLOG_IDENTIFIER=sshd"):
            parts = oracle.accepted(field(entry, "MESSAGE"))
            if parts is not None:
                pairs.add((parts[0], network(parts[2])))
        return pairs

    def test_a_first_start_learns_and_a_new_source_alerts_once_also_across_a_restart(self):
        # Logins before the first start, learned without an alert.
        self.env.sshd.login("root", "127.0.0.1")
        self.env.sshd.login(TEST_USER, "127.0.0.1", "password")
        learned = self.journal_pairs()
        directory, _ = self.configuration("conf-learn", "")
        state = os.path.join(self.env.workdir, "state-learn")
        os.makedirs(state)
        run = self.running(directory, state)
        self.assertIn(f"首次启动: 从日志中已有的SSH登录学习了{len(learned)}个(用户, 来源网络)组合, 不告警"
                      .encode(), run.messages())
        seen_root = self.env.sshd.login("root", "127.0.0.1")
        # From networks that no test logs in from, as sshd logs them, from root.
        new_user = self.sent_login(f"Accepted password for {TEST_USER} from 192.0.2.77 port 40011 ssh2")
        new_root = self.sent_login(f"Accepted publickey for root from 192.0.2.78 port 40012 ssh2: "
                                   f"ED25519 {OTHER_KEY}")
        again = self.sent_login(f"Accepted password for {TEST_USER} from 192.0.2.200 port 40013 ssh2")
        self.wait_summaries(run, (seen_root, new_user, new_root, again))
        run.stop()
        records = run.records()
        new_sources = [r for r in records if field(r, "MESSAGE_ID") == NEW_SOURCE_ALERT_ID.encode()]
        self.assertEqual([field(r, "TARNWICK_SOURCE_PORT") for r in new_sources], [new_user.port])
        (alert,) = new_sources
        self.assertEqual(field(alert, "PRIORITY"), b"4")
        self.assertEqual(field(alert, "TARNWICK_ALERT_TYPE"), b"SSH_NEW_SOURCE")
        self.assertEqual(field(alert, "TARNWICK_ALERT_LEVEL"), b"MEDIUM")
        self.assertEqual(field(alert, "TARNWICK_SOURCE_NETWORK"), b"192.0.2.0/24")
        self.assertEqual(field(alert, "TARNWICK_FIRST_SEEN"), b"1")
        message = field(alert, "MESSAGE").decode()
        self.assertRegex(message, r"^\[告警\] 类型: SSH_NEW_SOURCE \| 级别: MEDIUM \| 时间: \S+ \| "
                         f"消息: 检测到用户{TEST_USER}首次从192\\.0\\.2\\.0/24\\(192\\.0\\.2\\.77\\)"
                         "登录 \\| 数据: &{Timestamp:")
        self.assertTrue(message.endswith(f" Message:{new_user.message.decode()}}}"), message)
        roots = {field(r, "TARNWICK_SOURCE_PORT"): r for r in records
                 if field(r, "MESSAGE_ID") == ROOT_ALERT_ID.encode()}
        self.assertEqual(field(roots[seen_root.port], "TARNWICK_FIRST_SEEN"), None)
        self.assertEqual(field(roots[new_root.port], "TARNWICK_FIRST_SEEN"), b"1")
        self.assertEqual(field(roots[new_root.port], "PRIORITY"), b"1")
        with open(os.path.join(state, "seen-sources")) as f:
            kept = {tuple(line.split(" ")) for line in f.read().splitlines()}
        self.assertEqual(kept, learned | {(TEST_USER, "192.0.2.0/24"), ("root", "192.0.2.0/24")})

        # The next run learns nothing, knows those, and alerts on a new one.
        run = self.running(directory, state)
        self.assertFalse([m for m in run.messages() if m.startswith("首次启动".encode())])
        known_now = self.sent_login(f"Accepted password for {TEST_USER} from 192.0.2.9 port 40014 ssh2")
        elsewhere = self.sent_login(f"Accepted password for {TEST_USER} from 198.51.100.7 port 40015 ssh2")
        self.wait_summaries(run, (known_now, elsewhere))
        run.stop()
        new_sources = [r for r in run.records()
                       if field(r, "MESSAGE_ID") == NEW_SOURCE_ALERT_ID.encode()]
        self.assertEqual([field(r, "TARNWICK_SOURCE_NETWORK") for r in new_sources],
                         [b"198.51.100.0/24"])

    def test_a_reload_takes_a_good_file_whole_and_keeps_the_rules_for_one_in_error(self):
        directory, path = self.configuration("conf-reload", "")
        run = self.running(directory)
        before = self.env.sshd.login("root", "::1")
        self.wait_summaries(run, (before,))
        write(path, "root ::1\n")
        run.proc.send_signal(signal.SIGHUP)
        run.wait_message(lambda m: m == f"已知来源: {path}, 1条规则".encode(), "the reload")
        # A file in error is not taken, not even its good lines: the rule
        # in effect still names the next login.
        kept = "已知来源文件有误, 未重新加载, 沿用原有的1条规则: "
        for content, said in (
                ("root 127.0.0.1\nroot ::1/200\nroot\n",
                 f"{path}:2: not a prefix length (0 to 128): 3 bytes (共2行无效)"),
                (None, f"not a regular file: {path}")):
            if content is None:
                os.unlink(path)
                os.mkdir(path)
            else:
                write(path, content)
            run.proc.send_signal(signal.SIGHUP)
            run.wait_message(lambda m, t=(kept + said).encode(): m == t, "the reload refused")
        after = self.env.sshd.login("root", "::1")
        self.wait_summaries(run, (after,))
        self.assertIsNone(run.proc.poll())
        run.stop()
        said = [(field(r, "MESSAGE").decode(), field(r, "PRIORITY")) for r in run.records()
                if field(r, "MESSAGE").startswith("已知来源".encode())]
        self.assertEqual(said, [(f"已知来源: {path}, 0条规则", b"6"),
                                (f"已知来源: {path}, 1条规则", b"6"),
                                (kept + f"{path}:2: not a prefix length (0 to 128): 3 bytes (共2行无效)",
                                 b"4"),
                                (kept + f"not a regular file: {path}", b"4")])
        alerts = {field(r, "TARNWICK_SOURCE_PORT"): r for r in run.records()
                  if field(r, "MESSAGE_ID") == ROOT_ALERT_ID.encode()}
        self.assertEqual(field(alerts[before.port], "PRIORITY"), b"1")
        self.assertEqual(field(alerts[after.port], "PRIORITY"), b"5")
        self.assertEqual(field(alerts[after.port], "TARNWICK_KNOWN_RULE"), f"{path}:1".encode())

    def test_a_first_seen_alert_cut_short_by_a_death_comes_at_the_next_run(self):
        # In the terminal form with both directories: a card written to a
        # closed pipe ends the daemon (SIGPIPE) before the login's alert, so
        # neither its pair nor the position may move past it.
        directory, _ = self.configuration("conf-cut", "")
        state = os.path.join(self.env.workdir, "state-cut")
        os.makedirs(state)
        seen_file = os.path.join(state, "seen-sources")
        write(seen_file, "")  # nothing seen, nothing to learn
        env = {"CONFIGURATION_DIRECTORY": directory, "STATE_DIRECTORY": state}
        saved = self.env.daemon(extra_env=env)
        saved.wait_running()
        saved.wait_handled([self.env.sshd.login("root", "127.0.0.1")])
        self.assertEqual(saved.interrupt(), 0)
        broken = self.env.daemon(stdout_closed=True, extra_env=env)
        broken.wait_running()
        self.env.sshd.login(TEST_USER, "::1", "password")
        self.assertEqual(broken.wait_exit(), -signal.SIGPIPE)
        with open(seen_file) as f:
            self.assertEqual(f.read(), "root 127.0.0.0/24\n")
        again = self.env.daemon(extra_env=env)
        again.wait_running()
        alert = f"消息: 检测到用户{TEST_USER}首次从::/64(::1)登录 | "
        again.stderr.wait_for(lambda data: alert.encode() in data, what=alert)
        self.assertEqual(again.interrupt(), 0)
        self.assertEqual(again.stderr.data.count("类型: SSH_NEW_SOURCE".encode()), 1)
        with open(seen_file) as f:
            self.assertEqual(f.read(), f"root 127.0.0.0/24\n{TEST_USER} ::/64\n")

    def test_a_link_local_source_is_known_and_learned_without_its_zone(self):
        # sshd logs the address with its zone, the interface it came by; a
        # rule written with another zone still holds it, and its network is
        # the address's /64.
        address = self.env.link_local
        key = fingerprint(self.env.sshd.client_key + ".pub")
        directory, path = self.configuration(
            "conf-link-local", f"root {address.split('%')[0]}%eth9 {key}\n")
        state = os.path.join(self.env.workdir, "state-link-local")
        os.makedirs(state)
        write(os.path.join(state, "seen-sources"), "")  # nothing seen, nothing to learn
        run = self.running(directory, state)
        root = self.env.sshd.login("root", address)
        user = self.env.sshd.login(TEST_USER, address, "password")
        self.wait_summaries(run, (root, user))
        run.stop()
        records = run.records()
        (alert,) = [r for r in records if field(r, "MESSAGE_ID") == ROOT_ALERT_ID.encode()]
        self.assertEqual(field(alert, "TARNWICK_SOURCE_IP"), address.encode())
        self.assertEqual(field(alert, "TARNWICK_KNOWN_RULE"), f"{path}:1".encode())
        self.assertEqual(field(alert, "TARNWICK_SOURCE_NETWORK"), b"fe80::/64")
        self.assertEqual(field(alert, "PRIORITY"), b"5")
        (new_source,) = [r for r in records
                         if field(r, "MESSAGE_ID") == NEW_SOURCE_ALERT_ID.encode()]
        self.assertIn(f"消息: 检测到用户{TEST_USER}首次从fe80::/64({address})登录 | ".encode(),
                      field(new_source, "MESSAGE"))
        with open(os.path.join(state, "seen-sources")) as f:
            self.assertEqual(f.read(), f"root fe80::/64\n{TEST_USER} fe80::/64\n")

    def test_in_a_terminal_sighup_keeps_its_default_effect(self):
        daemon = self.env.daemon()
        daemon.wait_running()
        daemon.signal(signal.SIGHUP)
        self.assertEqual(daemon.wait_exit(), -signal.SIGHUP)


if __name__ == "__main__":
    environment.main(lambda env: env.start(link_local=True))
