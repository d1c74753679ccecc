// libFuzzer target: the text forms of a login event and of its time point.
//
// From the input come the eight text fields of a login event (any bytes), a
// wall-clock instant between 1970 and 2200, an optional monotonic reading (any
// 64-bit value) and one of a few zones. The time text is parsed back with a
// parser and calendar of this file's own, which must give the same instant to
// the nanosecond; the event's text form must be the time text and the field
// bytes, unchanged, between the fixed names; the card time and RFC 3339 forms
// must agree with the time text.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "internal/base/clock.h"
#include "internal/monitor/event/types.h"
#include "tests/printable.h"

namespace {

using tarnwick::base::TimePoint;
using tarnwick::monitor::Payload;
using tarnwick::monitor::SSHLoginEvent;

using tarnwick::test::Quoted;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "text form: %s\n", why.c_str());
  __builtin_trap();
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2024, 3, 5) == 19787);

constexpr int64_t kLastSecond = DaysFromCivil(2201, 1, 1) * 86400 - 1;  // 2200-12-31 23:59:59 UTC

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A zone file with one local time type whose abbreviation is empty, the case in
// which the time text writes the offset a second time.
absl::TimeZone ZoneWithoutAbbreviation(int offset_seconds) {
  auto be32 = [](std::string* s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>(v >> shift));
  };
  std::string block = "TZif2";
  block.append(15, '\0');
  for (const uint32_t count : {0, 0, 0, 0, 1, 1}) be32(&block, count);  // one type, one char
  be32(&block, static_cast<uint32_t>(offset_seconds));
  block.append(2, '\0');  // not DST, abbreviation at index 0
  block.push_back('\0');  // the abbreviation: empty
  const std::string file = block + block + "\n\n";

  char path[] = "/tmp/text_form_fuzz_zone_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    Fail("cannot write a zone file");
  }
  close(fd);
  absl::TimeZone zone;
  const bool loaded = absl::LoadTimeZone(path, &zone);
  unlink(path);
  if (!loaded || zone.At(absl::UnixEpoch()).zone_abbr[0] != '\0') {
    Fail("the zone without an abbreviation did not load as one");
  }
  return zone;
}

const std::vector<absl::TimeZone>& Zones() {
  static const auto* const zones = [] {
    auto* z = new std::vector<absl::TimeZone>{absl::UTCTimeZone()};
    for (const char* name : {"Asia/Shanghai", "America/New_York", "Asia/Dubai", "Asia/Kolkata"}) {
      absl::TimeZone zone;
      if (!absl::LoadTimeZone(std::string("/usr/share/zoneinfo/") + name, &zone)) {
        Fail(std::string("cannot load the zone ") + name);
      }
      z->push_back(zone);
    }
    z->push_back(ZoneWithoutAbbreviation(0));
    z->push_back(ZoneWithoutAbbreviation(-(3 * 3600 + 30 * 60)));
    return z;
  }();
  return *zones;
}

// Reads `n` decimal digits at `*at` and moves past them.
bool Digits(std::string_view s, size_t* at, size_t n, int64_t* value) {
  if (*at + n > s.size()) return false;
  *value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[*at + i];
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + (c - '0');
  }
  *at += n;
  return true;
}

bool Literal(std::string_view s, size_t* at, std::string_view want) {
  if (s.substr(*at, want.size()) != want) return false;
  *at += want.size();
  return true;
}

// The parts of "YYYY-MM-DD hh:mm:ss[.f] +hhmm" at the start of a time text.
struct Parsed {
  int64_t year, month, day, hour, minute, second;
  int64_t nanos = 0;
  int64_t offset_seconds;
  std::string_view offset_text;  // "+hhmm"
  size_t end;                    // just past the offset
};

std::string ParseClock(std::string_view s, Parsed* p) {
  size_t at = 0;
  if (!Digits(s, &at, 4, &p->year) || !Literal(s, &at, "-") || !Digits(s, &at, 2, &p->month) ||
      !Literal(s, &at, "-") || !Digits(s, &at, 2, &p->day) || !Literal(s, &at, " ") ||
      !Digits(s, &at, 2, &p->hour) || !Literal(s, &at, ":") || !Digits(s, &at, 2, &p->minute) ||
      !Literal(s, &at, ":") || !Digits(s, &at, 2, &p->second)) {
    return "no date and clock";
  }
  if (p->month < 1 || p->month > 12 || p->day < 1 ||
      p->day > DaysInMonth(p->year, static_cast<int>(p->month)) || p->hour > 23 || p->minute > 59 ||
      p->second > 59) {
    return "date or clock out of range";
  }
  if (Literal(s, &at, ".")) {
    size_t digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      p->nanos = p->nanos * 10 + (s[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 9) return "fraction of " + std::to_string(digits) + " digits";
    if (s[at - 1] == '0') return "fraction with a trailing zero";
    for (; digits < 9; ++digits) p->nanos *= 10;
  }
  if (!Literal(s, &at, " ")) return "no blank before the offset";
  const size_t offset_at = at;
  if (at >= s.size() || (s[at] != '+' && s[at] != '-')) return "no offset sign";
  const int sign = s[at++] == '-' ? -1 : 1;
  int64_t oh, om;
  if (!Digits(s, &at, 2, &oh) || !Digits(s, &at, 2, &om) || om > 59) return "bad offset";
  p->offset_seconds = sign * (oh * 3600 + om * 60);
  if (sign < 0 && p->offset_seconds == 0) return "offset -0000";
  p->offset_text = s.substr(offset_at, at - offset_at);
  p->end = at;
  return "";
}

void CheckTimeText(const TimePoint& t) {
  std::string text = "~";  // the forms append to what is there
  tarnwick::base::AppendTimeText(&text, t);
  if (text[0] != '~') Fail("time text overwrote what came before it");
  const std::string_view s = std::string_view(text).substr(1);
  const std::string shown = " in " + Quoted(s);

  Parsed p;
  if (const std::string why = ParseClock(s, &p); !why.empty()) Fail(why + shown);
  const int64_t seconds = DaysFromCivil(p.year, p.month, p.day) * 86400 + p.hour * 3600 +
                          p.minute * 60 + p.second - p.offset_seconds;
  if (seconds != t.unix_seconds || p.nanos != t.nanos) {
    Fail("reads back as " + std::to_string(seconds) + "." + std::to_string(p.nanos) + ", not " +
         std::to_string(t.unix_seconds) + "." + std::to_string(t.nanos) + shown);
  }
  const absl::TimeZone::CivilInfo info = t.zone.At(absl::FromUnixSeconds(t.unix_seconds));
  // The zones used here all keep whole minutes, so the offset is exact.
  if (p.offset_seconds != info.offset) Fail("offset is not the zone's" + shown);

  std::string_view rest = s.substr(p.end);
  if (t.monotonic) {
    const size_t m = rest.rfind(" m=");
    if (m == std::string_view::npos) Fail("no monotonic reading" + shown);
    std::string_view reading = rest.substr(m + 3);
    rest = rest.substr(0, m);
    const int64_t want = *t.monotonic;
    if (reading.empty() || reading[0] != (want < 0 ? '-' : '+')) Fail("wrong reading sign" + shown);
    reading.remove_prefix(1);
    const size_t point = reading.find('.');
    if (point == std::string_view::npos || point == 0 || point > 10 ||
        (point > 1 && reading[0] == '0') || reading.size() - point - 1 != 9) {
      Fail("reading not whole seconds and 9 digits" + shown);
    }
    size_t at = 0;
    int64_t whole, frac;
    if (!Digits(reading, &at, point, &whole) || !Literal(reading, &at, ".") ||
        !Digits(reading, &at, 9, &frac)) {
      Fail("reading has a non-digit" + shown);
    }
    const uint64_t magnitude =
        want < 0 ? uint64_t{0} - static_cast<uint64_t>(want) : static_cast<uint64_t>(want);
    if (static_cast<uint64_t>(whole) * 1'000'000'000 + static_cast<uint64_t>(frac) != magnitude) {
      Fail("reading reads back wrong" + shown);
    }
  }
  const std::string_view abbr =
      info.zone_abbr[0] != '\0' ? std::string_view(info.zone_abbr) : p.offset_text;
  if (rest.size() != abbr.size() + 1 || rest[0] != ' ' || rest.substr(1) != abbr) {
    Fail("abbreviation is not " + Quoted(abbr) + shown);
  }

  // The other two forms: the same date and clock.
  const std::string_view date = s.substr(0, 10);
  const std::string_view clock = s.substr(11, 8);
  std::string card = "~";
  tarnwick::base::AppendCardTime(&card, t);
  if (card != "~" + std::string(s.substr(0, 19))) Fail("card time " + Quoted(card) + shown);
  std::string rfc = "~";
  tarnwick::base::AppendRFC3339(&rfc, t);
  std::string want_rfc = "~" + std::string(date) + "T" + std::string(clock);
  if (p.offset_seconds == 0) {
    want_rfc += "Z";
  } else {
    want_rfc +=
        std::string(p.offset_text.substr(0, 3)) + ":" + std::string(p.offset_text.substr(3));
  }
  if (rfc != want_rfc) Fail("RFC 3339 " + Quoted(rfc) + ", expected " + Quoted(want_rfc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  TimePoint t;
  t.unix_seconds = in.ConsumeIntegralInRange<int64_t>(0, kLastSecond);
  t.nanos = in.ConsumeIntegralInRange<int32_t>(0, 999'999'999);
  const std::vector<absl::TimeZone>& zones = Zones();
  const size_t zone = in.ConsumeIntegralInRange<size_t>(0, zones.size());
  if (zone < zones.size()) {
    t.zone = zones[zone];
  } else {
    // Any whole-minute offset within a day either way.
    t.zone = absl::FixedTimeZone(in.ConsumeIntegralInRange<int>(-1439, 1439) * 60);
  }
  if (in.ConsumeBool()) t.monotonic = in.ConsumeIntegral<int64_t>();

  CheckTimeText(t);

  auto event = std::make_shared<SSHLoginEvent>();
  event->Timestamp = t;
  std::string* const texts[] = {&event->Hostname, &event->Username, &event->Method,
                                &event->SourceIP, &event->Port,     &event->Service,
                                &event->PID,      &event->Message};
  for (std::string* text : texts) *text = in.ConsumeRandomLengthString(256);
  if (in.remaining_bytes() > 0) event->Message += in.ConsumeRemainingBytesAsString();

  std::string want = "&{Timestamp:";
  tarnwick::base::AppendTimeText(&want, t);
  want += " Hostname:" + event->Hostname + " Username:" + event->Username +
          " Method:" + event->Method + " SourceIP:" + event->SourceIP + " Port:" + event->Port +
          " Service:" + event->Service + " PID:" + event->PID + " Message:" + event->Message + "}";

  std::string form = "~";
  tarnwick::monitor::AppendTextForm(&form, *event);
  if (form != "~" + want) Fail("event " + Quoted(form) + ", expected " + Quoted(want));
  std::string payload = "~";
  tarnwick::monitor::AppendTextForm(&payload, Payload(event));
  if (payload != form) Fail("payload " + Quoted(payload) + ", expected " + Quoted(form));
  std::string nil = "~";
  tarnwick::monitor::AppendTextForm(&nil, Payload());
  if (nil != "~<nil>") Fail("absent payload " + Quoted(nil));
  return 0;
}
