"""Logins that were stored before the daemon's run: the daemon that goes on
from a saved position shows them with the entry's own time, which has no
monotonic reading. Their events, the output check that knows them apart
from live ones, the saved position file, and journald settings of a drop-in.

A stored login's card shows the second of its entry's __REALTIME_TIMESTAMP,
its alert's event time is that timestamp in the time text form without the
" m=+..." part, and the alert's own time is that second too."""

import glob
import os
import re

from .checks import stops_cleanly
from .oracle import Observed, event_from_entry, root_alert_pattern
from .times import Window, check_rfc3339

POSITION_FILE = "position"
SAVE_FAILED = "保存日志位置失败: "
LOAD_FAILED = "读取保存的日志位置失败, 从日志末尾开始: "


def position_lost(seconds_text):
    """The warning when the saved entry is no longer in the journal."""
    return f"保存的日志位置已不在日志中, {seconds_text}之后的SSH登录可能缺失"


# The warning when journald deleted entries the daemon had not read yet.
DELETED_UNREAD = re.compile(
    r"journald在读取前删除了日志条目, (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)至"
    r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)之间的SSH登录可能缺失")


def entry_of(journald, event):
    """The journal entry that a login event was made from (its message and _PID)."""
    entries = journald.entries(f"MESSAGE={event.message.decode('utf-8', 'surrogateescape')}",
                               f"_PID={event.pid.decode()}")
    if len(entries) != 1:
        raise AssertionError(f"{len(entries)} journal entries for {event.message!r}")
    return entries[0]


def as_stored(journald, event):
    """The event that a daemon resuming from before `event`'s entry must show
    for it: the entry's own time, to the microsecond."""
    entry = entry_of(journald, event)
    usec = int(entry["__REALTIME_TIMESTAMP"])
    stored = event_from_entry(entry, event.username.decode(), event.method.decode(),
                              event.source_ip.decode(), Window(usec * 1000, usec * 1000, 0, 0))
    stored.stored_usec = usec  # marks it as stored before the run
    return stored


def stored_usec(event):
    """The entry time of a login made by as_stored; None for a live one."""
    return getattr(event, "stored_usec", None)


def text_form(zone, usec):
    """The time text form of a stored time: local date and time, fraction
    without trailing zeros (none when zero), numeric offset, abbreviation."""
    seconds, micros = divmod(usec, 10**6)
    moment = zone.at(seconds)
    text = moment.strftime("%Y-%m-%d %H:%M:%S")
    if micros:
        text += "." + f"{micros:06d}".rstrip("0")
    offset = int(moment.utcoffset().total_seconds())
    sign = "-" if offset < 0 else "+"
    hours, minutes = divmod(abs(offset) // 60, 60)
    return f"{text} {sign}{hours:02d}{minutes:02d} {moment.tzname()}"


class ObservedWithStored(Observed):
    """Observed output in which some logins may be stored ones (as_stored):
    their alert lines carry the entry's time; live ones are checked as
    Observed checks them."""

    def _check_alert(self, number, event, card, line):
        usec = stored_usec(event)
        if usec is None:
            return super()._check_alert(number, event, card, line)
        what = f"alert {number} (stored login)"
        expected = root_alert_pattern(event, re.escape(text_form(self.zone, usec).encode()))
        match = expected.fullmatch(line)
        if not match:
            raise AssertionError(f"{what} is {line!r}, expected the event time "
                                 f"{text_form(self.zone, usec)!r} of {event}")
        check_rfc3339(self.zone, match[1].decode(), event.window, f"{what} time")


def shown_with_stored(daemon, events, besides=()):
    """checks.shown_after_stop for a run whose `events` may hold stored
    logins: SIGINT, the orderly shutdown, both streams byte for byte.
    Returns the output, all lines kept."""
    stops_cleanly(daemon)
    out = ObservedWithStored(daemon)
    out.without(*besides).check_shown(events)
    return out


def read_position(directory):
    """The saved position in `directory` as a dict of its three lines, or
    None when there is no file; fails on any other layout. (Line feeds may
    follow the three lines: a shorter save in place pads to the file's
    length.)"""
    path = os.path.join(directory, POSITION_FILE)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        text = f.read().decode()
    match = re.fullmatch(r"cursor=(.+)\nrealtime=(\d+)\nmonotonic=(\d+)\n+", text)
    if not match:
        raise AssertionError(f"{path} holds {text!r}")
    return {"cursor": match[1], "realtime": int(match[2]), "monotonic": int(match[3])}


def position_of(entry):
    """The position that the daemon saves for a journal entry."""
    return {"cursor": entry["__CURSOR"], "realtime": int(entry["__REALTIME_TIMESTAMP"]),
            "monotonic": int(entry["__MONOTONIC_TIMESTAMP"])}


def card_second(zone, usec):
    """A stored time as the card and the warnings show it."""
    return zone.at(usec // 10**6).strftime("%Y-%m-%d %H:%M:%S")


# journald reads drop-ins from here after its journald.conf; the scenario's
# /run is its own.
DROPIN_DIR = "/run/systemd/journald.conf.d"


def journald_dropin(name, settings):
    """Writes a journald.conf drop-in [Journal] with `settings` (name → value)
    and returns a function that removes it. journald reads it at its next start."""
    os.makedirs(DROPIN_DIR, exist_ok=True)
    path = os.path.join(DROPIN_DIR, f"{name}.conf")
    with open(path, "w") as f:
        f.write("[Journal]\n" + "".join(f"{k}={v}\n" for k, v in settings.items()))
    return lambda: os.path.exists(path) and os.remove(path)


def files_of_position_anywhere(roots):
    """Files named like the saved position (position, position.new) below `roots`."""
    found = []
    for root in roots:
        for pattern in (POSITION_FILE, POSITION_FILE + ".new"):
            found += glob.glob(os.path.join(root, "**", pattern), recursive=True)
    return sorted(set(found))

