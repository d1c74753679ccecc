#pragma once

#include <optional>
#include <string>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "internal/base/clock.h"

namespace tarnwick::test {

// The zone of that name from the system's zone files.
inline absl::TimeZone Zone(const std::string& name) {
  absl::TimeZone zone;
  EXPECT_TRUE(absl::LoadTimeZone("/usr/share/zoneinfo/" + name, &zone)) << name;
  return zone;
}

// A time point at a civil time of `zone`, built from explicit parts.
inline base::TimePoint At(const absl::TimeZone& zone, absl::CivilSecond civil, int32_t nanos,
                          std::optional<int64_t> monotonic) {
  return base::TimePoint{absl::ToUnixSeconds(absl::FromCivil(civil, zone)), nanos, zone, monotonic};
}

}  // namespace tarnwick::test
