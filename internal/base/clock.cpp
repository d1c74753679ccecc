/*
 * Reads the system clocks into TimePoint values and renders them as text. Now pairs the wall-clock
 * time with monotonic nanoseconds counted from a reference taken during static initialisation,
 * while StoredTime leaves that reading out. Civil turns a time point into calendar fields in its
 * own zone, and the text forms combine these through the small date, clock and offset helpers,
 * appending to the caller's string. The local zone is settled once from TZ and shared by new time
 * points and the log prefix.
 */
#include "internal/base/clock.h"

#include <time.h>

#include <cstdlib>
#include <string_view>

namespace tarnwick::base {
namespace {

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Fixed during static initialisation, before main() runs.
const int64_t kMonotonicReference = MonotonicNanos() - 1;

absl::TimeZone::CivilInfo Civil(const TimePoint& t) {
  return t.zone.At(absl::FromUnixSeconds(t.unix_seconds));
}

// Expects a year that is not negative, since it is cast to unsigned.
void AppendDate(std::string* out, const absl::CivilSecond& cs, char sep) {
  AppendPadded(out, static_cast<uint64_t>(cs.year()), 4);
  out->push_back(sep);
  AppendPadded(out, static_cast<uint64_t>(cs.month()), 2);
  out->push_back(sep);
  AppendPadded(out, static_cast<uint64_t>(cs.day()), 2);
}

void AppendClock(std::string* out, const absl::CivilSecond& cs) {
  AppendPadded(out, static_cast<uint64_t>(cs.hour()), 2);
  out->push_back(':');
  AppendPadded(out, static_cast<uint64_t>(cs.minute()), 2);
  out->push_back(':');
  AppendPadded(out, static_cast<uint64_t>(cs.second()), 2);
}

// "+0800", or "+08:00" with a colon.
void AppendOffset(std::string* out, int offset_seconds, bool colon) {
  out->push_back(offset_seconds < 0 ? '-' : '+');
  const int magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  AppendPadded(out, static_cast<uint64_t>(magnitude / 3600), 2);
  if (colon) out->push_back(':');
  // An offset of -12600 gives '-', then 12600 / 3600 = 3 and 1800 / 60 = 30, so "-0330". Odd
  // seconds are dropped.
  AppendPadded(out, static_cast<uint64_t>(magnitude % 3600 / 60), 2);
}

}  // namespace

TimePoint Now() {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t mono = MonotonicNanos();
  return TimePoint{wall.tv_sec, static_cast<int32_t>(wall.tv_nsec), LocalZone(),
                   mono - kMonotonicReference};
}

absl::TimeZone ZoneForTZ(const char* tz) {
  std::string path = "/etc/localtime";
  if (tz != nullptr) {
    std::string_view name(tz);
    // The colon goes first, so ":" and ":UTC" also end up as UTC below.
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty() || name == "UTC") return absl::UTCTimeZone();
    // Abseil is always handed an absolute path, so none of its own name
    // conventions (TZDIR, "Fixed/...", "file:") come into play.
    path = name.front() == '/' ? std::string(name) : "/usr/share/zoneinfo/" + std::string(name);
  }
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(path, &zone)) return absl::UTCTimeZone();
  return zone;
}

const absl::TimeZone& LocalZone() {
  // Read once under the static's guard; the program never changes its environment.
  static const absl::TimeZone* const zone =
      new absl::TimeZone(ZoneForTZ(std::getenv("TZ")));  // NOLINT(concurrency-mt-unsafe)
  return *zone;
}

void AppendPadded(std::string* out, uint64_t value, int width) {
  // Enough for the largest uint64_t, which has 20 digits.
  char digits[20];
  int n = 0;
  // Runs at least once, so zero still gets a digit. Digits are stored lowest first and written out
  // backwards: 7 at width 2 gives one padding zero and "07". A value wider than the width is not
  // cut.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n > 0) out->push_back(digits[--n]);
}

void AppendTimeText(std::string* out, const TimePoint& t) {
  const absl::TimeZone::CivilInfo info = Civil(t);
  AppendDate(out, info.cs, '-');
  out->push_back(' ');
  AppendClock(out, info.cs);
  if (t.nanos != 0) {
    std::string fraction;
    AppendPadded(&fraction, static_cast<uint64_t>(t.nanos), 9);
    // 120'000'000 ns is padded to "120000000" and cut after its last non-zero digit, leaving "12".
    // The test above ensures there is such a digit.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out->push_back('.');
    out->append(fraction);
  }
  out->push_back(' ');
  AppendOffset(out, info.offset, false);
  out->push_back(' ');
  if (info.zone_abbr != nullptr && info.zone_abbr[0] != '\0') {
    out->append(info.zone_abbr);
  } else {
    AppendOffset(out, info.offset, false);
  }
  if (t.monotonic) {
    const int64_t reading = *t.monotonic;
    // Negated as unsigned, because the lowest int64_t has no positive counterpart.
    const uint64_t magnitude =
        reading < 0 ? uint64_t{0} - static_cast<uint64_t>(reading) : static_cast<uint64_t>(reading);
    out->append(reading < 0 ? " m=-" : " m=+");
    // A reading of 12'345'678'900 gives "12" and "345678900"; unlike the wall-clock fraction, this
    // one keeps its trailing zeros.
    AppendPadded(out, magnitude / 1'000'000'000, 1);
    out->push_back('.');
    AppendPadded(out, magnitude % 1'000'000'000, 9);
  }
}

void AppendCardTime(std::string* out, const TimePoint& t) {
  const absl::CivilSecond cs = Civil(t).cs;
  AppendDate(out, cs, '-');
  out->push_back(' ');
  AppendClock(out, cs);
}

void AppendRFC3339(std::string* out, const TimePoint& t) {
  const absl::TimeZone::CivilInfo info = Civil(t);
  AppendDate(out, info.cs, '-');
  out->push_back('T');
  AppendClock(out, info.cs);
  if (info.offset == 0) {
    out->push_back('Z');
  } else {
    AppendOffset(out, info.offset, true);
  }
}

void AppendLogPrefix(std::string* out) {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  const absl::CivilSecond cs = LocalZone().At(absl::FromUnixSeconds(wall.tv_sec)).cs;
  AppendDate(out, cs, '/');
  out->push_back(' ');
  AppendClock(out, cs);
  out->push_back(' ');
}

TimePoint StoredTime(uint64_t realtime_usec) {
  // 1'500'250 microseconds become 1 second and 500'250'000 nanoseconds. The remainder is at most
  // 999'999, so the product fits int32_t.
  return {static_cast<int64_t>(realtime_usec / 1'000'000),
          static_cast<int32_t>(realtime_usec % 1'000'000) * 1000, LocalZone(), std::nullopt};
}

}  // namespace tarnwick::base
