/*
 * Checks how time points are written, what Now reads and which zone TZ selects. Layout cases build
 * time points from fixed parts and compare exact text. Zone cases go through ProbeZone, which
 * starts a probe program with the wanted environment and returns what it printed, so this
 * process's own zone setting is not touched.
 */
#include "internal/base/clock.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/time_points.h"

// POSIX leaves this declaration to the program; ProbeZone copies the list for its child.
extern char** environ;

namespace tarnwick {
namespace {

using test::At;
using test::Zone;

std::string TimeText(const base::TimePoint& t) {
  std::string out;
  base::AppendTimeText(&out, t);
  return out;
}

// Trailing zeros of the fraction are dropped (500'000'000 ns gives .5, and 0 gives no point), but
// the monotonic part keeps nine decimals and its sign. The fixed zone has no letters for a name,
// so its offset appears twice, as -0930 -0930.
TEST(TimeText, FractionMonotonicAndLayouts) {
  const absl::TimeZone shanghai = Zone("Asia/Shanghai");
  const absl::CivilSecond civil(2024, 3, 5, 9, 5, 3);
  static const struct {
    absl::TimeZone zone;
    int32_t nanos;
    std::optional<int64_t> monotonic;
    const char* text;
    const char* rfc3339;
  } kCases[] = {
      {shanghai, 0, std::nullopt, "2024-03-05 09:05:03 +0800 CST", "2024-03-05T09:05:03+08:00"},
      {shanghai, 500'000'000, std::nullopt, "2024-03-05 09:05:03.5 +0800 CST",
       "2024-03-05T09:05:03+08:00"},
      {shanghai, 1, std::nullopt, "2024-03-05 09:05:03.000000001 +0800 CST",
       "2024-03-05T09:05:03+08:00"},
      {shanghai, 999'999'999, 250'000'000, "2024-03-05 09:05:03.999999999 +0800 CST m=+0.250000000",
       "2024-03-05T09:05:03+08:00"},
      {shanghai, 0, 3'000'000'007, "2024-03-05 09:05:03 +0800 CST m=+3.000000007",
       "2024-03-05T09:05:03+08:00"},
      {shanghai, 0, -1'500'000'000, "2024-03-05 09:05:03 +0800 CST m=-1.500000000",
       "2024-03-05T09:05:03+08:00"},
      {absl::UTCTimeZone(), 0, std::nullopt, "2024-03-05 09:05:03 +0000 UTC",
       "2024-03-05T09:05:03Z"},
      {Zone("America/New_York"), 0, std::nullopt, "2024-03-05 09:05:03 -0500 EST",
       "2024-03-05T09:05:03-05:00"},
      {Zone("Asia/Kolkata"), 0, std::nullopt, "2024-03-05 09:05:03 +0530 IST",
       "2024-03-05T09:05:03+05:30"},
      {absl::FixedTimeZone(-(9 * 3600 + 30 * 60)), 0, std::nullopt,
       "2024-03-05 09:05:03 -0930 -0930", "2024-03-05T09:05:03-09:30"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const base::TimePoint t = At(c.zone, civil, c.nanos, c.monotonic);
    EXPECT_EQ(TimeText(t), c.text);
    std::string card, rfc;
    base::AppendCardTime(&card, t);
    base::AppendRFC3339(&rfc, t);
    EXPECT_EQ(card, "2024-03-05 09:05:03");
    EXPECT_EQ(rfc, c.rfc3339);
  }
}

TEST(Clock, NowReadsBothClocksInTheLocalZone) {
  const base::TimePoint a = base::Now();
  const base::TimePoint b = base::Now();
  // Both readings must be there, since the lines below dereference them.
  ASSERT_TRUE(a.monotonic && b.monotonic);
  EXPECT_GE(*a.monotonic, 1);
  EXPECT_GE(*b.monotonic, *a.monotonic);
  EXPECT_GE(a.nanos, 0);
  EXPECT_LT(a.nanos, 1'000'000'000);
  EXPECT_EQ(a.zone, base::LocalZone());
  EXPECT_LE(a.unix_seconds, b.unix_seconds);
}

// Runs zone_probe for `unix_seconds` with `tz` as TZ (nullptr: unset) and
// returns its output.
std::string ProbeZone(const char* tz, int64_t unix_seconds, const char* extra_env = nullptr) {
  // Starts from this process's environment without its TZ and TZDIR, so that the child sees those
  // two only as the arguments set them.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TZ=") || std::string_view(*e).starts_with("TZDIR="))
      continue;
    env_text.emplace_back(*e);
  }
  if (tz != nullptr) env_text.push_back(std::string("TZ=") + tz);
  if (extra_env != nullptr) env_text.emplace_back(extra_env);
  std::vector<char*> envp;
  // Pointers into env_text: adding a string after this could move the others and leave envp
  // dangling.
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string seconds = std::to_string(unix_seconds);
  char nanos[] = "0";
  char* argv[] = {const_cast<char*>(ZONE_PROBE), seconds.data(), nanos, nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, ZONE_PROBE, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, the read loop below cannot reach end of file.
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status;
  // Comes after the read loop, since a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

int64_t Utc(int y, int mo, int d, int h, int mi, int s) {
  return absl::ToUnixSeconds(
      absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone()));
}

// Values that lead to no zone file fall back to UTC. The New York rows in March are one second
// apart: 06:59:59 UTC is 01:59:59 EST, and 07:00:00 UTC is 03:00:00 EDT, as the hour from 02:00 is
// skipped.
TEST(LocalZone, FollowsTZ) {
  const int64_t march = Utc(2024, 3, 5, 1, 5, 3);
  // The probe prints three lines for an instant: the full time text, the card time and the RFC
  // 3339 form.
  const std::string utc =
      "2024-03-05 01:05:03 +0000 UTC\n2024-03-05 01:05:03\n2024-03-05T01:05:03Z\n";
  const std::string shanghai =
      "2024-03-05 09:05:03 +0800 CST\n2024-03-05 09:05:03\n2024-03-05T09:05:03+08:00\n";
  static const struct {
    const char* tz;
    int64_t when;
    // A further NAME=value for the child, or null for none; a TZDIR pointing nowhere must not keep
    // Shanghai from loading.
    const char* extra_env;
    std::string expected;
  } kCases[] = {
      {"", march, nullptr, utc},
      {"UTC", march, nullptr, utc},
      {":", march, nullptr, utc},
      {"Nope/Zone", march, nullptr, utc},
      {"CST-8", march, nullptr, utc},  // a POSIX rule string, not a zone file
      {"Fixed/UTC+08:00", march, nullptr, utc},
      {"Asia/Shanghai", march, nullptr, shanghai},
      {":Asia/Shanghai", march, nullptr, shanghai},
      {"/usr/share/zoneinfo/Asia/Shanghai", march, nullptr, shanghai},
      {"Asia/Shanghai", march, "TZDIR=/nonexistent", shanghai},
      {"Asia/Dubai", march, nullptr,
       "2024-03-05 05:05:03 +0400 +04\n2024-03-05 05:05:03\n2024-03-05T05:05:03+04:00\n"},
      // Both sides of the 2024 change to daylight saving time, and far beyond
      // the zone file's table, where its footer rule applies.
      {"America/New_York", Utc(2024, 3, 10, 6, 59, 59), nullptr,
       "2024-03-10 01:59:59 -0500 EST\n2024-03-10 01:59:59\n2024-03-10T01:59:59-05:00\n"},
      {"America/New_York", Utc(2024, 3, 10, 7, 0, 0), nullptr,
       "2024-03-10 03:00:00 -0400 EDT\n2024-03-10 03:00:00\n2024-03-10T03:00:00-04:00\n"},
      {"America/New_York", Utc(2100, 7, 1, 12, 0, 0), nullptr,
       "2100-07-01 08:00:00 -0400 EDT\n2100-07-01 08:00:00\n2100-07-01T08:00:00-04:00\n"},
      {"America/New_York", Utc(2100, 12, 1, 12, 0, 0), nullptr,
       "2100-12-01 07:00:00 -0500 EST\n2100-12-01 07:00:00\n2100-12-01T07:00:00-05:00\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("TZ=") + c.tz);
    EXPECT_EQ(ProbeZone(c.tz, c.when, c.extra_env), c.expected);
  }
}

TEST(LocalZone, UnsetTZReadsEtcLocaltime) {
  // The expected text depends on the host, so the probe without TZ is compared with one whose TZ
  // is the path of that file.
  const int64_t when = Utc(2024, 7, 1, 12, 0, 0);
  EXPECT_EQ(ProbeZone(nullptr, when), ProbeZone("/etc/localtime", when));
}

}  // namespace
}  // namespace tarnwick
