"""Local time zones, and the checks of the times that the daemon shows: each
time must lie in the span in which the daemon read the clock, written in the
zone that its TZ names."""

import dataclasses
import datetime
import re
import time
import zoneinfo

# How long after its spawn a daemon may fix the start of its monotonic readings.
STARTUP_ALLOWANCE = 0.5


class Zone:
    """The local zone that the daemon settles on for a given TZ value."""

    def __init__(self, tz, localtime="/etc/localtime"):
        self.tz = tz
        name = tz[1:] if tz is not None and tz.startswith(":") else tz
        if name is None:
            with open(localtime, "rb") as f:
                self._info = zoneinfo.ZoneInfo.from_file(f)
        elif name in ("", "UTC"):
            self._info = datetime.timezone.utc
        elif name.startswith("/"):
            with open(name, "rb") as f:
                self._info = zoneinfo.ZoneInfo.from_file(f)
        else:
            self._info = zoneinfo.ZoneInfo(name)

    def at(self, seconds):
        return datetime.datetime.fromtimestamp(seconds, self._info)

    def offset_and_abbreviation(self, seconds):
        moment = self.at(seconds)
        return int(moment.utcoffset().total_seconds()), moment.tzname()

    def seconds_of(self, text, layout):
        """Epoch seconds of a local date and time `text` written in `layout`,
        or None when the text is not a time that this zone shows."""
        try:
            naive = datetime.datetime.strptime(text, layout)
        except ValueError:
            return None
        seconds = int(naive.replace(tzinfo=self._info).timestamp())
        for candidate in (seconds, seconds - 3600, seconds + 3600):  # DST folds
            if self.at(candidate).strftime(layout) == text:
                return candidate
        return None


def _offset_text(offset, colon):
    sign = "-" if offset < 0 else "+"
    hours, minutes = divmod(abs(offset) // 60, 60)
    return f"{sign}{hours:02d}{':' if colon else ''}{minutes:02d}"


TEXT_FORM_TIME = re.compile(
    r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(?:\.(\d{1,9}))? ([+-]\d{4}) (\S+) m=\+(\d+)\.(\d{9})")


@dataclasses.dataclass
class Window:
    """The span in which the daemon must have read the current time.
    wall_* are time.time_ns() values, mono_* are time.monotonic() values."""
    wall_lo: int
    wall_hi: int
    mono_lo: float
    mono_hi: float

    @staticmethod
    def starting_now():
        return Window(time.time_ns(), 0, time.monotonic(), 0.0)

    def close(self):
        self.wall_hi, self.mono_hi = time.time_ns(), time.monotonic()
        return self

    def seconds_cover(self, seconds):
        return self.wall_lo // 10**9 <= seconds <= self.wall_hi // 10**9


def check_seconds(zone, text, layout, window, what):
    """A second-resolution local time within the window."""
    seconds = zone.seconds_of(text, layout)
    if seconds is None:
        raise AssertionError(f"{what}: {text!r} is not a local time of TZ={zone.tz!r} "
                             f"in the layout {layout!r}")
    if not window.seconds_cover(seconds):
        raise AssertionError(f"{what}: {text} lies outside the window "
                             f"{zone.at(window.wall_lo / 1e9)} .. {zone.at(window.wall_hi / 1e9)}")
    return seconds


def check_rfc3339(zone, text, window, what):
    match = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(Z|[+-]\d\d:\d\d)", text)
    if not match:
        raise AssertionError(f"{what}: {text!r} is not an RFC 3339 time in whole seconds")
    seconds = check_seconds(zone, match[1], "%Y-%m-%dT%H:%M:%S", window, what)
    offset = zone.offset_and_abbreviation(seconds)[0]
    expected = "Z" if offset == 0 else _offset_text(offset, colon=True)
    if match[2] != expected:
        raise AssertionError(f"{what}: zone {match[2]!r} in {text!r}, TZ={zone.tz!r} "
                             f"gives {expected!r}")
    return seconds


def check_text_form_time(zone, text, window, process_window, what):
    """The time text form: local date and time, fraction without trailing
    zeros, numeric offset, abbreviation and the monotonic reading counted from
    the start of the process. Returns the instant in nanoseconds."""
    match = TEXT_FORM_TIME.fullmatch(text)
    if not match:
        raise AssertionError(f"{what}: {text!r} does not have the time text form layout")
    local, fraction, offset_text, abbreviation, mono_s, mono_ns = match.groups()
    if fraction is not None and fraction.endswith("0"):
        raise AssertionError(f"{what}: fraction {fraction!r} keeps trailing zeros")
    seconds = check_seconds(zone, local, "%Y-%m-%d %H:%M:%S", window, what)
    nanos = seconds * 10**9 + int((fraction or "").ljust(9, "0"))
    if not window.wall_lo <= nanos <= window.wall_hi:
        raise AssertionError(f"{what}: {text} lies outside the window")
    offset, abbr = zone.offset_and_abbreviation(seconds)
    if (offset_text, abbreviation) != (_offset_text(offset, colon=False), abbr):
        raise AssertionError(f"{what}: zone {offset_text} {abbreviation} in {text!r}, "
                             f"TZ={zone.tz!r} gives {_offset_text(offset, False)} {abbr}")
    if mono_s != "0" and mono_s.startswith("0"):
        raise AssertionError(f"{what}: monotonic seconds {mono_s!r} have leading zeros")
    # The reading counts from the process start, which the daemon fixes while
    # it initialises, after the spawn: at most STARTUP_ALLOWANCE later than the
    # moment the spawn returned (loading the program and its libraries, and a
    # sanitizer's own start, take that long on a loaded machine). The clock was
    # read within `window`.
    reading = int(mono_s) + int(mono_ns) / 1e9
    lowest = window.mono_lo - process_window.mono_hi - STARTUP_ALLOWANCE
    highest = window.mono_hi - process_window.mono_lo
    if not (max(lowest, 0) - 0.001 <= reading <= highest + 0.001) or reading <= 0:
        raise AssertionError(f"{what}: monotonic reading m=+{reading:.9f} is not the time "
                             f"since the process started ({lowest:.3f} .. {highest:.3f} s)")
    return nanos
