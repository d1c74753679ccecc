#!/usr/bin/python3
"""Times in the zone that TZ names: the log prefix, the card's time, the
alert's RFC 3339 time and the event's time text form. One daemon per zone,
all following the same journal and shown the same root login."""

import signal

from tarnwick_test import environment

# Every daemon sees this as /etc/localtime, so that an unset TZ and an empty
# one differ even on a machine that keeps its clock in UTC.
LOCALTIME = "/usr/share/zoneinfo/Asia/Tokyo"

# TZ (None: unset), then the offset and abbreviation of the text form and the
# zone of the RFC 3339 time that may show for it (which follows from the date).
ZONES = [
    ("Asia/Shanghai", {("+0800 CST", "+08:00")}),
    ("", {("+0000 UTC", "Z")}),
    ("America/New_York", {("-0500 EST", "-05:00"), ("-0400 EDT", "-04:00")}),
    (":Asia/Shanghai", {("+0800 CST", "+08:00")}),
    (None, {("+0900 JST", "+09:00")}),
]


class Times(environment.TestCase):

    def test_zones(self):
        daemons = [self.env.daemon(tz=tz, localtime=LOCALTIME) for tz, _ in ZONES]
        for daemon in daemons:
            daemon.wait_running()
        login = self.env.sshd.login("root", "127.0.0.1", "publickey")
        for daemon in daemons:
            daemon.wait_handled([login])
        for daemon in daemons:
            daemon.signal(signal.SIGINT)
        for daemon in daemons:
            self.assertEqual(daemon.wait_exit(), 0)

        for (tz, zone_texts), daemon in zip(ZONES, daemons):
            with self.subTest(TZ=tz):
                out = daemon.observed()
                # Every time is checked against the window and the zone that
                # TZ gives for that instant; the literal texts pin the zone.
                out.check_shown([login])
                self.assertIn(out.text_form_zone(), zone_texts)


if __name__ == "__main__":
    environment.main(lambda env: env.start())
