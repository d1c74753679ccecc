"""The verdicts that many scenarios share, on one run of the daemon."""

import signal
import time

from .oracle import Observed

# A fatal start must end the process before the start-up pause (3 s) is over.
AT_ONCE = 3.0


def stops_cleanly(daemon, signum=signal.SIGINT):
    """`signum` (SIGINT) once the daemon runs: the orderly shutdown, status 0."""
    daemon.wait_running()
    daemon.signal(signum)
    status = daemon.wait_exit()
    if status != 0:
        raise AssertionError(f"exit status {status} after {signal.Signals(signum).name}; "
                             f"stderr:\n{daemon.stderr.data.decode('utf-8', 'replace')}")


def shown_after_stop(daemon, events, suppressed=(), besides=(), signum=signal.SIGINT):
    """Stops the running daemon in order (stops_cleanly) and checks both
    streams byte for byte: every log prefix, the start-up and shutdown lines,
    exactly the logins `events` in order, and the suppression alerts
    `suppressed` (see Observed.check_events). Log lines whose message is one
    of `besides` are left to the caller. Returns the Observed output, all
    lines kept."""
    stops_cleanly(daemon, signum)
    out = daemon.observed()
    out.without(*besides).check_shown(events, suppressed)
    return out


def fails_at_once(daemon, fatal, before=Observed.BEFORE_FOLLOWER_FATAL):
    """The daemon ends by itself with status 1 before its start-up pause is
    over, having logged the lines `before` and the fatal line `fatal` and
    nothing else, with nothing on standard output. Returns the output."""
    status = daemon.wait_exit()
    took = time.monotonic() - daemon.window.mono_lo
    out = daemon.observed()
    if status != 1:
        raise AssertionError(f"exit status {status}, not 1; log: {out.messages()}")
    out.check_fatal(fatal, before)
    if took >= AT_ONCE:
        raise AssertionError(f"the fatal line ended the process only after {took:.1f} s, "
                             f"not within the {AT_ONCE:.0f} s pause")
    return out
