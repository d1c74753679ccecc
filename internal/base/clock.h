#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"

namespace tarnwick::base {

// An instant as the system shows it to people: the wall-clock time, the zone it
// is rendered in, and the reading of the process's monotonic clock.
struct TimePoint {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;  // 0 to 999'999'999
  absl::TimeZone zone;
  // Nanoseconds since a reference fixed at process start, one nanosecond before
  // the monotonic clock's value then; every reading the process takes is >= 1.
  std::optional<int64_t> monotonic;
};

// The current time: real-time and monotonic clocks read together, in the local zone.
TimePoint Now();

// A time that was stored, `realtime_usec` microseconds since 1970 (a journal
// entry's own time), in the local zone. It has no monotonic reading.
TimePoint StoredTime(uint64_t realtime_usec);

// The process's local zone, settled once (thread-safe) at the first call and
// kept for the rest of the run.
const absl::TimeZone& LocalZone();

// The zone that a value of TZ names (nullptr: TZ is unset): /etc/localtime when
// unset; after one leading ':' is dropped, an absolute path or a name under
// /usr/share/zoneinfo; UTC when empty, "UTC", or not loadable.
absl::TimeZone ZoneForTZ(const char* tz);

// Appends `value` in decimal, zero-padded to at least `width` digits.
void AppendPadded(std::string* out, uint64_t value, int width);

// "2024-03-05 09:05:03.12 +0800 CST m=+12.345678900": fraction trimmed of
// trailing zeros (omitted when zero), the abbreviation or, lacking one, the
// offset again, and the monotonic reading when present.
void AppendTimeText(std::string* out, const TimePoint& t);

// "2024-03-05 09:05:03" in the time point's zone.
void AppendCardTime(std::string* out, const TimePoint& t);

// RFC 3339 in whole seconds: "2024-03-05T09:05:03+08:00", or "...Z" at offset zero.
void AppendRFC3339(std::string* out, const TimePoint& t);

// The logger's prefix for the current moment: "2024/03/05 09:05:03 ".
void AppendLogPrefix(std::string* out);

}  // namespace tarnwick::base
