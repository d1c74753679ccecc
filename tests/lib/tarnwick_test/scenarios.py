"""Scenarios defined once and run against this machine's OpenSSH, journald
and libsystemd (tests/e2e) and against the other release's (tests/e2e_newer):
each takes the running test, whose environment says which services and
which libsystemd it has. What differs between the releases (the server's
identifier, which banner text it logs) comes from the environment."""

import concurrent.futures
import os
import time

from .checks import shown_after_stop
from .daemon import loaded_libsystemd
from .journal import send_syslog
from .journal_stream import ServiceRun
from .oracle import AFTER_FAILURES_ALERT_ID, MONITOR_STARTED, ROOT_ALERT_ID, RUNNING, field, \
    login_alert_pattern, summary_line
from .sshd import FIVE_LOGINS, forge_logins, wait_refused
from .users import TEST_USER
from .wait import wait_until

# Logged just before the daemon starts, so that it is the journal's last entry
# that the daemon follows: reading from the end must not show the end itself.
LAST_OLD_LOGIN = "Accepted publickey for root from 198.51.100.9 port 2222 ssh2"


def root_by_key_over_ipv4_and_ipv6(case):
    """Root by public key over both addresses: two cards with the root
    alert; the card's service line names the process that logged the login
    (sshd, or sshd-session from OpenSSH 9.8 on), checked against its entry."""
    out = case.run_daemon([case.login("root", "127.0.0.1", "publickey"),
                           case.login("root", "::1", "publickey")])
    service = case.env.sshd.identifier.encode()
    case.assertEqual([(c["ip"], c["service"]) for c in out.cards],
                     [(b"127.0.0.1", service), (b"::1", service)])


def refused_logins_show_nothing(case):
    """A wrong password and an unknown user show nothing; a user's password
    login and root's key login after them are shown, and mark the point up
    to which the daemon has read."""
    sshd = case.env.sshd

    def refused():
        before = sshd.journald.cursors()
        for user, password in ((TEST_USER, "not-the-password"), ("nosuchuser", sshd.password)):
            result = sshd.ssh(user, method="password", password=password)
            case.assertNotEqual(result.returncode, 0, f"{user} logged in")
        # These reach the daemon's filter and pass its keyword test.
        wait_refused(sshd, (f"Failed password for {TEST_USER} from 127.0.0.1 port ",
                            "Failed password for invalid user nosuchuser from 127.0.0.1 port ",
                            "pam_unix(sshd:auth): authentication failure;"), before)
        return []

    out = case.run_daemon([refused, case.login(TEST_USER, "127.0.0.1", "password"),
                           case.login("root", "127.0.0.1", "publickey")])
    service = sshd.identifier.encode()
    case.assertEqual([(c["user"], c["method"], c["service"]) for c in out.cards],
                     [(TEST_USER.encode(), b"password", service),
                      (b"root", b"publickey", service)])


def crafted_text_shows_nothing(case):
    """A user name and a banner line that read as an accepted root login,
    sent by a client that runs as nobody and never authenticates, which the
    server logs as root inside messages of its own: nothing shown. The real
    login after them marks the point up to which the daemon has read."""
    case.run_daemon([lambda: forge_logins(case.env.sshd),
                     case.login("root", "127.0.0.1", "publickey")])


def only_new_logins(case, old_logins):
    """The daemon follows the journal from its end: nothing logged before it
    started is shown (with `old_logins`, two real ones and, last of all that
    it follows, an accepted login line), while logins that come right after
    its follower has started, during the start-up pause, are all shown once
    and in order: five one after another, then five at once. With
    `old_logins` the journal is also rotated under it, and one more login
    is shown. It reads the journal through the environment's libsystemd
    and no other."""
    env = case.env
    journald, sshd = env.journald, env.sshd
    journald.wipe()
    journald.start()
    if old_logins:
        sshd.login("root", "127.0.0.1", "publickey")
        sshd.login(TEST_USER, "::1", "password")
        # sshd logs the end of a session after the client has gone; wait for
        # it so that nothing old comes in after the daemon has started.
        for user in ("root", TEST_USER):
            journald.wait_message(f"pam_unix(sshd:session): session closed for user {user}")
        send_syslog(journald, LAST_OLD_LOGIN, sshd.identifier)
        followed = journald.followed_entries()
        case.assertGreaterEqual(sum(b"Accepted " in field(e, "MESSAGE") for e in followed), 3)
        case.assertEqual(field(followed[-1], "MESSAGE"), LAST_OLD_LOGIN.encode())
    else:
        case.assertEqual(journald.followed_entries(), [],
                         "the journal must hold nothing the daemon follows")

    daemon = env.daemon()
    daemon.wait_line(MONITOR_STARTED)
    events = [sshd.login(*login) for login in FIVE_LOGINS]
    events += sshd.logins_at_once(["root", TEST_USER, "root", "root", TEST_USER])
    daemon.wait_handled(events)
    if old_logins:
        archived = len(journald.journal_files("system@*.journal"))
        journald.journalctl("--rotate")
        case.assertGreater(len(journald.journal_files("system@*.journal")), archived,
                           "journalctl --rotate archived nothing")
        events.append(sshd.login("root", "::1"))
        daemon.wait_handled(events)
    case.assertEqual(loaded_libsystemd(daemon.pid), {os.path.basename(env.libsystemd)})
    shown_after_stop(daemon, events)


def refuse_passwords(case, attempts):
    """One connection with a wrong password for each (user, local source
    address) of `attempts`, to sshd's 127.0.0.1 or ::1, each refused; waits
    until sshd has logged each as a failed password, so the daemon reads
    them before what follows."""
    sshd = case.env.sshd
    before = sshd.journald.cursors()
    # At once: sshd holds a refused password back for a while.
    with concurrent.futures.ThreadPoolExecutor(len(attempts)) as pool:
        results = list(pool.map(lambda attempt: sshd.ssh(
            attempt[0], "::1" if ":" in attempt[1] else "127.0.0.1", method="password",
            password="not-the-password", source=attempt[1]), attempts))
    for (user, source), result in zip(attempts, results):
        case.assertNotEqual(result.returncode, 0, f"{user} from {source} logged in")

    def all_logged():
        failed = [field(e, "MESSAGE") for e in sshd.journald.entries(*sshd.matches(), "_UID=0")
                  if e["__CURSOR"] not in before
                  and (field(e, "MESSAGE") or b"").startswith(b"Failed password for ")]
        return len(failed) >= len(attempts) and failed
    wait_until(f"{len(attempts)} failed passwords in the journal", all_logged)


def service_with_settings(case, name, settings, state=None):
    """The daemon run as the service, its configuration directory holding
    `settings` as the login-after-failures file; running."""
    directory = os.path.join(case.env.workdir, name)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "login-after-failures"), "w") as f:
        f.write(settings)
    extra = {"CONFIGURATION_DIRECTORY": directory}
    if state is not None:
        extra["STATE_DIRECTORY"] = state
    run = ServiceRun(case.env, extra_env=extra)
    case.addCleanup(run.kill)
    run.wait_message(lambda m: m is not None and m.endswith(RUNNING.encode()), "the daemon running")
    return run


def wait_summaries(run, events):
    for event in events:
        summary = summary_line(event)
        run.wait_message(lambda m, s=summary: m == s, f"the summary of {event.message!r}")


def login_after_failures(case):
    """Wrong passwords from one network, then the right one, with the daemon
    run as systemd runs the service: the login raises the login-after-
    failures alert (HIGH, critical) with the run's counts, and the run is
    counted once, so the next login from there raises nothing. Root's key
    login after a run of wrong root passwords is one alert, the root alert,
    carrying the run's counts at its own priority. Four failures make no
    run. The client's addresses are those of 127.0.0.0/24, one network."""
    sshd = case.env.sshd
    run = service_with_settings(case, "conf-failures", "failures 5\nwindow 10m\n")
    first = time.time()
    refuse_passwords(case, [(TEST_USER, "127.0.0.2")] * 3 + [("nosuchuser", "127.0.0.3")] * 2)
    last = time.time()
    after = sshd.login(TEST_USER, "127.0.0.1", "password")
    again = sshd.login(TEST_USER, "127.0.0.1", "password")
    refuse_passwords(case, [("root", "127.0.0.4")] * 5)
    root = sshd.login("root", "127.0.0.1", "publickey")
    refuse_passwords(case, [(TEST_USER, "127.0.0.5")] * 4)
    short = sshd.login(TEST_USER, "127.0.0.1", "password")
    wait_summaries(run, (after, again, root, short))
    run.stop()

    records = run.records()
    by_id = {}
    for record in records:
        by_id.setdefault(field(record, "MESSAGE_ID"), []).append(record)
    raised = by_id.get(AFTER_FAILURES_ALERT_ID.encode(), [])
    case.assertEqual([field(r, "TARNWICK_SOURCE_PORT") for r in raised], [after.port])
    alert = raised[0]
    case.assertTrue(login_alert_pattern(
        after, rb".*?", "SSH_LOGIN_AFTER_FAILURES",
        "检测到用户".encode() + after.username + "在5次失败后从".encode() + after.source_ip
        + "登录".encode()).fullmatch(field(alert, "MESSAGE")), field(alert, "MESSAGE"))
    case.assertEqual([field(alert, name) for name in (
        "PRIORITY", "TARNWICK_ALERT_LEVEL", "TARNWICK_FAILURES", "TARNWICK_FAILURE_ADDRESSES",
        "TARNWICK_FAILURE_USERS")], [b"2", b"HIGH", b"5", b"2", b"2"])
    first_usec = int(field(alert, "TARNWICK_FIRST_FAILURE_USEC"))
    case.assertTrue(first * 1e6 <= first_usec <= last * 1e6,
                    f"first failure at {first_usec}")

    roots = by_id.get(ROOT_ALERT_ID.encode(), [])
    case.assertEqual([field(r, "TARNWICK_SOURCE_PORT") for r in roots], [root.port])
    case.assertEqual([field(roots[0], name) for name in (
        "PRIORITY", "TARNWICK_FAILURES", "TARNWICK_FAILURE_ADDRESSES", "TARNWICK_FAILURE_USERS")],
        [b"1", b"5", b"1", b"1"])
