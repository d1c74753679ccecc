"""Alerts delivered by rsyslog in a booted guest, as docs/delivery.md sets it
up, for the delivery tests (tests/delivery): the package installed, the
example drop-in copied from /usr/share/doc/tarnwick/examples into
/etc/rsyslog.d, an SMTP sink on 127.0.0.1:25 (aiosmtpd, one Maildir file per
mail), as the operator's program one that writes each line it reads to a
file with the time it read it, and for the push through Debian's apprise
two stand-ins of push services on the guest's loopback (push_sink.py), their
URLs in /etc/tarnwick/push-urls. Delivery sees what each of them got, keyed
by the alert it is for; run() boots the guest and runs a script's steps
after the set-up."""

import base64
import email
import email.policy
import json
import os
import re
import secrets
import subprocess
import time

from . import container, roots
from .guest import Guest, PackageOnGuest, run_steps
from .oracle import NEW_SOURCE_ALERT_ID, ROOT_ALERT_ID, SUPPRESSED_ALERT_ID
from .wait import DEADLINE, Timeout, wait_until

HOSTNAME = "tarnwick-dlv"
EXAMPLE = "/usr/share/doc/tarnwick/examples/rsyslog-tarnwick-alerts.conf"
DROP_IN = "/etc/rsyslog.d/tarnwick-alerts.conf"
HOOK = "/usr/local/lib/tarnwick/alert-hook"
# The program runs inside rsyslog's sandbox, which on Debian 13 gives it a
# /tmp and /var/tmp of its own: it writes where this test can read.
HOOK_OUT = "/var/log/alert-hook.lines"
MAILDIR = "/var/tmp/mail"
SINK = "smtp-sink.service"
# How long a mail or a push may take once its server is back.
MAIL_DEADLINE = 90.0

# The push services' stand-ins (push_sink.py) on one port of the guest's
# loopback, what they took in, and how they are to answer ("ok", "500",
# "hang"). Their URLs carry a user and a password, as a real service's
# token, which must show nowhere but in URLS.
PUSH_SINK = "push-sink.service"
PUSH_SINK_PROGRAM = "/usr/local/lib/push_sink.py"
PUSH_PORT = 8088
PUSH_LOG = "/var/log/push-sink.jsonl"
PUSH_MODE = "/run/push-sink.mode"
URLS = "/etc/tarnwick/push-urls"
SERVICES = ("ntfy", "json")
PUSH_SINK_UNIT = f"""[Unit]
Description=push services for the delivery test
[Service]
ExecStart=/usr/bin/python3 {PUSH_SINK_PROGRAM} {PUSH_PORT} {PUSH_LOG} {PUSH_MODE}
""".encode()

SINK_UNIT = f"""[Unit]
Description=SMTP sink for the delivery test
[Service]
ExecStart=/usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:25 -c aiosmtpd.handlers.Mailbox {MAILDIR}
""".encode()

# The operator's program: each line of its input, as it came, after the
# time it was read; it answers OK once started and once each line is kept,
# as the example's confirmMessages asks.
HOOK_PROGRAM = f"""#!/usr/bin/python3
import sys, time
print("OK", flush=True)
with open("{HOOK_OUT}", "a") as out:
    for line in sys.stdin:
        out.write("%.6f %s" % (time.time(), line))
        out.flush()
        print("OK", flush=True)
""".encode()

# In the guest: waits for the next root alert in the journal and, the delay
# after it, kills the PID it is given, or the process that runs the program
# it is given (the first one that does, waiting for it if none does yet).
KILLER = b"""
import os, subprocess, sys, time
target, delay = sys.argv[1], float(sys.argv[2])

def running(program):
    for pid in os.listdir("/proc"):
        try:
            argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\\0")
        except (OSError, ValueError):
            continue
        if program.encode() in argv[:2]:
            return int(pid)
    return None

follow = subprocess.Popen(["journalctl", "-q", "-f", "-n", "0", "-o", "cat",
                           "MESSAGE_ID=a5183577875a4ab0baae5b2db1b4d4e8"], stdout=subprocess.PIPE)
open("/run/killer.ready", "w").close()
follow.stdout.readline()
time.sleep(delay)
end = time.monotonic() + 10
pid = int(target) if target.isdigit() else running(target)
while pid is None and time.monotonic() < end:
    time.sleep(0.001)
    pid = running(target)
os.kill(pid, 9)
follow.kill()
"""

READ_MAILDIR = f"""
import base64, json, os
out = []
for sub in ("new", "cur"):
    d = os.path.join("{MAILDIR}", sub)
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        path = os.path.join(d, name)
        with open(path, "rb") as f:
            out.append({{"mtime": os.stat(path).st_mtime_ns / 1e9,
                         "data": base64.b64encode(f.read()).decode()}})
print(json.dumps(out))
"""


def mail_key(mail):
    """The alert a mail is for: the login's key (sshd's cursor, which its
    body names), "dropped" for journald's drop."""
    body = mail.get_payload(decode=True).decode("utf-8", "replace")
    cursor = re.search(r"^sshd's entry: journalctl --cursor='([^']*)'", body, re.M)
    return cursor[1] if cursor else "dropped"


def line_key(line):
    """The alert a program line is for, as mail_key."""
    return line.get("TARNWICK_SSH_CURSOR", "dropped")


def when_text(record):
    """When the journal stamped the alert, as imjournal takes it, in the
    push's words; the guests' time zone is UTC (sink_and_program checks)."""
    stamp = int(record.get("_SOURCE_REALTIME_TIMESTAMP", record["__REALTIME_TIMESTAMP"]))
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(stamp // 1000000))


def port_and_when(push):
    """(the client's port, the "When:") that a push's body names, or None."""
    found = re.search(r" port (\d+) by .*^When: ([^\n]*)$", push["message"] or "", re.M | re.S)
    return found and (found[1], found[2])


class Delivery(PackageOnGuest):
    """The package and rsyslog's three ways in one guest: what each way
    delivered, by the alert it is for (`expected`), the set-up steps, and
    the means to make root alerts and to kill rsyslogd or a program right
    after one."""

    def __init__(self, *args):
        super().__init__(*args)
        self.gateway = None
        # alert key (a login's sshd cursor, or "dropped") -> its record
        self.expected = {}
        self.token = secrets.token_urlsafe(12)

    def mails(self):
        """The sink's mails: [(arrival time, email.message.Message)]."""
        out = self.guest.run("/usr/bin/python3", "-c", READ_MAILDIR).stdout
        return [(m["mtime"], email.message_from_bytes(base64.b64decode(m["data"]),
                                                     policy=email.policy.compat32))
                for m in json.loads(out)]

    def hook_lines(self):
        """The program's lines: [(time read, the JSON object)]."""
        out = self.guest.run("/bin/sh", "-c", f"cat {HOOK_OUT} 2>/dev/null || true").stdout
        lines = []
        for line in out.splitlines():
            stamp, text = line.split(" ", 1)
            lines.append((float(stamp), json.loads(text)))
        return lines

    def pushes(self, status=200):
        """What the push services took in with `status` (200: the pushes
        that went out), in order: [{time, service, title, message}]."""
        out = self.guest.run("/bin/sh", "-c", f"cat {PUSH_LOG} 2>/dev/null || true").stdout
        auth = "Basic " + base64.b64encode(f"tarnwick:{self.token}".encode()).decode()
        taken = []
        for line in out.splitlines():
            request = json.loads(line)
            if request["status"] != status:
                continue
            if request["auth"] != auth:
                raise AssertionError(f"a push without the URL's password: {request}")
            taken.append({"time": request["time"],
                          "service": "ntfy" if request["path"] == "/" else "json",
                          "title": request["json"].get("title"),
                          "message": request["json"].get("message")})
        return taken

    def pushed(self, service="ntfy"):
        return [p for p in self.pushes() if p["service"] == service]

    def push_key(self, push):
        """The expected alert a push is for (as mail_key), by the client's
        port and the time that its body names; None for a push of folded
        alerts or of no expected alert."""
        if "journald dropped" in push["title"]:
            return "dropped"
        keys = {(r.get("TARNWICK_SOURCE_PORT"), when_text(r)): key
                for key, r in self.expected.items()}
        return keys.get(port_and_when(push))

    def pushed_keys(self, service="ntfy"):
        return [self.push_key(p) for p in self.pushed(service)]

    def alert_records(self, after):
        return [e for e in self.guest.records(after)
                if e.get("MESSAGE_ID") in (ROOT_ALERT_ID, SUPPRESSED_ALERT_ID,
                                           NEW_SOURCE_ALERT_ID)]

    def counts(self):
        """(mails, program lines, alerts pushed to each service). A push is
        at least once: an alert that a service took twice (its push program
        stopped with rsyslog between apprise's delivery and its answer)
        counts once here, and check_deliveries says how many came twice."""
        pushes = self.pushes()
        return (len(self.mails()), len(self.hook_lines()),
                *(len({self.push_key(p) or i for i, p in enumerate(pushes) if p["service"] == s})
                  for s in SERVICES))

    def wait_counts(self, mails, lines, pushes, deadline=DEADLINE):
        """Until the sink holds `mails` mails, the program `lines` lines and
        each push service `pushes` pushes."""
        want = (mails, lines, *(pushes,) * len(SERVICES))
        wait_until(f"{mails} mails, {lines} program lines and {pushes} pushes to each service",
                   lambda: all(h >= w for h, w in zip(self.counts(), want)),
                   deadline, interval=0.2)
        self.assert_counts(mails, lines, pushes)

    def assert_counts(self, mails, lines, pushes):
        have = self.counts()
        if have != (mails, lines, *(pushes,) * len(SERVICES)):
            raise AssertionError(f"{have[0]} mails, {have[1]} program lines and "
                                 f"{have[2:]} pushes to {SERVICES}, expected {mails}, {lines} "
                                 f"and {pushes} to each")

    def sink_and_program(self):
        self.gateway = self.guest.box.network.gateway
        zone = self.guest.run("date", "+%Z").stdout.strip()
        if zone != "UTC":
            raise AssertionError(f"the guest's time zone is {zone}, not UTC")
        self.guest.put(f"/etc/systemd/system/{SINK}", SINK_UNIT)
        self.guest.run("systemctl", "daemon-reload")
        self.start_sink()
        self.guest.run("mkdir", "-p", os.path.dirname(HOOK))
        self.guest.put(HOOK, HOOK_PROGRAM, 0o755)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "push_sink.py"),
                  "rb") as f:
            self.guest.put(PUSH_SINK_PROGRAM, f.read(), 0o755)
        self.guest.put(f"/etc/systemd/system/{PUSH_SINK}", PUSH_SINK_UNIT)
        self.guest.run("systemctl", "daemon-reload")
        self.start_push_sink()
        self.guest.run("mkdir", "-p", os.path.dirname(URLS))
        self.guest.put(URLS, self.urls(), 0o600)

    def urls(self):
        """The URL file as docs/delivery.md writes it: one URL a line."""
        return (f"# the team's phones\n"
                f"ntfy://tarnwick:{self.token}@127.0.0.1:{PUSH_PORT}/tarnwick-alerts\n"
                f"json://tarnwick:{self.token}@127.0.0.1:{PUSH_PORT}/tarnwick-hook\n").encode()

    def start_push_sink(self, mode="ok"):
        self.guest.put(PUSH_MODE, mode.encode())
        self.guest.run("systemctl", "start", PUSH_SINK)
        probe = f"import socket; socket.create_connection(('127.0.0.1', {PUSH_PORT}), 1).close()"
        wait_until("the push services to listen", lambda: self.guest.run(
            "/usr/bin/python3", "-c", probe, check=False).returncode == 0)

    def start_sink(self):
        self.guest.run("systemctl", "start", SINK)
        probe = "import socket; socket.create_connection(('127.0.0.1', 25), 1).close()"
        wait_until("the SMTP sink to listen", lambda: self.guest.run(
            "/usr/bin/python3", "-c", probe, check=False).returncode == 0)

    def recipe(self):
        """As docs/delivery.md says: the example copied as it is (its
        defaults are this guest's: the SMTP server on 127.0.0.1:25, mail to
        root@localhost, the program at HOOK), checked, rsyslog restarted."""
        self.guest.run("cp", EXAMPLE, DROP_IN)
        self.check_config()
        self.restart_rsyslog()

    def check_config(self, *config):
        """rsyslogd -N1 (on the file `config`, if given): no error, no warning."""
        checked = self.guest.run("rsyslogd", "-N1", *(("-f", *config) if config else ()))
        said = [l for l in (checked.stdout + checked.stderr).splitlines()
                if not re.match(r"rsyslogd: (version|End of config validation)", l)]
        if said:
            raise AssertionError(f"rsyslogd -N1 {' '.join(config)}: {said}")

    def rsyslog_pid(self):
        return self.guest.run("systemctl", "show", "--property=MainPID", "--value",
                              "rsyslog.service").stdout.strip()

    def restart_rsyslog(self, command=("systemctl", "restart", "rsyslog.service")):
        old = self.rsyslog_pid()
        self.guest.run(*command)
        self.wait_reading(old)

    def wait_reading(self, old_pid):
        """Until a new rsyslogd has the journal's files open: imjournal reads
        from there on (its saved position, or the journal's end)."""
        def reading():
            pid = self.rsyslog_pid()
            if pid in ("0", old_pid):
                return None
            fds = self.guest.run("/bin/sh", "-c", f"ls -l /proc/{pid}/fd", check=False).stdout
            return ".journal" in fds and pid
        wait_until("rsyslogd to open the journal", reading)
        time.sleep(0.5)

    def root_login(self):
        """A root login by key, shown by the daemon within LOGIN_LATENCY
        (PackageOnGuest.login checks); returns its key (sshd's cursor: the
        client may use a port again)."""
        before = self.guest.cursor()
        self.login("root", "publickey")
        (alert,) = [e for e in self.alert_records(before) if e["MESSAGE_ID"] == ROOT_ALERT_ID]
        self.expected[alert["TARNWICK_SSH_CURSOR"]] = alert
        return alert["TARNWICK_SSH_CURSOR"]

    def kill_after_root_alerts(self, target, back, delays):
        """For each of `delays`: a root login, and the process that target()
        names (a PID, or a program that runs) killed (SIGKILL) that long
        after the login's alert is in the journal; then back(that name),
        which waits until it runs again. Returns the logins' keys."""
        self.guest.put("/run/killer.py", KILLER)
        start = len(self.expected)
        for delay in delays:
            target_now = target()
            self.guest.run("rm", "-f", "/run/killer.ready")
            killer = subprocess.Popen(self.guest.box.command(
                "/usr/bin/python3", "/run/killer.py", target_now, str(delay)),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            try:
                wait_until("the killer to follow the journal", lambda: self.guest.run(
                    "test", "-e", "/run/killer.ready", check=False).returncode == 0)
                time.sleep(0.2)  # journalctl -f is reading by now
                self.root_login()
                if killer.wait(DEADLINE) != 0:
                    raise AssertionError(f"the killer did not kill {target_now}")
            finally:
                if killer.poll() is None:
                    killer.kill()
            back(target_now)
        return list(self.expected)[start:]

    def delivered_once_or_more(self, what, keys, deliveries, deadline=MAIL_DEADLINE):
        """Waits until each of `deliveries` (name -> a function that gives
        the alert key of each delivery made) holds each of `keys`; fails
        naming the ones lost. Returns, by name, how many came twice."""
        def missing():
            return {name: [k for k in keys if k not in made()]
                    for name, made in deliveries.items()}
        try:
            wait_until(f"every delivery of {len(keys)} alerts",
                       lambda: not any(missing().values()), deadline, interval=0.5)
        except Timeout:
            lost = {name: gone for name, gone in missing().items() if gone}
            raise AssertionError(f"after {what}, lost: {lost}") from None
        twice = {}
        for name, made in deliveries.items():
            made = made()
            twice[name] = sum(made.count(k) > 1 for k in keys)
        return twice


def run(description, name, make, steps):
    """Boots the guest of the command line as HOSTNAME, makes the test in it
    with make(guest, deb, workdir) and runs the set-up that every delivery
    test shares, then steps(test)."""
    args, root = container.test_root(
        description, [recipe for recipe in roots.RECIPES if recipe.endswith("-delivery")])
    with container.booted(name, args, root, HOSTNAME) as (workdir, box):
        versions = box.run("dpkg-query", "-W", "-f", "${Package} ${Version}  ",
                           "rsyslog", "apprise").stdout
        print(versions, flush=True)
        test = make(Guest(box), os.path.abspath(args.deb), workdir)
        set_up = [
            ("logins prepared", test.prepare_logins),
            ("installed: enabled and running", test.install),
            ("SMTP sink, program, push services and their URLs", test.sink_and_program),
            ("the example installed, checked by rsyslogd -N1", test.recipe),
        ]
        run_steps(box, workdir, set_up + steps(test),
                  keep=[("guest-syslog.txt", ("cat", "/var/log/syslog"))])
